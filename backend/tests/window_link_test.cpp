// The window's side of the link: what the page's calls become and that each settles exactly once;
// events held until the page is ready; the session; what the page may keep; the resident's orders
// and the window's reports; and the page scheme every view serves the page with.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "limits.hpp"
#include "page_scheme.hpp"
#include "window_link.hpp"

namespace tovu {
namespace {

struct Wire {
  std::vector<std::string> sent;
  bool up = true;
};

struct Settled {
  int times = 0;
  std::optional<Outcome> outcome;
};

shell::WindowLink::Settle into(Settled& s) {
  return [&s](Outcome o) {
    ++s.times;
    s.outcome = std::move(o);
  };
}

// Records what the link asked of the view, in order, as short words.
struct FakeView final : shell::View {
  std::vector<std::string> did;
  std::vector<Event> delivered;

  void start(const Json& session) override { did.push_back("start " + session.dump()); }
  void reload(const Json& session) override { did.push_back("reload " + session.dump()); }
  void deliver(const Event& event) override {
    did.push_back("deliver " + event.name);
    delivered.push_back(event);
  }
  void show() override { did.push_back("show"); }
};

struct Linked {
  Wire wire;
  FakeView view;
  shell::WindowLink link;

  explicit Linked(std::size_t max_line = MAX_CALL_LINE, bool up = true)
      : wire{.sent = {}, .up = up},
        link(
            view,
            [this](std::string_view line) {
              if (wire.up) wire.sent.emplace_back(line);
              return wire.up;
            },
            max_line) {}

  void session(const Json& state) { ASSERT_TRUE(link.receive(session_line(state))); }
  void event(const std::string& name, std::int64_t at) {
    ASSERT_TRUE(link.receive(event_line(name, Json(name), at)));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : view.delivered)
      out.push_back(e.name);
    return out;
  }
};

// A call the resident would refuse for its length settles at once, with the resident's own word,
// instead of waiting for an answer that can never name it.
TEST(WindowLink, CallsThatCannotTravelSettleAtOnce) {
  const std::string big_arg(MAX_CALL_LINE, 'x');
  // Fits the limit as the page wrote it; the id the link adds takes it over.
  const std::string at_the_limit = [] {
    const std::string head = R"({"cmd":"connect","args":{"serverId":")";
    const std::string tail = "\"}}";
    return head + std::string(64 - head.size() - tail.size(), 'y') + tail;
  }();
  const struct {
    const char* name;
    std::string message;
    std::size_t max_line;
    bool link_up;
    std::optional<std::string> rejection;  // nothing: sent and owed
  } cases[] = {
      {"a call over the line limit", R"({"cmd":"connect","args":{"serverId":")" + big_arg + "\"}}",
       MAX_CALL_LINE, true, "line too long"},
      {"a message at the limit whose line is over it", at_the_limit, 64, true, "line too long"},
      {"a short call", R"({"cmd":"get_state"})", MAX_CALL_LINE, true, std::nullopt},
      {"not JSON", "{", MAX_CALL_LINE, true, "invalid JSON"},
      {"no command", R"({"args":{}})", MAX_CALL_LINE, true, "cmd"},
      {"the link is gone", R"({"cmd":"get_state"})", MAX_CALL_LINE, false, "no answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Linked l(c.max_line, c.link_up);
    Settled s;
    l.link.call(c.message, into(s));
    if (!c.rejection) {
      EXPECT_EQ(s.times, 0);
      ASSERT_EQ(l.wire.sent.size(), 1u);
      EXPECT_LE(l.wire.sent[0].size(), c.max_line);
      EXPECT_EQ(l.link.owed(), 1u);
      continue;
    }
    ASSERT_EQ(s.times, 1);
    ASSERT_FALSE(s.outcome->has_value());
    ASSERT_TRUE(s.outcome->error().is_string());
    EXPECT_NE(s.outcome->error().get<std::string>().find(*c.rejection), std::string::npos)
        << s.outcome->error().dump();
    EXPECT_EQ(l.link.owed(), 0u);
    if (c.link_up) {
      EXPECT_TRUE(l.wire.sent.empty());
    }
  }
}

TEST(WindowLink, AnswersSettleTheirOwnCallOnce) {
  Linked l;
  auto& link = l.link;
  Settled first, second, third;
  link.call(R"({"cmd":"get_state"})", into(first));
  link.call(R"({"cmd":"connect","args":{"serverId":"s1"}})", into(second));
  link.call(R"({"cmd":"list_servers"})", into(third));
  ASSERT_EQ(l.wire.sent.size(), 3u);
  auto id_of = [&](std::size_t i) { return Json::parse(l.wire.sent[i]).at("id"); };
  EXPECT_EQ(Json::parse(l.wire.sent[1]), Json::parse(call_line(id_of(1), "connect", {{"serverId", "s1"}})));

  EXPECT_TRUE(link.receive(answer_line(id_of(1), std::unexpected(Json("NO_SERVER")))));
  EXPECT_TRUE(link.receive(answer_line(id_of(0), Json{{"state", "idle"}})));
  // Twice the same answer, a stranger's id, an id that is no number: nothing more settles.
  EXPECT_TRUE(link.receive(answer_line(id_of(0), Json(nullptr))));
  EXPECT_TRUE(link.receive(answer_line(999, Json(nullptr))));
  EXPECT_TRUE(link.receive(answer_line(nullptr, std::unexpected(Json("line too long")))));
  // Lines the window does not take, and lines that are none.
  EXPECT_FALSE(link.receive(call_line(id_of(2), "get_state", Json::object())));
  EXPECT_FALSE(link.receive(report_line({.kind = WindowReport::Kind::hidden})));
  EXPECT_FALSE(link.receive("{"));

  ASSERT_EQ(first.times, 1);
  EXPECT_EQ(*first.outcome, Outcome(Json{{"state", "idle"}}));
  ASSERT_EQ(second.times, 1);
  EXPECT_EQ(*second.outcome, Outcome(std::unexpected(Json("NO_SERVER"))));
  EXPECT_EQ(third.times, 0);

  link.abandon();
  ASSERT_EQ(third.times, 1);
  EXPECT_EQ(*third.outcome, Outcome(std::unexpected(Json("no answer"))));
  EXPECT_EQ(link.owed(), 0u);
}

// Events reach the page only once it has said it is ready, in the order they came, with their time.
TEST(WindowLink, EventsWaitForAReadyPageInOrder) {
  struct Step {
    enum Kind { event, ready, loading, gone, session } kind;
    const char* name = "";
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> delivered;
  } cases[] = {
      {"held until ready, then in order",
       {{Step::event, "a"}, {Step::event, "b"}, {Step::ready}, {Step::event, "c"}},
       {"a", "b", "c"}},
      {"a new document holds them again",
       {{Step::ready}, {Step::event, "a"}, {Step::loading}, {Step::event, "b"}, {Step::event, "c"}},
       {"a"}},
      {"the page's process ended: held for the reloaded page",
       {{Step::ready}, {Step::gone}, {Step::event, "a"}, {Step::session}, {Step::event, "b"}, {Step::ready}},
       {"a", "b"}},
      {"ready twice delivers once", {{Step::event, "a"}, {Step::ready}, {Step::ready}}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Linked l;
    l.event("before the session", 1);  // no page yet: dropped
    l.session(Json{{"log", Json::array()}});
    std::int64_t at = 100;
    for (const auto& s : c.steps) {
      switch (s.kind) {
        case Step::event:
          l.event(s.name, ++at);
          break;
        case Step::ready:
          l.link.page_ready();
          break;
        case Step::loading:
          l.link.page_loading();
          break;
        case Step::gone:
          l.link.page_gone();
          break;
        case Step::session:
          l.session(Json{{"log", Json::array()}});
          break;
      }
    }
    EXPECT_EQ(l.names(), c.delivered);
    for (const auto& e : l.view.delivered) {
      EXPECT_EQ(e.payload, Json(e.name));
      EXPECT_TRUE(e.at.has_value());
    }
  }
}

TEST(WindowLink, AnUnreadPageHoldsOnlyTheNewestEvents) {
  Linked l;
  l.session(Json::object());
  for (int i = 0; i < 1010; ++i)
    l.event(std::to_string(i), i);
  EXPECT_EQ(l.link.queued(), 1000u);
  l.link.page_ready();
  ASSERT_EQ(l.view.delivered.size(), 1000u);
  EXPECT_EQ(l.view.delivered.front().name, "10");
  EXPECT_EQ(l.view.delivered.back().name, "1009");
}

// The first session builds the window; a later one reloads its page. Whether a hidden window could
// come back follows the session and then the tray's orders.
TEST(WindowLink, SessionStartsThenReloadsAndDecidesWhatCloseDoes) {
  Linked l;
  EXPECT_TRUE(l.link.receive(order_line({.kind = WindowOrder::Kind::show})));
  EXPECT_TRUE(l.view.did.empty()) << "nothing before the session";
  EXPECT_TRUE(l.link.session().is_null());

  const Json first{{"log", Json::array()}, {"logOpen", true}, {"trayRegistered", true}};
  l.session(first);
  EXPECT_EQ(l.link.session(), first);
  EXPECT_TRUE(l.link.close_requested());
  // A tray order without `registered` is no tray.
  ASSERT_TRUE(l.link.receive(R"({"window":"tray"})"));
  EXPECT_FALSE(l.link.close_requested());

  l.link.page_gone();
  const Json second{{"log", Json::array()}, {"logOpen", false}, {"trayRegistered", false}};
  l.session(second);
  EXPECT_FALSE(l.link.close_requested());
  ASSERT_TRUE(l.link.receive(order_line({.kind = WindowOrder::Kind::tray, .registered = true})));
  EXPECT_TRUE(l.link.close_requested());
  ASSERT_TRUE(l.link.receive(order_line({.kind = WindowOrder::Kind::show})));

  EXPECT_EQ(l.view.did,
            (std::vector<std::string>{"start " + first.dump(), "reload " + second.dump(), "show"}));
  // What the resident heard, in order: hidden (tray), session (page gone), hidden, shown.
  EXPECT_EQ(l.wire.sent, (std::vector<std::string>{R"({"window":"hidden"})", R"({"window":"session"})",
                                                   R"({"window":"hidden"})", R"({"window":"shown"})"}));
}

// What the page asks to keep passes only as a log line or whether its log is open; the chrome's
// own reports go as they are.
TEST(WindowLink, ReportsCarryOnlyWhatMayBeKept) {
  const struct {
    const char* name;
    std::function<void(shell::WindowLink&)> act;
    std::optional<std::string> line;
  } cases[] = {
      {"a log line", [](auto& l) { l.keep(R"({"log":{"at":7,"text":"줄"}})"); },
       R"({"window":"keep","log":{"at":7,"text":"줄"}})"},
      {"log open", [](auto& l) { l.keep(R"({"logOpen":true})"); }, R"({"window":"keep","logOpen":true})"},
      {"strangers left behind",
       [](auto& l) { l.keep(R"({"background":"red","logOpen":false,"window":"shown","x":1})"); },
       R"({"window":"keep","logOpen":false})"},
      {"a page may not set the background", [](auto& l) { l.keep(R"({"background":"red"})"); }, std::nullopt},
      {"not JSON", [](auto& l) { l.keep("{"); }, std::nullopt},
      {"no object", [](auto& l) { l.keep(R"([{"logOpen":true}])"); }, std::nullopt},
      {"the chrome's background", [](auto& l) { l.keep_background("rgb(22, 27, 36)"); },
       R"j({"window":"keep","background":"rgb(22, 27, 36)"})j"},
      {"focus", [](auto& l) { l.focus_changed(false); }, R"({"window":"focus","focused":false})"},
      {"a huge log line is not sent",
       [](auto& l) { l.keep(R"({"log":{"at":1,"text":")" + std::string(MAX_CALL_LINE, 'x') + "\"}}"); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Linked l;
    c.act(l.link);
    if (c.line) {
      EXPECT_EQ(l.wire.sent, std::vector<std::string>{*c.line});
    } else {
      EXPECT_TRUE(l.wire.sent.empty()) << l.wire.sent.front().substr(0, 200);
    }
  }
}

TEST(WindowLink, ALinkLeavesThroughOpenUrl) {
  Linked l;
  l.link.open_outside("https://www.tovu.example/?q=1");
  ASSERT_EQ(l.wire.sent.size(), 1u);
  auto call = decode_call(l.wire.sent[0]);
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->command, "open_url");
  EXPECT_EQ(call->args, Json({{"url", "https://www.tovu.example/?q=1"}}));
  // Its answer settles nothing the page waits for, and leaves nothing owed.
  EXPECT_EQ(l.link.owed(), 1u);
  EXPECT_TRUE(l.link.receive(answer_line(call->id, Json(nullptr))));
  EXPECT_EQ(l.link.owed(), 0u);
}

// What views hand the page: the answer's shape, the event as a script, the session in the bridge.
TEST(WindowLink, WhatThePageIsHanded) {
  EXPECT_EQ(shell::page_answer(Json{{"state", "idle"}}),
            Json::parse(R"({"ok":true,"value":{"state":"idle"}})"));
  EXPECT_EQ(shell::page_answer(std::unexpected(Json("NO_SERVER"))),
            Json::parse(R"({"ok":false,"error":"NO_SERVER"})"));

  EXPECT_EQ(shell::deliver_script(Event{.name = "vpn://log", .payload = "연결 </script>", .at = 5}),
            R"(window.__tovuDeliver&&window.__tovuDeliver("vpn://log","\uc5f0\uacb0 </script>",5))");
  EXPECT_EQ(shell::deliver_script(Event{.name = "tray://connect", .payload = nullptr, .at = std::nullopt}),
            R"(window.__tovuDeliver&&window.__tovuDeliver("tray://connect",null))");

  EXPECT_EQ(shell::bridge_with_session("((s) => s)(__TOVU_SESSION__);", Json{{"log", {{{"text", "줄"}}}}}),
            R"(((s) => s)({"log":[{"text":"\uc904"}]});)");
}

TEST(PageScheme, ServesOnlyBuiltInFilesOfItsOrigin) {
  const shell::PageScheme scheme("tovu://localhost/");
  EXPECT_EQ(scheme.start_url(), "tovu://localhost/index.html");
  const struct {
    const char* uri;
    std::optional<std::string_view> type;  // nothing: not found
  } cases[] = {
      {"tovu://localhost/", "text/html; charset=utf-8"},
      {"tovu://localhost/index.html?x=1#top", "text/html; charset=utf-8"},
      {"tovu://localhost/main.js", "text/javascript; charset=utf-8"},
      {"tovu://localhost/styles.css", "text/css; charset=utf-8"},
      {"tovu://localhost/assets/character_idle.png", "image/png"},
      {"tovu://localhost/missing.html", std::nullopt},
      {"tovu://localhost/../index.html", std::nullopt},
      {"tovu://localhost.example/index.html", std::nullopt},
      {"https://localhost/index.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto file = scheme.file_for(c.uri);
    ASSERT_EQ(file.has_value(), c.type.has_value());
    if (!file) continue;
    EXPECT_EQ(file->content_type, *c.type);
    EXPECT_FALSE(file->bytes.empty());
    const auto headers = file->headers();
    EXPECT_EQ(headers[0].name, "Content-Security-Policy");
    EXPECT_EQ(headers[0].value, shell::CONTENT_SECURITY_POLICY);
    EXPECT_EQ(headers[1].value, *c.type);
    EXPECT_EQ(headers[2].value, "nosniff");
  }
  // The page's own file, byte for byte.
  EXPECT_NE(scheme.file_for("tovu://localhost/")->bytes.find("<html"), std::string_view::npos);
}

TEST(PageScheme, OnlyThePageLoadsAndLinksLeave) {
  const shell::PageScheme scheme("https://app.tovu.example/");
  const struct {
    const char* uri;
    shell::Navigation where;
  } cases[] = {
      {"https://app.tovu.example/index.html", shell::Navigation::load},
      {"https://app.tovu.example.evil.example/", shell::Navigation::open_outside},
      {"https://www.tovu.example/ads", shell::Navigation::open_outside},
      {"http://192.0.2.1/", shell::Navigation::open_outside},
      {"javascript:alert(1)", shell::Navigation::refuse},
      {"file:///etc/passwd", shell::Navigation::refuse},
      {"data:text/html,x", shell::Navigation::refuse},
      {"about:blank", shell::Navigation::refuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(scheme.navigation(c.uri), c.where);
  }
}

}  // namespace
}  // namespace tovu
