/*
 * Counts failed WebSocket handshakes and reports them as merged warning events. The first record
 * call starts a background task, and later calls only add to the count while it runs. Each round
 * of run takes the whole count, submits one event and pauses, until a round finds nothing to
 * report.
 */
#include "core/ws/handshake_failures.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/base/exception_text.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/race.hpp"

namespace corvane::ws {

namespace asio = boost::asio;

namespace {
const logging::Logger kLog{"corvane_core::ws::connection"};
constexpr const char* kHandshakeFailedText = "WS 握手失败（请求不符合 WebSocket 升级要求）";
}  // namespace

HandshakeFailureReports::HandshakeFailureReports(asio::any_io_executor executor, Submit submit,
                                                 std::chrono::steady_clock::duration interval)
    : executor_(std::move(executor)), submit_(std::move(submit)), interval_(interval) {}

records::DiagEvent HandshakeFailureReports::event(std::size_t count) {
  if (count <= 1) return records::diag_event_warning("ws", "WS_HANDSHAKE_FAILED", kHandshakeFailedText);
  return records::diag_event_warning("ws", "WS_HANDSHAKE_FAILED",
                                     fmt::format("{}（共 {} 次，合并记录）", kHandshakeFailedText, count));
}

// The object must be owned by a shared_ptr: the spawned task holds one to keep it alive.
void HandshakeFailureReports::record() {
  if (!submit_) return;
  {
    std::lock_guard lock(mutex_);
    ++counted_;
    if (running_) return;
    running_ = true;
  }
  // Outside the lock: the spawn may run the task's first step at once, on this thread.
  asio::co_spawn(executor_, [self = shared_from_this()]() { return self->run(); }, asio::detached);
}

asio::awaitable<void> HandshakeFailureReports::run() {
  for (;;) {
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex_);
      // Taking and resetting the count is one locked step, so four failures arriving during a
      // write or pause become one event with count 4.
      count = std::exchange(counted_, 0);
      if (count == 0) {
        // Cleared under the same lock as the zero check; otherwise a failure counted in between
        // would see a running task and start none, although this one is ending.
        running_ = false;
        co_return;
      }
    }
    try {
      co_await submit_(event(count));
    } catch (...) {
      // Cancellation must end the task; other errors are logged and the loop goes on.
      if (runtime::is_cancellation(std::current_exception())) throw;
      kLog.warn("WS 握手失败的诊断事件未能写入: {}", exception_text(std::current_exception()));
    }
    // The next write no earlier than one interval after this one.
    asio::steady_timer pause(executor_, interval_);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace corvane::ws
