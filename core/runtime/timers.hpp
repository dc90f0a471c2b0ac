#pragma once
// Waits of a coroutine on its own executor, and the arithmetic of periodic deadlines.
#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace corvane::runtime {

using SteadyTime = std::chrono::steady_clock::time_point;

// Resumes after `duration` (at once for zero or less); cancellation ends the wait with its error.
boost::asio::awaitable<void> pause_for(std::chrono::nanoseconds duration);
// Resumes at `when` (at once when it has passed).
boost::asio::awaitable<void> sleep_until(SteadyTime when);

// The next deadline of a periodic timer after a tick due at `deadline`: ticks that are already
// missed are skipped rather than run in a burst.
SteadyTime next_tick(SteadyTime deadline, std::chrono::nanoseconds period);

}  // namespace corvane::runtime
