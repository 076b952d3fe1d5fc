// window-standin.exe: the window process for the resident's tests on Windows, where there is no
// window program yet. It speaks the link on its standard input and output as a page would:
//   - it runs only with --bridge-stdio, like the window;
//   - it writes "start <pid> <arguments>" and then every line it gets to the file named by
//     TOVU_STANDIN_RECORD, each flushed at once, and "eof" when its input ends;
//   - it answers the session with a call: {"id":1,"cmd":"get_state","args":{}};
//   - it answers {"window":"show"} with {"window":"shown"};
//   - the event "standin://say" makes it send the event's payload as a line of its own;
//   - the event "standin://stall" makes it stop reading, as a hung window would;
//   - it ends when its input ends.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  bool bridged = false;
  std::string args;
  for (int i = 1; i < argc; ++i) {
    args += ' ';
    args += argv[i];
    if (std::string(argv[i]) == "--bridge-stdio") bridged = true;
  }
  if (!bridged) {
    std::fprintf(stderr, "window-standin: --bridge-stdio missing\n");
    return 2;
  }
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  const char* record_path = std::getenv("TOVU_STANDIN_RECORD");
  FILE* record = record_path ? std::fopen(record_path, "ab") : nullptr;
  auto note = [&](const std::string& text) {
    if (!record) return;
    std::fprintf(record, "%s\n", text.c_str());
    std::fflush(record);
  };
  auto say = [](const std::string& line) { std::cout << line << '\n' << std::flush; };
  note("start " + std::to_string(::GetCurrentProcessId()) + args);
  // A window that finds no web engine leaves at once with the code it was told.
  if (const char* code = std::getenv("TOVU_STANDIN_EXIT_CODE")) return std::atoi(code);

  std::string line;
  while (std::getline(std::cin, line)) {
    note(line);
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object()) continue;
    if (message.contains("session")) {
      say(R"({"id":1,"cmd":"get_state","args":{}})");
    } else if (message.value("window", "") == "show") {
      say(R"({"window":"shown"})");
    } else if (message.value("event", "") == "standin://say") {
      say(message["payload"].dump());
    } else if (message.value("event", "") == "standin://stall") {
      ::Sleep(INFINITE);
    }
  }
  note("eof");
  return 0;
}
