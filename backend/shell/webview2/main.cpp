// tovuvpn-window.exe: the window on Windows, a process of its own. Win32 chrome around a WebView2
// view of the built-in page; no system work. Every call of the page goes to the resident
// (tovuvpn.exe), which started us with our standard input and output as the link, and every
// event comes from it, as JSON lines. The end of our input ends us.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shlwapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app_id.hpp"
#include "com.hpp"
#include "json_text.hpp"
#include "limits.hpp"
#include "loader.hpp"
#include "platform/win32/wide.hpp"
#include "protocol.hpp"
#include "resources.hpp"
#include "webview2_abi.hpp"
#include "window_exit.hpp"
#include "window_fit.hpp"
#include "window_link.hpp"

namespace tovu::shell_embedded {
extern const std::string_view bridge_webview2_js;
}

namespace {

using namespace tovu;
using namespace tovu::webview2;
using platform::win32::narrow;
using platform::win32::widen;

constexpr const wchar_t* WINDOW_CLASS = L"TovuVPN.Window";
constexpr const wchar_t* WINDOW_TITLE = L"TovuVPN";
constexpr int DEFAULT_WIDTH = 420;
constexpr int DEFAULT_HEIGHT = 760;
constexpr int MIN_WIDTH = 380;
constexpr int MIN_HEIGHT = 640;

// The page's own origin: an https name under a reserved top-level domain, so it can never be a
// real site. Everything under it is served from the built-in files; nothing else may be shown.
constexpr std::string_view PAGE_ORIGIN = "https://app.tovuvpn.invalid/";
constexpr const wchar_t* PAGE_URL = L"https://app.tovuvpn.invalid/index.html";
constexpr const wchar_t* PAGE_FILTER = L"https://app.tovuvpn.invalid/*";
// The same policy as the Linux view's page scheme.
constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";

// The page's background (its --cream) before any page has told us its own.
constexpr COLORREF LIGHT_BACKGROUND = RGB(0xfa, 0xf3, 0xeb);
// The window waits for the page to load, but never longer than this: a broken page still shows.
constexpr UINT SHOW_BOUND_MS = 2000;
constexpr UINT_PTR SHOW_TIMER = 1;
// A page that stops reading events must not make us hoard them without bound.
constexpr std::size_t MAX_PENDING_EVENTS = 1000;

constexpr UINT WM_LINE = WM_APP + 1;          // lParam: std::string* from the reader
constexpr UINT WM_INPUT_ENDED = WM_APP + 2;   // the resident closed our input
constexpr UINT WM_OVERLONG = WM_APP + 3;

#ifdef NDEBUG
constexpr bool RELEASE_BUILD = true;
#else
constexpr bool RELEASE_BUILD = false;
#endif

bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::string_view(v) != "0";
}

std::string take(LPWSTR text) {
  if (!text) return {};
  std::string out = narrow(text);
  ::CoTaskMemFree(text);
  return out;
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

// A CSS colour as the page reports it ("rgb(250, 243, 235)" or "#faf3eb"), or nothing.
std::optional<COLORREF> parse_colour(std::string_view css) {
  unsigned r = 0, g = 0, b = 0;
  std::string s(css);
  if (std::sscanf(s.c_str(), "rgb(%u, %u, %u)", &r, &g, &b) == 3 ||
      std::sscanf(s.c_str(), "rgba(%u, %u, %u", &r, &g, &b) == 3 ||
      (s.size() == 7 && std::sscanf(s.c_str(), "#%02x%02x%02x", &r, &g, &b) == 3))
    if (r < 256 && g < 256 && b < 256) return RGB(r, g, b);
  return std::nullopt;
}

class Window {
public:
  Window(bool hidden, std::filesystem::path runtime, std::filesystem::path data)
      : start_hidden_(hidden), runtime_(std::move(runtime)), data_(std::move(data)) {}

  int run();

private:
  static LRESULT CALLBACK on_message(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);

  bool create_window();
  void read_input();
  bool send(std::string_view line);
  void report(const Json& message) { send(dump(message)); }

  void on_line(std::string_view line);
  void on_session(const Json& session);
  void on_environment(ICoreWebView2Environment* env);
  void on_controller(ICoreWebView2Controller* controller);
  void lock_down();
  void start(const Json& session);
  void install_bridge(const Json& session, std::function<void()> then);
  void deliver(std::string message);
  void flush();
  void post_to_page(const std::string& message);
  void on_page_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  void set_background(COLORREF colour);
  void show();
  void show_when_pending();
  void fit_view();

  const bool start_hidden_;
  const std::filesystem::path runtime_;
  const std::filesystem::path data_;
  HWND hwnd_ = nullptr;
  HANDLE out_ = nullptr;
  HBRUSH background_brush_ = nullptr;
  COLORREF colour_ = LIGHT_BACKGROUND;  // the window's colour until the page paints
  int exit_code_ = tovu::shell::WINDOW_EXIT_OK;

  link::WindowLink calls_{[this](std::string_view line) { return send(line); }, MAX_CALL_LINE};
  Com<ICoreWebView2Environment> env_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> webview_;
  std::optional<Json> waiting_session_;  // came before the web view was there
  bool started_ = false;
  bool can_hide_ = false;
  bool page_ready_ = false;
  bool show_pending_ = false;
  std::wstring script_id_;
  std::string background_;  // as the page last reported it
  std::deque<std::string> pending_;
};

bool Window::send(std::string_view line) {
  if (!out_) return false;
  std::string data(line);
  data.push_back('\n');
  DWORD written = 0;
  for (std::size_t at = 0; at < data.size(); at += written) {
    if (!::WriteFile(out_, data.data() + at, static_cast<DWORD>(data.size() - at), &written, nullptr) ||
        written == 0) {
      out_ = nullptr;  // the resident is gone; our input ends next
      return false;
    }
  }
  return true;
}

void Window::read_input() {
  // On its own thread: a blocking read of the link, each line handed to the UI thread.
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  HWND target = hwnd_;
  std::thread([in, target] {
    LineSplitter splitter(MAX_BACKEND_LINE);
    std::string buffer(64 * 1024, '\0');
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) || n == 0) break;
      splitter.feed(
          std::string_view(buffer.data(), n),
          [&](std::string_view line) {
            auto* copy = new std::string(line);
            if (!::PostMessageW(target, WM_LINE, 0, reinterpret_cast<LPARAM>(copy))) delete copy;
          },
          [&] { ::PostMessageW(target, WM_OVERLONG, 0, 0); });
    }
    ::PostMessageW(target, WM_INPUT_ENDED, 0, 0);
  }).detach();
}

bool Window::create_window() {
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = &Window::on_message;
  type.hInstance = ::GetModuleHandleW(nullptr);
  type.lpszClassName = WINDOW_CLASS;
  type.hIcon = ::LoadIconW(type.hInstance, MAKEINTRESOURCEW(1));
  type.hIconSm = type.hIcon;
  type.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  if (!::RegisterClassExW(&type)) return false;

  // The wanted size fits small screens with a taskbar: shrunk to the work area, centred in it.
  RECT area{0, 0, DEFAULT_WIDTH, DEFAULT_HEIGHT};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  RECT frame{0, 0, 0, 0};
  ::AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
  const int frame_height = (frame.bottom - frame.top);
  const Rect place = fit_window(Rect{area.left, area.top, area.right - area.left, area.bottom - area.top},
                                WindowSizes{.width = DEFAULT_WIDTH,
                                            .height = DEFAULT_HEIGHT,
                                            .min_width = MIN_WIDTH,
                                            .min_height = MIN_HEIGHT,
                                            .frame_height = frame_height});
  RECT outer{0, 0, place.width, place.height};
  ::AdjustWindowRectEx(&outer, WS_OVERLAPPEDWINDOW, FALSE, 0);
  hwnd_ = ::CreateWindowExW(0, WINDOW_CLASS, WINDOW_TITLE, WS_OVERLAPPEDWINDOW, place.x, place.y,
                            outer.right - outer.left, outer.bottom - outer.top, nullptr, nullptr,
                            type.hInstance, this);
  return hwnd_ != nullptr;
}

LRESULT CALLBACK Window::on_message(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<Window*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->hwnd_ = hwnd;
  }
  auto* self = reinterpret_cast<Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  return self ? self->handle(msg, wp, lp) : ::DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT Window::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_LINE: {
      std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(lp));
      on_line(*line);
      return 0;
    }
    case WM_OVERLONG:
      std::fprintf(stderr, "tovuvpn-window: a line from the resident was too long\n");
      return 0;
    case WM_INPUT_ENDED:
      ::PostQuitMessage(tovu::shell::WINDOW_EXIT_OK);
      return 0;
    case WM_TIMER:
      if (wp == SHOW_TIMER) show_when_pending();
      return 0;
    case WM_SIZE:
      fit_view();
      return 0;
    case WM_MOVE:
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      return 0;
    case WM_GETMINMAXINFO: {
      RECT outer{0, 0, MIN_WIDTH, MIN_HEIGHT};
      ::AdjustWindowRectEx(&outer, WS_OVERLAPPEDWINDOW, FALSE, 0);
      auto* info = reinterpret_cast<MINMAXINFO*>(lp);
      info->ptMinTrackSize = {outer.right - outer.left, outer.bottom - outer.top};
      return 0;
    }
    case WM_ERASEBKGND: {
      // Until the view paints, the window is the page's colour, never white.
      RECT r;
      ::GetClientRect(hwnd_, &r);
      ::FillRect(reinterpret_cast<HDC>(wp), &r, background_brush_);
      return 1;
    }
    case WM_ACTIVATE:
      // The resident notifies only while the user is not looking at us.
      report(Json{{"window", "focus"}, {"focused", LOWORD(wp) != WA_INACTIVE}});
      return 0;
    case WM_CLOSE:
      // Closing never ends the program. With a tray to bring it back the window hides; without one
      // it is only minimised, so it stays reachable from the taskbar.
      if (!background_.empty()) report(Json{{"window", "keep"}, {"background", background_}});
      if (can_hide_) {
        ::ShowWindow(hwnd_, SW_HIDE);
        if (controller_) controller_->put_IsVisible(FALSE);
        report(Json{{"window", "hidden"}});
      } else {
        ::ShowWindow(hwnd_, SW_MINIMIZE);
      }
      return 0;
    default:
      return ::DefWindowProcW(hwnd_, msg, wp, lp);
  }
}

void Window::on_line(std::string_view line) {
  auto parsed = parse_json_strict(line);
  if (!parsed || !parsed->is_object()) {
    std::fprintf(stderr, "tovuvpn-window: unreadable line from the resident\n");
    return;
  }
  Json& m = *parsed;
  if (auto session = m.find("session"); session != m.end()) return on_session(*session);
  if (!started_ && !waiting_session_) return;  // nothing before the session
  if (auto event = m.find("event"); event != m.end() && event->is_string()) {
    Json out{{"t", "event"}, {"event", *event}, {"payload", m.contains("payload") ? m["payload"] : Json()}};
    if (auto at = m.find("at"); at != m.end() && at->is_number()) out["at"] = *at;
    return deliver(dump(out));
  }
  if (calls_.answer(m)) return;
  if (auto what = m.find("window"); what != m.end()) {
    if (*what == "show") {
      show();
    } else if (*what == "tray") {
      can_hide_ = m.value("registered", false);
    }
  }
}

void Window::on_session(const Json& session) {
  if (session.is_object()) can_hide_ = session.value("trayRegistered", false);
  if (!webview_) {
    waiting_session_ = session;
    return;
  }
  if (!started_) return start(session);
  // A fresh session after the page's process ended: load the page again from it.
  page_ready_ = false;
  install_bridge(session, [this] { webview_->Navigate(PAGE_URL); });
}

void Window::start(const Json& session) {
  started_ = true;
  std::string colour = session.is_object() ? session.value("background", "") : "";
  if (auto c = parse_colour(colour)) set_background(*c);
  install_bridge(session, [this] { webview_->Navigate(PAGE_URL); });
  if (start_hidden_) return;
  // Shown once the page has loaded (so it paints at once), or after the bound, whichever is first.
  show_pending_ = true;
  ::SetTimer(hwnd_, SHOW_TIMER, SHOW_BOUND_MS, nullptr);
}

void Window::install_bridge(const Json& session, std::function<void()> then) {
  // The session goes in as a script literal: JSON with every non-ASCII character escaped is one.
  std::string bridge(shell_embedded::bridge_webview2_js);
  const std::string_view slot = "__TOVU_SESSION__";
  if (auto at = bridge.find(slot); at != std::string::npos)
    bridge.replace(at, slot.size(), session.dump(-1, ' ', true, nlohmann::detail::error_handler_t::replace));
  if (!script_id_.empty()) webview_->RemoveScriptToExecuteOnDocumentCreated(script_id_.c_str());
  script_id_.clear();
  auto done = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      [this, then = std::move(then)](HRESULT result, LPCWSTR id) -> HRESULT {
        if (SUCCEEDED(result) && id) script_id_ = id;
        // The page loads only once its bridge is in place for it.
        if (webview_) then();
        return S_OK;
      });
  webview_->AddScriptToExecuteOnDocumentCreated(widen(bridge).c_str(), done.get());
}

void Window::deliver(std::string message) {
  pending_.push_back(std::move(message));
  while (pending_.size() > MAX_PENDING_EVENTS)
    pending_.pop_front();
  if (page_ready_) flush();
}

void Window::flush() {
  while (!pending_.empty()) {
    post_to_page(pending_.front());
    pending_.pop_front();
  }
}

void Window::post_to_page(const std::string& message) {
  if (webview_) webview_->PostWebMessageAsString(widen(message).c_str());
}

void Window::on_page_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw_source = nullptr;
  args->get_Source(&raw_source);
  const std::string source = take(raw_source);
  // Only our own page speaks to the resident; a frame or page from elsewhere is not heard.
  if (!source.starts_with(PAGE_ORIGIN)) {
    std::fprintf(stderr, "tovuvpn-window: ignored a message from %s\n", source.c_str());
    return;
  }
  LPWSTR raw = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&raw))) return;
  auto message = parse_json_strict(take(raw));
  if (!message || !message->is_object()) return;
  const std::string kind = message->value("t", "");
  if (kind == "invoke") {
    const Json id = message->value("id", Json());
    const auto call = message->find("call");
    auto settle = [this, id](Outcome outcome) {
      Json reply{{"ok", outcome.has_value()}};
      if (outcome) {
        reply["value"] = *outcome;
      } else {
        reply["error"] = outcome.error();
      }
      post_to_page(dump(Json{{"t", "reply"}, {"id", id}, {"reply", reply}}));
    };
    if (call == message->end() || !call->is_string())
      return settle(std::unexpected(Json("malformed bridge message")));
    calls_.call(call->get<std::string>(), std::move(settle));
  } else if (kind == "ready") {
    page_ready_ = true;
    flush();
  } else if (kind == "keep") {
    const auto note = message->find("note");
    if (note == message->end() || !note->is_object()) return;
    // Only what the page may ask us to keep: a log line it showed, or whether its log is open.
    Json out{{"window", "keep"}};
    if (auto log = note->find("log"); log != note->end()) out["log"] = *log;
    if (auto open = note->find("logOpen"); open != note->end()) out["logOpen"] = *open;
    if (out.size() > 1) report(out);
  } else if (kind == "background") {
    const std::string value = message->value("value", "");
    if (value.empty() || value.size() > 64) return;
    background_ = value;
    if (auto c = parse_colour(value)) set_background(*c);
    // Kept by the resident for the next window, which then starts in this colour.
    report(Json{{"window", "keep"}, {"background", value}});
  }
}

void Window::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  Com<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return;
  LPWSTR raw_uri = nullptr;
  request->get_Uri(&raw_uri);
  const std::string uri = take(raw_uri);
  std::optional<std::string_view> bytes;
  std::string_view path;
  if (uri.starts_with(PAGE_ORIGIN)) {
    path = std::string_view(uri).substr(PAGE_ORIGIN.size());
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty()) path = "index.html";
    bytes = shell::find_page_file(path);
  }
  const int status = bytes ? 200 : 404;
  const std::string type = bytes ? std::string(shell::content_type_for(path)) : "text/plain; charset=utf-8";
  std::string headers = "Content-Type: " + type + "\r\nContent-Security-Policy: " +
                        std::string(CONTENT_SECURITY_POLICY) + "\r\nX-Content-Type-Options: nosniff";
  const std::string_view body = bytes ? *bytes : std::string_view("not found");
  Com<IStream> stream(
      ::SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
  Com<ICoreWebView2WebResourceResponse> response;
  if (FAILED(env_->CreateWebResourceResponse(stream.get(), status, bytes ? L"OK" : L"Not Found",
                                             widen(headers).c_str(), response.put())))
    return;
  args->put_Response(response.get());
}

void Window::set_background(COLORREF colour) {
  colour_ = colour;
  if (background_brush_) ::DeleteObject(background_brush_);
  background_brush_ = ::CreateSolidBrush(colour);
  if (hwnd_) ::InvalidateRect(hwnd_, nullptr, TRUE);
  if (auto c2 = controller_.query<ICoreWebView2Controller2>())
    c2->put_DefaultBackgroundColor(Color{255, GetRValue(colour), GetGValue(colour), GetBValue(colour)});
}

void Window::fit_view() {
  if (!controller_) return;
  RECT r;
  ::GetClientRect(hwnd_, &r);
  controller_->put_Bounds(r);
}

void Window::show_when_pending() {
  ::KillTimer(hwnd_, SHOW_TIMER);
  if (!show_pending_) return;
  show_pending_ = false;
  ::ShowWindow(hwnd_, SW_SHOWNORMAL);
  if (controller_) controller_->put_IsVisible(TRUE);
  ::SetForegroundWindow(hwnd_);
}

void Window::show() {
  show_pending_ = false;
  ::KillTimer(hwnd_, SHOW_TIMER);
  ::ShowWindow(hwnd_, ::IsIconic(hwnd_) ? SW_RESTORE : SW_SHOWNORMAL);
  if (controller_) controller_->put_IsVisible(TRUE);
  ::SetForegroundWindow(hwnd_);
  report(Json{{"window", "shown"}});
}

void Window::lock_down() {
  Com<ICoreWebView2Settings> settings;
  if (FAILED(webview_->get_Settings(settings.put())) || !settings) return;
  settings->put_IsWebMessageEnabled(TRUE);
  settings->put_AreHostObjectsAllowed(FALSE);
  // A developer build, or TOVU_DEVTOOLS as on Linux, keeps the inspector and its context menu.
  const bool dev = !RELEASE_BUILD || env_flag("TOVU_DEVTOOLS");
  settings->put_AreDevToolsEnabled(dev ? TRUE : FALSE);
  settings->put_AreDefaultContextMenusEnabled(dev ? TRUE : FALSE);
  if (!RELEASE_BUILD) return;
  settings->put_IsZoomControlEnabled(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  // Newer settings exist only in newer runtimes: what is missing simply stays as it was.
  if (auto s3 = settings.query<ICoreWebView2Settings3>()) s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  if (auto s5 = settings.query<ICoreWebView2Settings5>()) s5->put_IsPinchZoomEnabled(FALSE);
  if (auto s6 = settings.query<ICoreWebView2Settings6>()) s6->put_IsSwipeNavigationEnabled(FALSE);
}

void Window::on_environment(ICoreWebView2Environment* env) {
  env_ = Com<ICoreWebView2Environment>::share(env);
  auto done = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [this](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
        if (FAILED(result) || !controller) {
          std::fprintf(stderr, "tovuvpn-window: the runtime gave no web view (0x%08lx)\n",
                       static_cast<unsigned long>(result));
          exit_code_ = tovu::shell::WINDOW_EXIT_RUNTIME_FAILED;
          ::PostQuitMessage(exit_code_);
          return S_OK;
        }
        on_controller(controller);
        return S_OK;
      });
  if (FAILED(env_->CreateCoreWebView2Controller(hwnd_, done.get()))) {
    exit_code_ = tovu::shell::WINDOW_EXIT_RUNTIME_FAILED;
    ::PostQuitMessage(exit_code_);
  }
}

void Window::on_controller(ICoreWebView2Controller* controller) {
  controller_ = Com<ICoreWebView2Controller>::share(controller);
  controller_->get_CoreWebView2(webview_.put());
  if (!webview_) {
    exit_code_ = tovu::shell::WINDOW_EXIT_RUNTIME_FAILED;
    ::PostQuitMessage(exit_code_);
    return;
  }
  lock_down();
  set_background(colour_);
  fit_view();
  EventToken token{};

  webview_->AddWebResourceRequestedFilter(PAGE_FILTER, WEB_RESOURCE_CONTEXT_ALL);
  webview_->add_WebResourceRequested(
      make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
            serve(args);
            return S_OK;
          })
          .get(),
      &token);
  webview_->add_NavigationStarting(
      make_handler<ICoreWebView2NavigationStartingEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
            LPWSTR raw = nullptr;
            args->get_Uri(&raw);
            // Only the built-in page; links leave through open_url, never by navigating the window.
            if (!take(raw).starts_with(PAGE_ORIGIN)) {
              args->put_Cancel(TRUE);
              return S_OK;
            }
            // A new document has no listeners yet: hold events until its bridge says it is ready.
            page_ready_ = false;
            return S_OK;
          })
          .get(),
      &token);
  webview_->add_NavigationCompleted(
      make_handler<ICoreWebView2NavigationCompletedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) -> HRESULT {
            show_when_pending();
            return S_OK;
          })
          .get(),
      &token);
  webview_->add_NewWindowRequested(
      make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
            // Handled with no window given: nothing opens.
            args->put_Handled(TRUE);
            return S_OK;
          })
          .get(),
      &token);
  webview_->add_PermissionRequested(
      make_handler<ICoreWebView2PermissionRequestedEventHandler>(
          [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) -> HRESULT {
            args->put_State(PERMISSION_STATE_DENY);
            return S_OK;
          })
          .get(),
      &token);
  webview_->add_WebMessageReceived(
      make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
            on_page_message(args);
            return S_OK;
          })
          .get(),
      &token);
  webview_->add_ProcessFailed(
      make_handler<ICoreWebView2ProcessFailedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*) -> HRESULT {
            // The page is the whole interface: bring it back rather than leave a blank window,
            // from what the resident keeps now (its session line reloads us).
            page_ready_ = false;
            report(Json{{"window", "session"}});
            return S_OK;
          })
          .get(),
      &token);

  if (waiting_session_) {
    Json session = std::move(*waiting_session_);
    waiting_session_.reset();
    start(session);
  }
}

int Window::run() {
  out_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
  background_brush_ = ::CreateSolidBrush(LIGHT_BACKGROUND);
  if (!create_window()) {
    std::fprintf(stderr, "tovuvpn-window: cannot create the window\n");
    return tovu::shell::WINDOW_EXIT_RUNTIME_FAILED;
  }
  read_input();
  auto created = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [this](HRESULT result, ICoreWebView2Environment* env) -> HRESULT {
        if (FAILED(result) || !env) {
          std::fprintf(stderr, "tovuvpn-window: the runtime gave no environment (0x%08lx)\n",
                       static_cast<unsigned long>(result));
          exit_code_ = tovu::shell::WINDOW_EXIT_RUNTIME_FAILED;
          ::PostQuitMessage(exit_code_);
          return S_OK;
        }
        on_environment(env);
        return S_OK;
      });
  if (auto made = create_environment(runtime_, data_, created.get()); !made) {
    std::fprintf(stderr, "tovuvpn-window: %s\n", made.error().c_str());
    return tovu::shell::WINDOW_EXIT_RUNTIME_FAILED;
  }

  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  // Owed answers settle as "no answer" while the page can still take them.
  calls_.abandon();
  if (controller_) controller_->Close();
  webview_.reset();
  controller_.reset();
  env_.reset();
  return exit_code_;
}

}  // namespace

int main(int argc, char** argv) {
  bool bridged = false;
  bool hidden = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--bridge-stdio") bridged = true;
    if (arg == "--hidden") hidden = true;
  }
  if (!bridged) {
    std::fprintf(stderr, "tovuvpn-window: start tovuvpn instead; this is its window\n");
    return tovu::shell::WINDOW_EXIT_USAGE;
  }
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  // Inherited from whoever started the resident; they would redirect or reconfigure the browser.
  clear_inherited_overrides();
  if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return tovu::shell::WINDOW_EXIT_RUNTIME_FAILED;
  auto runtime = find_runtime();
  if (!runtime) {
    std::fprintf(stderr, "tovuvpn-window: no WebView2 runtime is installed\n");
    ::CoUninitialize();
    return tovu::shell::WINDOW_EXIT_NO_RUNTIME;
  }
  auto data = user_data_folder();
  if (!data) {
    std::fprintf(stderr, "tovuvpn-window: no local application data folder\n");
    ::CoUninitialize();
    return tovu::shell::WINDOW_EXIT_RUNTIME_FAILED;
  }
  int status = 0;
  {
    Window window(hidden, *runtime, *data);
    status = window.run();
  }
  ::CoUninitialize();
  return status;
}
