// The command line's own logic, against a scripted resident: which server a name picks, which
// states answer a connect (a stale failure before the attempt began is not its answer), and the
// exit codes when the client is missing, hung or gone.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "cli.hpp"
#include "protocol.hpp"

namespace tovu {
namespace {

using namespace resident::cli;

Json server(std::string id, std::string name, int load, bool usable = true) {
  Json s{{"id", id}, {"name", name}, {"country_code", "XX"}, {"load_percent", load}, {"is_free", true}};
  s["credentials"] = usable ? Json{{"uuid", "u"}} : Json(nullptr);
  return s;
}

const Json SERVERS = Json::array({server("jp-1", "Tokyo 1", 12), server("kr-1", "Seoul", 35),
                                  server("kr-2", "Seoul 2", 5, false), server("us-1", "Los Angeles", 60)});

TEST(CliPick, ByIdNameOrUniquePart) {
  struct Case {
    const char* wanted;
    const char* picked;  // nullptr: none
    bool ambiguous;
    std::size_t candidates;
  };
  const Case cases[] = {
      {"jp-1", "jp-1", false, 0},      {"tokyo 1", "jp-1", false, 0},  // case does not matter
      {"SEOUL", "kr-1", false, 0},      // an exact name beats the names it is part of
      {"angel", "us-1", false, 0},      // a unique part
      {"oul", nullptr, true, 2},        // part of two names: ambiguous, those listed
      {"atlantis", nullptr, false, 4},  // nothing: every server listed
      {"", nullptr, false, 4},          // empty: nothing picked, every server listed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    Pick pick = pick_server(SERVERS, c.wanted);
    if (c.picked) {
      ASSERT_TRUE(pick.server);
      EXPECT_EQ((*pick.server)["id"], c.picked);
    } else {
      EXPECT_FALSE(pick.server);
      if (c.candidates) EXPECT_EQ(pick.ambiguous, c.ambiguous);
      if (c.candidates) EXPECT_EQ(pick.candidates.size(), c.candidates);
    }
  }
}

TEST(CliStatus, OneLineSaysStateServerReasonAndWindow) {
  Json failed{
      {"state", {{"state", "failed"}, {"data", {{"reason", "CORE_ERROR"}, {"message", "core ended"}}}}},
      {"since", nullptr},
      {"reconnecting", true},
      {"window", true}};
  EXPECT_EQ(status_line(failed), "failed: [CORE_ERROR] core ended, reconnecting, window open");
  Json connected{{"state", {{"state", "connected"}, {"data", {{"server", SERVERS[0]}}}}},
                 {"reconnecting", false},
                 {"window", false}};
  EXPECT_EQ(status_line(connected), "connected: Tokyo 1 (jp-1, XX), window closed");
  // The service's and the core's texts reach a terminal without their control characters.
  Json hostile{{"state",
                {{"state", "failed"},
                 {"data",
                  {{"reason", "CORE_ERROR"},
                   {"message",
                    "a\x1b]0;x\x07"
                    "b\u009bc 서울"}}}}}};
  EXPECT_EQ(status_line(hostile), "failed: [CORE_ERROR] a?]0;x?b?c 서울, window closed");
}

// A resident that answers each call from a table and then sends the events queued for that call.
struct Script {
  std::map<std::string, Json> answers;
  std::map<std::string, std::vector<Json>> events_after;  // state payloads sent after the answer
  std::vector<std::string> calls;
  bool hang = false;
};

class ScriptedLink final : public ControlLink {
public:
  explicit ScriptedLink(Script& script) : script_(script) {}
  bool send_line(std::string_view line) override {
    auto call = decode_call(line);
    if (!call) return false;
    script_.calls.push_back(call->command);
    if (script_.hang) return true;
    auto it = script_.answers.find(call->command);
    out_.push_back(answer_line(call->id, it == script_.answers.end() ? Outcome(std::unexpected(Json("nope")))
                                                                     : Outcome(it->second)));
    for (const auto& payload : script_.events_after[call->command])
      out_.push_back(event_line("vpn://state", payload, 1));
    return true;
  }
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point, bool& timed_out) override {
    timed_out = script_.hang;
    if (out_.empty()) return std::nullopt;
    std::string line = out_.front();
    out_.pop_front();
    return line;
  }

private:
  Script& script_;
  std::deque<std::string> out_;
};

int run_with(Script& script, std::vector<std::string> args, bool running = true, bool* started = nullptr) {
  std::vector<char*> argv{const_cast<char*>("tovuvpn")};
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  bool up = running;
  Connector connector{
      .connect = [&](bool& no_client, std::string& error) -> std::unique_ptr<ControlLink> {
        no_client = !up;
        error = "no socket";
        return up ? std::make_unique<ScriptedLink>(script) : nullptr;
      },
      .start_hidden =
          [&](std::string&) {
            if (started) *started = true;
            up = true;
            return true;
          },
  };
  return run(static_cast<int>(argv.size() - 1), argv.data(), connector);
}

Json state(const char* name) {
  Json s{{"state", name}};
  if (std::string(name) == "connected" || std::string(name) == "connecting")
    s["data"] = {{"server", SERVERS[0]}};
  if (std::string(name) == "failed") s["data"] = {{"reason", "CORE_ERROR"}, {"message", "x"}};
  return s;
}

Script connect_script(std::vector<Json> after) {
  Script s;
  s.answers = {{"list_servers", SERVERS},
               {"status", Json{{"state", state("idle")}, {"window", false}}},
               {"connect", nullptr}};
  s.events_after["connect"] = std::move(after);
  return s;
}

TEST(CliConnect, TheAttemptsOwnOutcomeDecides) {
  struct Case {
    const char* what;
    std::vector<Json> after;
    int code;
  };
  const Case cases[] = {
      {"connected", {state("connecting"), state("connected")}, EXIT_DONE},
      {"a stale failure first", {state("failed"), state("connecting"), state("connected")}, EXIT_DONE},
      {"failed", {state("connecting"), state("failed")}, EXIT_FAILED},
      {"disconnected meanwhile", {state("connecting"), state("disconnecting"), state("idle")}, EXIT_FAILED},
      {"the client went away", {state("connecting")}, EXIT_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script s = connect_script(c.after);
    EXPECT_EQ(run_with(s, {"connect", "tokyo"}), c.code);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"list_servers", "status", "connect"}));
  }
}

TEST(CliConnect, WithoutANameAnAttemptUnderWayIsTheOneWaitedFor) {
  Script s = connect_script({state("connected")});
  s.answers["status"] = Json{{"state", state("connecting")}, {"window", false}};
  EXPECT_EQ(run_with(s, {"connect"}), EXIT_DONE);
  // A named server is a new command: its own "connecting" must come first.
  Script named = connect_script({state("connected")});
  named.answers["status"] = Json{{"state", state("connecting")}, {"window", false}};
  EXPECT_EQ(run_with(named, {"connect", "kr-1"}), EXIT_FAILED);
}

TEST(CliConnect, StartsTheClientWhenNoneRuns) {
  Script s = connect_script({state("connecting"), state("connected")});
  bool started = false;
  EXPECT_EQ(run_with(s, {"connect"}, false, &started), EXIT_DONE);
  EXPECT_TRUE(started);
  // No name: the page's own choice, so the servers are not asked for.
  EXPECT_EQ(s.calls, (std::vector<std::string>{"status", "connect"}));
}

TEST(CliConnect, NamesThatPickNothingAskNothingMore) {
  for (const char* name : {"oul", "atlantis", "kr-2"}) {
    SCOPED_TRACE(name);
    Script s = connect_script({});
    EXPECT_EQ(run_with(s, {"connect", name}), EXIT_FAILED);
    EXPECT_EQ(s.calls, std::vector<std::string>{"list_servers"});
  }
}

TEST(CliExit, UsageMissingClientHungResident) {
  Script s;
  s.answers["status"] = Json{{"state", state("idle")}, {"window", false}};
  EXPECT_EQ(run_with(s, {"status", "--frob"}), EXIT_USAGE);
  EXPECT_EQ(run_with(s, {"log", "-n"}), EXIT_USAGE);
  EXPECT_EQ(run_with(s, {"status"}), EXIT_DONE);
  for (const char* sub : {"status", "disconnect", "servers", "log", "test"})
    EXPECT_EQ(run_with(s, {sub}, false), EXIT_NO_CLIENT) << sub;
  s.hang = true;
  EXPECT_EQ(run_with(s, {"status"}), EXIT_FAILED);
  EXPECT_TRUE(s.calls.size() > 0);
}

}  // namespace
}  // namespace tovu
