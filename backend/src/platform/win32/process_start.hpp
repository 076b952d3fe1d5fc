#pragma once
// Starting Windows processes from an argument vector.

#include <windows.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tovu::platform::win32 {

// One argument quoted so that CommandLineToArgvW and the C runtime give it back unchanged.
std::wstring quote_argument(const std::wstring& arg);

// The program followed by every argument, each quoted as above.
std::wstring command_line(const std::filesystem::path& program, const std::vector<std::wstring>& args);

// Starts `program` without a console window and without waiting for it; nothing is inherited.
// The error is the system's own text.
std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                const std::vector<std::wstring>& args);

}  // namespace tovu::platform::win32
