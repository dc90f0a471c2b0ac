#pragma once
// A task that a discovery phase starts, watches together with its timers and stops when it leaves:
// the task's end is kept in a slot on the phase's strand, where a timer wakes whoever waits for it.
//
// Threading: the slot, the task and the guard all live on one strand (the phase's).
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::vision::discovery {

template <class T>
struct OwnedTask {
  explicit OwnedTask(const boost::asio::any_io_executor& executor)
      : finished(executor, boost::asio::steady_timer::time_point::max()) {}
  bool done = false;
  std::optional<T> result;             // none: the task threw or was cancelled
  boost::asio::steady_timer finished;  // cancelled when the task ends
  boost::asio::cancellation_signal stop;

  // Completes when the task has ended (at once when it has); never throws.
  auto wait_finished() { return finished.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)); }
};

// Starts `work` on `strand` (the caller's own).
template <class T>
std::shared_ptr<OwnedTask<T>> start_owned_task(const boost::asio::any_io_executor& strand,
                                               boost::asio::awaitable<T> work) {
  auto task = std::make_shared<OwnedTask<T>>(strand);
  boost::asio::co_spawn(
      strand, std::move(work),
      boost::asio::bind_cancellation_slot(task->stop.slot(), [task](std::exception_ptr error, T value) {
        if (!error) task->result = std::move(value);
        task->done = true;
        task->finished.cancel();
      }));
  return task;
}

// Stops the task when the phase is left by any way, an abandoned phase included.
template <class T>
class OwnedTaskGuard {
 public:
  OwnedTaskGuard(std::shared_ptr<OwnedTask<T>> task, boost::asio::any_io_executor strand)
      : task_(std::move(task)), strand_(std::move(strand)) {}
  ~OwnedTaskGuard() {
    boost::asio::dispatch(strand_, [task = task_] {
      if (!task->done) task->stop.emit(boost::asio::cancellation_type::terminal);
    });
  }
  OwnedTaskGuard(const OwnedTaskGuard&) = delete;
  OwnedTaskGuard& operator=(const OwnedTaskGuard&) = delete;

 private:
  std::shared_ptr<OwnedTask<T>> task_;
  boost::asio::any_io_executor strand_;
};

// Stops the task and waits until it has ended.
template <class T>
boost::asio::awaitable<void> stop_owned_task(OwnedTask<T>& task) {
  if (task.done) co_return;
  task.stop.emit(boost::asio::cancellation_type::terminal);
  while (!task.done) co_await task.wait_finished();
}

}  // namespace corvane::vision::discovery
