#pragma once
// A task that is started again after every end. Each run is a fresh task of its own, made by a
// factory; when it ends (by returning, by cancellation or by an exception that escaped it) the end
// is reported to a callback, which the loop awaits, and after a fixed pause the next run starts.
// The first run starts at once. Nothing stops the loop but its executor's end.
//
// Threading: the loop and every run are tasks on the given executor (on a multi-threaded runtime
// they may resume on any of its threads); the factory and the callback are called on it.
#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane::runtime {

// How one run ended. A run whose factory threw counts as kThrew; a run that ended with asio's
// operation_aborted (its wait was cancelled) as kCancelled.
enum class TaskEnd : std::uint8_t { kReturned, kCancelled, kThrew };

struct RestartLoop {
  // Makes the next run.
  std::function<boost::asio::awaitable<void>()> make_task;
  // Told of each end before the pause; may be empty. An exception from it is logged and the loop
  // goes on.
  std::function<boost::asio::awaitable<void>(TaskEnd)> on_end;
  std::chrono::steady_clock::duration pause = std::chrono::seconds{5};
};

// Starts the loop as a detached task on `executor` and returns at once.
void spawn_restart_loop(const boost::asio::any_io_executor& executor, RestartLoop loop);

}  // namespace corvane::runtime
