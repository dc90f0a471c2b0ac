#pragma once
// A task that is started again after every end. Each run is a fresh task of its own, made by a
// factory; when it ends (by returning, by cancellation or by an exception that escaped it) the end
// is reported to a callback, which the loop awaits, and after a pause the next run starts. The
// pause is fixed unless a pause policy chooses it from how long the ended run lasted.
// The first run starts at once. Nothing stops the loop but its executor's end (or the cancellation
// of the awaiting task, for run_restart_loop).
//
// Threading: the loop and every run are tasks on the given executor (on a multi-threaded runtime
// they may resume on any of its threads); the factory, the policy and the callback are called on it.
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/runtime/task_handle.hpp"

namespace corvane::runtime {

using LoopDuration = std::chrono::steady_clock::duration;

// One ended run. A run whose factory threw counts as kThrew.
struct RunEnd {
  TaskOutcome outcome;
  LoopDuration ran{};    // from its start to its end, on the loop's clock
  LoopDuration pause{};  // the wait before the next run
};

// The wait before the next run, from the length of the run that ended. Called once per end, in
// order, so a policy may keep state.
using PausePolicy = std::function<LoopDuration(LoopDuration ran)>;

// `first` after an end, doubled after each further end up to `longest`; a run that lasted
// `reset_after` or more starts again from `first`.
PausePolicy doubling_pause(LoopDuration first, LoopDuration longest, LoopDuration reset_after);

struct RestartLoop {
  // Makes the next run.
  std::function<boost::asio::awaitable<void>()> make_task;
  // Told of each end before the pause; may be empty. An exception from it is logged and the loop
  // goes on.
  std::function<boost::asio::awaitable<void>(RunEnd)> on_end;
  // The fixed pause, used when no policy is given.
  LoopDuration pause = std::chrono::seconds{5};
  PausePolicy pause_after;
  // Measures the runs; null: the machine's clock.
  std::shared_ptr<const Clock> clock;
  // Waits out a pause; empty: a timer on the loop's executor.
  std::function<boost::asio::awaitable<void>(LoopDuration)> sleep;
};

// Starts the loop as a detached task on `executor` and returns at once.
void spawn_restart_loop(const boost::asio::any_io_executor& executor, RestartLoop loop);

// The loop itself, on the awaiting task's executor; never returns.
boost::asio::awaitable<void> run_restart_loop(RestartLoop loop);

}  // namespace corvane::runtime
