#pragma once
// The newest lines an ffmpeg child wrote to standard error, and the reader that fills them. The
// recorder and the vision ingest both keep one per child and classify its end from it.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/unique_fd.hpp"

namespace corvane::capture {

// The newest lines a child wrote to standard error, oldest first.
// Threading: the reader appends and anyone copies, under one mutex held for that step only.
class StderrTail {
 public:
  static constexpr std::size_t kMaxLines = 40;

  // Appends a line, dropping the oldest when kMaxLines are held.
  void push(std::string line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// Longest part of one line the reader keeps; the rest up to the next line feed is dropped.
inline constexpr std::size_t kStderrLineCap = 64 * 1024;

// Told the text of a read error, after which the reader ends.
using StderrReadErrorHook = std::function<void(std::string_view error)>;

// Reads `stream` (the read end of a child's standard error pipe; the reader owns it) line by line
// into `tail` until the stream ends: each line decoded as UTF-8 (invalid bytes become U+FFFD) and
// stripped of trailing white space, a final line without a line feed included. Runs on the
// caller's executor and waits without blocking a thread; a read error ends it silently unless
// `on_read_error` is given. Cancelling the task ends it too.
boost::asio::awaitable<void> run_stderr_tail_reader(UniqueFd stream, std::shared_ptr<StderrTail> tail,
                                                    StderrReadErrorHook on_read_error = {});

}  // namespace corvane::capture
