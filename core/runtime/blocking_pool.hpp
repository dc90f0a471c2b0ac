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

namespace detail {
// A named coroutine owning the function: g++ 12 destroys a capturing lambda twice when it is a
// temporary inside a co_await expression (callers: name such lambdas before co_await too).
template <class F>
auto call_on_pool(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    fn();
    co_return;
  } else {
    co_return fn();
  }
}
}  // namespace detail

template <class F>
auto run_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  // co_spawn onto the pool; the completion comes back on the caller's executor.
  return boost::asio::co_spawn(blocking_pool(), detail::call_on_pool(std::move(f)), boost::asio::use_awaitable);
}

}  // namespace corvane::runtime
