#include "core/runtime/restart_loop.hpp"

#include <exception>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/base/exception_text.hpp"
#include "core/logging/logging.hpp"

namespace corvane::runtime {
namespace {

namespace asio = boost::asio;

const logging::Logger kLog{"corvane_core::runtime"};

// One run; the factory is called inside it so that a throwing factory ends this run like any other
// exception does.
asio::awaitable<void> run_once(std::function<asio::awaitable<void>()> make_task) { co_await make_task(); }

TaskEnd end_of(const std::exception_ptr& error) {
  if (!error) return TaskEnd::kReturned;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return TaskEnd::kCancelled;
  } catch (...) {
  }
  return TaskEnd::kThrew;
}

asio::awaitable<void> restart_forever(RestartLoop loop) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    // Its own task: whatever escapes the run stops there and comes back as the completion's error.
    auto [error] = co_await asio::co_spawn(executor, run_once(loop.make_task), asio::as_tuple(asio::use_awaitable));
    const TaskEnd end = end_of(error);
    if (loop.on_end) {
      try {
        co_await loop.on_end(end);
      } catch (...) {
        kLog.error("restart loop: the end report failed: {}", exception_text(std::current_exception()));
      }
    }
    pause.expires_after(loop.pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

void spawn_restart_loop(const asio::any_io_executor& executor, RestartLoop loop) {
  asio::co_spawn(executor, restart_forever(std::move(loop)), asio::detached);
}

}  // namespace corvane::runtime
