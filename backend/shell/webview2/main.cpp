// tovuvpn-window.exe: the window on Windows, a process of its own. Win32 chrome around a WebView2
// view of the built-in page; no system work. The resident (tovuvpn.exe) started us with our
// standard input and output as the link; the window link does the rest (owed answers, the event
// queue, the session, what the page may keep), the page scheme serves the page and decides where
// the view may go. The end of our input ends us.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shlwapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "com.hpp"
#include "json_text.hpp"
#include "limits.hpp"
#include "loader.hpp"
#include "page_scheme.hpp"
#include "platform/win32/wide.hpp"
#include "protocol.hpp"
#include "webview2_abi.hpp"
#include "window_exit.hpp"
#include "window_fit.hpp"
#include "window_link.hpp"

namespace tovu::webview2_embedded {
extern const std::string_view bridge_js;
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
// What an 800 × 600 screen leaves below a title bar: the page still shows everything there.
constexpr int FLOOR_HEIGHT = 560;

// The page's own origin: an https name under a reserved top-level domain, so it can never be a
// real site. Everything under it is served from the built-in files; nothing else may be shown.
constexpr const char* PAGE_ORIGIN = "https://app.tovuvpn.invalid/";
// What a request for no built-in file gets (with the same headers as every page file).
constexpr std::string_view NOT_FOUND = "not found";

// The page's background (its --cream) before any page has told us its own.
constexpr COLORREF LIGHT_BACKGROUND = RGB(0xfa, 0xf3, 0xeb);
// The window waits for the page to load, but never longer than this: a broken page still shows.
constexpr UINT SHOW_BOUND_MS = 2000;
constexpr UINT_PTR SHOW_TIMER = 1;

constexpr UINT WM_LINE = WM_APP + 1;         // lParam: std::string* from the reader
constexpr UINT WM_INPUT_ENDED = WM_APP + 2;  // the resident closed our input
constexpr UINT WM_OVERLONG = WM_APP + 3;
constexpr UINT WM_BROWSER_GONE = WM_APP + 4;  // the browser process died: build a new one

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

// The response headers in the form CreateWebResourceResponse takes: one "Name: value" a line.
std::string header_block(const shell::PageFile& file) {
  std::string out;
  for (const auto& [name, value] : file.headers()) {
    if (!out.empty()) out += "\r\n";
    out.append(name).append(": ").append(value);
  }
  return out;
}

// The view the window link drives: Win32 chrome, the WebView2 controller, and the page's bridge
// over chrome.webview messages. What the page and the user do goes to the link.
class Window final : public shell::View {
public:
  Window(bool hidden, Runtime runtime, std::filesystem::path data)
      : start_hidden_(hidden), runtime_(std::move(runtime)), data_(std::move(data)) {}

  int run();

  // shell::View
  void start(const Json& session) override;
  void reload(const Json& session) override { load_page(session); }
  void deliver(const Event& event) override;
  void show() override;

private:
  static LRESULT CALLBACK on_message(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);

  bool create_window();
  void read_input();
  bool send(std::string_view line);

  bool start_environment();
  void runtime_failed(const char* what, HRESULT result);
  void on_environment(ICoreWebView2Environment* env);
  void on_controller(ICoreWebView2Controller* controller);
  void browser_gone();
  void lock_down();
  void load_page(const Json& session);
  void install_bridge(const Json& session, std::function<void()> then);
  void post_to_page(const Json& message);
  void on_page_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void on_navigation(ICoreWebView2NavigationStartingEventArgs* args);
  void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  void set_background(COLORREF colour);
  void show_when_pending();
  void fit_view();

  const bool start_hidden_;
  const Runtime runtime_;
  const std::filesystem::path data_;
  const shell::PageScheme scheme_{PAGE_ORIGIN};
  HWND hwnd_ = nullptr;
  int min_height_ = MIN_HEIGHT;  // lower on a screen too short for the minimum
  HANDLE out_ = nullptr;
  HBRUSH background_brush_ = nullptr;
  COLORREF colour_ = LIGHT_BACKGROUND;  // the window's colour until the page paints
  int exit_code_ = shell::WINDOW_EXIT_OK;

  Com<ICoreWebView2Environment> env_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> webview_;
  std::optional<Json> pending_load_;  // a page to load once there is a web view to load it
  bool show_pending_ = false;
  bool rebuilding_ = false;  // a new browser is on its way after the old one died
  std::wstring script_id_;
  std::string background_;  // as the page last reported it
  // Last, so it goes first: its owed answers still find the page.
  shell::WindowLink link_{*this, [this](std::string_view line) { return send(line); }, MAX_CALL_LINE};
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
                                            .frame_height = frame_height,
                                            .floor_height = FLOOR_HEIGHT});
  min_height_ = std::min(MIN_HEIGHT, place.height);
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
      if (!link_.receive(*line)) std::fprintf(stderr, "tovuvpn-window: unreadable line from the resident\n");
      return 0;
    }
    case WM_OVERLONG:
      std::fprintf(stderr, "tovuvpn-window: a line from the resident was too long\n");
      return 0;
    case WM_INPUT_ENDED:
      ::PostQuitMessage(shell::WINDOW_EXIT_OK);
      return 0;
    case WM_BROWSER_GONE:
      browser_gone();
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
      RECT outer{0, 0, MIN_WIDTH, min_height_};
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
      link_.focus_changed(LOWORD(wp) != WA_INACTIVE);
      return 0;
    case WM_CLOSE:
      // Closing never ends the program. With a tray to bring it back the window hides; without one
      // it is only minimised, so it stays reachable from the taskbar.
      if (!background_.empty()) link_.keep_background(background_);
      if (link_.close_requested()) {
        ::ShowWindow(hwnd_, SW_HIDE);
        if (controller_) controller_->put_IsVisible(FALSE);
      } else {
        ::ShowWindow(hwnd_, SW_MINIMIZE);
      }
      return 0;
    default:
      return ::DefWindowProcW(hwnd_, msg, wp, lp);
  }
}

void Window::start(const Json& session) {
  const std::string colour = session.is_object() ? session.value("background", "") : "";
  if (auto c = parse_colour(colour)) set_background(*c);
  load_page(session);
  if (start_hidden_) return;
  // Shown once the page has loaded (so it paints at once), or after the bound, whichever is first.
  show_pending_ = true;
  ::SetTimer(hwnd_, SHOW_TIMER, SHOW_BOUND_MS, nullptr);
}

void Window::load_page(const Json& session) {
  // The runtime may still be making the web view (at start, or after its browser died).
  if (!webview_) {
    pending_load_ = session;
    return;
  }
  install_bridge(session, [this] { webview_->Navigate(widen(scheme_.start_url()).c_str()); });
}

void Window::install_bridge(const Json& session, std::function<void()> then) {
  const std::string bridge = shell::bridge_with_session(webview2_embedded::bridge_js, session);
  if (!script_id_.empty()) webview_->RemoveScriptToExecuteOnDocumentCreated(script_id_.c_str());
  script_id_.clear();
  Com<ICoreWebView2> view = webview_;
  auto done = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      [this, view, then = std::move(then)](HRESULT result, LPCWSTR id) -> HRESULT {
        // A web view that died meanwhile has been replaced: its successor loads on its own.
        if (webview_.get() != view.get()) return S_OK;
        if (SUCCEEDED(result) && id) script_id_ = id;
        // The page loads only once its bridge is in place for it.
        then();
        return S_OK;
      });
  webview_->AddScriptToExecuteOnDocumentCreated(widen(bridge).c_str(), done.get());
}

void Window::deliver(const Event& event) {
  Json message{{"t", "event"}, {"event", event.name}, {"payload", event.payload}};
  if (event.at) message["at"] = *event.at;
  post_to_page(message);
}

void Window::post_to_page(const Json& message) {
  if (webview_) webview_->PostWebMessageAsString(widen(dump(message)).c_str());
}

void Window::on_page_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw_source = nullptr;
  args->get_Source(&raw_source);
  const std::string source = take(raw_source);
  // Only our own page speaks to the resident; a frame or page from elsewhere is not heard.
  if (!source.starts_with(scheme_.origin())) {
    std::fprintf(stderr, "tovuvpn-window: ignored a message from %s\n", source.c_str());
    return;
  }
  LPWSTR raw = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&raw))) return;
  auto message = parse_json_strict(take(raw));
  if (!message || !message->is_object()) return;
  const std::string kind = message->value("t", "");
  if (kind == "invoke") {
    // chrome.webview.postMessage has no reply: the page's id comes back with the answer.
    const Json id = message->value("id", Json());
    auto settle = [this, id](Outcome outcome) {
      post_to_page(Json{{"t", "reply"}, {"id", id}, {"reply", shell::page_answer(outcome)}});
    };
    const auto call = message->find("call");
    if (call == message->end() || !call->is_string())
      return settle(std::unexpected(Json("malformed bridge message")));
    link_.call(call->get_ref<const std::string&>(), std::move(settle));
  } else if (kind == "ready") {
    link_.page_ready();
  } else if (kind == "keep") {
    if (auto note = message->find("note"); note != message->end()) link_.keep(dump(*note));
  } else if (kind == "background") {
    const std::string value = message->value("value", "");
    if (value.empty() || value.size() > 64) return;
    background_ = value;
    if (auto c = parse_colour(value)) set_background(*c);
    link_.keep_background(value);
  }
}

void Window::on_navigation(ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR raw = nullptr;
  args->get_Uri(&raw);
  const std::string uri = take(raw);
  const shell::Navigation where = scheme_.navigation(uri);
  if (where == shell::Navigation::load) {
    // A new document has no listeners yet: events wait until its bridge says it is ready.
    link_.page_loading();
    return;
  }
  args->put_Cancel(TRUE);
  // A link the user followed leaves for the browser; one a script started goes nowhere.
  BOOL by_user = FALSE;
  if (where == shell::Navigation::open_outside && SUCCEEDED(args->get_IsUserInitiated(&by_user)) && by_user)
    link_.open_outside(uri);
}

void Window::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  ProcessFailedKind kind = PROCESS_FAILED_RENDER_EXITED;
  args->get_ProcessFailedKind(&kind);
  switch (kind) {
    case PROCESS_FAILED_BROWSER_EXITED:
      // Everything of that browser is dead, this web view included: replace it once this
      // callback has returned, not from inside it.
      ::PostMessageW(hwnd_, WM_BROWSER_GONE, 0, 0);
      break;
    case PROCESS_FAILED_RENDER_EXITED:
    case PROCESS_FAILED_RENDER_UNRESPONSIVE:
      // The page is the whole interface: bring it back rather than leave a blank or frozen
      // window, from what the resident keeps now (reload() follows its answer).
      link_.page_gone();
      break;
    default:
      break;  // the runtime brings the others back itself
  }
}

void Window::browser_gone() {
  if (rebuilding_) return;
  rebuilding_ = true;
  std::fprintf(stderr, "tovuvpn-window: the browser process ended; starting a new one\n");
  webview_.reset();
  controller_.reset();
  env_.reset();
  script_id_.clear();
  // The session the resident hands back waits in load_page until the new web view is there.
  link_.page_gone();
  if (!start_environment()) runtime_failed("no new environment", E_FAIL);
}

void Window::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  Com<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return;
  LPWSTR raw_uri = nullptr;
  request->get_Uri(&raw_uri);
  const auto file = scheme_.file_for(take(raw_uri));
  const shell::PageFile body =
      file.value_or(shell::PageFile{.bytes = NOT_FOUND, .content_type = "text/plain; charset=utf-8"});
  Com<IStream> stream(::SHCreateMemStream(reinterpret_cast<const BYTE*>(body.bytes.data()),
                                          static_cast<UINT>(body.bytes.size())));
  Com<ICoreWebView2WebResourceResponse> response;
  if (FAILED(env_->CreateWebResourceResponse(stream.get(), file ? 200 : 404, file ? L"OK" : L"Not Found",
                                             widen(header_block(body)).c_str(), response.put())))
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

void Window::runtime_failed(const char* what, HRESULT result) {
  std::fprintf(stderr, "tovuvpn-window: the runtime gave %s (0x%08lx)\n", what,
               static_cast<unsigned long>(result));
  exit_code_ = shell::WINDOW_EXIT_RUNTIME_FAILED;
  ::PostQuitMessage(exit_code_);
}

bool Window::start_environment() {
  auto created = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [this](HRESULT result, ICoreWebView2Environment* env) -> HRESULT {
        if (FAILED(result) || !env) {
          runtime_failed("no environment", result);
          return S_OK;
        }
        on_environment(env);
        return S_OK;
      });
  if (auto made = create_environment(runtime_, data_, created.get()); !made) {
    std::fprintf(stderr, "tovuvpn-window: %s\n", made.error().c_str());
    return false;
  }
  return true;
}

void Window::on_environment(ICoreWebView2Environment* env) {
  env_ = Com<ICoreWebView2Environment>::share(env);
  auto done = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [this](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
        if (FAILED(result) || !controller) {
          runtime_failed("no web view", result);
          return S_OK;
        }
        on_controller(controller);
        return S_OK;
      });
  if (HRESULT hr = env_->CreateCoreWebView2Controller(hwnd_, done.get()); FAILED(hr))
    runtime_failed("no web view", hr);
}

void Window::on_controller(ICoreWebView2Controller* controller) {
  controller_ = Com<ICoreWebView2Controller>::share(controller);
  controller_->get_CoreWebView2(webview_.put());
  if (!webview_) return runtime_failed("no web view", E_POINTER);
  rebuilding_ = false;
  lock_down();
  set_background(colour_);
  fit_view();
  // A browser made again after a crash shows at once where the window already does.
  if (::IsWindowVisible(hwnd_)) controller_->put_IsVisible(TRUE);
  EventToken token{};

  webview_->AddWebResourceRequestedFilter(widen(scheme_.origin() + "*").c_str(), WEB_RESOURCE_CONTEXT_ALL);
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
            on_navigation(args);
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
            // Handled with no window given: nothing opens. The page's links go through open_url.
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
      make_handler<ICoreWebView2ProcessFailedEventHandler>([this](ICoreWebView2*,
                                                                  ICoreWebView2ProcessFailedEventArgs* args)
                                                               -> HRESULT {
        on_process_failed(args);
        return S_OK;
      }).get(),
      &token);

  if (pending_load_) {
    Json session = std::move(*pending_load_);
    pending_load_.reset();
    load_page(session);
  }
}

int Window::run() {
  out_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
  background_brush_ = ::CreateSolidBrush(LIGHT_BACKGROUND);
  if (!create_window()) {
    std::fprintf(stderr, "tovuvpn-window: cannot create the window\n");
    return shell::WINDOW_EXIT_RUNTIME_FAILED;
  }
  read_input();
  if (!start_environment()) return shell::WINDOW_EXIT_RUNTIME_FAILED;

  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  // Owed answers settle as "no answer" while the page can still take them.
  link_.abandon();
  if (controller_) controller_->Close();
  webview_.reset();
  controller_.reset();
  env_.reset();
  return exit_code_;
}

// Our executable's file name, as the runtime policy's values are named.
std::wstring program_name() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return L"tovuvpn-window.exe";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return std::filesystem::path(path).filename().wstring();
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
    return shell::WINDOW_EXIT_USAGE;
  }
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  // Inherited from whoever started the resident; they would redirect or reconfigure the browser.
  clear_inherited_overrides();
  if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return shell::WINDOW_EXIT_RUNTIME_FAILED;
  auto runtime = find_runtime(program_name());
  if (!runtime) {
    std::fprintf(stderr, "tovuvpn-window: no WebView2 runtime is installed\n");
    ::CoUninitialize();
    return shell::WINDOW_EXIT_NO_RUNTIME;
  }
  auto data = user_data_folder();
  if (!data) {
    std::fprintf(stderr, "tovuvpn-window: no local application data folder\n");
    ::CoUninitialize();
    return shell::WINDOW_EXIT_RUNTIME_FAILED;
  }
  int status = 0;
  {
    Window window(hidden, std::move(*runtime), *data);
    status = window.run();
  }
  ::CoUninitialize();
  return status;
}
