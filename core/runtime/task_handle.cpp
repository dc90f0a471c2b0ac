#include "core/runtime/task_handle.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "core/base/exception_text.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/wait_queue.hpp"

namespace corvane::runtime {

namespace asio = boost::asio;

namespace {

// What a running task holds of its runtime: its strand and the signal that cancels it (whose handler
// holds the strand too). Owned by the task's completion handler and the aborts posted to it, so it
// goes when the task has ended or its runtime's context destroys what it still holds, while the
// context's strand service exists: a handle may outlive its runtime.
struct Running {
  explicit Running(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // used on the strand only
};

}  // namespace

struct TaskHandle::State {
  std::weak_ptr<Running> running;  // expired once the task's frame and handler are gone
  std::atomic<bool> done{false};
  detail::WaitQueue ended;  // its mutex also orders `done` and `outcome` against the waiters
  TaskOutcome outcome;      // set under the queue's mutex before `done`
};

namespace {
constexpr int kEnded = 1;
}  // namespace

TaskOutcome task_outcome(const std::exception_ptr& error) {
  if (!error) return {};
  if (is_cancellation(error)) return {TaskEnd::kCancelled, exception_text(error)};
  return {TaskEnd::kThrew, exception_text(error)};
}

TaskHandle TaskHandle::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  TaskHandle handle;
  handle.state_ = std::make_shared<State>();
  auto state = handle.state_;
  auto running = std::make_shared<Running>(executor);
  state->running = running;
  const asio::strand<asio::any_io_executor> strand = running->strand;
  asio::cancellation_slot slot = running->signal.slot();
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(slot, [state, running](std::exception_ptr error) {
                   TaskOutcome outcome = task_outcome(error);
                   std::lock_guard lock(state->ended.mutex());
                   state->outcome = std::move(outcome);
                   state->done = true;
                   state->ended.wake_all(kEnded);
                 }));
  return handle;
}

void TaskHandle::abort() const {
  if (!state_) return;
  // The signal belongs to the task's strand: emitted there, never beside a running step. A task
  // whose frame and handler are gone has nothing left to stop.
  const std::shared_ptr<Running> running = state_->running.lock();
  if (!running) return;
  asio::post(running->strand, [state = state_, running] {
    if (!state->done) running->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return !state_ || state_->done.load(); }

std::optional<TaskOutcome> TaskHandle::outcome() const {
  if (!state_) return TaskOutcome{};
  std::lock_guard lock(state_->ended.mutex());
  if (!state_->done) return std::nullopt;
  return state_->outcome;
}

asio::awaitable<bool> TaskHandle::wait_ended(std::chrono::steady_clock::duration timeout) const {
  auto state = state_;
  if (!state) co_return true;
  std::unique_lock lock(state->ended.mutex());
  if (state->done) co_return true;
  if (timeout <= timeout.zero()) co_return false;
  const int got = co_await state->ended.park_for(lock, 0, timeout);
  if (got != detail::WaitQueue::kTimedOut) co_return true;
  // The end may have come in the same moment as the time-out.
  co_return state->done.load();
}

}  // namespace corvane::runtime
