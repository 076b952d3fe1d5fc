#pragma once
// A host with no page and no tray that remembers the events it was given (needs tovu_backend).

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host.hpp"

namespace tovu::testing {

class RecordingHost : public Host {
public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(event), payload);
  }
  bool set_tray_connected(bool) override { return false; }

  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events;
};

}  // namespace tovu::testing
