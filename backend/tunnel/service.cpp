#include "service.hpp"

#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "cleanup.hpp"
#include "core_config.hpp"
#include "kill_switch.hpp"
#include "platform/process.hpp"
#include "protocol.hpp"
#include "utf8_text.hpp"

namespace tovu::tunnel {

namespace {

using Local = asio::local::stream_protocol;
using Outbox = asio::experimental::channel<void(asio::error_code, std::string)>;
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// Lines waiting for a slow reader; beyond them the core's pumps wait (and with them the core).
constexpr std::size_t OUTBOX_LINES = 256;
// How long an exit waits for the output still in the pipes, as the client does for its own core.
constexpr std::chrono::milliseconds OUTPUT_DRAIN_BOUND{500};
constexpr std::string_view RUN_JSON = "run.json";

// Caller-given text goes into the journal only as printable bytes, and short.
std::string printable(std::string_view text, std::size_t max = 160) {
  std::string out;
  for (unsigned char c : text.substr(0, max))
    out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  if (text.size() > max) out += "...";
  return out;
}

AllowGroup resolve_allow_group(const std::string& name) {
  AllowGroup group{name, std::nullopt};
  gid_t gid = 0;
  auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), gid);
  if (err == std::errc() && end == name.data() + name.size()) {
    group.gid = gid;
    return group;
  }
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    struct group entry {};
    struct group* found = nullptr;
    const int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < 1024 * 1024) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (rc == 0 && found) group.gid = found->gr_gid;
    return group;
  }
}

}  // namespace

struct Service::CoreRun {
  CoreRun(platform::ChildProcess c, asio::any_io_executor ex, std::filesystem::path doc)
      : child(std::move(c)), pid(child.pid()), drained(std::move(ex)), document(std::move(doc)) {}
  platform::ChildProcess child;
  int pid;
  bool stopping = false;
  bool exited = false;
  bool reported = false;  // CoreExit is out: later lines are dropped
  std::size_t pumps_left = 0;
  asio::steady_timer drained;  // cancelled when both pumps have read to the end
  std::filesystem::path document;
};

struct Service::Connection {
  Connection(Local::socket s, Caller c, std::uint64_t n)
      : socket(std::move(s)), outbox(socket.get_executor(), OUTBOX_LINES), caller(std::move(c)), id(n) {}
  Local::socket socket;
  Outbox outbox;
  Caller caller;
  std::uint64_t id;
  bool reader_done = false;
  bool closed = false;
  std::shared_ptr<CoreRun> core;

  void log(std::string_view what) const {
    std::fprintf(stderr, "connection %llu (uid %u, pid %d): %.*s\n", static_cast<unsigned long long>(id),
                 static_cast<unsigned>(caller.uid), static_cast<int>(caller.pid),
                 static_cast<int>(what.size()), what.data());
  }
};

namespace {

Task<void> send(std::shared_ptr<Service::Connection> conn, Reply reply) {
  if (conn->closed) co_return;
  auto line = reply_line(reply);
  const asio::error_code none;
  auto [ec] = co_await conn->outbox.async_send(none, std::move(line), as_tuple_awaitable);
  (void)ec;
}

// The connection's end: its writer closes the socket once everything before it is written.
Task<void> close_output(std::shared_ptr<Service::Connection> conn) {
  if (conn->closed) co_return;
  conn->closed = true;
  const asio::error_code none;
  std::string end;
  auto [ec] = co_await conn->outbox.async_send(none, std::move(end), as_tuple_awaitable);
  (void)ec;
}

Task<void> write_out(std::shared_ptr<Service::Connection> conn) {
  bool broken = false;
  for (;;) {
    auto [ec, line] = co_await conn->outbox.async_receive(as_tuple_awaitable);
    if (ec || line.empty()) break;
    // A reader that went away still gets its lines taken, so nothing waits on it.
    if (broken) continue;
    auto [write_ec, written] =
        co_await asio::async_write(conn->socket, asio::buffer(line), as_tuple_awaitable);
    (void)written;
    if (write_ec) broken = true;
  }
  asio::error_code ignored;
  conn->socket.shutdown(Local::socket::shutdown_both, ignored);
  conn->socket.close(ignored);
}

}  // namespace

std::optional<Caller> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  Caller caller{cred.uid, cred.gid, cred.pid, {}};
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      break;
    }
    // ERANGE tells the size needed; anything else leaves the caller with no supplementary groups.
    if (errno != ERANGE || glen / sizeof(gid_t) <= groups.size()) {
      groups.clear();
      break;
    }
    groups.resize(glen / sizeof(gid_t));
  }
  caller.groups = std::move(groups);
  return caller;
}

Service::Service(asio::any_io_executor ex, ServiceSettings settings, std::function<void(int)> finish)
    : ex_(ex),
      settings_(std::move(settings)),
      finish_(std::move(finish)),
      idle_timer_(ex),
      hold_grace_timer_(ex) {}

Service::~Service() = default;

void Service::finish(int code) {
  if (finished_) return;
  finished_ = true;
  idle_timer_.cancel();
  if (listener_) {
    asio::error_code ignored;
    listener_->close(ignored);
  }
  finish_(code);
}

void Service::idle_check() {
  idle_timer_.cancel();
  if (finished_ || shutting_down_ || settings_.options.idle_exit.count() == 0) return;
  // A kill switch in its grace has no connection, and must not end with the service.
  if (connections_ != 0 || holder_ || hold_) return;
  idle_timer_.expires_after(settings_.options.idle_exit);
  idle_timer_.async_wait([this](asio::error_code ec) {
    if (ec || connections_ != 0 || holder_ || hold_) return;
    std::fprintf(stderr, "idle for %llds: exiting\n",
                 static_cast<long long>(settings_.options.idle_exit.count()));
    finish(0);
  });
}

Task<void> Service::run(Local::acceptor listener) {
  listener_.emplace(std::move(listener));
  // A table left by a service that died has no owner any more.
  if (auto lifted = set_table({}); !lifted)
    std::fprintf(stderr, "kill switch: removing a leftover table: %s\n", lifted.error().c_str());
  idle_check();
  while (!shutting_down_ && !finished_) {
    auto [ec, socket] = co_await listener_->async_accept(as_tuple_awaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted || shutting_down_ || finished_) break;
      // Out of descriptors and the like: the listener stays, the next caller may fit.
      std::fprintf(stderr, "accept: %s\n", ec.message().c_str());
      co_await sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Counted at once, so an idle exit due now cannot drop a caller already accepted.
    ++connections_;
    idle_check();
    spawn_on(ex_, serve(std::move(socket)));
  }
}

Task<void> Service::shut_down() {
  if (shutting_down_ || finished_) co_return;
  shutting_down_ = true;
  idle_timer_.cancel();
  if (listener_) {
    asio::error_code ignored;
    listener_->close(ignored);
  }
  std::fprintf(stderr, "asked to stop\n");
  hold_grace_timer_.cancel();
  if (hold_) lift_hold("service stopping");
  // The core is asked politely and killed after the grace; its watcher then cleans up after it and
  // lets the holder go.
  if (holder_) {
    if (auto conn = holder_->connection.lock()) stop_core(conn, false, "service stopping");
  }
  const auto deadline =
      std::chrono::steady_clock::now() + settings_.options.stop_grace + std::chrono::seconds(3);
  while (holder_ && std::chrono::steady_clock::now() < deadline)
    co_await sleep_for(std::chrono::milliseconds(20));
  finish(0);
}

Task<void> Service::serve(Local::socket socket) {
  auto caller = peer_of(socket.native_handle());
  if (!caller) {
    std::fprintf(stderr, "connection without peer credentials: closed\n");
    --connections_;
    idle_check();
    co_return;
  }
  auto conn = std::make_shared<Connection>(std::move(socket), std::move(*caller), next_connection_++);
  spawn_on(ex_, write_out(conn));
  if (connections_ > MAX_CONNECTIONS) {
    conn->log("refused: too many connections");
    Reply busy = Refused{"터널 서비스에 연결이 너무 많습니다. 잠시 후 다시 시도하세요."};
    co_await send(conn, std::move(busy));
  } else {
    conn->log("connected");
    LineSplitter splitter(MAX_REQUEST_LINE);
    std::array<char, 4096> buffer;
    // Each read's lines in order; nothing stands for a line over the bound.
    std::vector<std::optional<std::string>> items;
    const auto on_line = [&items](std::string_view l) { items.emplace_back(std::string(l)); };
    const auto on_overlong = [&items] { items.emplace_back(std::nullopt); };
    while (!conn->reader_done) {
      auto [ec, n] = co_await conn->socket.async_read_some(asio::buffer(buffer), as_tuple_awaitable);
      if (ec) break;
      items.clear();
      splitter.feed(std::string_view(buffer.data(), n), on_line, on_overlong);
      for (auto& item : items) {
        if (!item) {
          std::string text =
              "요청을 받지 않음: 요청 줄이 " + std::to_string(MAX_REQUEST_LINE) + "바이트보다 깁니다";
          co_await refuse(conn, std::move(text), "line too long");
          continue;
        }
        co_await handle_line(conn, std::move(*item));
      }
      if (shutting_down_ && !conn->core) break;
    }
  }
  conn->reader_done = true;
  conn->log("closed");
  orphan_hold(conn);
  if (conn->core) {
    // A client that crashed or was killed: its core goes the polite way, so it takes down its rules.
    stop_core(conn, false, "connection closed");
  } else {
    co_await close_output(conn);
  }
  --connections_;
  idle_check();
}

Task<void> Service::refuse(std::shared_ptr<Connection> conn, std::string text, std::string log_reason) {
  conn->log("refused: " + printable(log_reason));
  Reply refused = Refused{std::move(text)};
  co_await send(conn, std::move(refused));
}

Task<void> Service::handle_line(std::shared_ptr<Connection> conn, std::string line) {
  auto request = decode_request(line);
  if (!request) {
    // The reader's own message may quote the line (an identity in it); the journal gets its kind.
    const std::string& why = request.error();
    std::string reason = why.starts_with("not JSON") ? std::string("not JSON") : why;
    std::string text = "요청을 받지 않음: " + why;
    reason = "bad request: " + reason;
    co_await refuse(conn, std::move(text), std::move(reason));
    co_return;
  }
  if (auto* stop = std::get_if<StopRequest>(&*request)) {
    // A stop without a core of this connection's is a no-op and answers nothing: the caller's
    // wish (no core) already holds, and a client may send it on the way out.
    stop_core(conn, stop->now, stop->now ? "kill requested" : "stop requested");
    co_return;
  }
  if (auto* hold = std::get_if<HoldRequest>(&*request)) {
    co_await handle_hold(conn, std::move(*hold));
    co_return;
  }
  if (std::holds_alternative<LiftRequest>(*request)) {
    co_await handle_lift(conn);
    co_return;
  }
  co_await handle_start(conn, std::move(std::get<StartRequest>(*request)));
}

std::expected<void, std::string> Service::set_table(TableState next) {
  if (!settings_.apply_rules) return std::unexpected(std::string("nftables is not available"));
  auto applied = settings_.apply_rules(table_ruleset(next));
  if (applied) table_ = std::move(next);
  return applied;
}

std::expected<void, std::string> Service::set_guard(bool on) {
  if (!settings_.options.source_guard || table_.guard == on) return {};
  TableState next = table_;
  next.guard = on;
  return set_table(std::move(next));
}

void Service::unguard(std::string_view why) {
  if (auto removed = set_guard(false); !removed)
    std::fprintf(stderr, "source guard not removed (%.*s): %s\n", static_cast<int>(why.size()), why.data(),
                 removed.error().c_str());
}

void Service::lift_hold(std::string_view why) {
  if (!hold_) return;
  TableState next = table_;
  next.hold.reset();
  auto lifted = set_table(next);
  // Forgotten even when nftables refused: a later change of the guard must not bring it back.
  table_.hold.reset();
  std::fprintf(stderr, "kill switch lifted (%.*s)%s%s\n", static_cast<int>(why.size()), why.data(),
               lifted ? "" : ": ", lifted ? "" : lifted.error().c_str());
  hold_.reset();
  idle_check();
}

void Service::orphan_hold(const std::shared_ptr<Connection>& conn) {
  if (!hold_ || hold_->orphaned || hold_->connection.lock() != conn) return;
  hold_->orphaned = true;
  hold_->connection.reset();
  const auto grace = settings_.options.hold_grace;
  conn->log(fmt::format("kill switch holder gone: lifted in {}s unless taken over", grace.count()));
  if (grace.count() == 0) return lift_hold("holder gone");
  hold_grace_timer_.expires_after(grace);
  hold_grace_timer_.async_wait([this, generation = hold_->generation](asio::error_code ec) {
    if (ec || !hold_ || !hold_->orphaned || hold_->generation != generation) return;
    lift_hold("holder gone, grace over");
  });
}

Task<void> Service::handle_hold(std::shared_ptr<Connection> conn, HoldRequest request) {
  if (shutting_down_) {
    co_await refuse(conn, "요청을 받지 않음: 터널 서비스가 종료하는 중입니다", "shutting down");
    co_return;
  }
  // Blocking the machine's network is as much as starting a core: the same callers may.
  auto allowed = co_await judge(conn->caller);
  if (!allowed) {
    co_await refuse(conn, std::move(allowed.error().first), std::move(allowed.error().second));
    co_return;
  }
  if (shutting_down_ || conn->reader_done) co_return;
  // Only its holder changes it; once the holder is gone, the same user (a restarted client) may take
  // it over within the grace.
  if (hold_) {
    const auto owner = hold_->connection.lock();
    const bool mine = owner == conn;
    const bool takeover = hold_->orphaned && hold_->uid == conn->caller.uid;
    if (!mine && !takeover) {
      co_await refuse(conn, "요청을 받지 않음: 다른 연결이 킬 스위치를 쥐고 있습니다",
                      "the kill switch is held by another connection");
      co_return;
    }
  }
  const LocalNetworks local = settings_.local_networks ? settings_.local_networks() : LocalNetworks{};
  TableState next = table_;
  next.hold = HoldTarget{request.address, request.port, local};
  auto applied = set_table(std::move(next));
  if (!applied) {
    std::string text = "킬 스위치를 설정하지 못함: " + applied.error();
    co_await refuse(conn, std::move(text), "nftables: " + applied.error());
    co_return;
  }
  const bool taken_over = hold_ && hold_->orphaned;
  hold_grace_timer_.cancel();
  hold_ = SwitchHold{conn, conn->caller.uid, false, next_hold_++};
  conn->log(fmt::format("kill switch held{} for {} port {}", taken_over ? " (taken over)" : "",
                        request.address, request.port));
  idle_check();
  Reply held = SwitchState{true};
  co_await send(conn, std::move(held));
}

Task<void> Service::handle_lift(std::shared_ptr<Connection> conn) {
  if (hold_ && hold_->connection.lock() != conn) {
    co_await refuse(conn, "요청을 받지 않음: 다른 연결이 킬 스위치를 쥐고 있습니다",
                    "lift: the kill switch is held by another connection");
    co_return;
  }
  // Nothing held answers lifted too: the caller's wish already holds.
  if (hold_) {
    TableState next = table_;
    next.hold.reset();
    auto lifted = set_table(std::move(next));
    if (!lifted) {
      std::string text = "킬 스위치를 풀지 못함: " + lifted.error();
      co_await refuse(conn, std::move(text), "nftables: " + lifted.error());
      co_return;
    }
    hold_.reset();
    conn->log("kill switch lifted");
    idle_check();
  }
  Reply done = SwitchState{false};
  co_await send(conn, std::move(done));
}

Task<std::expected<Grant, std::pair<std::string, std::string>>> Service::judge(const Caller& caller) {
  const std::string group_name = settings_.options.allow_group;
  auto ask = settings_.ask_sessions;
  auto work = [caller, group_name, ask] {
    AllowGroup group = resolve_allow_group(group_name);
    std::optional<SessionAnswer> session;
    if (!grant_by_identity(caller, group)) session = ask(caller.uid);
    auto verdict = may_start(caller, group, session);
    std::string kind;
    if (session) {
      using K = SessionAnswer::Kind;
      switch (session->kind) {
        case K::ActiveLocal:
          kind = "active local session";
          break;
        case K::RemoteOnly:
          kind = "remote sessions only";
          break;
        case K::Inactive:
          kind = "no active session";
          break;
        case K::Other:
          kind = "no user session";
          break;
        case K::None:
          kind = "no session";
          break;
        case K::Unavailable:
          kind = "login manager unavailable: " + session->detail;
          break;
      }
    }
    return std::pair{std::move(verdict), std::move(kind)};
  };
  auto [verdict, kind] = co_await run_blocking(std::move(work));
  if (!verdict)
    co_return std::unexpected(std::pair{std::move(verdict.error()), "not allowed (" + kind + ")"});
  co_return *verdict;
}

std::optional<std::filesystem::path> Service::core_path() const {
  if (settings_.options.core) return *settings_.options.core;
  for (const auto& candidate : core_paths_beside(settings_.exe_dir)) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

Task<void> Service::handle_start(std::shared_ptr<Connection> conn, StartRequest request) {
  if (conn->core) {
    co_await refuse(conn, "요청을 받지 않음: 이 연결의 터널 코어가 이미 실행 중입니다(먼저 중지하세요)",
                    "this connection already has a core");
    co_return;
  }
  if (shutting_down_) {
    co_await refuse(conn, "요청을 받지 않음: 터널 서비스가 종료하는 중입니다", "shutting down");
    co_return;
  }

  // Who the caller is, asked off the io thread: the group's id (NSS) and, unless root or a group
  // member, the login manager.
  const Caller caller = conn->caller;
  auto verdict = co_await judge(caller);
  if (!verdict) {
    co_await refuse(conn, std::move(verdict.error().first), std::move(verdict.error().second));
    co_return;
  }
  // The service may have been asked to stop while the login manager answered.
  if (shutting_down_) {
    co_await refuse(conn, "요청을 받지 않음: 터널 서비스가 종료하는 중입니다", "shutting down");
    co_return;
  }

  // One core on the machine: never replaced, whoever asks.
  if (holder_) {
    if (holder_->uid == caller.uid) {
      co_await refuse(conn, "요청을 받지 않음: 같은 사용자의 다른 연결에서 터널이 이미 실행 중입니다",
                      "a core runs for another connection of this user");
    } else {
      std::string reason = "another user's core runs (uid " + std::to_string(holder_->uid) + ")";
      co_await refuse(conn,
                      "요청을 받지 않음: 다른 사용자의 VPN 터널이 이 컴퓨터에서 이미 실행 중입니다. 그 "
                      "사용자가 연결을 끊은 뒤 다시 시도하세요",
                      std::move(reason));
    }
    co_return;
  }

  auto core = core_path();
  if (!core) {
    std::string tried;
    for (const auto& p : core_paths_beside(settings_.exe_dir))
      tried += (tried.empty() ? "" : ", ") + p.string();
    std::string text = "터널 코어를 찾지 못함(설치를 확인하세요): " + tried;
    std::string reason = "no core at " + tried;
    co_await refuse(conn, std::move(text), std::move(reason));
    co_return;
  }
  auto document =
      build_core_config(request.server, request.log_level, {request.proxy_username, request.proxy_password},
                        settings_.options.proxy_port);
  if (!document) {
    co_await refuse(conn, "요청을 받지 않음: 서버에 자격증명(uuid)이 없습니다", "missing credentials");
    co_return;
  }
  if (request.kill_switch) apply_kill_switch(*document, /*strict_route=*/false);
  auto written = write_core_config(*document, settings_.options.state_dir);
  if (!written) {
    std::string text = "코어 설정 파일을 쓰지 못함: " + written.error();
    std::string reason = "run.json: " + written.error();
    co_await refuse(conn, std::move(text), std::move(reason));
    co_return;
  }
  // Before the core runs: its first dial may already find the uplink without an address.
  if (auto guarded = set_guard(true); !guarded) {
    std::error_code ec;
    std::filesystem::remove(*written, ec);
    std::string text = "터널 코어를 시작하지 못함: 방화벽 규칙을 설정하지 못함: " + guarded.error();
    co_await refuse(conn, std::move(text), "nftables: " + guarded.error());
    co_return;
  }
  platform::ProcessSpec spec{*core, {"run", "-c", *written, "--disable-color"}, settings_.options.state_dir};
  // Should the service die, the core still gets its SIGTERM and takes down its rules.
  spec.polite_end = true;
  spec.environment = settings_.core_environment;
  auto child = platform::ChildProcess::start(ex_, spec);
  if (!child) {
    std::error_code ec;
    std::filesystem::remove(*written, ec);
    unguard("core did not start");
    std::string text = "터널 코어를 시작하지 못함: " + child.error() + " (" + core->string() + ")";
    std::string reason = "core did not start: " + child.error();
    co_await refuse(conn, std::move(text), std::move(reason));
    co_return;
  }

  holder_ = Holder{conn, caller.uid};
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  auto run = std::make_shared<CoreRun>(std::move(*child), ex_, std::filesystem::path(*written));
  conn->core = run;
  conn->log(fmt::format("started core pid {} (allowed: {})", run->pid, to_string(*verdict)));
  // Started goes first: the pumps only begin once it is in the outbox.
  Reply started = Started{run->pid};
  co_await send(conn, std::move(started));
  for (auto* reader : {&out, &err}) {
    if (*reader) ++run->pumps_left;
  }
  for (auto* reader : {&out, &err}) {
    if (*reader) spawn_on(ex_, pump(conn, run, std::move(**reader)));
  }
  spawn_on(ex_, watch_core(conn, run));
}

void Service::stop_core(const std::shared_ptr<Connection>& conn, bool now, std::string_view why) {
  auto run = conn->core;
  if (!run || run->exited) return;
  conn->log(fmt::format("{}: core pid {}", why, run->pid));
  if (now) {
    run->child.kill();
    return;
  }
  if (run->stopping) return;
  run->stopping = true;
  run->child.terminate();
  spawn_on(ex_, [](std::shared_ptr<CoreRun> r, std::chrono::milliseconds grace) -> Task<void> {
    co_await sleep_for(grace);
    if (!r->exited) r->child.kill();
  }(run, settings_.options.stop_grace));
}

Task<void> Service::pump(std::shared_ptr<Connection> conn, std::shared_ptr<CoreRun> run,
                         platform::LineReader lines) {
  for (;;) {
    auto line = co_await lines.next_line();
    if (!line) break;
    // Repaired as the client repairs its own core's lines. Only this connection's own core waits
    // when its caller reads slowly.
    std::string text(trim_end_unicode_space(to_valid_utf8(*line)));
    if (text.empty() || run->reported) continue;
    Reply out = CoreLine{std::move(text)};
    co_await send(conn, std::move(out));
  }
  if (--run->pumps_left == 0) run->drained.cancel();
}

Task<void> Service::watch_core(std::shared_ptr<Connection> conn, std::shared_ptr<CoreRun> run) {
  const std::optional<int> code = co_await run->child.wait();
  run->exited = true;
  // Its last lines usually say why it ended; a grandchild holding the pipes cannot hold us long.
  if (run->pumps_left > 0) {
    run->drained.expires_after(OUTPUT_DRAIN_BOUND);
    auto [ec] = co_await run->drained.async_wait(as_tuple_awaitable);
    (void)ec;
  }
  // Before the exit is told and before another core may start: a core that was killed left its
  // rules, and removing them after a newer core set up its own would take the newer one's.
  co_await clean_up_routes();
  unguard("core ended");
  std::error_code ec;
  std::filesystem::remove(run->document, ec);
  holder_.reset();
  conn->log(code ? fmt::format("core pid {} exited with code {}", run->pid, *code)
                 : fmt::format("core pid {} ended by a signal", run->pid));
  Reply exit = CoreExit{code};
  co_await send(conn, std::move(exit));
  run->reported = true;
  conn->core.reset();
  if (conn->reader_done) co_await close_output(conn);
  idle_check();
}

Task<void> Service::clean_up_routes() {
  if (!settings_.ip) co_return;
  for (const auto& step : cleanup_steps()) {
    for (int n = 0; n < (step.repeat_until_failure ? MAX_RULES_PER_PRIORITY : 1); ++n) {
      platform::ProcessSpec spec{*settings_.ip, step.args, "/"};
      spec.environment = settings_.core_environment;
      auto child = platform::ChildProcess::start(ex_, spec);
      if (!child) co_return;
      const auto code = co_await child->wait();
      if (code != 0) break;
    }
  }
}

}  // namespace tovu::tunnel
