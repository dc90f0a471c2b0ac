#pragma once
// Blocking work that a cancellation can stop: `co_await run_stoppable(f)` runs `f(std::stop_token)`
// on the blocking pool, like run_blocking, and turns a cancellation of the awaiting coroutine (a
// race it lost, an aborted task) into a stop request on the token. `f` watches the token, or
// registers a std::stop_callback to interrupt what it blocks on (the callback runs on the
// cancelling thread). The coroutine resumes once `f` has returned, never before, so `f` may use
// what the coroutine's frame holds: with f's exception when it threw, with asio's
// operation_aborted when a stop was requested, otherwise with f's value.
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/runtime/blocking_pool.hpp"

namespace corvane::runtime {

template <class F>
auto run_stoppable(F f) -> boost::asio::awaitable<std::invoke_result_t<F&, std::stop_token>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&, std::stop_token>;
  using Outcome = detail::PoolOutcome<R>;
  auto caller = co_await asio::this_coro::executor;
  auto gate = detail::return_gate_for(caller);
  // Shared with the cancellation handler, which may outlive this frame inside the coroutine's slot.
  auto stop = std::make_shared<std::stop_source>();
  auto initiate = [&f, &caller, &gate, stop](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([stop](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) stop->request_stop();
      });
    }
    auto job = [&f, caller = std::optional(caller), gate, stop, handler = std::move(handler)]() mutable {
      std::exception_ptr error;
      Outcome outcome;
      try {
        if constexpr (std::is_void_v<R>) {
          f(stop->get_token());
        } else {
          outcome.value.emplace(f(stop->get_token()));
        }
      } catch (...) {
        error = std::current_exception();
      }
      auto resume = [handler = std::move(handler), error, outcome = std::move(outcome)]() mutable {
        auto done_slot = asio::get_associated_cancellation_slot(handler);
        if (done_slot.is_connected()) done_slot.clear();
        std::move(handler)(error, std::move(outcome));
      };
      detail::return_to_caller(gate, caller, resume, stop.get());
    };
    detail::enter_pool_job(*gate, stop);
    asio::post(blocking_pool(), std::move(job));
  };
  Outcome outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Outcome)>(
      std::move(initiate), asio::use_awaitable);
  if (stop->stop_requested()) throw boost::system::system_error(asio::error::operation_aborted);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

}  // namespace corvane::runtime
