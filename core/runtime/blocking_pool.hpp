#pragma once
// The process-wide pool for blocking work (files, curl, serial, child waits). Coroutines on a task
// runtime hand such work over with `co_await run_blocking(f)` and resume on their own executor.
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::runtime {

boost::asio::thread_pool& blocking_pool();

namespace detail {
// The outcome of a pool job: a value (or nothing for void jobs) or the exception it threw.
template <class R>
struct PoolOutcome {
  std::optional<R> value;
};
template <>
struct PoolOutcome<void> {};
}  // namespace detail

// Runs `f` on the blocking pool. The pool thread posts the outcome to the caller's executor and keeps
// no handle on the caller's runtime afterwards, so a runtime torn down right after the caller
// resumed is never touched again by the pool.
template <class F>
auto run_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Outcome = detail::PoolOutcome<R>;
  auto caller = co_await boost::asio::this_coro::executor;
  // `f` lives in this coroutine's frame, which stays alive until the outcome resumes it.
  auto initiate = [&f, caller](auto handler) {
    auto job = [&f, caller, handler = std::move(handler)]() mutable {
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
      boost::asio::post(caller, std::move(resume));
    };
    boost::asio::post(blocking_pool(), std::move(job));
  };
  Outcome outcome = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                         void(std::exception_ptr, Outcome)>(
      std::move(initiate), boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

}  // namespace corvane::runtime
