#pragma once
// Injectable clocks: wall time (UTC) and a monotonic clock. Code that waits, stamps or measures
// takes a Clock so tests can move time (tests/fakes/test_clock.hpp).
#include <chrono>
#include <memory>
#include <mutex>

namespace corvane {

using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime wall_now() const = 0;
  virtual MonoTime mono_now() const = 0;
};

// The real clocks of the machine.
const Clock& system_clock();
std::shared_ptr<const Clock> system_clock_ptr();

}  // namespace corvane
