#include "core_launcher.hpp"

#include <utility>

#include "core.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"

namespace tovu {

namespace {

class PipeOutput final : public CoreOutput {
public:
  explicit PipeOutput(platform::LineReader reader) : reader_(std::move(reader)) {}
  Task<std::optional<std::string>> next_line() override { return reader_.next_line(); }

private:
  platform::LineReader reader_;
};

class ChildCore final : public StartedCore {
public:
  explicit ChildCore(platform::ChildProcess child) : child_(std::move(child)) {}

  std::vector<std::unique_ptr<CoreOutput>> take_outputs() override {
    std::vector<std::unique_ptr<CoreOutput>> outputs;
    if (auto out = child_.take_stdout()) outputs.push_back(std::make_unique<PipeOutput>(std::move(*out)));
    if (auto err = child_.take_stderr()) outputs.push_back(std::make_unique<PipeOutput>(std::move(*err)));
    return outputs;
  }
  Task<std::optional<int>> wait() override { return child_.wait(); }
  bool terminate() override { return child_.terminate(); }
  bool kill() override { return child_.kill(); }

private:
  platform::ChildProcess child_;
};

class ChildLauncher final : public CoreLauncher {
public:
  explicit ChildLauncher(std::filesystem::path core_dir) : core_dir_(std::move(core_dir)) {}

  std::expected<std::string, std::string> locate() const override {
    if (core_dir_.empty()) return std::unexpected(std::string("현재 실행파일 경로를 확인할 수 없음"));
    auto exe = find_core_executable(core_dir_);
    if (!exe) return std::unexpected(exe.error());
    return exe->string();
  }

  Task<std::expected<std::unique_ptr<StartedCore>, std::string>> start(asio::any_io_executor ex,
                                                                       CoreLaunch launch) override {
    auto where = locate();
    if (!where) co_return std::unexpected(where.error());
    const std::filesystem::path exe(*where);
    std::filesystem::path cwd = exe.parent_path();
    if (cwd.empty()) cwd = ".";
    auto document = platform::core_document(launch.run_json_path, launch.run_json);
    platform::ProcessSpec spec{exe, {"run", "-c", std::move(document.config_arg), "--disable-color"}, cwd};
    spec.input = std::move(document.input);
    // Even when this client dies, the core gets to remove its routing rules on the way out.
    spec.polite_end = true;
    auto child = platform::ChildProcess::start(ex, spec);
    if (!child) co_return std::unexpected("spawn: " + child.error() + " (경로: " + *where + ")");
    co_return std::make_unique<ChildCore>(std::move(*child));
  }

  void end_leftovers(std::chrono::milliseconds grace) override {
    if (core_dir_.empty()) return;
    const auto candidates = core_candidates(core_dir_);
    platform::end_processes_running(candidates, grace);
  }

private:
  std::filesystem::path core_dir_;
};

}  // namespace

Task<std::expected<void, std::string>> CoreLauncher::hold_switch(asio::any_io_executor, std::string,
                                                                 std::uint16_t) {
  co_return std::unexpected(std::string(NO_KILL_SWITCH_HERE));
}

Task<void> CoreLauncher::lift_switch() { co_return; }

std::unique_ptr<CoreLauncher> child_core_launcher(std::filesystem::path core_dir) {
  return std::make_unique<ChildLauncher>(std::move(core_dir));
}

}  // namespace tovu
