// Fuzzes the record readers on any JSON the strict reader accepts: no crash, and every record they
// accept survives its own JSON form unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "json_text.hpp"
#include "records.hpp"

namespace {

void check_server(const tovu::Json& j) {
  auto server = tovu::server_from_json(j);
  if (!server) {
    FUZZ_CHECK(!server.error().empty(), "a server refused without a reason");
    return;
  }
  auto back = tovu::server_from_json(tovu::to_json(*server));
  FUZZ_CHECK(back.has_value(), "a server's own JSON form is refused");
  FUZZ_CHECK(*back == *server, "a server changes through its JSON form");
}

void check_credentials(const tovu::Json& j) {
  auto creds = tovu::credentials_from_json(j);
  if (!creds) {
    FUZZ_CHECK(!creds.error().empty(), "credentials refused without a reason");
    return;
  }
  auto back = tovu::credentials_from_json(tovu::to_json(*creds));
  FUZZ_CHECK(back.has_value(), "credentials' own JSON form is refused");
  FUZZ_CHECK(*back == *creds, "credentials change through their JSON form");
}

void check_list(const tovu::Json& j) {
  auto list = tovu::servers_from_json(j);
  if (!list) {
    FUZZ_CHECK(!list.error().empty(), "a list refused without a reason");
    return;
  }
  FUZZ_CHECK(j.is_array() && list->size() == j.size(), "a list lost or gained entries");
  auto back = tovu::servers_from_json(tovu::to_json(*list));
  FUZZ_CHECK(back.has_value(), "a list's own JSON form is refused");
  FUZZ_CHECK(*back == *list, "a list changes through its JSON form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = tovu::parse_json_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const tovu::Json& j = *parsed;
  check_server(j);
  check_credentials(j);
  check_list(j);
  // A service body or a cache file may wrap the list or nest the credentials: try one level down.
  if (j.is_object() || j.is_array()) {
    for (const auto& member : j) {
      check_server(member);
      check_credentials(member);
      check_list(member);
    }
  }
  return 0;
}
