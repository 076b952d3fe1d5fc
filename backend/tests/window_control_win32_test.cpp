// The window on demand on Windows: WindowControl over the Win32 layer, with window-standin.exe as
// the window process, driven from a thread that pumps its messages like the resident's.

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json_text.hpp"
#include "message_pump_win32.hpp"
#include "protocol.hpp"
#include "temp_dir.hpp"
#include "window_control.hpp"
#include "window_process.hpp"

namespace tovu::resident {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path STANDIN = fs::path(TOVU_BIN_DIR) / "window-standin.exe";
using testing::pump_for;
using testing::pump_until;
constexpr auto PATIENCE = testing::PUMP_PATIENCE;

bool running(DWORD pid) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) return false;
  const bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return alive;
}

// What the stand-ins wrote: "start <pid> <args>", each line they got, "eof".
class Record {
public:
  explicit Record(fs::path path) : path_(std::move(path)) {}

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(path_, std::ios::binary);
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }
  // The first line of the `n`th stand-in that passes `match`, once there is one.
  std::optional<Json> find(const std::function<bool(const Json&)>& match, int n = 1) const {
    int seen = 0;
    for (const auto& line : lines()) {
      if (line.starts_with("start ")) ++seen;
      if (seen != n) continue;
      auto parsed = parse_json_strict(line);
      if (parsed && match(*parsed)) return *parsed;
    }
    return std::nullopt;
  }
  // The `n`th stand-in's pid and arguments.
  std::optional<std::pair<DWORD, std::string>> start(int n = 1) const {
    int seen = 0;
    for (const auto& line : lines()) {
      if (line.starts_with("start ") && ++seen == n) {
        const auto space = line.find(' ', 6);
        return std::pair{static_cast<DWORD>(std::stoul(line.substr(6, space - 6))),
                         space == std::string::npos ? std::string() : line.substr(space)};
      }
    }
    return std::nullopt;
  }
  int count(const std::string& exact) const {
    int n = 0;
    for (const auto& line : lines())
      n += line == exact;
    return n;
  }

private:
  fs::path path_;
};

bool has_key(const Json& m, const char* key) { return m.is_object() && m.contains(key); }

class WindowControlTest : public ::testing::Test {
protected:
  using Answer = std::function<void(Outcome)>;

  WindowControlTest() : record_(dir_.path() / "record.txt") {
    ::SetEnvironmentVariableW(L"TOVU_STANDIN_RECORD", (dir_.path() / "record.txt").wstring().c_str());
  }
  ~WindowControlTest() override { ::SetEnvironmentVariableW(L"TOVU_STANDIN_EXIT_CODE", nullptr); }

  void make(std::chrono::milliseconds grace) {
    control_ = std::make_unique<WindowControl>(
        WindowControl::Options{.executable = STANDIN,
                               .grace = grace,
                               .on_no_view = [this](bool asked) { no_view_.push_back(asked); }},
        [this](Call call, Answer answer) {
          std::lock_guard lock(mutex_);
          calls_.emplace_back(std::move(call), std::move(answer));
        });
  }

  std::size_t calls() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  std::pair<Call, Answer> call(std::size_t i) {
    std::lock_guard lock(mutex_);
    return calls_.at(i);
  }
  // Answers from a thread of its own, as the backend does.
  static void answer_elsewhere(const Answer& answer, Outcome outcome) {
    std::thread([answer, outcome = std::move(outcome)] { answer(outcome); }).join();
  }

  testing::TempDir dir_;
  Record record_;
  std::unique_ptr<WindowControl> control_;
  std::mutex mutex_;
  std::vector<std::pair<Call, Answer>> calls_;
  std::vector<bool> no_view_;  // main thread
};

TEST_F(WindowControlTest, ShowCarriesTheSessionCallsAnswersAndEventsAndEndLeavesNoProcess) {
  make(60s);
  control_->deliver("vpn://log", "kept before any window", 1000);
  EXPECT_FALSE(control_->has_page());
  control_->show();
  ASSERT_TRUE(control_->has_page());
  EXPECT_TRUE(control_->visible());

  ASSERT_TRUE(pump_until(
      [&] { return record_.find([](const Json& m) { return has_key(m, "session"); }).has_value(); }));
  const auto start = record_.start();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->second, " --bridge-stdio");
  const Json session = *record_.find([](const Json& m) { return has_key(m, "session"); });
  EXPECT_EQ(session["session"]["log"], Json::parse(R"([{"at":1000,"text":"kept before any window"}])"));
  EXPECT_EQ(session["session"]["trayRegistered"], false);

  // The page's call reaches the handler as it was sent; its answer, given on another thread,
  // reaches the page.
  ASSERT_TRUE(pump_until([&] { return calls() == 1; }));
  EXPECT_EQ(call_line(call(0).first.id, call(0).first.command, call(0).first.args),
            R"({"id":1,"cmd":"get_state","args":{}})");
  answer_elsewhere(call(0).second, Json{{"state", "idle"}});
  ASSERT_TRUE(pump_until([&] { return record_.count(R"({"id":1,"ok":{"state":"idle"}})") == 1; }));

  control_->deliver("vpn://status", Json{{"state", "connected"}}, 2000);
  control_->set_tray_registered(true);
  ASSERT_TRUE(pump_until(
      [&] { return record_.find([](const Json& m) { return has_key(m, "window"); }).has_value(); }));
  auto event = record_.find([](const Json& m) { return has_key(m, "event"); });
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, Json::parse(R"({"event":"vpn://status","payload":{"state":"connected"},"at":2000})"));
  EXPECT_EQ(*record_.find([](const Json& m) { return has_key(m, "window"); }),
            Json::parse(R"({"window":"tray","registered":true})"));

  control_->end(std::chrono::milliseconds(PATIENCE));
  EXPECT_FALSE(control_->has_page());
  EXPECT_FALSE(running(start->first));
  EXPECT_EQ(record_.count("eof"), 1);  // it saw its input end and left by itself
}

// A window out of sight ends once the grace period is over, but not while it is owed an answer.
struct GraceCase {
  const char* name;
  bool tray_action;  // started hidden by a tray action, else shown and then hidden by the user
  bool answer_late;  // the page's first call is answered only after the grace period
};

void PrintTo(const GraceCase& c, std::ostream* out) { *out << c.name; }

class WindowControlGrace : public WindowControlTest, public ::testing::WithParamInterface<GraceCase> {};

TEST_P(WindowControlGrace, EndsAHiddenWindow) {
  const GraceCase c = GetParam();
  make(300ms);
  if (c.tray_action) {
    control_->deliver("tray://connect", nullptr, 5);
    ASSERT_TRUE(control_->has_page());
    EXPECT_FALSE(control_->visible());
  } else {
    control_->show();
    // The user closes the window: the page says so.
    control_->deliver("standin://say", Json{{"window", "hidden"}}, 5);
  }
  ASSERT_TRUE(pump_until([&] { return calls() == 1 && record_.start().has_value(); }));
  const auto start = record_.start();
  EXPECT_EQ(start->second, c.tray_action ? " --bridge-stdio --hidden" : " --bridge-stdio");
  if (c.tray_action) {
    // The page gets the action after its session, to run it as a visible page would.
    const auto lines = record_.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(has_key(Json::parse(lines[1]), "session"));
    EXPECT_EQ(Json::parse(lines[2]), Json::parse(R"({"event":"tray://connect","payload":null,"at":5})"));
  } else {
    ASSERT_TRUE(pump_until([&] { return !control_->visible(); }));
  }

  if (c.answer_late) {
    pump_for(1500ms);
    EXPECT_TRUE(control_->has_page());
    EXPECT_TRUE(running(start->first));
  }
  answer_elsewhere(call(0).second, Json(nullptr));
  ASSERT_TRUE(pump_until([&] { return !control_->has_page(); }));
  ASSERT_TRUE(pump_until([&] { return !running(start->first); }));
  EXPECT_EQ(record_.count("eof"), 1);
}

INSTANTIATE_TEST_SUITE_P(WindowControl, WindowControlGrace,
                         ::testing::Values(GraceCase{"HiddenByTheUser", false, false},
                                           GraceCase{"TrayActionAnsweredLate", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowControlTest, AKilledWindowIsDroppedAndTheNextShowStartsAnotherWithWhatWasKept) {
  make(60s);
  control_->show();
  ASSERT_TRUE(pump_until([&] { return calls() == 1; }));
  control_->deliver("standin://say",
                    Json::parse(R"({"window":"keep","log":{"at":7,"text":"from the page"}})"), 8);
  ASSERT_TRUE(pump_until([&] { return control_->memory().size() == 1; }));

  const DWORD first = record_.start()->first;
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, first);
  ASSERT_TRUE(process);
  ::TerminateProcess(process, 9);
  ::CloseHandle(process);
  ASSERT_TRUE(pump_until([&] { return !control_->has_page(); }));

  // Its owed answer arriving late goes nowhere.
  answer_elsewhere(call(0).second, Json(nullptr));
  control_->show();
  ASSERT_TRUE(pump_until(
      [&] { return record_.find([](const Json& m) { return has_key(m, "session"); }, 2).has_value(); }));
  EXPECT_NE(record_.start(2)->first, first);
  const Json session = *record_.find([](const Json& m) { return has_key(m, "session"); }, 2);
  EXPECT_EQ(session["session"]["log"], Json::parse(R"([{"at":7,"text":"from the page"}])"));
  EXPECT_TRUE(control_->visible());
  // The new page's own answer comes after anything sent before it.
  ASSERT_TRUE(pump_until([&] { return calls() == 2; }));
  answer_elsewhere(call(1).second, Json("second"));
  ASSERT_TRUE(pump_until([&] { return record_.count(R"({"id":1,"ok":"second"})") == 1; }));
  EXPECT_EQ(record_.count(R"({"id":1,"ok":null})"), 0);
  EXPECT_TRUE(no_view_.empty());  // a killed window is no missing web engine
}

TEST_F(WindowControlTest, AWindowWithNoWebEngineIsToldWithWhetherItWasAskedFor) {
  ::SetEnvironmentVariableW(L"TOVU_STANDIN_EXIT_CODE", std::to_wstring(WINDOW_EXIT_NO_VIEW).c_str());
  make(60s);
  control_->show();
  ASSERT_TRUE(pump_until([&] { return no_view_.size() == 1; }));
  EXPECT_FALSE(control_->has_page());
  // A tray action that needs the page starts a hidden window: not asked to be seen.
  control_->deliver("tray://connect", nullptr, 1);
  ASSERT_TRUE(pump_until([&] { return no_view_.size() == 2; }));
  EXPECT_EQ(no_view_, (std::vector<bool>{true, false}));
  EXPECT_FALSE(control_->has_page());
}

// The link itself: a window that stops reading is cut off, and the main thread never waits for it.
TEST_F(WindowControlTest, AWindowThatStopsReadingIsCutOff) {
  main_thread::bind();
  bool closed = false;
  WindowProcess::Handlers handlers;
  handlers.on_closed = [&] { closed = true; };
  std::string error;
  auto window = WindowProcess::start(STANDIN, true, 1024 * 1024, std::move(handlers), error);
  ASSERT_TRUE(window) << error;
  window->set_max_queued(1024 * 1024);
  const std::string stall = R"({"event":"standin://stall","payload":null,"at":0})";
  ASSERT_TRUE(window->send(stall));
  // Stalled for sure before the flood: cut off earlier, it would see its input end and leave.
  ASSERT_TRUE(pump_until([&] { return record_.count(stall) == 1; }));
  const std::string filler(64 * 1024, 'x');
  int sent = 0;
  while (sent < 1000 && window->send(filler))
    ++sent;
  EXPECT_LT(sent, 1000);
  EXPECT_FALSE(window->send("{}"));
  ASSERT_TRUE(pump_until([&] { return closed; }));
  EXPECT_FALSE(window->wait_exit(0ms));  // cut off, not ended: that is force_exit's
  window->force_exit();
  EXPECT_TRUE(window->wait_exit(PATIENCE));
}

}  // namespace
}  // namespace tovu::resident
