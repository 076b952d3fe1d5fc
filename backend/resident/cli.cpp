/*
 * Runs one terminal subcommand against the running client and turns the result into printed text
 * and an exit status. run() finds the subcommand in a table, parses its options, opens a link
 * through the caller's Connector and hands it to the matching handler inside a Session. A Session
 * makes one call at a time and queues the events that arrive meanwhile; connect and a following
 * log read them afterwards. For connect alone, run() first starts a hidden client when none is
 * there. The program name used in the messages is shared by the whole namespace, so run() sets it
 * before anything is printed.
 */
#include "cli.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <thread>

#include "protocol.hpp"

namespace tovu::resident::cli {

namespace {

using Clock = std::chrono::steady_clock;

// How the user called us, for the messages (`tovuvpn`, or `tovuvpn-cli` on Windows); set by run().
const char* program = "tovuvpn";

// A resident that does not answer in this long is taken as hung, not waited for.
constexpr auto ANSWER_BOUND = std::chrono::seconds(15);
// The connection test asks a service on the Internet through the tunnel.
constexpr auto TEST_BOUND = std::chrono::seconds(40);
// A started client has this long to open its socket; a connect this long to begin.
constexpr auto START_BOUND = std::chrono::seconds(20);
// A hidden window's page has this long to begin the connect (a web engine starting on a busy machine).
constexpr auto PAGE_BOUND = std::chrono::seconds(45);
// From "connecting" to "connected" or "failed": the attempt's own bounds are well inside it.
constexpr auto CONNECT_BOUND = std::chrono::seconds(120);

// The help text passes these views to printf through data(), which needs a terminating zero. They
// must therefore stay views of whole string literals, never of a cut-out part.
struct Subcommand {
  std::string_view name;
  std::string_view usage;
  std::string_view en;
  std::string_view ko;
};

// The table decides which names are accepted, but the options of each one are matched in parse()
// and its action in run(). A new row needs a matching branch in both.
constexpr Subcommand SUBCOMMANDS[] = {
    {"status", "status [--json]", "show the connection state, its server and since when",
     "연결 상태와 서버, 그 시각을 표시"},
    {"connect", "connect [SERVER] [--no-wait]",
     "connect to SERVER (id or name), or to the window's own choice; starts the client if need be",
     "SERVER(아이디 또는 이름)에 연결, 없으면 창에서 고른 서버; 필요하면 클라이언트를 시작"},
    {"disconnect", "disconnect", "end the connection", "연결 해제"},
    {"servers", "servers [--json]", "list the servers with their load; '*' marks the automatic choice",
     "서버 목록과 부하; '*'는 자동 선택"},
    {"log", "log [--follow] [-n N]", "print the newest N log lines (all kept ones without -n)",
     "최근 로그 N줄 출력 (-n 없으면 보관된 전체)"},
    {"test", "test [--json]", "test the connection: the public address and whether it is the VPN's",
     "연결 테스트: 공인 주소와 VPN 경유 여부"},
};

// The match is exact and case-sensitive. The pointer refers to the constant table, so it stays
// valid for the whole run; null means an unknown name.
const Subcommand* find_subcommand(std::string_view name) {
  for (const auto& s : SUBCOMMANDS)
    if (s.name == name) return &s;
  return nullptr;
}

void print_sub_help(const Subcommand& s) {
  std::printf(
      "Usage: %s %s\n  %s\n\n사용법: %s %s\n  %s\n\n"
      "Exit status: 0 done, 1 failed, 2 bad usage, 3 no client running.\n"
      "종료 코드: 0 완료, 1 실패, 2 잘못된 사용, 3 실행 중인 클라이언트 없음.\n",
      program, s.usage.data(), s.en.data(), program, s.usage.data(), s.ko.data());
}

// Returns the exit status as well as printing, so a caller can end with one return statement. The
// view is copied to a string for each %s because a view need not end in a zero.
int usage_error(std::string_view sub, const std::string& text) {
  std::fprintf(stderr, "%s %s: %s\nTry '%s %s --help'. 사용법은 '%s %s --help'로 확인하세요.\n", program,
               std::string(sub).c_str(), text.c_str(), program, std::string(sub).c_str(), program,
               std::string(sub).c_str());
  return EXIT_USAGE;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters: std::tolower is undefined for negative values, and the bytes of non-ASCII
  // UTF-8 text are negative where char is signed.
  for (auto& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string clock_text(std::int64_t ms) {
  // The input is milliseconds since the epoch and the fraction is dropped: 1700000000999 becomes
  // second 1700000000, shown in the machine's local time zone.
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
#ifdef _WIN32
  // The two platforms take these arguments in opposite order: result first here, time first in
  // localtime_r.
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

// Texts from the service or the core go to a terminal: no control character of theirs may reach
// it (an escape sequence could rewrite the screen or the title). JSON output is escaped anyway.
std::string printable(std::string text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Tabs and line ends fall in this range too, so a text with an embedded line end still prints
    // as one line. Bytes from 0x80 up pass, which keeps Korean names intact.
    if (c < 0x20 || c == 0x7f) {
      text[i] = '?';
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // Two bytes shrink to one, so the text gets shorter, but i now stands on the '?' and the
      // loop's step lands on the next unread byte. For example, C2 9B 41 becomes "?A".
      text.replace(i, 2, "?");  // C1 controls
    }
  }
  return text;
}

// Gives the text unchanged, for comparing ids and for JSON output. A missing key, another type or
// a non-object all give an empty string, so callers need no checks of their own.
std::string raw(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// For the terminal.
std::string str(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? printable(j[key].get<std::string>())
                                                                : std::string();
}

// Gives, for example, "Seoul (kr-1, KR)", or "Seoul (kr-1)" when the country code is missing or
// empty.
std::string server_text(const Json& server) {
  std::string text = str(server, "name") + " (" + str(server, "id");
  if (auto cc = str(server, "country_code"); !cc.empty()) text += ", " + cc;
  return text + ")";
}

// The server the automatic choice takes: the least loaded one the client can use.
std::string auto_choice(const Json& servers) {
  const Json* best = nullptr;
  for (const auto& s : servers) {
    // The contains() test has to come first: operator[] on a const Json is undefined for a key
    // that is absent.
    if (!s.is_object() || !s.contains("credentials") || s["credentials"].is_null()) continue;
    // The strict comparison keeps the earlier server on a tie: loads of 40, 12 and 12 choose the
    // second. A server without a load counts as 255 and so loses to any lower figure.
    if (!best || s.value("load_percent", 255) < best->value("load_percent", 255)) best = &s;
  }
  // An empty id means that no server in the list is usable.
  return best ? raw(*best, "id") : std::string();
}

// A call has two layers of result. An empty optional means the link failed or the time ran out,
// with the reason in error; a filled one holds the client's own answer, which may itself be a
// rejection. Handlers check the outer layer before they look into the inner one.
struct Session {
  std::unique_ptr<ControlLink> link;
  int next_id = 0;
  std::vector<Json> events;  // events that came while an answer was awaited, in order
  bool closed = false;

  // Sends one call and waits for its answer; events on the way are kept.
  std::optional<Outcome> call(std::string_view command, const Json& args, Clock::duration bound,
                              std::string& error) {
    const int id = ++next_id;
    if (!link->send_line(call_line(id, command, args))) {
      error = "the client closed the connection";
      return std::nullopt;
    }
    // The deadline is fixed once for the whole wait, so a steady stream of events cannot keep
    // pushing it back.
    const auto deadline = Clock::now() + bound;
    for (;;) {
      bool timed_out = false;
      auto line = link->read_line(deadline, timed_out);
      if (!line) {
        error = timed_out
                    ? "the client did not answer within " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
                          " s"
                    : "the client closed the connection";
        return std::nullopt;
      }
      auto decoded = decode_line(*line);
      // A line that does not decode is skipped rather than ending the call; the wait goes on until
      // the same deadline.
      if (!decoded) continue;
      if (auto* answer = std::get_if<Answer>(&*decoded)) {
        // Only the answer carrying this call's id settles it. Any other answer is dropped, since
        // no second call is ever waiting.
        if (answer->id == Json(id)) return answer->outcome;
        continue;
      }
      if (auto* event = std::get_if<Event>(&*decoded))
        events.push_back(
            Json{{"event", event->name}, {"payload", event->payload}, {"at", event->at.value_or(0)}});
    }
  }

  // The next event, kept ones first; nothing when the deadline passes or the link closes.
  std::optional<Json> next_event(Clock::time_point deadline, bool& timed_out) {
    // Queued events are handed out even when the deadline has already passed, and timed_out is
    // then left as the caller set it.
    if (!events.empty()) {
      Json e = std::move(events.front());
      events.erase(events.begin());
      return e;
    }
    for (;;) {
      auto line = link->read_line(deadline, timed_out);
      // The caller tells the two cases apart by timed_out: set for a passed deadline, otherwise
      // the link has closed.
      if (!line) return std::nullopt;
      auto decoded = decode_line(*line);
      if (!decoded) continue;
      if (auto* event = std::get_if<Event>(&*decoded))
        return Json{{"event", event->name}, {"payload", event->payload}, {"at", event->at.value_or(0)}};
    }
  }
};

// Writes to standard error, so the output of a --json command is not mixed with messages, and
// returns the status for the caller to pass on.
int failed(std::string_view what, const std::string& text) {
  std::fprintf(stderr, "%s %s: %s\n", program, std::string(what).c_str(), text.c_str());
  return EXIT_FAILED;
}

// A plain string is taken out of the Json because dump() would print it with quotes; any other
// value is shown as JSON text.
std::string rejection_text(const Json& err) { return err.is_string() ? err.get<std::string>() : err.dump(); }

struct Options {
  bool json = false;
  bool no_wait = false;
  bool follow = false;
  // Empty means that no count was given, which do_log passes on by leaving "n" out. That differs
  // from 0, which is accepted and sent.
  std::optional<std::size_t> lines;
  std::vector<std::string> positional;
  bool help = false;
};

// Each subcommand's options; anything else is a usage error.
std::optional<Options> parse(const Subcommand& sub, int argc, char** argv, std::string& error) {
  Options o;
  const std::string_view name = sub.name;
  // Starts at 2 because argv[0] is the program and argv[1] the subcommand already looked up.
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "--json" && (name == "status" || name == "servers" || name == "test")) {
      // Each option is tested together with the subcommand's name, so "connect --json" falls
      // through to the unknown-option error instead of being silently ignored.
      o.json = true;
    } else if (a == "--no-wait" && name == "connect") {
      o.no_wait = true;
    } else if ((a == "--follow" || a == "-f") && name == "log") {
      o.follow = true;
    } else if ((a == "-n" || a.starts_with("--lines=") || a == "--lines") && name == "log") {
      std::string value;
      if (a.starts_with("--lines=")) {
        value = std::string(a.substr(8));
      } else if (i + 1 < argc) {
        // Takes the next argument whatever it looks like and steps past it. In "-n --follow" the
        // word "--follow" is thus read as the count and refused below.
        value = argv[++i];
      } else {
        error = "option '" + std::string(a) + "' needs a number";
        return std::nullopt;
      }
      // Digits only, because std::stoul would accept a minus sign and wrap the value. The limit of
      // nine digits, at most 999999999, fits a 32-bit unsigned long, so the conversion cannot
      // throw for range.
      if (value.empty() || value.size() > 9 ||
          !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })) {
        error = "'" + value + "' is not a number of lines";
        return std::nullopt;
      }
      o.lines = std::stoul(value);
    } else if (a.starts_with("-") && a != "-") {
      error = "unknown option '" + std::string(a) + "'";
      return std::nullopt;
    } else {
      o.positional.emplace_back(a);
    }
  }
  // positional[most] is the first argument too many. An unquoted "connect New York" is refused
  // with 'York', so a name with a space has to be quoted.
  const std::size_t most = name == "connect" ? 1 : 0;
  if (o.positional.size() > most) {
    error = "unexpected argument '" + o.positional[most] + "'";
    return std::nullopt;
  }
  return o;
}

void print_servers(const Json& servers, bool json) {
  // The mark comes from the loads in this very list; it does not show which server is connected
  // now.
  const std::string chosen = auto_choice(servers);
  if (json) {
    Json list = Json::array();
    for (const auto& s : servers) {
      // The credentials are the tunnel's business, not a script's.
      list.push_back(Json{{"id", raw(s, "id")},
                          {"name", raw(s, "name")},
                          {"country_code", raw(s, "country_code")},
                          {"load_percent", s.value("load_percent", 0)},
                          {"is_free", s.value("is_free", false)},
                          {"usable", s.contains("credentials") && !s["credentials"].is_null()},
                          {"auto", !chosen.empty() && raw(s, "id") == chosen}});
    }
    std::printf("%s\n", list.dump().c_str());
    return;
  }
  for (const auto& s : servers) {
    const bool usable = s.contains("credentials") && !s["credentials"].is_null();
    std::printf("%s %-16s %-24s %-3s %3d%%  %s%s\n", raw(s, "id") == chosen ? "*" : " ", str(s, "id").c_str(),
                str(s, "name").c_str(), str(s, "country_code").c_str(), s.value("load_percent", 0),
                s.value("is_free", false) ? "free" : "premium", usable ? "" : "  (unusable)");
  }
}

void print_log_line(const Json& line) {
  std::printf("[%s] %s\n", clock_text(line.value("at", std::int64_t{0})).c_str(), str(line, "text").c_str());
}

// Works in stages: resolve the named server, look at the present state, send the command, then
// follow the state events until this attempt ends. The status is asked before the command so that
// an attempt already under way can be told from the one requested here.
int do_connect(Session& s, const Options& o) {
  std::string error;
  Json args = Json::object();
  std::string wanted_id;
  if (!o.positional.empty()) {
    auto list = s.call("list_servers", Json::object(), ANSWER_BOUND, error);
    if (!list) return failed("connect", error);
    if (!*list) return failed("connect", rejection_text(list->error()));
    Pick pick = pick_server(**list, o.positional[0]);
    if (!pick.server) {
      std::fprintf(stderr, "%s connect: %s '%s'; %s:\n", program,
                   pick.ambiguous ? "more than one server matches" : "no server matches",
                   o.positional[0].c_str(), pick.ambiguous ? "candidates" : "servers");
      for (const auto& c : pick.candidates)
        std::fprintf(stderr, "  %s\n", server_text(c).c_str());
      return EXIT_FAILED;
    }
    // pick_server() also matches servers without credentials, so they are turned away here, before
    // any command is sent.
    if (!pick.server->contains("credentials") || (*pick.server)["credentials"].is_null()) {
      std::fprintf(stderr, "%s connect: %s cannot be used (no credentials)\n", program,
                   server_text(*pick.server).c_str());
      return EXIT_FAILED;
    }
    wanted_id = raw(*pick.server, "id");
    // Without a named server, args stays an empty object and the choice is left to the window.
    args["serverId"] = wanted_id;
  }
  auto before = s.call("status", Json::object(), ANSWER_BOUND, error);
  if (!before) return failed("connect", error);
  // The page's own choice while an attempt is under way: the page leaves that attempt be, and its
  // outcome is the answer.
  bool begun = false;
  // A rejected status does not end the command: begun stays false, and the loop below waits for a
  // fresh "connecting".
  if (*before) {
    const Json& st = (**before)["state"];
    // Only without a named server does a running attempt count as ours. With one, that attempt may
    // be for another server, so a new "connecting" has to be seen first.
    begun = wanted_id.empty() && st.value("state", "") == "connecting";
    // Already where asked: the page would rightly do nothing, so there is nothing to wait for.
    if (st.value("state", "") == "connected" &&
        (wanted_id.empty() ||
         raw(st.value("data", Json::object()).value("server", Json::object()), "id") == wanted_id)) {
      std::printf("connected: %s\n", server_text(st["data"]["server"]).c_str());
      return EXIT_DONE;
    }
  }
  // Events that arrive during this call are queued in the Session, so a "connecting" sent ahead of
  // the answer is still seen by the loop below.
  auto sent = s.call("connect", args, ANSWER_BOUND, error);
  if (!sent) return failed("connect", error);
  if (!*sent) return failed("connect", rejection_text(sent->error()));
  // At this point the client has accepted the command; the printed word does not mean that an
  // attempt has begun.
  if (o.no_wait) {
    std::printf("connecting\n");
    return EXIT_DONE;
  }
  // Only this attempt's states count: a stale "failed" before its "connecting" is not our answer.
  auto deadline = Clock::now() + (begun ? CONNECT_BOUND : PAGE_BOUND);
  for (;;) {
    bool timed_out = false;
    auto event = s.next_event(deadline, timed_out);
    if (!event)
      return failed("connect", !timed_out ? std::string("the client closed the connection")
                               : begun    ? std::string("no outcome in time")
                                          : "the window did not start a connection; see '" +
                                             std::string(program) + " log'");
    if ((*event)["event"] != "vpn://state") continue;
    const Json& st = (*event)["payload"];
    const std::string state = st.value("state", "");
    if (state == "connecting") {
      // Only the first "connecting" restarts the clock. If it comes after 30 s of the 45 s
      // allowed, the attempt gets a full 120 s from there, and repeated ones add nothing.
      if (!begun) deadline = Clock::now() + CONNECT_BOUND;
      begun = true;
      continue;
    }
    if (!begun) continue;
    if (state == "connected") {
      std::printf("connected: %s\n", server_text(st["data"]["server"]).c_str());
      return EXIT_DONE;
    }
    if (state == "failed") {
      const Json& d = st["data"];
      // The outcome of an attempt goes to standard output whether good or bad; the exit status
      // tells them apart. Standard error is for commands that could not be carried through.
      std::printf("failed: [%s] %s\n", str(d, "reason").c_str(), str(d, "message").c_str());
      return EXIT_FAILED;
    }
    if (state == "idle" || state == "disconnecting") {
      // The last command stands: someone disconnected meanwhile.
      std::printf("disconnected before the connection was made\n");
      return EXIT_FAILED;
    }
  }
}

int do_status(Session& s, const Options& o) {
  std::string error;
  auto answer = s.call("status", Json::object(), ANSWER_BOUND, error);
  if (!answer) return failed("status", error);
  if (!*answer) return failed("status", rejection_text(answer->error()));
  const Json& st = **answer;
  if (!o.json) {
    std::printf("%s\n", status_line(st).c_str());
    return EXIT_DONE;
  }
  const Json& state = st["state"];
  // A state without data yields an empty object, so the lookups below fall back to null.
  const Json data = state.value("data", Json::object());
  Json out = Json::object();
  out["state"] = state.value("state", "");
  // Scripts get the same seven keys in every state, with null for a server, since, reason or
  // message that does not apply.
  Json server = data.value("server", Json(nullptr));
  out["server"] = server.is_object() ? Json{{"id", raw(server, "id")},
                                            {"name", raw(server, "name")},
                                            {"country_code", raw(server, "country_code")}}
                                     : Json(nullptr);
  // Passed on as the client gave it, while the text form shows it as local date and time.
  out["since"] = st.value("since", Json(nullptr));
  out["reason"] = data.value("reason", Json(nullptr));
  out["message"] = data.value("message", Json(nullptr));
  out["reconnecting"] = st.value("reconnecting", false);
  out["window"] = st.value("window", false);
  std::printf("%s\n", out.dump().c_str());
  return EXIT_DONE;
}

int do_log(Session& s, const Options& o) {
  std::string error;
  Json args = Json::object();
  if (o.lines) args["n"] = *o.lines;
  auto answer = s.call("get_log", args, ANSWER_BOUND, error);
  if (!answer) return failed("log", error);
  if (!*answer) return failed("log", rejection_text(answer->error()));
  for (const auto& line : **answer)
    print_log_line(line);
  // Standard output is block-buffered when it is a pipe or a file, so without the flush the lines
  // would sit unseen while the loop below waits.
  std::fflush(stdout);
  if (!o.follow) return EXIT_DONE;
  // What came before the answer is in it already.
  s.events.clear();
  for (;;) {
    bool timed_out = false;
    // The 24 hours are not a limit on following: a timeout just starts the next wait, and the loop
    // ends when the link closes.
    auto event = s.next_event(Clock::now() + std::chrono::hours(24), timed_out);
    if (!event) {
      if (timed_out) continue;
      return failed("log", "the client ended");
    }
    if ((*event)["event"] != "vpn://log") continue;
    const Json& p = (*event)["payload"];
    // A live event is reshaped to the "at" and "text" form of the get_log lines, so both print
    // alike. A payload that is not a string is shown as JSON.
    print_log_line(Json{{"at", (*event)["at"]}, {"text", p.is_string() ? p.get<std::string>() : p.dump()}});
    std::fflush(stdout);
  }
}

int do_test(Session& s, const Options& o) {
  std::string error;
  auto answer = s.call("connection_test", Json::object(), TEST_BOUND, error);
  if (!answer) return failed("test", error);
  if (!*answer) return failed("test", rejection_text(answer->error()));
  const Json& r = **answer;
  if (o.json)
    std::printf("%s\n", r.dump().c_str());
  else
    std::printf("%s %s\n", str(r, "ip").c_str(),
                r.value("via_vpn", false) ? "(VPN)" : "(not through the VPN)");
  // The status is 0 even when the address is not the VPN's: it says that the test ran, and a
  // script must read via_vpn for the result.
  return EXIT_DONE;
}

}  // namespace

// The count is tested first because argv[1] is null when there are no arguments, and a string_view
// cannot be built from null.
bool is_subcommand(int argc, char** argv) { return argc >= 2 && find_subcommand(argv[1]) != nullptr; }

// Builds, for example, "connected: Seoul (kr-1, KR), since 2024-05-01 09:30:00, window open".
// Missing parts are left out, except the window part, which counts as closed.
std::string status_line(const Json& status) {
  const Json state = status.value("state", Json::object());
  const Json data = state.value("data", Json::object());
  std::string line = state.value("state", "unknown");
  Json server = data.value("server", Json(nullptr));
  if (server.is_object()) line += ": " + server_text(server);
  // The line begins with the state name and the server was added after it, so this tests the state
  // itself.
  if (line.starts_with("failed")) {
    line += ": [" + str(data, "reason") + "]";
    if (auto m = str(data, "message"); !m.empty()) line += " " + m;
  }
  if (status.contains("since") && status["since"].is_number())
    line += ", since " + clock_text(status["since"].get<std::int64_t>());
  if (status.value("reconnecting", false)) line += ", reconnecting";
  line += status.value("window", false) ? ", window open" : ", window closed";
  return line;
}

// Tries three matches in turn: the exact id, the whole name without regard to case, then a part of
// the name. With "Seoul" and "Seoul 2" in the list, "seoul" picks the first, "2" the second, and
// "seo" is ambiguous.
Pick pick_server(const Json& servers, std::string_view wanted) {
  Pick pick;
  if (!servers.is_array()) return pick;
  for (const auto& s : servers)
    if (raw(s, "id") == wanted) {
      pick.server = s;
      return pick;
    }
  const std::string w = lower(wanted);
  std::vector<Json> exact, partial;
  for (const auto& s : servers) {
    const std::string name = lower(raw(s, "name"));
    // The partial match is barred for an empty text, because find() reports an empty string in
    // every name.
    if (name == w)
      exact.push_back(s);
    else if (!w.empty() && name.find(w) != std::string::npos)
      partial.push_back(s);
  }
  // One or more whole-name matches push all partial ones aside, even when the whole-name matches
  // are themselves ambiguous.
  auto& found = exact.empty() ? partial : exact;
  if (found.size() == 1) {
    pick.server = found[0];
    return pick;
  }
  // When nothing matched, the flag stays false and the candidates are the full list, so the caller
  // can show what there is to choose from.
  pick.ambiguous = found.size() > 1;
  if (pick.ambiguous)
    pick.candidates = found;
  else
    for (const auto& s : servers)
      pick.candidates.push_back(s);
  return pick;
}

int run(int argc, char** argv, const Connector& connector) {
  program = connector.program;
  const Subcommand* sub = find_subcommand(argc >= 2 ? argv[1] : "");
  if (!sub) return usage_error("", "unknown command");
  std::string error;
  auto options = parse(*sub, argc, argv, error);
  if (!options) return usage_error(sub->name, error);
  // Help is answered before any link is opened, so it works with no client running. A bad option
  // on the same line still wins, since parse() has already failed by then.
  if (options->help) {
    print_sub_help(*sub);
    return EXIT_DONE;
  }
  bool no_client = false;
  auto link = connector.connect(no_client, error);
  // Only connect may start a client. The other subcommands report that none is running, and so
  // does connect's own branch only after its start attempt.
  if (!link && no_client && sub->name == "connect") {
    // As the tray's 연결 would, once the client runs: it starts hidden first.
    if (!connector.start_hidden(error)) return failed("connect", "cannot start the client: " + error);
    const auto deadline = Clock::now() + START_BOUND;
    while (!link && Clock::now() < deadline) {
      // Tries about every 100 ms, so at most some 200 times in the 20 s allowed.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      link = connector.connect(no_client, error);
      // Any failure other than an absent client will not be cured by waiting, so its own error
      // text is kept and reported.
      if (!link && !no_client) break;
    }
    if (!link && no_client) error = "the started client did not open its control socket in time";
  }
  if (!link) {
    // The joined string is a temporary, but it lives until the end of the whole call, so c_str()
    // stays valid while fprintf reads it.
    std::fprintf(stderr, "%s %s: %s\n", program, sub->name.data(),
                 no_client ? ("no TovuVPN client is running (" + error + ")").c_str() : error.c_str());
    if (no_client) std::fprintf(stderr, "실행 중인 TovuVPN 클라이언트가 없습니다.\n");
    // An absent client has its own status, so a script can tell it from a command that failed.
    return no_client ? EXIT_NO_CLIENT : EXIT_FAILED;
  }
  Session s;
  s.link = std::move(link);
  const std::string_view name = sub->name;
  // Each name is tested here except disconnect, which is whatever remains at the end. A table row
  // added without a branch here would therefore disconnect the user.
  if (name == "status") return do_status(s, *options);
  if (name == "connect") return do_connect(s, *options);
  if (name == "log") return do_log(s, *options);
  if (name == "test") return do_test(s, *options);
  if (name == "servers") {
    auto answer = s.call("list_servers", Json::object(), ANSWER_BOUND, error);
    if (!answer) return failed("servers", error);
    if (!*answer) return failed("servers", rejection_text(answer->error()));
    print_servers(**answer, options->json);
    return EXIT_DONE;
  }
  // disconnect
  auto answer = s.call("disconnect", Json::object(), ANSWER_BOUND, error);
  if (!answer) return failed("disconnect", error);
  if (!*answer) return failed("disconnect", rejection_text(answer->error()));
  std::printf("disconnected\n");
  return EXIT_DONE;
}

}  // namespace tovu::resident::cli
