#pragma once
// The handle every command body receives: the configuration and store (constants once set up),
// the one owner of the connection, and where events go.

#include <atomic>
#include <cstdlib>
#include <string>

#include "config.hpp"
#include "connection.hpp"
#include "host.hpp"
#include "runtime.hpp"
#include "store.hpp"

namespace tovu {

// A build-time deployment address, which a developer's environment may point at a local service
// (tests and the offline run do).
inline std::string deployment_address(const char* env_name, const char* built_in) {
  const char* v = std::getenv(env_name);
  return v && *v ? v : built_in;
}

// Deployment addresses the auxiliary commands and the page use.
struct Endpoints {
  std::string ad_document_url = deployment_address("TOVU_AD_DOCUMENT_URL", TOVU_AD_DOCUMENT_URL);
  std::string ip_lookup_url = deployment_address("TOVU_IP_LOOKUP_URL", TOVU_IP_LOOKUP_URL);
};

struct App {
  Runtime& runtime;
  Host& host;
  const Store store;
  const AppConfig config;  // loaded once at start, never written after
  const Endpoints endpoints;
  Connection connection;
  std::atomic<bool> exiting{false};

  App(Runtime& rt, Host& h, Store s, AppConfig c, TunnelSettings tunnel = {}, Endpoints e = {})
      : runtime(rt),
        host(h),
        store(std::move(s)),
        config(std::move(c)),
        endpoints(std::move(e)),
        connection(rt, h, config, store, std::move(tunnel)) {}
};

}  // namespace tovu
