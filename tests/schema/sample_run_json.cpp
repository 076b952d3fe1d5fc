// Writes run.json for two sample servers (with and without a REALITY short id) into the given
// directory, as <dir>/with-short-id/run.json and <dir>/without-short-id/run.json. Given records
// after it (SHORT_ID FLOW FINGERPRINT PUBLIC_KEY, "-" for empty), it writes one document for each
// instead, as <dir>/<n>/run.json.
#include <filesystem>
#include <iostream>
#include <string>

#include "core_config.hpp"

namespace {

// The document for `server` as the client writes it, in `dir`; its path on standard output.
bool write_sample(const tovu::Server& server, const std::filesystem::path& dir) {
  auto doc = tovu::build_core_config(server, "info", tovu::draw_proxy_credentials());
  if (!doc) {
    std::cerr << tovu::to_string(doc.error()) << "\n";
    return false;
  }
  std::filesystem::create_directories(dir);
  auto path = tovu::write_core_config(*doc, dir);
  if (!path) {
    std::cerr << path.error() << "\n";
    return false;
  }
  std::cout << *path << "\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (argc - 2) % 4 != 0) {
    std::cerr << "usage: tovu-run-json-sample <dir> [SHORT_ID FLOW FINGERPRINT PUBLIC_KEY]...\n";
    return 2;
  }
  const std::filesystem::path out = argv[1];
  if (argc > 2) {
    auto field = [](const char* a) { return std::string(a) == "-" ? std::string() : std::string(a); };
    for (int i = 2, n = 0; i < argc; i += 4, ++n) {
      tovu::Server server;
      server.id = "record-" + std::to_string(n);
      server.host = "203.0.113.10";
      server.port = 443;
      server.credentials = tovu::VlessCredentials{"7f1c2a9e-5d3b-4c1e-9a2f-0e6b1d4c8a73",
                                                  field(argv[i + 1]),
                                                  "www.example.com",
                                                  field(argv[i + 3]),
                                                  field(argv[i]),
                                                  field(argv[i + 2])};
      if (!write_sample(server, out / std::to_string(n))) return 1;
    }
    return 0;
  }
  for (const std::string short_id : {"0123abcd", ""}) {
    tovu::Server server;
    server.id = "sample";
    server.host = "203.0.113.10";
    server.port = 443;
    server.credentials = tovu::VlessCredentials{
        "7f1c2a9e-5d3b-4c1e-9a2f-0e6b1d4c8a73",        "xtls-rprx-vision", "www.example.com",
        "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0", short_id,           "chrome"};
    if (!write_sample(server, out / (short_id.empty() ? "without-short-id" : "with-short-id"))) return 1;
  }
  return 0;
}
