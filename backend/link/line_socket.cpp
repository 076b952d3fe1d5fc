#include "line_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <glib-unix.h>

namespace tovu::link {

LineSocket::LineSocket(int fd, std::size_t max_line, Handlers handlers)
    : fd_(fd), handlers_(std::move(handlers)), splitter_(max_line) {
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  read_source_ =
      g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_readable, this);
}

LineSocket::~LineSocket() { close(); }

void LineSocket::close() {
  if (read_source_) g_source_remove(read_source_);
  if (write_source_) g_source_remove(write_source_);
  read_source_ = write_source_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  out_.clear();
  out_pos_ = 0;
}

void LineSocket::fail() {
  if (fd_ < 0) return;
  close();
  if (handlers_.on_closed) handlers_.on_closed();
}

bool LineSocket::send(std::string_view line) {
  if (fd_ < 0) return false;
  if (queued() + line.size() + 1 > max_queued) {
    fail();
    return false;
  }
  if (out_pos_ == out_.size()) {
    out_.clear();
    out_pos_ = 0;
  }
  out_.append(line);
  out_.push_back('\n');
  return flush();
}

bool LineSocket::flush() {
  while (out_pos_ < out_.size()) {
    // MSG_NOSIGNAL: a peer that is gone is an error here, not a SIGPIPE.
    ssize_t n = ::send(fd_, out_.data() + out_pos_, out_.size() - out_pos_, MSG_NOSIGNAL);
    if (n > 0) {
      out_pos_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!write_source_) write_source_ = g_unix_fd_add(fd_, G_IO_OUT, &on_writable, this);
      return true;
    }
    fail();
    return false;
  }
  // Everything is out: give the memory of a large line back.
  if (out_.capacity() > 64 * 1024) std::string().swap(out_);
  out_.clear();
  out_pos_ = 0;
  return true;
}

gboolean LineSocket::on_writable(int, GIOCondition, gpointer self) {
  auto* s = static_cast<LineSocket*>(self);
  s->write_source_ = 0;
  s->flush();
  return G_SOURCE_REMOVE;
}

gboolean LineSocket::on_readable(int, GIOCondition, gpointer self) {
  auto* s = static_cast<LineSocket*>(self);
  char buffer[64 * 1024];
  // Bounded per wake-up, so a chatty peer cannot starve the rest of the loop.
  for (int round = 0; round < 16 && s->fd_ >= 0; ++round) {
    ssize_t n = ::read(s->fd_, buffer, sizeof buffer);
    if (n > 0) {
      // A handler may close or destroy us; only touch `s` again while it is still open.
      s->splitter_.feed(
          std::string_view(buffer, static_cast<std::size_t>(n)),
          [s](std::string_view line) {
            if (s->fd_ >= 0 && s->handlers_.on_line) s->handlers_.on_line(line);
          },
          [s] {
            if (s->fd_ >= 0 && s->handlers_.on_overlong) s->handlers_.on_overlong();
          });
      if (s->fd_ < 0) return G_SOURCE_REMOVE;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    // End of input or an error: the peer is gone.
    s->read_source_ = 0;
    s->fail();
    return G_SOURCE_REMOVE;
  }
  return s->fd_ >= 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace tovu::link
