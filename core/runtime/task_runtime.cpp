/*
 * Runs one io_context on a fixed set of named threads, which start in the constructor and end once
 * stop() has been called; join() waits for them. Coroutines enter through co_spawn: spawn() sends
 * an escaped exception to the hook or the log, while run_root() blocks the calling thread until
 * the task's completion handler or stop() wakes it. One mutex guards the stop flag, the hook and
 * the outcome of a blocking call; a second one serialises joining.
 */
#include "core/runtime/task_runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <fmt/core.h>

#include "core/base/exception_text.hpp"
#include "core/logging/logging.hpp"

namespace corvane::runtime {

namespace asio = boost::asio;

struct TaskRuntime::Impl {
  explicit Impl(std::size_t n) : threads_wanted(std::max<std::size_t>(n, 1)) {}

  void report(std::string_view message) {
    TaskErrorHook hook;
    {
      // The hook is copied under the lock and called after its release, so a hook that calls
      // stopped() or replaces itself does not deadlock.
      std::lock_guard lock(mutex);
      hook = error_hook;
    }
    try {
      if (hook) {
        hook(message);
      } else {
        logging::log_event(logging::Level::error, "corvane_core::runtime",
                           fmt::format("task ended by an uncaught exception: {}", message));
      }
    } catch (...) {
      // A failing hook must not take the runtime thread down with it.
    }
  }

  void worker() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
        // A plain handler threw; the context can be run again.
        report(exception_text(std::current_exception()));
      }
    }
  }

  std::size_t threads_wanted;
  asio::io_context io;
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;
  TaskErrorHook error_hook;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::mutex join_mutex;
  std::vector<std::thread> threads;
};

TaskRuntime::TaskRuntime(std::size_t threads, std::string name) : impl_(std::make_unique<Impl>(threads)) {
  for (std::size_t i = 0; i < impl_->threads_wanted; ++i) {
    // "<name>-<n>", within the kernel's 15 characters.
    const std::string number = fmt::format("-{}", i + 1);
    // "task-runtime" with "-1" leaves 13 characters of room, so the name stays whole.
    // pthread_setname_np rejects a longer name instead of cutting it.
    const std::string thread_name = name.substr(0, 15 - std::min<std::size_t>(number.size(), 15)) + number;
    impl_->threads.emplace_back([impl = impl_.get(), thread_name] {
      pthread_setname_np(pthread_self(), thread_name.c_str());
      impl->worker();
    });
  }
}

TaskRuntime::~TaskRuntime() {
  stop();
  join();
}

std::size_t TaskRuntime::thread_count_for_tests() const { return impl_->threads_wanted; }

asio::io_context& TaskRuntime::context() { return impl_->io; }

asio::io_context::executor_type TaskRuntime::executor() { return impl_->io.get_executor(); }

bool TaskRuntime::running_in_this_thread() const { return impl_->io.get_executor().running_in_this_thread(); }

void TaskRuntime::set_error_hook_for_tests(TaskErrorHook hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->error_hook = std::move(hook);
}

void TaskRuntime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(impl_->io, std::move(task), [impl = impl_.get()](std::exception_ptr error) {
    if (error) impl->report(exception_text(error));
  });
}

void TaskRuntime::run_root(asio::awaitable<void> task) {
  if (running_in_this_thread()) {
    throw std::logic_error("block_on called on a thread of the same runtime");
  }
  struct Outcome {
    bool finished = false;
    std::exception_ptr error;
  };
  // Shared with the completion handler, because the caller may leave through the stop exception
  // while the handler still exists.
  auto outcome = std::make_shared<Outcome>();
  Impl& impl = *impl_;
  asio::co_spawn(impl.io, std::move(task), [&impl, outcome](std::exception_ptr error) {
    std::lock_guard lock(impl.mutex);
    outcome->finished = true;
    outcome->error = error;
    impl.cv.notify_all();
  });
  std::unique_lock lock(impl.mutex);
  // Both conditions change under this mutex, so a wake-up cannot slip in between the test and the
  // sleep. A task that finished before the stop still delivers its result, as the next line looks
  // at finished first.
  impl.cv.wait(lock, [&] { return outcome->finished || impl.stopped; });
  if (!outcome->finished) throw std::runtime_error("task runtime stopped before the task finished");
  if (outcome->error) std::rethrow_exception(outcome->error);
}

void TaskRuntime::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
    impl_->work.reset();
  }
  impl_->io.stop();
  impl_->cv.notify_all();
}

void TaskRuntime::join() {
  // The joinable() test under this lock lets join() be repeated, as when the destructor follows an
  // explicit join().
  std::lock_guard lock(impl_->join_mutex);
  for (auto& thread : impl_->threads) {
    if (thread.joinable()) thread.join();
  }
}

bool TaskRuntime::stopped() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stopped;
}

}  // namespace corvane::runtime
