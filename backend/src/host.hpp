#pragma once
// What the backend needs from whoever hosts it: the GTK application, the headless host or a test.

#include <string_view>

#include "json_text.hpp"

namespace tovu {

class Host {
public:
  virtual ~Host() = default;
  // Sends an event to the page. May be called from any thread; failures are the host's to swallow.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // Shows the colour (true) or grey (false) tray picture. Returns false when there is no tray.
  // Called on the thread that runs synchronous commands.
  virtual bool set_tray_connected(bool connected) = 0;
};

}  // namespace tovu
