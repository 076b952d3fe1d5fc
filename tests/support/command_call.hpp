#pragma once
// Calls a command through the dispatcher, as a host would, and waits for it to settle.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "commands.hpp"

namespace tovu::testing {

// Settles the returned future exactly once, from whichever thread the command ends on.
inline std::future<Outcome> start_command(App& app, const std::string& command,
                                          const Json& args = Json::object()) {
  auto done = std::make_shared<std::promise<Outcome>>();
  auto result = done->get_future();
  dispatch(app, command, args, [done](Outcome o) { done->set_value(std::move(o)); });
  return result;
}

inline Outcome call_command(App& app, const std::string& command, const Json& args = Json::object(),
                            std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto result = start_command(app, command, args);
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << command << " did not settle within " << limit.count() << " s";
    return std::unexpected(Json("<not settled>"));
  }
  return result.get();
}

}  // namespace tovu::testing
