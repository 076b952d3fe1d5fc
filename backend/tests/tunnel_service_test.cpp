// The tunnel service's own rules without a socket or a bus: who may start a core, what the login
// manager's sessions amount to, the administrator's options, and the clean-up after a core.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cleanup.hpp"
#include "core.hpp"
#include "core_config.hpp"
#include "options.hpp"
#include "policy.hpp"

namespace tovu::tunnel {
namespace {

using K = SessionAnswer::Kind;

TEST(TunnelPolicy, WhoMayStart) {
  const AllowGroup group{"tovuvpn", 990};
  const AllowGroup missing_group{"tovuvpn", std::nullopt};
  const struct {
    const char* name;
    Caller caller;
    AllowGroup group;
    std::optional<SessionAnswer> session;
    std::optional<Grant> grant;
    const char* refusal_says;  // part of the text when refused
  } cases[] = {
      {"root, no session asked", {0, 0, 1, {}}, group, std::nullopt, Grant::Root, ""},
      {"primary group", {1000, 990, 1, {}}, group, std::nullopt, Grant::Group, ""},
      {"supplementary group", {1000, 1000, 1, {27, 990}}, group, std::nullopt, Grant::Group, ""},
      {"active local session",
       {1000, 1000, 1, {}},
       group,
       SessionAnswer{K::ActiveLocal, {}},
       Grant::Session,
       ""},
      {"group wins over a remote session",
       {1000, 1000, 1, {990}},
       group,
       SessionAnswer{K::RemoteOnly, {}},
       Grant::Group,
       ""},
      {"remote only", {1001, 1001, 1, {}}, group, SessionAnswer{K::RemoteOnly, {}}, std::nullopt, "원격"},
      {"inactive", {1001, 1001, 1, {}}, group, SessionAnswer{K::Inactive, {}}, std::nullopt, "활성"},
      {"no session", {1001, 1001, 1, {}}, group, SessionAnswer{K::None, {}}, std::nullopt, "로그인해 있지"},
      {"system account", {998, 998, 1, {}}, group, SessionAnswer{K::Other, {}}, std::nullopt, "시스템 계정"},
      {"logind down",
       {1001, 1001, 1, {}},
       group,
       SessionAnswer{K::Unavailable, "no bus"},
       std::nullopt,
       "no bus"},
      {"never asked", {1001, 1001, 1, {}}, group, std::nullopt, std::nullopt, "확인하지"},
      {"group id in other groups only",
       {1001, 1001, 1, {991, 9900}},
       group,
       SessionAnswer{K::None, {}},
       std::nullopt,
       "usermod -aG tovuvpn"},
      {"group missing on this system",
       {1001, 1001, 1, {}},
       missing_group,
       SessionAnswer{K::None, {}},
       std::nullopt,
       "groupadd --system tovuvpn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = may_start(c.caller, c.group, c.session);
    if (c.grant) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.grant);
    } else {
      ASSERT_FALSE(got.has_value());
      // Every refusal says how an administrator allows the user, and names the user.
      EXPECT_NE(got.error().find(c.refusal_says), std::string::npos) << got.error();
      EXPECT_NE(got.error().find("'tovuvpn' 그룹"), std::string::npos) << got.error();
      EXPECT_NE(got.error().find("uid " + std::to_string(c.caller.uid)), std::string::npos) << got.error();
    }
  }
  // Only callers not granted by who they are need the login manager.
  EXPECT_TRUE(grant_by_identity({0, 5, 1, {}}, missing_group).has_value());
  EXPECT_FALSE(grant_by_identity({1000, 1000, 1, {}}, missing_group).has_value());
}

TEST(TunnelPolicy, SessionsAmountToOneAnswer) {
  const SessionFacts local_active{true, false, "user"};
  const SessionFacts local_idle{false, false, "user"};
  const SessionFacts remote_active{true, true, "user"};
  const SessionFacts remote_idle{false, true, "user"};
  const SessionFacts greeter{true, false, "greeter"};
  const struct {
    const char* name;
    std::vector<SessionFacts> sessions;
    K kind;
  } cases[] = {
      {"none", {}, K::None},
      {"one active local", {local_active}, K::ActiveLocal},
      {"ssh beside the seat", {remote_active, local_active}, K::ActiveLocal},
      {"ssh only", {remote_active}, K::RemoteOnly},
      {"an idle ssh only", {remote_idle}, K::RemoteOnly},
      {"ssh while the seat is another's", {local_idle, remote_active}, K::RemoteOnly},
      {"seat switched away", {local_idle}, K::Inactive},
      {"active but not a user session", {greeter}, K::Other},
      {"a greeter does not make a user session", {greeter, local_idle}, K::Inactive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_sessions(c.sessions).kind, c.kind);
  }
}

std::expected<Options, std::string> parse(std::vector<std::string_view> args,
                                          std::optional<std::string_view> runtime_dir = std::nullopt) {
  return parse_options(args, runtime_dir);
}

TEST(TunnelOptions, DefaultsAndEveryOption) {
  auto d = parse({});
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_FALSE(d->listen);
  EXPECT_FALSE(d->core);
  EXPECT_EQ(d->state_dir, "/run/tovuvpn-tunnel");
  EXPECT_EQ(d->allow_group, "tovuvpn");
  EXPECT_EQ(d->idle_exit, std::chrono::seconds(30));
  EXPECT_EQ(d->proxy_port, HEALTH_INBOUND_PORT);
  EXPECT_EQ(d->stop_grace, CORE_STOP_GRACE);
  EXPECT_TRUE(d->source_guard);
  // systemd's RuntimeDirectory= (the first of several) unless --state-dir says otherwise.
  EXPECT_EQ(parse({}, "/run/tovuvpn-tunnel-x:/run/other")->state_dir, "/run/tovuvpn-tunnel-x");
  EXPECT_EQ(parse({"--state-dir", "/var/tmp/s"}, "/run/x")->state_dir, "/var/tmp/s");

  auto all = parse({"--listen", "/tmp/t.sock", "--core", "/opt/core", "--allow-group", "4242", "--idle-exit",
                    "0", "--proxy-port", "18080", "--stop-grace", "250", "--source-guard", "off"});
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(all->listen, std::filesystem::path("/tmp/t.sock"));
  EXPECT_EQ(all->core, std::filesystem::path("/opt/core"));
  EXPECT_EQ(all->allow_group, "4242");
  EXPECT_EQ(all->idle_exit, std::chrono::seconds(0));
  EXPECT_EQ(all->proxy_port, 18080);
  EXPECT_EQ(all->stop_grace, std::chrono::milliseconds(250));
  EXPECT_FALSE(all->source_guard);
  EXPECT_TRUE(parse({"--source-guard", "on"})->source_guard);
  EXPECT_TRUE(parse({"--help"})->help);
}

TEST(TunnelOptions, MistakesAreNamed) {
  const struct {
    std::vector<std::string_view> args;
    const char* says;
  } cases[] = {
      {{"--proxy-port", "0"}, "--proxy-port"},     {{"--proxy-port", "65536"}, "--proxy-port"},
      {{"--proxy-port", "80x"}, "--proxy-port"},   {{"--idle-exit", "-1"}, "--idle-exit"},
      {{"--stop-grace", "soon"}, "--stop-grace"},  {{"--core", "sing-box"}, "absolute"},
      {{"--listen", "relative.sock"}, "absolute"}, {{"--state-dir"}, "needs a value"},
      {{"--allow-group", ""}, "--allow-group"},    {{"--source-guard", "no"}, "--source-guard"},
      {{"--tcp", "0.0.0.0:1"}, "unknown option"},  {{"run"}, "unexpected argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    auto got = parse(c.args);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().find(c.says), std::string::npos) << got.error();
  }
}

TEST(TunnelOptions, CoreIsLookedForBesideTheService) {
  const auto paths = core_paths_beside("/usr/lib/tovuvpn");
  ASSERT_EQ(paths.size(), 2U);
  EXPECT_EQ(paths[0], "/usr/lib/tovuvpn/sing-box-x86_64-unknown-linux-gnu");
  EXPECT_EQ(paths[1], "/usr/lib/tovuvpn/sing-box");
}

TEST(TunnelCleanup, EveryRuleAndBothTablesInFixedPlaces) {
  std::vector<std::string> commands;
  std::size_t repeated = 0;
  for (const auto& step : cleanup_steps()) {
    std::string text;
    for (const auto& a : step.args)
      text += (text.empty() ? "" : " ") + a;
    commands.push_back(text);
    repeated += step.repeat_until_failure;
  }
  ASSERT_EQ(commands.size(), 24U);
  EXPECT_EQ(commands.front(), "-4 rule del priority 9000");
  EXPECT_EQ(commands[10], "-4 rule del priority 9010");
  EXPECT_EQ(commands[11], "-6 rule del priority 9000");
  EXPECT_EQ(commands[21], "-6 rule del priority 9010");
  EXPECT_EQ(commands[22], "-4 route flush table 2022");
  EXPECT_EQ(commands[23], "-6 route flush table 2022");
  EXPECT_EQ(repeated, 22U) << "several rules may share a priority";

  // The first fixed place that exists; never a search path.
  std::vector<std::string> asked;
  auto only = [&asked](std::string_view present) {
    return [&asked, present](const std::filesystem::path& p) {
      asked.push_back(p.string());
      return p == present;
    };
  };
  EXPECT_EQ(find_ip(only("/sbin/ip")), std::filesystem::path("/sbin/ip"));
  EXPECT_EQ(asked, (std::vector<std::string>{"/usr/sbin/ip", "/sbin/ip"}));
  EXPECT_EQ(find_ip(only("/usr/bin/ip")), std::filesystem::path("/usr/bin/ip"));
  EXPECT_FALSE(find_ip(only("/usr/local/bin/ip")));
}

}  // namespace
}  // namespace tovu::tunnel
