#pragma once
// The window's side of the link to the resident, with no toolkit in it: the page's calls go out as
// call lines and each owes the page one answer, which comes back by the call's id. Any view (the
// WebKitGTK one today) hands its page's calls here and the resident's answer lines too. Main
// thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string_view>

#include "protocol.hpp"

namespace tovu::link {

class WindowLink {
public:
  using Settle = std::function<void(Outcome)>;
  // Queues one line to the resident; false when the link is gone.
  using Send = std::function<bool(std::string_view line)>;

  WindowLink(Send send, std::size_t max_call_line);
  // Whatever is still owed settles as "no answer", so no page promise is left hanging.
  ~WindowLink();
  WindowLink(const WindowLink&) = delete;
  WindowLink& operator=(const WindowLink&) = delete;

  // One call as the page wrote it (JSON text). `settle` runs exactly once: at once for a message
  // that is no call, a line the resident would refuse for its length, or a link that is gone;
  // otherwise when the answer comes.
  void call(std::string_view message, Settle settle);
  // An answer line from the resident, already parsed. False when `message` is no answer.
  bool answer(const Json& message);
  // Settles every owed call as "no answer".
  void abandon();

  std::size_t owed() const { return owed_.size(); }

private:
  Send send_;
  std::size_t max_call_line_;
  std::map<std::int64_t, Settle> owed_;
  std::int64_t next_id_ = 0;
};

}  // namespace tovu::link
