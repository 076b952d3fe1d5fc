// Fuzzes the decoding of bridge messages and of every line of the link, and the answer a host writes
// back with the caller's id.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "commands.hpp"
#include "fuzz_check.hpp"
#include "json_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = tovu::decode_call(text);
  // The reading of any line agrees with the reading of a call where the line is one.
  auto read = tovu::decode_line(text);
  FUZZ_CHECK(read.has_value() || !read.error().empty(), "a line refused without a reason");
  if (call) {
    const auto* as_call = read ? std::get_if<tovu::Call>(&*read) : nullptr;
    FUZZ_CHECK(as_call && as_call->command == call->command && as_call->id == call->id &&
                   as_call->args == call->args,
               "a call reads otherwise as a line");
  }
  if (!call) {
    FUZZ_CHECK(!call.error().empty(), "a message refused without a reason");
    return 0;
  }
  auto message = tovu::parse_json_strict(text);
  FUZZ_CHECK(message.has_value() && message->is_object(), "accepted a message that is not an object");
  FUZZ_CHECK((*message)["cmd"] == call->command, "the command is not the message's `cmd`");

  // Every host echoes the id, whatever it holds, in its answer line.
  tovu::Json answer = tovu::Json::object();
  answer["id"] = call->id;
  answer["err"] = "x";
  const std::string line = answer.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  FUZZ_CHECK(line.find('\n') == std::string::npos, "an answer spans two lines");

  // The same call sent again in our own encoding decodes to the same call.
  tovu::Json again = {{"id", call->id}, {"cmd", call->command}, {"args", call->args}};
  auto round = tovu::decode_call(again.dump());
  FUZZ_CHECK(round.has_value(), "a decoded call, encoded again, is refused");
  FUZZ_CHECK(round->id == call->id && round->command == call->command && round->args == call->args,
             "a decoded call changes when sent again");
  return 0;
}
