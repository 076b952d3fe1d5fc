// The lines between hosts (cutting a stream into bounded lines, the answer and event forms) and
// the log a resident keeps for the next window.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "limits.hpp"
#include "page_memory.hpp"
#include "protocol.hpp"

namespace tovu {
namespace {

struct Cut {
  std::vector<std::string> lines;
  int overlong = 0;
};

// Feeds the chunks in order, as reads would deliver them.
Cut cut(std::size_t max, const std::vector<std::string>& chunks) {
  LineSplitter splitter(max);
  Cut out;
  for (const auto& c : chunks)
    splitter.feed(
        c, [&](std::string_view l) { out.lines.emplace_back(l); }, [&] { ++out.overlong; });
  return out;
}

TEST(Protocol, LinesAreCutAndBounded) {
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    int overlong;
  } cases[] = {
      {"one chunk, CRLF", {"a\r\nbb\n"}, {"a", "bb"}, 0},
      {"split across reads", {"ab", "c\nd", "e\n"}, {"abc", "de"}, 0},
      {"empty lines kept", {"\n\n"}, {"", ""}, 0},
      {"at the limit", {"12345\n"}, {"12345"}, 0},
      {"at the limit with CR", {"12345\r\n"}, {"12345"}, 0},
      {"one over", {"123456\n", "ok\n"}, {"ok"}, 1},
      // A long line dripping in is reported once and never held: the next line still arrives.
      {"long, in pieces", {"1234", "5678", "9012", "34\nok\n"}, {"ok"}, 1},
      {"unfinished line waits", {"abc"}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cut got = cut(5, c.chunks);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.overlong, c.overlong);
  }
}

TEST(Protocol, AnswerAndEventLinesReadBack) {
  EXPECT_EQ(answer_line(7, Outcome(Json(nullptr))), R"({"id":7,"ok":null})");
  EXPECT_EQ(answer_line(nullptr, std::unexpected(Json("NO_SERVER"))), R"({"id":null,"err":"NO_SERVER"})");
  EXPECT_EQ(event_line("vpn://log", "줄"), R"({"event":"vpn://log","payload":"줄"})");
  // A call line decodes to what it was made of.
  auto call = decode_call(call_line(3, "connect", {{"serverId", "a"}}));
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_EQ(call->id, Json(3));
  EXPECT_EQ(call->command, "connect");
  EXPECT_EQ(call->args, Json({{"serverId", "a"}}));
  // Bytes that are not UTF-8 are replaced, never thrown.
  EXPECT_NO_THROW((void)event_line("vpn://log", std::string("\xff\xfe")));
}

// Every kind of line, as its builder writes it (the wire both processes and their tests rely on),
// reads back as the kind it is.
TEST(Protocol, EveryLineHasOneFormAndReadsBackAsItsKind) {
  const struct {
    std::string line;
    const char* text;
    std::size_t kind;  // index in Line
  } cases[] = {
      {call_line(3, "connect", {{"serverId", "a"}}), R"({"id":3,"cmd":"connect","args":{"serverId":"a"}})",
       0},
      {answer_line(3, Outcome(Json(true))), R"({"id":3,"ok":true})", 1},
      {answer_line("x", std::unexpected(Json("NO_SERVER"))), R"({"id":"x","err":"NO_SERVER"})", 1},
      {event_line("vpn://status", {{"state", "connected"}}, 2000),
       R"({"event":"vpn://status","payload":{"state":"connected"},"at":2000})", 2},
      {event_line("tray://connect", nullptr), R"({"event":"tray://connect","payload":null})", 2},
      {session_line({{"log", Json::array()}, {"logOpen", false}, {"trayRegistered", true}}),
       R"({"session":{"log":[],"logOpen":false,"trayRegistered":true}})", 3},
      {report_line({.kind = WindowReport::Kind::shown}), R"({"window":"shown"})", 4},
      {report_line({.kind = WindowReport::Kind::hidden}), R"({"window":"hidden"})", 4},
      {report_line({.kind = WindowReport::Kind::focus, .focused = true}),
       R"({"window":"focus","focused":true})", 4},
      {report_line({.kind = WindowReport::Kind::keep, .kept = {{"logOpen", true}, {"log", {{"at", 7}}}}}),
       R"({"window":"keep","log":{"at":7},"logOpen":true})", 4},
      {report_line({.kind = WindowReport::Kind::keep, .kept = {{"background", "#faf3eb"}, {"other", 1}}}),
       R"({"window":"keep","background":"#faf3eb"})", 4},
      {report_line({.kind = WindowReport::Kind::session}), R"({"window":"session"})", 4},
      {order_line({.kind = WindowOrder::Kind::show}), R"({"window":"show"})", 5},
      {order_line({.kind = WindowOrder::Kind::tray, .registered = true}),
       R"({"window":"tray","registered":true})", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.line, c.text);
    auto line = decode_line(c.line);
    ASSERT_TRUE(line.has_value()) << line.error();
    EXPECT_EQ(line->index(), c.kind);
  }

  // What the typed values hold.
  auto event = std::get<Event>(*decode_line(R"({"event":"vpn://log","payload":"줄","at":5})"));
  EXPECT_EQ(event.name, "vpn://log");
  EXPECT_EQ(event.payload, Json("줄"));
  EXPECT_EQ(event.at, 5);
  EXPECT_FALSE(std::get<Event>(*decode_line(R"({"event":"e","at":"5"})")).at.has_value());
  auto answer = std::get<Answer>(*decode_line(R"({"id":4,"err":{"code":"X"}})"));
  EXPECT_EQ(answer.id, Json(4));
  EXPECT_EQ(answer.outcome, Outcome(std::unexpected(Json{{"code", "X"}})));
  EXPECT_TRUE(std::get<WindowReport>(*decode_line(R"({"window":"focus","focused":true})")).focused);
  auto kept = std::get<WindowReport>(*decode_line(R"({"window":"keep","log":{"at":1},"x":2})")).kept;
  EXPECT_EQ(kept, Json({{"log", {{"at", 1}}}}));
  EXPECT_TRUE(std::get<WindowOrder>(*decode_line(R"({"window":"tray","registered":true})")).registered);
  auto call = std::get<Call>(*decode_line(R"({"cmd":"get_state"})"));
  EXPECT_EQ(call.id, Json(nullptr));
  EXPECT_EQ(call.args, Json::object());
}

TEST(Protocol, LinesOfNoKindAreRefusedWithTheReason) {
  const struct {
    const char* line;
    const char* reason;
  } cases[] = {
      {"{", "invalid JSON"},
      {R"({"a":1,"a":2})", "invalid JSON"},
      {"[1]", "`cmd`"},
      {R"({"id":1})", "ok"},
      {R"({"cmd":5})", "`cmd`"},
      {R"({"event":5})", "`event`"},
      {R"({"window":"open"})", "unknown window line"},
      {R"({"window":true})", "`window`"},
      {R"({"hello":"there"})", "`cmd`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto line = decode_line(c.line);
    ASSERT_FALSE(line.has_value());
    EXPECT_NE(line.error().find(c.reason), std::string::npos) << line.error();
  }
  // A host's input takes calls only: the other kinds are refused in a call's words.
  for (const char* other : {R"({"event":"e","payload":1})", R"({"window":"shown"})", R"({"id":1,"ok":2})"}) {
    auto call = decode_call(other);
    ASSERT_FALSE(call.has_value()) << other;
    EXPECT_EQ(call.error(), NOT_A_CALL);
  }
}

TEST(PageMemory, KeepsNewestLinesInTimeOrder) {
  PageMemory m;
  m.add_line(200, "second");
  m.add_line(100, "first");  // a window's report arriving after a later event
  m.add_line(200, "third");  // same time: after the one already there
  auto snap = m.snapshot();
  ASSERT_EQ(snap["log"].size(), 3u);
  EXPECT_EQ(snap["log"][0]["text"], "first");
  EXPECT_EQ(snap["log"][1]["text"], "second");
  EXPECT_EQ(snap["log"][2]["text"], "third");
  EXPECT_EQ(snap["logOpen"], false);

  for (std::size_t i = 0; i < MAX_LOG_LINES + 10; ++i)
    m.add_line(1000 + static_cast<std::int64_t>(i), std::to_string(i));
  snap = m.snapshot();
  ASSERT_EQ(snap["log"].size(), MAX_LOG_LINES);
  EXPECT_EQ(snap["log"][0]["text"], "10");
  EXPECT_EQ(snap["log"].back()["text"], std::to_string(MAX_LOG_LINES + 9));

  // A huge line is cut at a character boundary and stays UTF-8.
  PageMemory korean;
  std::string hangul;
  while (hangul.size() < MAX_KEPT_LOG_LINE + 10)
    hangul += "가";
  korean.add_line(1, hangul);
  std::string cut_text = korean.snapshot()["log"][0]["text"];
  EXPECT_LE(cut_text.size(), MAX_KEPT_LOG_LINE);
  EXPECT_GE(cut_text.size(), MAX_KEPT_LOG_LINE - 3);
  EXPECT_EQ(cut_text.size() % 3, 0u);
}

TEST(PageMemory, TakesOnlyWellFormedReports) {
  const struct {
    Json report;
    bool taken;
  } cases[] = {
      {{{"log", {{"at", 5}, {"text", "a"}}}}, true},
      {{{"logOpen", true}}, true},
      {{{"log", {{"at", "5"}, {"text", "a"}}}}, false},
      {{{"log", {{"at", -1}, {"text", "a"}}}}, false},
      {{{"log", {{"at", 1e300}, {"text", "a"}}}}, false},
      {{{"log", {{"at", 5}, {"text", 3}}}}, false},
      {{{"logOpen", "yes"}}, false},
      {Json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report.dump());
    PageMemory m;
    EXPECT_EQ(m.take_report(c.report), c.taken);
    EXPECT_EQ(m.size() + (m.snapshot()["logOpen"] == true ? 1 : 0), c.taken ? 1u : 0u);
  }
}

TEST(PageMemory, KeepsThePageBackgroundForTheNextWindow) {
  PageMemory m;
  EXPECT_FALSE(m.snapshot().contains("background")) << "unknown until a window tells";
  for (const char* bad :
       {"", "url(javascript:x)", "red; color: blue", "rgb(1, 2, 3)rgb(1, 2, 3)rgb(1, 2, 3)"})
    EXPECT_FALSE(m.take_report({{"background", bad}})) << bad;
  EXPECT_FALSE(m.take_report({{"background", 3}}));
  EXPECT_TRUE(m.take_report({{"background", "rgb(22, 27, 36)"}}));
  EXPECT_TRUE(m.take_report({{"background", "#faf3eb"}}));
  EXPECT_EQ(m.snapshot()["background"], "#faf3eb");
}

}  // namespace
}  // namespace tovu
