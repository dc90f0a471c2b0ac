#pragma once
// A handle on one spawned task: abort() stops it at its next wait (nothing after that wait runs),
// finished() tells whether it has ended (returned, thrown or aborted).
//
// Threading: the task runs on a strand of its own; abort() and finished() may be called from any
// thread, any number of times.
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane::runtime {

class TaskHandle {
 public:
  struct State;
  TaskHandle() = default;

  // Starts `task` on a strand of `executor`.
  static TaskHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

  void abort() const;
  bool finished() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::runtime
