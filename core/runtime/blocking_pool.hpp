#pragma once
// The process-wide pool for blocking work (files, curl, serial, child waits). Coroutines on a task
// runtime hand such work over with `co_await run_blocking(f)` and resume on their own executor.
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::runtime {

boost::asio::thread_pool& blocking_pool();

template <class F>
auto run_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // co_spawn onto the pool; the completion comes back on the caller's executor.
  co_return co_await boost::asio::co_spawn(
      blocking_pool(),
      [fn = std::move(f)]() mutable -> boost::asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          fn();
          co_return;
        } else {
          co_return fn();
        }
      },
      boost::asio::use_awaitable);
}

}  // namespace corvane::runtime
