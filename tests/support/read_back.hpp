#pragma once
// Waiting for and reading back what a program under test wrote (needs tovu_backend for the JSON).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "json_text.hpp"

namespace tovu::testing {

// Checks every 50 ms until `check` holds; false when `bound` passed first.
inline bool eventually(const std::function<bool()>& check,
                       std::chrono::milliseconds bound = std::chrono::seconds(90)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The whole file, empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every line of the file that is a JSON value, in order; the others (a line still being written)
// are left out.
inline std::vector<Json> read_json_lines(const std::filesystem::path& path) {
  std::vector<Json> out;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);)
    if (auto j = parse_json_strict(line)) out.push_back(*j);
  return out;
}

}  // namespace tovu::testing
