#pragma once
// Running a step of a coroutine on another executor (usually a connection's strand).
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::runtime {

// Runs `work` on `executor` and resumes the caller with its result or exception; the caller's
// cancellation reaches `work`. Use this instead of `co_await co_spawn(executor, work,
// use_awaitable)`: Boost 1.81's co_spawn forwards a cancellation by posting a bare pointer to its
// own signal onto `executor`, and when `work` ends before that post runs, the caller's next wait
// frees the signal and the post writes into freed memory. Here the post holds the signal it emits.
template <typename T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor executor, boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto slot = (co_await asio::this_coro::cancellation_state).slot();
  if (slot.is_connected()) {
    slot.assign([signal, executor](asio::cancellation_type type) {
      // On `executor`, co_spawn's own forwarding runs at once instead of being posted.
      asio::dispatch(executor, [signal, type] { signal->emit(type); });
    });
  }
  co_return co_await asio::co_spawn(executor, std::move(work),
                                    asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

namespace detail {
// An io_context's executor as a task sees it: plain, or tracking outstanding work.
using IoExecutor = boost::asio::io_context::executor_type;
using TrackedIoExecutor = std::decay_t<decltype(boost::asio::require(
    std::declval<IoExecutor>(), boost::asio::execution::outstanding_work.tracked))>;
}  // namespace detail

// The executor beneath a strand, or `executor` itself: where work goes that should run beside the
// caller rather than after it.
inline boost::asio::any_io_executor inner_executor(const boost::asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = executor.target<boost::asio::strand<detail::IoExecutor>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = executor.target<boost::asio::strand<detail::TrackedIoExecutor>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

// A strand for tasks that live on `executor`. Over an io_context's own executor it is small enough
// to sit inside an any_io_executor, so that copying the executor (each socket operation does, for
// its work guards) allocates nothing.
inline boost::asio::any_io_executor make_task_strand(const boost::asio::any_io_executor& executor) {
  if (const auto* io = executor.target<detail::IoExecutor>()) return boost::asio::make_strand(*io);
  if (const auto* io = executor.target<detail::TrackedIoExecutor>()) return boost::asio::make_strand(*io);
  return boost::asio::make_strand(executor);
}

// Runs `work` on a strand of its own. A task that races a wait which takes a value (a WebSocket
// message) against a timer with `||` needs one: on a multi-threaded executor the timer's side can win
// while the other side is already taking its value, and the race then drops that value.
template <typename T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> work) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await run_on(std::move(strand), std::move(work));
}

}  // namespace corvane::runtime
