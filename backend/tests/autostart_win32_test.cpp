// Start at login on Windows: the Task Scheduler task that set_autostart registers, read back and
// changed through the scheduler's own interface as the user's Task Scheduler would. Runs under
// Wine in CI.
#include <windows.h>

#include <oleauto.h>
#include <taskschd.h>
#include <wrl/client.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

namespace tovu::platform {
namespace {

namespace fs = std::filesystem;
using Microsoft::WRL::ComPtr;

struct Bstr {
  explicit Bstr(const std::wstring& s) : b(::SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
  Bstr() = default;
  ~Bstr() { ::SysFreeString(b); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  std::wstring text() const { return b ? std::wstring(b, ::SysStringLen(b)) : std::wstring(); }
  BSTR b = nullptr;
};

// The scheduler's root folder, opened on this thread.
class Scheduler {
public:
  Scheduler() {
    com_ = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ComPtr<ITaskService> service;
    VARIANT none;
    ::VariantInit(&none);
    if (SUCCEEDED(::CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                     reinterpret_cast<void**>(service.GetAddressOf()))) &&
        SUCCEEDED(service->Connect(none, none, none, none)))
      service->GetFolder(Bstr(L"\\").b, root_.GetAddressOf());
  }
  ~Scheduler() {
    root_.Reset();
    if (SUCCEEDED(com_)) ::CoUninitialize();
  }

  bool ready() const { return root_ != nullptr; }

  // The registered task, or nothing with the scheduler's answer.
  HRESULT find(const std::string& name, ComPtr<IRegisteredTask>& task) {
    return root_->GetTask(Bstr(win32::widen(name)).b, task.ReleaseAndGetAddressOf());
  }

  // What the user's Disable does: the task stays, switched off in its stored definition. (Wine 8
  // accepts IRegisteredTask::put_Enabled but changes nothing, so the definition is written back.)
  HRESULT disable(const std::string& name) {
    ComPtr<IRegisteredTask> task;
    ComPtr<ITaskDefinition> definition;
    ComPtr<ITaskSettings> settings;
    HRESULT hr = find(name, task);
    if (SUCCEEDED(hr)) hr = task->get_Definition(definition.GetAddressOf());
    if (SUCCEEDED(hr)) hr = definition->get_Settings(settings.GetAddressOf());
    if (SUCCEEDED(hr)) hr = settings->put_Enabled(VARIANT_FALSE);
    VARIANT none;
    ::VariantInit(&none);
    ComPtr<IRegisteredTask> updated;
    if (SUCCEEDED(hr))
      hr = root_->RegisterTaskDefinition(Bstr(win32::widen(name)).b, definition.Get(), TASK_UPDATE, none,
                                         none, TASK_LOGON_INTERACTIVE_TOKEN, none, updated.GetAddressOf());
    return hr;
  }

private:
  HRESULT com_ = E_FAIL;
  ComPtr<ITaskFolder> root_;
};

const HRESULT NOT_FOUND = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// '&' and '<' make a task whose XML carries the path unescaped fail to register.
const fs::path EXECUTABLE = L"C:\\Program Files\\Tovu & <Co>\\tovuvpn.exe";

class AutostartWin32 : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(scheduler.ready()) << "no Task Scheduler"; }
  void TearDown() override { (void)set_autostart(id, EXECUTABLE, false); }

  bool enabled() {
    auto on = autostart_enabled(id);
    EXPECT_TRUE(on.has_value()) << on.error();
    return on.value_or(false);
  }

  // A name of its own, so a run on a real machine leaves the user's own task alone.
  const std::string id = "rav.uzovuda.dazirez.test-" + std::to_string(::GetCurrentProcessId());
  Scheduler scheduler;
};

TEST_F(AutostartWin32, FollowsTheTaskFromOnToDisabledToGone) {
  EXPECT_FALSE(enabled());
  ASSERT_TRUE(set_autostart(id, EXECUTABLE, false).has_value()) << "off when there is no task";

  auto on = set_autostart(id, EXECUTABLE, true);
  ASSERT_TRUE(on.has_value()) << on.error();
  EXPECT_TRUE(enabled());
  ComPtr<IRegisteredTask> task;
  ASSERT_EQ(scheduler.find(id, task), S_OK);

  // Runs for as long as the resident does, on batteries too, never twice.
  ComPtr<ITaskDefinition> definition;
  ComPtr<ITaskSettings> settings;
  ASSERT_EQ(task->get_Definition(definition.GetAddressOf()), S_OK);
  ASSERT_EQ(definition->get_Settings(settings.GetAddressOf()), S_OK);
  Bstr limit;
  TASK_INSTANCES_POLICY instances{};
  VARIANT_BOOL disallow_on_batteries = VARIANT_TRUE, stop_on_batteries = VARIANT_TRUE;
  ASSERT_EQ(settings->get_ExecutionTimeLimit(&limit.b), S_OK);
  ASSERT_EQ(settings->get_MultipleInstances(&instances), S_OK);
  ASSERT_EQ(settings->get_DisallowStartIfOnBatteries(&disallow_on_batteries), S_OK);
  ASSERT_EQ(settings->get_StopIfGoingOnBatteries(&stop_on_batteries), S_OK);
  EXPECT_EQ(limit.text(), L"PT0S");
  EXPECT_EQ(instances, TASK_INSTANCES_IGNORE_NEW);
  EXPECT_EQ(disallow_on_batteries, VARIANT_FALSE);
  EXPECT_EQ(stop_on_batteries, VARIANT_FALSE);

  // Switched off by the user: off, though the task is still there; switching on again replaces it.
  ASSERT_EQ(scheduler.disable(id), S_OK);
  EXPECT_FALSE(enabled());
  ASSERT_EQ(scheduler.find(id, task), S_OK);
  on = set_autostart(id, EXECUTABLE, true);
  ASSERT_TRUE(on.has_value()) << on.error();
  EXPECT_TRUE(enabled());

  ASSERT_TRUE(set_autostart(id, EXECUTABLE, false).has_value());
  EXPECT_EQ(scheduler.find(id, task), NOT_FOUND);
  EXPECT_FALSE(enabled());
  EXPECT_TRUE(set_autostart(id, EXECUTABLE, false).has_value()) << "off twice";
}

TEST_F(AutostartWin32, TaskStartsTheResidentElevatedAtLogon) {
  const fs::path moved = L"D:\\Tovu\\tovuvpn.exe";
  ASSERT_TRUE(set_autostart(id, EXECUTABLE, true).has_value());
  auto on = set_autostart(id, moved, true);
  ASSERT_TRUE(on.has_value()) << on.error();

  ComPtr<IRegisteredTask> task;
  ComPtr<ITaskDefinition> definition;
  ComPtr<ITriggerCollection> triggers;
  ASSERT_EQ(scheduler.find(id, task), S_OK);
  ASSERT_EQ(task->get_Definition(definition.GetAddressOf()), S_OK);
  ASSERT_EQ(definition->get_Triggers(triggers.GetAddressOf()), S_OK);
  LONG count = 0;
  if (triggers->get_Count(&count) == E_NOTIMPL)
    GTEST_SKIP() << "this Task Scheduler keeps no triggers, actions or principal (Wine)";

  ASSERT_EQ(count, 1);
  ComPtr<ITrigger> trigger;
  TASK_TRIGGER_TYPE2 type{};
  ASSERT_EQ(triggers->get_Item(1, trigger.GetAddressOf()), S_OK);
  ASSERT_EQ(trigger->get_Type(&type), S_OK);
  EXPECT_EQ(type, TASK_TRIGGER_LOGON);

  // The second registration replaced the first: one action, the moved program.
  ComPtr<IActionCollection> actions;
  ComPtr<IAction> action;
  ComPtr<IExecAction> exec;
  ASSERT_EQ(definition->get_Actions(actions.GetAddressOf()), S_OK);
  ASSERT_EQ(actions->get_Count(&count), S_OK);
  ASSERT_EQ(count, 1);
  ASSERT_EQ(actions->get_Item(1, action.GetAddressOf()), S_OK);
  ASSERT_EQ(action->QueryInterface(IID_IExecAction, reinterpret_cast<void**>(exec.GetAddressOf())), S_OK);
  Bstr path, arguments;
  ASSERT_EQ(exec->get_Path(&path.b), S_OK);
  ASSERT_EQ(exec->get_Arguments(&arguments.b), S_OK);
  EXPECT_EQ(path.text(), moved.wstring());
  EXPECT_EQ(arguments.text(), L"--hidden");

  ComPtr<IPrincipal> principal;
  TASK_RUNLEVEL_TYPE level{};
  TASK_LOGON_TYPE logon{};
  ASSERT_EQ(definition->get_Principal(principal.GetAddressOf()), S_OK);
  ASSERT_EQ(principal->get_RunLevel(&level), S_OK);
  ASSERT_EQ(principal->get_LogonType(&logon), S_OK);
  EXPECT_EQ(level, TASK_RUNLEVEL_HIGHEST);
  EXPECT_EQ(logon, TASK_LOGON_INTERACTIVE_TOKEN);
}

}  // namespace
}  // namespace tovu::platform
