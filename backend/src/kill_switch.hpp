#pragma once
// The core's document with the kill switch on.

#include <nlohmann/json.hpp>

namespace tovu {

// UDP but DNS goes into the tunnel instead of direct: a direct datagram would leave outside it
// (and the switch's rules drop it anyway), so the core carries it or it fails. `strict_route` turns
// on the core's own filters where no switch of ours holds (the child launcher, Windows).
void apply_kill_switch(nlohmann::json& document, bool strict_route);

}  // namespace tovu
