// Start at login on Windows: a Task Scheduler task that runs the resident at this user's logon
// with the highest rights the user has. The resident's manifest asks for elevation, and Windows
// starts no elevated program from the Run key, so a task is the only way to start it unasked.

#include <windows.h>

#include <oleauto.h>
#include <taskschd.h>

#include <cstdio>
#include <functional>

#include "platform/platform.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/wide.hpp"

namespace tovu::platform {

namespace fs = std::filesystem;
using win32::narrow;
using win32::widen;

namespace {

// COM for the calling thread, for as long as the call lasts. A thread that already chose the
// other apartment (RPC_E_CHANGED_MODE) can use the scheduler as it is and must not be undone.
class ComScope {
public:
  ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  HRESULT result() const { return hr_ == RPC_E_CHANGED_MODE ? S_OK : hr_; }

private:
  HRESULT hr_;
};

// Releases a COM interface when it goes out of scope.
template <typename T>
class Com {
public:
  Com() = default;
  ~Com() {
    if (p_) p_->Release();
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  T** out() { return &p_; }
  void** out_void() { return reinterpret_cast<void**>(&p_); }

private:
  T* p_ = nullptr;
};

// A BSTR argument, freed after the call.
class Bstr {
public:
  explicit Bstr(const std::wstring& s) : b_(::SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
  ~Bstr() { ::SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator BSTR() const { return b_; }

private:
  BSTR b_;
};

// The system's text for `hr`, or its number when the system has none (the scheduler's own codes).
std::string hresult_text(HRESULT hr) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n && text ? narrow(std::wstring_view(text, n)) : std::string();
  if (text) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  if (out.empty()) {
    char number[16];
    std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(hr));
    out = std::string("error ") + number;
  }
  return out;
}

std::unexpected<std::string> failure(const char* what, HRESULT hr) {
  return std::unexpected(std::string(what) + ": " + hresult_text(hr));
}

// Text for an XML element's content.
std::wstring xml_escaped(const std::wstring& s) {
  std::wstring out;
  for (wchar_t c : s) {
    switch (c) {
      case L'&':
        out += L"&amp;";
        break;
      case L'<':
        out += L"&lt;";
        break;
      case L'>':
        out += L"&gt;";
        break;
      case L'"':
        out += L"&quot;";
        break;
      case L'\'':
        out += L"&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The task: this user's logon starts the resident in the tray with the user's highest rights,
// for as long as it runs, on batteries too, and never a second copy. Priority 4 is the normal
// priority class; the scheduler's default (7) would run the resident and its tunnel below it.
std::wstring task_xml(const std::wstring& user, const fs::path& executable) {
  const std::wstring u = xml_escaped(user);
  return L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
         L"<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
         L"<RegistrationInfo>"
         L"<Description>Starts TovuVPN in the tray at login</Description>"
         L"</RegistrationInfo>"
         L"<Triggers><LogonTrigger><Enabled>true</Enabled><UserId>" +
         u +
         L"</UserId></LogonTrigger></Triggers>"
         L"<Principals><Principal id=\"Author\"><UserId>" +
         u +
         L"</UserId><LogonType>InteractiveToken</LogonType><RunLevel>HighestAvailable</RunLevel>"
         L"</Principal></Principals>"
         L"<Settings>"
         L"<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"
         L"<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"
         L"<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"
         L"<Enabled>true</Enabled>"
         L"<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>"
         L"<Priority>4</Priority>"
         L"</Settings>"
         L"<Actions Context=\"Author\"><Exec><Command>" +
         xml_escaped(executable.wstring()) +
         L"</Command><Arguments>--hidden</Arguments></Exec></Actions>"
         L"</Task>";
}

// The scheduler's root folder, where the task lives under the application's identifier.
std::expected<void, std::string> with_root_folder(
    const std::function<std::expected<void, std::string>(ITaskFolder&)>& use) {
  ComScope com;
  if (FAILED(com.result())) return failure("cannot start COM", com.result());
  Com<ITaskService> service;
  HRESULT hr = ::CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                  service.out_void());
  if (FAILED(hr)) return failure("cannot reach the Task Scheduler", hr);
  VARIANT none;
  ::VariantInit(&none);
  hr = service->Connect(none, none, none, none);
  if (FAILED(hr)) return failure("cannot reach the Task Scheduler", hr);
  Com<ITaskFolder> root;
  hr = service->GetFolder(Bstr(L"\\"), root.out());
  if (FAILED(hr)) return failure("cannot open the Task Scheduler's root folder", hr);
  return use(*root);
}

bool not_found(HRESULT hr) {
  return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
}

}  // namespace

std::expected<bool, std::string> autostart_enabled(const std::string& app_id) {
  bool enabled = false;
  auto done = with_root_folder([&](ITaskFolder& root) -> std::expected<void, std::string> {
    Com<IRegisteredTask> task;
    const HRESULT hr = root.GetTask(Bstr(widen(app_id)), task.out());
    if (not_found(hr)) return {};
    if (FAILED(hr)) return failure("cannot read the logon task", hr);
    VARIANT_BOOL on = VARIANT_FALSE;
    if (const HRESULT got = task->get_Enabled(&on); FAILED(got))
      return failure("cannot read the logon task", got);
    enabled = on != VARIANT_FALSE;
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return enabled;
}

std::expected<void, std::string> set_autostart(const std::string& app_id, const fs::path& executable,
                                               bool enabled) {
  std::wstring user;
  if (enabled) {
    auto sid = win32::current_user_sid_text();
    if (!sid) return std::unexpected(std::string("the current user is unknown"));
    user = widen(*sid);
  }
  return with_root_folder([&](ITaskFolder& root) -> std::expected<void, std::string> {
    const Bstr name(widen(app_id));
    if (!enabled) {
      const HRESULT hr = root.DeleteTask(name, 0);
      if (FAILED(hr) && !not_found(hr)) return failure("cannot remove the logon task", hr);
      return {};
    }
    VARIANT none;
    ::VariantInit(&none);
    Com<IRegisteredTask> task;
    // Create or replace: a task the user disabled comes back enabled, with our program in it.
    const HRESULT hr = root.RegisterTask(name, Bstr(task_xml(user, executable)), TASK_CREATE_OR_UPDATE, none,
                                         none, TASK_LOGON_INTERACTIVE_TOKEN, none, task.out());
    if (FAILED(hr)) return failure("cannot register the logon task", hr);
    return {};
  });
}

}  // namespace tovu::platform
