#pragma once
// One end of the socket between the resident and its window process: JSON lines both ways, read
// and written without ever blocking the main loop. Main thread only.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <glib.h>

#include "protocol.hpp"

namespace tovu::link {

class LineSocket {
public:
  // Handlers may close() the socket but must not destroy it: defer that to an idle callback.
  struct Handlers {
    std::function<void(std::string_view line)> on_line;
    std::function<void()> on_overlong;  // a line over the limit was dropped
    std::function<void()> on_closed;    // the peer went away, or the socket failed; once
  };

  // Takes the descriptor (a connected stream socket) and makes it non-blocking.
  LineSocket(int fd, std::size_t max_line, Handlers handlers);
  ~LineSocket();
  LineSocket(const LineSocket&) = delete;
  LineSocket& operator=(const LineSocket&) = delete;

  // Queues one line (a line end is added). False once closed, or when the peer has stopped reading
  // for so long that `max_queued` bytes wait: the socket is then closed.
  bool send(std::string_view line);
  // Closes at once; nothing more is read or written and on_closed is not called.
  void close();
  bool open() const { return fd_ >= 0; }
  std::size_t queued() const { return out_.size() - out_pos_; }

  std::size_t max_queued = 256 * 1024 * 1024;

private:
  static gboolean on_readable(int fd, GIOCondition condition, gpointer self);
  static gboolean on_writable(int fd, GIOCondition condition, gpointer self);
  void fail();
  bool flush();

  int fd_;
  Handlers handlers_;
  LineSplitter splitter_;
  std::string out_;
  std::size_t out_pos_ = 0;
  guint read_source_ = 0;
  guint write_source_ = 0;
};

}  // namespace tovu::link
