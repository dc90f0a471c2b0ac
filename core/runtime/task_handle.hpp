#pragma once
// A handle on one spawned task: abort() asks it to stop (the cancellation reaches it at its next
// asynchronous wait, which throws; a task may catch that to clean up before it ends), finished()
// tells whether it has ended (returned, thrown or aborted), wait_ended() awaits that end with a
// time-out. Copies of a handle refer to the same task.
//
// Threading: the task runs on a strand of its own; abort(), finished() and wait_ended() may be used
// from any thread or task, any number of times.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane::runtime {

// How a task ended. A task that ended with a cancellation (runtime::is_cancellation: asio's
// operation_aborted, a channel's channel_cancelled) counts as kCancelled; any other exception that
// escaped it as kThrew.
enum class TaskEnd : std::uint8_t { kReturned, kCancelled, kThrew };

struct TaskOutcome {
  TaskEnd end = TaskEnd::kReturned;
  std::string text;  // what escaped the task; empty when it returned

  bool operator==(const TaskOutcome&) const = default;
};
// The outcome of a task from what escaped it (null: it returned).
TaskOutcome task_outcome(const std::exception_ptr& error);

class TaskHandle {
 public:
  struct State;
  TaskHandle() = default;

  // Starts `task` on a strand of `executor`.
  static TaskHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

  void abort() const;
  bool finished() const;
  // How the task ended; none while it runs. An empty handle counts as returned.
  std::optional<TaskOutcome> outcome() const;
  // True as soon as the task has ended (an exception that escaped it counts as an end), false when
  // `timeout` passed first. An empty handle has nothing to wait for: true at once. Waiting does not
  // react to the waiter's own cancellation.
  boost::asio::awaitable<bool> wait_ended(std::chrono::steady_clock::duration timeout) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::runtime
