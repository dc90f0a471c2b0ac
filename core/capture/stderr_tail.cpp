/*
 * Reads a child's standard error pipe in chunks, puts the lines back together across chunk borders
 * and pushes each finished one into a StderrTail, whose mutex guards the queue. The reader takes
 * over the descriptor first, then loops until end of stream, error or cancellation. Decoding waits
 * for the whole line, so a UTF-8 character split between two reads stays intact.
 */
#include "core/capture/stderr_tail.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/text.hpp"
#include "core/platform/process.hpp"

namespace corvane::capture {
namespace {

constexpr std::size_t kReadChunk = 8192;

// The line without trailing white space (the line feed and a carriage return go with it).
std::string trim_end(std::string text) {
  // trim_white cuts both ends, so the offset of its result is added back to keep the indentation:
  // "  ab " has offset 2 and size 2 and is cut to 4 bytes.
  const std::string_view trimmed = text::trim_white(text);
  text.resize(trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
  return text;
}

}  // namespace

void StderrTail::push(std::string line) {
  std::lock_guard lock(mutex_);
  if (lines_.size() >= kMaxLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> StderrTail::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

boost::asio::awaitable<void> run_stderr_tail_reader(UniqueFd stream, std::shared_ptr<StderrTail> tail,
                                                    StderrReadErrorHook on_read_error) {
  auto report = [&](const boost::system::error_code& ec) {
    if (on_read_error) on_read_error(ec.message());
  };
  boost::asio::posix::stream_descriptor pipe(co_await boost::asio::this_coro::executor);
  boost::system::error_code ec;
  // get, not release: when assign fails, stream still owns the descriptor and closes it.
  pipe.assign(stream.get(), ec);
  if (ec) {
    report(ec);
    co_return;
  }
  (void)stream.release();  // the descriptor object owns it now

  std::array<char, kReadChunk> buffer{};
  std::string line;      // the current line's bytes, at most kStderrLineCap
  bool partial = false;  // bytes of a line without its line feed have been read
  auto finish_line = [&] {
    tail->push(trim_end(text::to_valid_utf8(line)));
    line.clear();
    partial = false;
  };

  for (;;) {
    auto [read_error, n] =
        co_await pipe.async_read_some(boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (read_error == boost::asio::error::eof) {
      if (partial) finish_line();
      co_return;
    }
    if (read_error) {
      // An aborted read means the task was cancelled, so the hook is not called.
      if (read_error != boost::asio::error::operation_aborted) report(read_error);
      co_return;
    }
    std::string_view chunk(buffer.data(), n);
    while (!chunk.empty()) {
      const std::size_t feed = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, feed);
      // Bytes above the cap are dropped, yet the line lasts until its line feed, so its rest does
      // not turn up as a line of its own.
      if (line.size() < kStderrLineCap) line.append(piece.substr(0, kStderrLineCap - line.size()));
      partial = true;
      if (feed == std::string_view::npos) break;
      finish_line();
      chunk.remove_prefix(feed + 1);
    }
  }
}

}  // namespace corvane::capture
