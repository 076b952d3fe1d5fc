// EmbeddedBrowserWebView.dll, our own stand-in for the WebView2 runtime in the Windows suites
// (Wine cannot run the real one). tovuvpn-window.exe finds it through the registry like the real
// runtime and drives it through the same declared interfaces. It
//   - records every call made on it as one JSON line in the file named by TOVU_FAKE_WEBVIEW_RECORD;
//   - plays a navigation when asked to Navigate: NavigationStarting, the document's resource
//     request through WebResourceRequested (the response's status and headers are recorded), then
//     NavigationCompleted;
//   - plays the page on command: JSON lines appended to the file named by
//     TOVU_FAKE_WEBVIEW_COMMANDS, read every 50 ms on the window's thread:
//       {"do":"navigate","uri":U,"user":B}   a navigation the page starts (B: the user's doing)
//       {"do":"request","uri":U}             a resource the page loads
//       {"do":"message","source":S,"text":T} chrome.webview.postMessage(T) from a page at S
//       {"do":"new_window","uri":U}          window.open(U)
//       {"do":"permission","uri":U,"kind":K} a permission request
//       {"do":"crash"}                       the page's process ends
//       {"do":"crash","kind":"browser"}      the browser process ends: this web view is dead, and
//                                            only a new environment's controller gives a new one
// Callbacks run later on the creating thread, as the real runtime's do.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "webview2_abi.hpp"

namespace {

using namespace tovu::webview2;
using Json = nlohmann::ordered_json;

std::string narrow(const wchar_t* s) {
  if (!s) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

LPWSTR co_string(const std::string& s) {
  const std::wstring w = widen(s);
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  std::copy(w.begin(), w.end(), out);
  out[w.size()] = L'\0';
  return out;
}

void record(const Json& line) {
  const char* path = std::getenv("TOVU_FAKE_WEBVIEW_RECORD");
  if (!path) return;
  if (FILE* f = std::fopen(path, "ab")) {
    std::fprintf(f, "%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fclose(f);
  }
}

// ---- The thread's own queue: posted work and the command poll ----------------------------------
constexpr UINT RUN_LATER = WM_APP + 77;
constexpr UINT_PTR POLL_TIMER = 77;
HWND queue_window = nullptr;
std::deque<std::function<void()>> later_work;
std::streamoff commands_read = 0;
void poll_commands();

LRESULT CALLBACK on_queue(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == RUN_LATER) {
    while (!later_work.empty()) {
      auto work = std::move(later_work.front());
      later_work.pop_front();
      work();
    }
    return 0;
  }
  if (msg == WM_TIMER && wp == POLL_TIMER) {
    poll_commands();
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

void later(std::function<void()> work) {
  later_work.push_back(std::move(work));
  ::PostMessageW(queue_window, RUN_LATER, 0, 0);
}

// ---- COM objects ---------------------------------------------------------------------------------
template <typename Top, typename... Also>
class Object : public Top {
public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Top::iid) ||
        (IsEqualIID(riid, Also::iid) || ...)) {
      *out = static_cast<Top*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  virtual ~Object() = default;

private:
  ULONG refs_ = 1;
};

class Settings final : public Object<ICoreWebView2Settings6, ICoreWebView2Settings, ICoreWebView2Settings2,
                                     ICoreWebView2Settings3, ICoreWebView2Settings4, ICoreWebView2Settings5> {
  static HRESULT put(const char* name, BOOL value) {
    record(Json{{"call", std::string("Settings.") + name}, {"value", value != FALSE}});
    return S_OK;
  }

public:
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override {
    return put("put_IsWebMessageEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override {
    return put("put_IsStatusBarEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override {
    return put("put_AreDevToolsEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override {
    return put("put_AreDefaultContextMenusEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) override {
    return put("put_AreHostObjectsAllowed", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override {
    return put("put_IsZoomControlEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL v) override {
    return put("put_AreBrowserAcceleratorKeysEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsPinchZoomEnabled(BOOL v) override {
    return put("put_IsPinchZoomEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsSwipeNavigationEnabled(BOOL v) override {
    return put("put_IsSwipeNavigationEnabled", v);
  }
};

class Response final : public Object<ICoreWebView2WebResourceResponse> {
public:
  int status = 0;
  std::string reason;
  std::string headers;
  std::size_t body_size = 0;
};

class Request final : public Object<ICoreWebView2WebResourceRequest> {
public:
  explicit Request(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    *method = co_string("GET");
    return S_OK;
  }

private:
  std::string uri_;
};

class ResourceArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs> {
public:
  explicit ResourceArgs(std::string uri) : request_(new Request(std::move(uri))) {}
  ~ResourceArgs() override {
    request_->Release();
    if (response) response->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    request_->AddRef();
    *out = request_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* r) override {
    if (r) r->AddRef();
    if (response) response->Release();
    response = static_cast<Response*>(r);
    return S_OK;
  }
  Response* response = nullptr;

private:
  Request* request_;
};

class StartingArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
public:
  StartingArgs(std::string uri, bool by_user) : uri_(std::move(uri)), by_user_(by_user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* by_user) override {
    *by_user = by_user_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancelled = cancel != FALSE;
    return S_OK;
  }
  bool cancelled = false;

private:
  std::string uri_;
  bool by_user_;
};

class CompletedArgs final : public Object<ICoreWebView2NavigationCompletedEventArgs> {
public:
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
    *success = TRUE;
    return S_OK;
  }
};

class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
public:
  explicit NewWindowArgs(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL h) override {
    handled = h != FALSE;
    return S_OK;
  }
  bool handled = false;

private:
  std::string uri_;
};

class PermissionArgs final : public Object<ICoreWebView2PermissionRequestedEventArgs> {
public:
  PermissionArgs(std::string uri, int kind) : uri_(std::move(uri)), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(int* kind) override {
    *kind = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_State(PermissionState s) override {
    state = s;
    return S_OK;
  }
  int state = PERMISSION_STATE_DEFAULT;

private:
  std::string uri_;
  int kind_;
};

class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
public:
  MessageArgs(std::string source, std::string text) : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = co_string(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    *text = co_string(text_);
    return S_OK;
  }

private:
  std::string source_;
  std::string text_;
};

class FailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs> {
public:
  explicit FailedArgs(ProcessFailedKind kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* kind) override {
    *kind = kind_;
    return S_OK;
  }

private:
  ProcessFailedKind kind_;
};

// Handlers as the view registered them, each with a reference of ours.
template <typename H>
struct Handlers {
  std::vector<H*> list;
  HRESULT add(H* h, EventToken* token, const char* name) {
    if (!h) return E_INVALIDARG;
    h->AddRef();
    list.push_back(h);
    if (token) token->value = static_cast<std::int64_t>(list.size());
    record(Json{{"call", name}});
    return S_OK;
  }
  template <typename A>
  void fire(ICoreWebView2* sender, A* args) {
    for (H* h : list)
      h->Invoke(sender, args);
  }
};

class WebView final : public Object<ICoreWebView2> {
public:
  WebView() : settings_(new Settings) {}

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    settings_->AddRef();
    *out = settings_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    const std::string u = narrow(uri);
    record(Json{{"call", "Navigate"}, {"uri", u}});
    AddRef();
    later([this, u] {
      navigate(u);
      Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventToken* t) override {
    return starting_.add(h, t, "add_NavigationStarting");
  }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h,
                                                    EventToken* t) override {
    return completed_.add(h, t, "add_NavigationCompleted");
  }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* h,
                                                    EventToken* t) override {
    return permission_.add(h, t, "add_PermissionRequested");
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventToken* t) override {
    return failed_.add(h, t, "add_ProcessFailed");
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) override {
    const std::string id = "script-" + std::to_string(++scripts_);
    record(Json{{"call", "AddScriptToExecuteOnDocumentCreated"}, {"id", id}, {"script", narrow(script)}});
    if (h) {
      h->AddRef();
      later([h, id] {
        h->Invoke(S_OK, widen(id).c_str());
        h->Release();
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override {
    record(Json{{"call", "RemoveScriptToExecuteOnDocumentCreated"}, {"id", narrow(id)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    record(Json{{"call", "PostWebMessageAsString"}, {"text", narrow(text)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventToken* t) override {
    return message_.add(h, t, "add_WebMessageReceived");
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventToken* t) override {
    return new_window_.add(h, t, "add_NewWindowRequested");
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                                                     EventToken* t) override {
    return resource_.add(h, t, "add_WebResourceRequested");
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext context) override {
    const std::string u = narrow(uri);
    record(
        Json{{"call", "AddWebResourceRequestedFilter"}, {"uri", u}, {"context", static_cast<int>(context)}});
    filters_.push_back(u);
    return S_OK;
  }

  // ---- What the page does ----
  void navigate(const std::string& uri, bool by_user = false) {
    auto* args = new StartingArgs(uri, by_user);
    starting_.fire(this, args);
    record(Json{
        {"event", "NavigationStarting"}, {"uri", uri}, {"user", by_user}, {"cancelled", args->cancelled}});
    const bool go = !args->cancelled;
    args->Release();
    if (!go) return;
    request(uri);
    auto* done = new CompletedArgs;
    completed_.fire(this, done);
    done->Release();
    record(Json{{"event", "NavigationCompleted"}, {"uri", uri}});
  }

  void request(const std::string& uri) {
    bool filtered = false;
    for (const auto& f : filters_) {
      const std::string prefix = f.ends_with("*") ? f.substr(0, f.size() - 1) : f;
      if (f.ends_with("*") ? uri.starts_with(prefix) : uri == f) filtered = true;
    }
    if (!filtered) {
      // The real runtime would go to the network for it.
      record(Json{{"event", "network"}, {"uri", uri}});
      return;
    }
    auto* args = new ResourceArgs(uri);
    resource_.fire(this, args);
    Json line{{"event", "WebResourceRequested"}, {"uri", uri}};
    if (args->response) {
      line["status"] = args->response->status;
      line["headers"] = args->response->headers;
      line["bodySize"] = args->response->body_size;
    } else {
      line["status"] = nullptr;
    }
    record(line);
    args->Release();
  }

  void message(const std::string& source, const std::string& text) {
    auto* args = new MessageArgs(source, text);
    record(Json{{"event", "WebMessageReceived"}, {"source", source}, {"text", text}});
    message_.fire(this, args);
    args->Release();
  }

  void new_window(const std::string& uri) {
    auto* args = new NewWindowArgs(uri);
    new_window_.fire(this, args);
    record(Json{{"event", "NewWindowRequested"}, {"uri", uri}, {"handled", args->handled}});
    args->Release();
  }

  void permission(const std::string& uri, int kind) {
    auto* args = new PermissionArgs(uri, kind);
    permission_.fire(this, args);
    record(Json{{"event", "PermissionRequested"}, {"uri", uri}, {"state", args->state}});
    args->Release();
  }

  void crash(ProcessFailedKind kind) {
    record(Json{{"event", "ProcessFailed"}, {"kind", static_cast<int>(kind)}});
    auto* args = new FailedArgs(kind);
    failed_.fire(this, args);
    args->Release();
  }

private:
  Settings* settings_;
  int scripts_ = 0;
  std::vector<std::string> filters_;
  Handlers<ICoreWebView2NavigationStartingEventHandler> starting_;
  Handlers<ICoreWebView2NavigationCompletedEventHandler> completed_;
  Handlers<ICoreWebView2PermissionRequestedEventHandler> permission_;
  Handlers<ICoreWebView2ProcessFailedEventHandler> failed_;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> message_;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_;
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> resource_;
};

WebView* the_webview = nullptr;

class Controller final : public Object<ICoreWebView2Controller2, ICoreWebView2Controller> {
public:
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    record(Json{{"call", "put_IsVisible"}, {"value", v != FALSE}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    record(Json{
        {"call", "put_Bounds"}, {"left", r.left}, {"top", r.top}, {"right", r.right}, {"bottom", r.bottom}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    record(Json{{"call", "Close"}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    the_webview->AddRef();
    *out = the_webview;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color c) override {
    record(Json{{"call", "put_DefaultBackgroundColor"}, {"r", c.r}, {"g", c.g}, {"b", c.b}, {"a", c.a}});
    return S_OK;
  }
};

class Environment final : public Object<ICoreWebView2Environment> {
public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
    record(Json{{"call", "CreateCoreWebView2Controller"}, {"parentIsWindow", ::IsWindow(parent) != FALSE}});
    if (!h) return E_INVALIDARG;
    h->AddRef();
    later([h] {
      if (!the_webview) the_webview = new WebView;
      auto* controller = new Controller;
      h->Invoke(S_OK, controller);
      controller->Release();
      h->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                      LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    auto* r = new Response;
    r->status = status;
    r->reason = narrow(reason);
    r->headers = narrow(headers);
    if (content) {
      STATSTG stat{};
      if (SUCCEEDED(content->Stat(&stat, STATFLAG_NONAME)))
        r->body_size = static_cast<std::size_t>(stat.cbSize.QuadPart);
    }
    *out = r;
    return S_OK;
  }
};

void run_command(const Json& c) {
  if (!the_webview || !c.is_object()) return;
  const std::string what = c.value("do", "");
  if (what == "navigate") {
    the_webview->navigate(c.value("uri", ""), c.value("user", false));
  } else if (what == "request") {
    the_webview->request(c.value("uri", ""));
  } else if (what == "message") {
    the_webview->message(c.value("source", ""), c.value("text", ""));
  } else if (what == "new_window") {
    the_webview->new_window(c.value("uri", ""));
  } else if (what == "permission") {
    the_webview->permission(c.value("uri", ""), c.value("kind", 0));
  } else if (what == "crash") {
    if (c.value("kind", "") == "browser") {
      WebView* dead = the_webview;
      dead->crash(PROCESS_FAILED_BROWSER_EXITED);
      // Nothing of that browser answers any more; our own reference goes with it.
      the_webview = nullptr;
      dead->Release();
    } else {
      the_webview->crash(PROCESS_FAILED_RENDER_EXITED);
    }
  }
}

void poll_commands() {
  const char* path = std::getenv("TOVU_FAKE_WEBVIEW_COMMANDS");
  if (!path || !the_webview) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  in.seekg(commands_read);
  std::string line;
  // Only whole lines: the test may be halfway through writing one.
  while (std::getline(in, line) && !in.eof()) {
    commands_read = in.tellg();
    run_command(Json::parse(line, nullptr, false));
  }
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_type, LPCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  record(Json{{"call", "CreateWebViewEnvironmentWithOptionsInternal"},
              {"checkRunningInstance", check_running_instance},
              {"runtimeType", runtime_type},
              {"userDataFolder", narrow(user_data_folder)},
              {"options", options != nullptr},
              {"webview2Variables", [] {
                 // What of WEBVIEW2_* the calling process still has: it should have none.
                 Json names = Json::array();
                 if (wchar_t* block = ::GetEnvironmentStringsW()) {
                   for (const wchar_t* e = block; *e; e += wcslen(e) + 1)
                     if (_wcsnicmp(e, L"WEBVIEW2_", 9) == 0) names.push_back(narrow(e));
                   ::FreeEnvironmentStringsW(block);
                 }
                 return names;
               }()}});
  if (!handler) return E_INVALIDARG;
  // A second environment (after a browser crash) shares the first one's queue.
  if (!queue_window) {
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = &on_queue;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.lpszClassName = L"TovuFakeWebView2";
    ::RegisterClassExW(&type);
    queue_window = ::CreateWindowExW(0, type.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     type.hInstance, nullptr);
    ::SetTimer(queue_window, POLL_TIMER, 50, nullptr);
  }
  handler->AddRef();
  later([handler] {
    auto* env = new Environment;
    handler->Invoke(S_OK, env);
    env->Release();
    handler->Release();
  });
  return S_OK;
}
