/*
 * Suspends a coroutine on a steady_timer bound to its own executor, and computes periodic
 * deadlines on the same clock.
 */
#include "core/runtime/timers.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::runtime {

namespace asio = boost::asio;

asio::awaitable<void> pause_for(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(SteadyTime when) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(when);
  co_await timer.async_wait(asio::use_awaitable);
}

SteadyTime next_tick(SteadyTime deadline, std::chrono::nanoseconds period) {
  const auto now = std::chrono::steady_clock::now();
  SteadyTime next = deadline + period;
  // Deadline 0, period 10, now 35: next is 10, and adding (25 / 10 + 1) * 10 gives 40. The period
  // test prevents a division by zero.
  if (next <= now && period.count() > 0) next += ((now - next) / period + 1) * period;
  return next;
}

}  // namespace corvane::runtime
