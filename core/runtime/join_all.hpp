#pragma once
// Runs a list of awaitables at once and waits for every one of them; an exception is kept, per member,
// never rethrown here.
//
// The group lives on a strand of its own, and every member is started on it and ends on it: a member
// that runs elsewhere (JoinMembers::own_strands) hops onto its own strand and back. This is what makes
// a list safe: asio's ranged group goes on reading the list after it started the last member, so a
// group whose members end on other threads could otherwise resume its caller, which frees the list,
// while the start is still reading it. On the group's strand no end is taken before the start is over.
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/runtime/race.hpp"
#include "core/runtime/run_on.hpp"

namespace corvane::runtime {

enum class JoinMembers {
  own_strands,    // each member on a strand of its own: they run beside each other
  shared_strand,  // every member on the group's strand: they interleave but never run at once
};

// The members' ends, in the members' order (not the order they ended in).
template <class T>
struct Joined {
  std::vector<std::exception_ptr> errors;       // empty where the member ended normally
  std::vector<detail::race_value_t<T>> values;  // a default value where the member threw
};

namespace detail {

template <class T>
boost::asio::awaitable<race_value_t<T>> join_member(boost::asio::any_io_executor where,
                                                    boost::asio::awaitable<T> member) {
  auto value = co_await run_on(std::move(where), race_side(std::move(member)));
  co_return std::move(*value);
}

template <class T>
boost::asio::awaitable<Joined<T>> join_on_strand(std::vector<boost::asio::awaitable<T>> members,
                                                 JoinMembers placement) {
  namespace asio = boost::asio;
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  const asio::any_io_executor inner = inner_executor(strand);
  using Op = decltype(asio::co_spawn(strand, join_member(strand, std::declval<asio::awaitable<T>>()), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(members.size());
  for (asio::awaitable<T>& member : members) {
    asio::any_io_executor where = placement == JoinMembers::own_strands ? make_task_strand(inner) : strand;
    ops.push_back(asio::co_spawn(strand, join_member(std::move(where), std::move(member)), asio::deferred));
  }
  auto [order, errors, values] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                     .async_wait(asio::experimental::wait_for_all(), asio::deferred);
  (void)order;
  co_return Joined<T>{std::move(errors), std::move(values)};
}

}  // namespace detail

// A cancellation of the caller reaches every member; the join still waits for each to end.
template <class T>
boost::asio::awaitable<Joined<T>> join_all(std::vector<boost::asio::awaitable<T>> members, JoinMembers placement) {
  if (members.empty()) co_return Joined<T>{};
  auto strand = make_task_strand(co_await boost::asio::this_coro::executor);
  co_return co_await run_on(std::move(strand), detail::join_on_strand(std::move(members), placement));
}

}  // namespace corvane::runtime
