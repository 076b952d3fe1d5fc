#include "resident.hpp"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "platform/platform.hpp"

#include "resident_common.hpp"

namespace tovu::resident {

EventPost::EventPost(Route route, std::function<bool(bool)> tray_connected)
    : shared_(std::make_shared<Shared>()), tray_connected_(std::move(tray_connected)) {
  shared_->route = std::move(route);
}

void EventPost::emit(std::string_view event, const Json& payload) {
  if (!shared_->open) return;
  // Posted even from the main thread: an event never runs inside the backend's call that sent it.
  main_thread::post([shared = shared_, event = std::string(event), payload, at = now_ms()] {
    if (shared->open) shared->route(event, payload, at);
  });
}

bool EventPost::set_tray_connected(bool connected) { return tray_connected_ && tray_connected_(connected); }

void EventPost::close() {
  shared_->open = false;
  tray_connected_ = nullptr;
}

Resident::Resident(std::function<void()> end_loop)
    : end_loop_(std::move(end_loop)),
      host_([this](const std::string& event, const Json& payload,
                   std::int64_t at_ms) { on_event(event, payload, at_ms); },
            [this](bool connected) { return tray_ ? tray_->set_connected(connected) : false; }) {}

Resident::~Resident() { tear_down(); }

void Resident::on_event(const std::string& event, const Json& payload, std::int64_t at_ms) {
  if (!windows_) return;
  if (event == "vpn://state") {
    std::string name = payload.is_object() ? payload.value("state", "") : "";
    if (name != state_name_) {
      state_name_ = std::move(name);
      state_since_ms_ = at_ms;
    }
  }
  if (event_sink_ && event.starts_with("vpn://")) event_sink_(event, payload, at_ms);
  route_event(
      *windows_, tray_.get(), notices_, quitting_,
      [this](const Notice& notice) { tray_->notify(notice.summary, notice.body); }, event, payload, at_ms);
}

void Resident::on_no_view(bool asked) {
  auto step = notices_.no_view(asked);
  if (step.notice && tray_) tray_->notify(step.notice->summary, step.notice->body);
  if (step.open_download) {
    if (auto opened = platform::open_url(std::string(WEB_ENGINE_DOWNLOAD_URL)); !opened)
      std::fprintf(stderr, "tovuvpn: cannot open %s: %s\n", WEB_ENGINE_DOWNLOAD_URL.data(),
                   opened.error().c_str());
  }
}

void Resident::control_call(Call call, std::function<void(Outcome)> settle) {
  if (!backend_ || !windows_ || quitting_) return settle(std::unexpected(Json("the client is quitting")));
  const std::string& cmd = call.command;
  if (cmd == "connect") {
    Json server_id = nullptr;
    if (call.args.is_object() && call.args.contains("serverId")) {
      server_id = call.args["serverId"];
      if (!server_id.is_string() && !server_id.is_null())
        return settle(
            std::unexpected(Json("invalid args `serverId` for command `connect`: expected a string")));
    }
    on_event("tray://connect", Json{{"serverId", server_id}}, now_ms());
    return settle(Json(nullptr));
  }
  if (cmd == "get_log") {
    std::size_t n = SIZE_MAX;
    if (call.args.is_object() && call.args.contains("n")) {
      const Json& v = call.args["n"];
      if (!v.is_number_unsigned())
        return settle(std::unexpected(Json("invalid args `n` for command `get_log`")));
      n = v.get<std::size_t>();
    }
    Json log = windows_->memory().snapshot().value("log", Json::array());
    Json lines = Json::array();
    std::size_t skip = log.size() > n ? log.size() - n : 0;
    for (std::size_t i = skip; i < log.size(); ++i)
      lines.push_back(log[i]);
    return settle(Json(std::move(lines)));
  }
  if (cmd == "status") {
    // The state is the backend's; the rest is known here, on the main thread.
    return backend_->handle(Call{.id = nullptr, .command = "get_state", .args = Json::object()},
                            [this, alive = std::weak_ptr<bool>(alive_), settle](Outcome state) {
                              main_thread::post([this, alive, settle, state = std::move(state)] {
                                auto a = alive.lock();
                                if (!a || !*a) return settle(std::unexpected(Json("the client is quitting")));
                                Json status = Json::object();
                                status["state"] = state ? *state : Json(nullptr);
                                status["since"] = state_since_ms_ ? Json(state_since_ms_) : Json(nullptr);
                                status["reconnecting"] = notices_.recovering();
                                status["window"] = windows_ && windows_->visible();
                                settle(Json(std::move(status)));
                              });
                            });
  }
  // The page is not asked for these: they change nothing the operator's rules are about.
  if (cmd == "disconnect" || cmd == "get_state" || cmd == "list_servers" || cmd == "connection_test") {
    notices_.command(cmd, false);
    return backend_->handle(std::move(call), std::move(settle));
  }
  settle(std::unexpected(Json("Command " + cmd + " not found")));
}

bool Resident::setup(bool hidden, std::string& error) {
  state_since_ms_ = now_ms();
  backend_ = std::make_unique<Backend>(runtime_, host_);
  auto options = window_options();
  options.on_no_view = [this](bool asked) { on_no_view(asked); };
  windows_ =
      std::make_unique<WindowControl>(std::move(options), backend_calls(*backend_, notices_, windows_));
  tray_ = std::make_unique<Tray>(TrayActions{
      .show_window = [this] { show_window(); },
      .connect = [this] { on_event("tray://connect", nullptr, now_ms()); },
      .disconnect = [this] { on_event("tray://disconnect", nullptr, now_ms()); },
      .quit = [this] { quit(); },
      .registration_changed = [this](bool registered) { windows_->set_tray_registered(registered); },
      .session_ending = [this] { clean_up(); },
      .resumed = [this] { resumed(); },
  });
  if (!tray_->start(error)) return false;
  windows_->set_tray_registered(tray_->registered());

  backend_->finish_setup();
  if (hidden) {
    // Without a place for the tray nothing could ever show the window: then it comes after all.
    hidden_bound_ = main_thread::after(HIDDEN_TRAY_BOUND, [this] {
      hidden_bound_ = 0;
      if (!tray_->registered()) show_window();
    });
  } else {
    show_window();
  }
  return true;
}

void Resident::show_window() {
  if (windows_) windows_->show();
}

void Resident::quit() {
  // The exit clean-up ends the tunnel on purpose: no notice for that.
  quitting_ = true;
  end_loop_();
}

void Resident::clean_up() {
  if (cleaned_up_) return;
  cleaned_up_ = true;
  quitting_ = true;
  if (windows_) windows_->end(std::chrono::seconds(3));
  if (backend_) backend_->exit_cleanup();
}

void Resident::resumed() {
  if (backend_) backend_->app().connection.check_now("절전 해제");
}

void Resident::tear_down() {
  if (torn_down_) return;
  torn_down_ = true;
  *alive_ = false;
  event_sink_ = nullptr;
  clean_up();
  // The core's exit watcher may still emit from the pool: those events go nowhere now.
  host_.close();
  if (hidden_bound_) main_thread::cancel(std::exchange(hidden_bound_, 0));
  windows_.reset();
  tray_.reset();
  // The pool stops before the state it works on.
  runtime_.shutdown();
  backend_.reset();
}

}  // namespace tovu::resident
