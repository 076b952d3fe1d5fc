// Lines from a child's output pipe, read asynchronously on either platform, and how a child hands
// its pipes over.
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "limits.hpp"
#include "platform/process.hpp"

namespace tovu::platform {

namespace {

void strip_cr(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

LineReader::LineReader(PipeStream pipe) : pipe_(std::move(pipe)) { buffer_.reserve(8 * 1024); }

Task<std::optional<std::string>> LineReader::next_line() {
  if (ended_) co_return std::nullopt;
  asio::error_code ec;
  std::size_t n = co_await asio::async_read_until(pipe_, asio::dynamic_buffer(buffer_, MAX_OUTPUT_LINE), '\n',
                                                  asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    std::string line = buffer_.substr(0, n - 1);
    buffer_.erase(0, n);
    strip_cr(line);
    co_return line;
  }
  if (ec == asio::error::not_found) {
    // A line that never ends must not grow without bound: it is passed on in pieces.
    std::string piece = std::move(buffer_);
    buffer_.clear();
    co_return piece;
  }
  ended_ = true;
  // A Windows pipe whose writer has gone ends with a broken pipe rather than end of file.
  if ((ec == asio::error::eof || ec == asio::error::broken_pipe) && !buffer_.empty()) {
    std::string line = std::move(buffer_);
    buffer_.clear();
    strip_cr(line);
    co_return line;
  }
  co_return std::nullopt;
}

// Each pipe is handed over once; the handle keeps nothing of it.
std::optional<LineReader> ChildProcess::take_stdout() {
  if (!stdout_) return std::nullopt;
  LineReader reader(std::move(*stdout_));
  stdout_.reset();
  return reader;
}

std::optional<LineReader> ChildProcess::take_stderr() {
  if (!stderr_) return std::nullopt;
  LineReader reader(std::move(*stderr_));
  stderr_.reset();
  return reader;
}

}  // namespace tovu::platform
