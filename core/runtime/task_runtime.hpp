#pragma once
// Task runtimes: an io_context run by one thread (single-threaded) or by a pool of threads
// (multi-threaded). Tasks are coroutines. An exception that escapes a spawned task ends only that
// task and is reported to the runtime's error hook; the runtime keeps going.
//
// Threading: spawn and block_on may be called from any thread (block_on never from the runtime's own
// threads); the error hook is guarded by the runtime and called on a runtime thread. Tasks of a
// multi-threaded runtime run concurrently unless they share a strand.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane::runtime {

// Receives the text of an exception that escaped a task. Called on a runtime thread.
using TaskErrorHook = std::function<void(std::string_view message)>;

class TaskRuntime {
 public:
  // `threads` 1 gives a single-threaded runtime; the threads start at once, named "<name>-1",
  // "<name>-2", ... (`name` cut to fit the kernel's 15 characters).
  explicit TaskRuntime(std::size_t threads = 1, std::string name = "task-runtime");
  // Stops and joins. Tasks that have not finished are dropped.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  std::size_t thread_count_for_tests() const;
  boost::asio::io_context& context();
  boost::asio::io_context::executor_type executor();
  bool running_in_this_thread() const;

  void set_error_hook_for_tests(TaskErrorHook hook);

  // Starts a task and returns at once.
  void spawn(boost::asio::awaitable<void> task);
  // Starts the task made by calling `make_task`; the callable (and its captures) lives as long as the
  // task, which a coroutine lambda with captures needs.
  template <class F>
    requires std::is_invocable_r_v<boost::asio::awaitable<void>, F&>
  void spawn(F make_task) {
    spawn(call_task(std::move(make_task)));
  }

  // Runs `task` on this runtime and blocks the calling thread until it finishes; returns its result
  // or rethrows its exception. Throws std::runtime_error when the runtime is stopped before the task
  // finishes, std::logic_error when called on one of this runtime's own threads.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      run_root(std::move(task));
    } else {
      auto out = std::make_shared<std::optional<T>>();
      run_root(keep_result(std::move(task), out));
      return std::move(**out);
    }
  }

  // Stops the threads; safe from any thread, a task included. Pending tasks never resume.
  void stop();
  // Waits for the threads to end (after stop()). Not on one of this runtime's threads.
  void join();
  bool stopped() const;

 private:
  struct Impl;

  void run_root(boost::asio::awaitable<void> task);

  template <class F>
  static boost::asio::awaitable<void> call_task(F make_task) {
    co_await make_task();
  }

  template <class T>
  static boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> task,
                                                  std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(task));
  }

  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::runtime
