// The window's side of the link: what the page's calls become, and that each settles exactly once.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "limits.hpp"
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

link::WindowLink::Settle into(Settled& s) {
  return [&s](Outcome o) {
    ++s.times;
    s.outcome = std::move(o);
  };
}

link::WindowLink make_link(Wire& wire, std::size_t max_line) {
  return link::WindowLink(
      [&wire](std::string_view line) {
        if (wire.up) wire.sent.emplace_back(line);
        return wire.up;
      },
      max_line);
}

// A call the resident would refuse for its length settles at once, with the resident's own word,
// instead of waiting for an answer that can never name it.
TEST(WindowLink, CallsThatCannotTravelSettleAtOnce) {
  const std::string big_arg(MAX_CALL_LINE, 'x');
  const struct {
    const char* name;
    std::string message;
    bool link_up;
    std::optional<std::string> rejection;  // nothing: sent and owed
  } cases[] = {
      {"a call over the line limit", R"({"cmd":"connect","args":{"serverId":")" + big_arg + "\"}}", true,
       "line too long"},
      {"a short call", R"({"cmd":"get_state"})", true, std::nullopt},
      {"not JSON", "{", true, "invalid JSON"},
      {"no command", R"({"args":{}})", true, "cmd"},
      {"the link is gone", R"({"cmd":"get_state"})", false, "no answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire{.up = c.link_up};
    auto link = make_link(wire, MAX_CALL_LINE);
    Settled s;
    link.call(c.message, into(s));
    if (!c.rejection) {
      EXPECT_EQ(s.times, 0);
      ASSERT_EQ(wire.sent.size(), 1u);
      EXPECT_LE(wire.sent[0].size(), MAX_CALL_LINE);
      EXPECT_EQ(link.owed(), 1u);
      continue;
    }
    ASSERT_EQ(s.times, 1);
    ASSERT_FALSE(s.outcome->has_value());
    ASSERT_TRUE(s.outcome->error().is_string());
    EXPECT_NE(s.outcome->error().get<std::string>().find(*c.rejection), std::string::npos)
        << s.outcome->error().dump();
    EXPECT_EQ(link.owed(), 0u);
    if (c.link_up) {
      EXPECT_TRUE(wire.sent.empty());
    }
  }
}

TEST(WindowLink, AnswersSettleTheirOwnCallOnce) {
  Wire wire;
  auto link = make_link(wire, MAX_CALL_LINE);
  Settled first, second, third;
  link.call(R"({"cmd":"get_state"})", into(first));
  link.call(R"({"cmd":"connect","args":{"serverId":"s1"}})", into(second));
  link.call(R"({"cmd":"list_servers"})", into(third));
  ASSERT_EQ(wire.sent.size(), 3u);
  auto id_of = [&](std::size_t i) { return Json::parse(wire.sent[i]).at("id"); };

  EXPECT_TRUE(link.answer(Json{{"id", id_of(1)}, {"err", "NO_SERVER"}}));
  EXPECT_TRUE(link.answer(Json{{"id", id_of(0)}, {"ok", Json{{"state", "idle"}}}}));
  // Twice the same answer, a stranger's id, an id that is no number: nothing more settles.
  EXPECT_TRUE(link.answer(Json{{"id", id_of(0)}, {"ok", nullptr}}));
  EXPECT_TRUE(link.answer(Json{{"id", 999}, {"ok", nullptr}}));
  EXPECT_TRUE(link.answer(Json{{"id", nullptr}, {"err", "line too long"}}));
  EXPECT_FALSE(link.answer(Json{{"event", "vpn://log"}, {"payload", "x"}}));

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

}  // namespace
}  // namespace tovu
