#pragma once
// A host with no page that remembers the events and tray pictures it was given, and lets a test
// wait for an event (needs tovu_backend).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host.hpp"

namespace tovu::testing {

class RecordingHost : public Host {
public:
  struct Event {
    std::string name;
    Json payload;
  };

  // `has_tray`: what set_tray_connected answers (whether there is a tray to show it on).
  explicit RecordingHost(bool has_tray = false) : has_tray_(has_tray) {}

  void emit(std::string_view event, const Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), payload});
    }
    changed_.notify_all();
  }
  bool set_tray_connected(bool connected) override {
    std::lock_guard lock(mutex_);
    tray_calls_.push_back(connected);
    return has_tray_;
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<bool> tray_calls() const {
    std::lock_guard lock(mutex_);
    return tray_calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    tray_calls_.clear();
  }
  // The payloads of the events called `name`, in order.
  std::vector<Json> payloads(std::string_view name) const {
    std::vector<Json> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  std::vector<Json> states() const { return payloads("vpn://state"); }
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (auto& p : payloads("vpn://log"))
      out.push_back(p.get<std::string>());
    return out;
  }

  // Waits until `pred` holds for the events so far.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(events_); });
  }
  // Waits for an event called `name` whose payload `match` accepts.
  bool wait_event(std::string_view name, const std::function<bool(const Json&)>& match,
                  std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return wait_until(
        [&](const auto& evs) {
          return std::any_of(evs.begin(), evs.end(),
                             [&](const auto& e) { return e.name == name && match(e.payload); });
        },
        limit);
  }
  bool wait_state_payload(const Json& payload, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return wait_event(
        "vpn://state", [&](const Json& p) { return p == payload; }, limit);
  }
  bool wait_state(const std::string& state, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return wait_event(
        "vpn://state", [&](const Json& p) { return p.is_object() && p.value("state", "") == state; }, limit);
  }
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return wait_event(
        "vpn://log", [&](const Json& p) { return p == text; }, limit);
  }

private:
  const bool has_tray_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<bool> tray_calls_;
};

}  // namespace tovu::testing
