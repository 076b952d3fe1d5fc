#pragma once
// How much the backend takes from outside: nesting depth, answer bodies, identity fields, store files,
// the configuration file.

#include <cstddef>

namespace tovu {

inline constexpr std::size_t KIB = 1024;
inline constexpr std::size_t MIB = 1024 * KIB;

// The library recurses when it copies or destroys a value, so a document nested tens of thousands
// deep would overflow the stack. Our documents nest a handful of levels.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

// Answer bodies, each far above any real one. A longer successful answer is cut off and counts
// as undecodable; a failed one is judged by its status alone.
inline constexpr std::size_t MAX_REGISTRATION_BODY = 64 * KIB;  // two ids
inline constexpr std::size_t MAX_SERVER_LIST_BODY = 4 * MIB;    // thousands of entries of ~400 bytes
inline constexpr std::size_t MAX_AD_DOCUMENT_BODY = 64 * KIB;   // two addresses
inline constexpr std::size_t MAX_BANNER_IMAGE_BODY = 2 * MIB;   // a bar-sized picture; sent on as base64
inline constexpr std::size_t MAX_IP_LOOKUP_BODY = 64 * KIB;     // one address
// Whatever a caller does not bound itself (the health probe, whose answers are empty).
inline constexpr std::size_t DEFAULT_MAX_BODY = 64 * KIB;

// Store files; a larger one reads as nothing stored. guest.json holds two short ids. The cache is
// the pretty form of a fetched list: at worst about 4.5 times the compact answer (the smallest
// entries gain their defaults and indentation), so every list we accept can be read back.
inline constexpr std::size_t MAX_GUEST_FILE = 1 * MIB;
inline constexpr std::size_t MAX_SETTINGS_FILE = 64 * KIB;
inline constexpr std::size_t MAX_SERVERS_CACHE_FILE = 24 * MIB;
static_assert(MAX_SERVERS_CACHE_FILE >= 5 * MAX_SERVER_LIST_BODY);

// device_id and vpn_uuid are stored, sent back as a header and written into run.json.
inline constexpr std::size_t MAX_IDENTITY_FIELD = 256;

// A child's output line (the core's log) longer than this is passed on in pieces.
inline constexpr std::size_t MAX_OUTPUT_LINE = 64 * KIB;

// Lines between hosts. A call is a command name and a few short arguments; what a backend sends
// back carries at most a server list or a banner (a few MiB) or a window's remembered log.
inline constexpr std::size_t MAX_CALL_LINE = 1 * MIB;
inline constexpr std::size_t MAX_BACKEND_LINE = 128 * MIB;

// The log a window shows, and the resident keeps for the next window: the newest lines only.
inline constexpr std::size_t MAX_LOG_LINES = 5000;
inline constexpr std::size_t MAX_KEPT_LOG_LINE = 4 * KIB;
// The whole kept log travels in one line, every byte escaped at worst ("\u0001").
static_assert(MAX_LOG_LINES * MAX_KEPT_LOG_LINE * 6 + MIB <= MAX_BACKEND_LINE);

// tovu.config.toml beside the executable, read once at start. The shipped one is about 2 KiB of
// commented settings; a larger file counts as one that does not parse (the built-in copy is used).
inline constexpr std::size_t MAX_CONFIG_FILE = 256 * KIB;

}  // namespace tovu
