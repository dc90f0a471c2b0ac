#pragma once
// Races two or three awaitables on a strand of the caller's executor: the first side to finish
// decides, the others are cancelled and awaited. Unlike asio's `||` (which waits for the first
// *success*, so a side that throws first is dropped when another then succeeds), an exception is
// never lost:
// - the first side to finish threw: that exception is rethrown once the others have ended;
// - a cancelled side ended with anything but its cancellation (asio's operation_aborted): the
//   exception is logged as an ERROR "panic: {}（位置 {}）" with the race's place in the source, and
//   the first side's outcome stands.
// The result is a variant with one alternative per side in order (std::monostate for a void side);
// a cancellation of the race itself reaches every side and is rethrown.
#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <source_location>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/runtime/run_on.hpp"

namespace corvane::runtime {

// Whether `error` is a cancellation: asio's operation_aborted or a channel's channel_cancelled, also
// as the first of a bundle of exceptions. The one test of it for every task that tells a cancelled
// wait from a failure.
bool is_cancellation(const std::exception_ptr& error) noexcept;

namespace detail {

template <class T>
struct RaceValue {
  using type = T;
};
template <>
struct RaceValue<void> {
  using type = std::monostate;
};
template <class T>
using race_value_t = typename RaceValue<T>::type;

// Every side yields a default-constructible value, as the parallel group needs.
template <class T>
boost::asio::awaitable<std::optional<race_value_t<T>>> race_side(boost::asio::awaitable<T> side) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(side);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(side);
  }
}

using runtime::is_cancellation;
// The panic line for an exception a cancelled side ended with.
void report_lost_exception(const std::exception_ptr& error, const std::source_location& where) noexcept;

// The race itself, on the strand that its sides share (see race_at).
template <class... Ts>
boost::asio::awaitable<std::variant<race_value_t<Ts>...>> race_on_strand(std::source_location where,
                                                                         boost::asio::awaitable<Ts>... sides) {
  namespace asio = boost::asio;
  constexpr std::size_t kSides = sizeof...(Ts);
  using Variant = std::variant<race_value_t<Ts>...>;
  auto strand = co_await asio::this_coro::executor;
  // (order, error 0, value 0, error 1, value 1, ...)
  auto results = co_await asio::experimental::make_parallel_group(
                     asio::co_spawn(strand, race_side(std::move(sides)), asio::deferred)...)
                     .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  const std::size_t first = std::get<0>(results)[0];
  std::optional<Variant> out;
  std::exception_ptr first_error;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto visit = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
      std::exception_ptr& error = std::get<1 + 2 * N>(results);
      if (N == first) {
        if (error) {
          first_error = error;
        } else {
          out.emplace(std::in_place_index<N>, std::move(*std::get<2 + 2 * N>(results)));
        }
      } else if (error && !is_cancellation(error)) {
        report_lost_exception(error, where);
      }
    };
    (visit(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<kSides>{});
  if (first_error) std::rethrow_exception(first_error);
  co_return std::move(*out);
}

// The sides, and the group that waits on them, share one strand: the side that ends first cancels
// the others, and a cancellation of the race reaches every side, by writing into each side's
// cancellation state, which on a caller's executor of several threads a side could otherwise be
// touching on another thread at that moment. run_on carries the caller's cancellation onto it.
template <class... Ts>
boost::asio::awaitable<std::variant<race_value_t<Ts>...>> race_at(std::source_location where,
                                                                  boost::asio::awaitable<Ts>... sides) {
  auto strand = make_task_strand(co_await boost::asio::this_coro::executor);
  co_return co_await run_on(std::move(strand), race_on_strand(where, std::move(sides)...));
}

}  // namespace detail

template <class A, class B>
boost::asio::awaitable<std::variant<detail::race_value_t<A>, detail::race_value_t<B>>> race(
    boost::asio::awaitable<A> a, boost::asio::awaitable<B> b,
    std::source_location where = std::source_location::current()) {
  return detail::race_at(where, std::move(a), std::move(b));
}

template <class A, class B, class C>
boost::asio::awaitable<std::variant<detail::race_value_t<A>, detail::race_value_t<B>, detail::race_value_t<C>>> race(
    boost::asio::awaitable<A> a, boost::asio::awaitable<B> b, boost::asio::awaitable<C> c,
    std::source_location where = std::source_location::current()) {
  return detail::race_at(where, std::move(a), std::move(b), std::move(c));
}

}  // namespace corvane::runtime
