#pragma once
// The process-wide pool for blocking work (files, curl, serial, child waits). Coroutines on a task
// runtime hand such work over with `co_await run_blocking(f)` and resume on their own executor.
//
// The pool grows with the work: a job that finds no idle thread gets a new one (up to a cap), and a
// thread that has had no job for a while ends. A job wakes the thread that went idle last, so a
// light load keeps reusing the same few threads and the others age out. Its threads are named
// "blocking-<n>".
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::runtime {

class BlockingPool;

// The pool as an Asio executor: `boost::asio::post(blocking_pool(), job)` runs job on the pool.
class BlockingExecutor {
 public:
  explicit BlockingExecutor(BlockingPool& pool) noexcept : pool_(&pool) {}

  template <class F>
  void execute(F&& f) const;

  BlockingPool& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
  static constexpr boost::asio::execution::blocking_t::never_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  bool operator==(const BlockingExecutor&) const noexcept = default;

 private:
  BlockingPool* pool_;
};

class BlockingPool : public boost::asio::execution_context {
 public:
  using executor_type = BlockingExecutor;

  // At most `max_threads` threads; one ends after `idle_limit` without a job.
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_limit);
  // Waits for the jobs taken and ends the threads; jobs not yet started are dropped.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  executor_type get_executor() noexcept { return BlockingExecutor(*this); }

  // Queues the job; starts a thread for it when none is idle and the cap allows. Throws
  // std::system_error when no thread exists and none can be started.
  void post(std::move_only_function<void()> job);

  std::size_t thread_count_for_tests() const;
  // Jobs queued or running (a thread on its way to its next job counts as running).
  std::size_t active_jobs_for_tests() const;

 private:
  // An idle thread waiting for a job, on its own stack frame; guarded by mutex_.
  struct Idler {
    std::condition_variable wake;
    bool woken = false;
  };

  void worker(std::size_t number);

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex mutex_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<Idler*> idlers_;  // the idle threads, the one that went idle last at the back
  std::vector<bool> numbers_;   // names in use: blocking-<index + 1>
  std::size_t threads_ = 0;
  bool stopping_ = false;
  std::condition_variable ended_;
};

template <class F>
void BlockingExecutor::execute(F&& f) const {
  pool_->post(std::move_only_function<void()>(std::forward<F>(f)));
}

// The process's pool: up to max(8, twice the cores) threads, each ending after 60 s idle.
BlockingPool& blocking_pool();

namespace detail {
// The outcome of a pool job: a value (or nothing for void jobs) or the exception it threw.
template <class R>
struct PoolOutcome {
  std::optional<R> value;
};
template <>
struct PoolOutcome<void> {};

// Pool threads that are handing an outcome back into a caller's execution context. The context's
// destruction waits for them, so neither a post still waking the context's threads nor the last copy
// of a strand executor dropped on a pool thread touches a context that is gone. A job that ends while
// the context shuts down still posts (the scheduler destroys what it is handed, which ends the
// waiting coroutine's frames and what they own, child processes included); only once the gate's
// service is destroyed, just before the scheduler, is nothing posted any more.
//
// Jobs still running when the context shuts down get a short while (kJobGrace) to hand back, and a
// stoppable one is asked to stop: the frame waiting for a job is then destroyed with the context, so
// what it owns ends with its runtime (a child process, a file) instead of being left behind with a
// job that finishes later.
struct ReturnGate {
  static constexpr std::chrono::seconds kJobGrace{2};

  std::mutex mutex;
  std::condition_variable left;
  std::size_t inside = 0;
  std::size_t pending = 0;                               // posted from the context, not handed back yet
  std::vector<std::shared_ptr<std::stop_source>> stops;  // of the pending stoppable jobs
  bool gone = false;
};

class ReturnGateService final : public boost::asio::execution_context::service {
 public:
  // process-wide: Asio keys a service by its id, the library's one per process
  static inline boost::asio::execution_context::id id;
  explicit ReturnGateService(boost::asio::execution_context& context)
      : service(context), gate_(std::make_shared<ReturnGate>()) {}
  // Services are destroyed newest first, after every shutdown: this runs before the scheduler
  // (made with the context) is destroyed.
  ~ReturnGateService() override {
    std::unique_lock lock(gate_->mutex);
    gate_->left.wait(lock, [&] { return gate_->inside == 0; });
    gate_->gone = true;
  }
  const std::shared_ptr<ReturnGate>& gate() const noexcept { return gate_; }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<std::stop_source>> stops;
    {
      std::lock_guard lock(gate_->mutex);
      stops = gate_->stops;
    }
    // Outside the lock: a stop callback runs here and may take locks of its own.
    for (const auto& stop : stops) stop->request_stop();
    // Posts in flight land before the scheduler's own shutdown, which destroys them in order.
    std::unique_lock lock(gate_->mutex);
    gate_->left.wait_for(lock, ReturnGate::kJobGrace, [&] { return gate_->pending == 0; });
    gate_->left.wait(lock, [&] { return gate_->inside == 0; });
  }
  std::shared_ptr<ReturnGate> gate_;
};

// On the caller's thread, while its context is alive.
template <class Executor>
std::shared_ptr<ReturnGate> return_gate_for(const Executor& caller) {
  auto& context = boost::asio::query(caller, boost::asio::execution::context);
  return boost::asio::use_service<ReturnGateService>(context).gate();
}

// On the caller's thread, before the job is posted: one more job of the context on the pool.
inline void enter_pool_job(ReturnGate& gate, std::shared_ptr<std::stop_source> stop = nullptr) {
  std::lock_guard lock(gate.mutex);
  ++gate.pending;
  if (stop) gate.stops.push_back(std::move(stop));
}

// On a pool thread: posts `resume` to the caller and drops the executor copy, inside the gate.
// `stop` is the job's stop source when it has one.
template <class Executor, class F>
void return_to_caller(const std::shared_ptr<ReturnGate>& gate, std::optional<Executor>& caller, F& resume,
                      const std::stop_source* stop = nullptr) {
  {
    std::lock_guard lock(gate->mutex);
    --gate->pending;
    if (stop) {
      std::erase_if(gate->stops, [stop](const std::shared_ptr<std::stop_source>& s) { return s.get() == stop; });
    }
    if (gate->pending == 0) gate->left.notify_all();
    if (gate->gone) {
      // The context is gone: nothing may touch it, not even to destroy the handler (which posts
      // its frames' destruction there) or the executor copy. They are left unreleased on purpose;
      // only work that outlived its runtime's destruction gets here.
      static_cast<void>(new F(std::move(resume)));
      static_cast<void>(new Executor(std::move(*caller)));
      return;
    }
    ++gate->inside;
  }
  boost::asio::post(*caller, std::move(resume));
  caller.reset();
  std::lock_guard lock(gate->mutex);
  if (--gate->inside == 0) gate->left.notify_all();
}
}  // namespace detail

// Runs `f` on `pool`. The pool thread posts the outcome to the caller's executor and lets go of that
// executor before the caller's context may be destroyed (detail::ReturnGate), so a runtime torn down
// right after the caller resumed is never touched again by the pool.
template <class F>
auto run_blocking_on(BlockingPool& pool, F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Outcome = detail::PoolOutcome<R>;
  auto caller = co_await boost::asio::this_coro::executor;
  auto gate = detail::return_gate_for(caller);
  // `f` lives in this coroutine's frame, which stays alive until the outcome resumes it.
  auto initiate = [&f, &pool, &caller, &gate](auto handler) {
    auto job = [&f, caller = std::optional(caller), gate, handler = std::move(handler)]() mutable {
      std::exception_ptr error;
      Outcome outcome;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
        } else {
          outcome.value.emplace(f());
        }
      } catch (...) {
        error = std::current_exception();
      }
      auto resume = [handler = std::move(handler), error, outcome = std::move(outcome)]() mutable {
        std::move(handler)(error, std::move(outcome));
      };
      detail::return_to_caller(gate, caller, resume);
    };
    detail::enter_pool_job(*gate);
    boost::asio::post(pool, std::move(job));
  };
  Outcome outcome =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr, Outcome)>(
          std::move(initiate), boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

// Runs `f` on the process's blocking pool.
template <class F>
auto run_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  co_return co_await run_blocking_on(blocking_pool(), std::move(f));
}

}  // namespace corvane::runtime
