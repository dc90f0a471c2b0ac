#include "core/runtime/restart_loop.hpp"

#include <algorithm>
#include <exception>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/exception_text.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/timers.hpp"

namespace corvane::runtime {
namespace {

namespace asio = boost::asio;

const logging::Logger kLog{"corvane_core::runtime"};

// One run; the factory is called inside it so that a throwing factory ends this run like any other
// exception does.
asio::awaitable<void> run_once(std::function<asio::awaitable<void>()> make_task) { co_await make_task(); }

}  // namespace

PausePolicy doubling_pause(LoopDuration first, LoopDuration longest, LoopDuration reset_after) {
  auto next = std::make_shared<LoopDuration>(first);
  return [=](LoopDuration ran) {
    if (ran >= reset_after) *next = first;
    const LoopDuration pause = *next;
    *next = std::min(pause * 2, longest);
    return pause;
  };
}

asio::awaitable<void> run_restart_loop(RestartLoop loop) {
  const auto executor = co_await asio::this_coro::executor;
  const std::shared_ptr<const Clock> clock = loop.clock ? loop.clock : system_clock_ptr();
  for (;;) {
    const MonoTime started = clock->mono_now();
    // Its own task: whatever escapes the run stops there and comes back as the completion's error.
    auto [error] = co_await asio::co_spawn(executor, run_once(loop.make_task), asio::as_tuple(asio::use_awaitable));
    RunEnd end;
    end.outcome = task_outcome(error);
    end.ran = clock->mono_now() - started;
    end.pause = loop.pause_after ? loop.pause_after(end.ran) : loop.pause;
    const LoopDuration pause = end.pause;
    if (loop.on_end) {
      try {
        co_await loop.on_end(std::move(end));
      } catch (...) {
        kLog.error("restart loop: the end report failed: {}", exception_text(std::current_exception()));
      }
    }
    if (loop.sleep) {
      co_await loop.sleep(pause);
    } else {
      co_await pause_for(pause);
    }
  }
}

void spawn_restart_loop(const asio::any_io_executor& executor, RestartLoop loop) {
  asio::co_spawn(executor, run_restart_loop(std::move(loop)), asio::detached);
}

}  // namespace corvane::runtime
