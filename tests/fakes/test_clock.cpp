/*
 * Keeps a wall time and a monotonic time under one mutex; advance moves both by the same amount,
 * while set_wall replaces the wall time and leaves the monotonic one alone.
 */
#include "tests/fakes/test_clock.hpp"

namespace corvane {

TestClock::TestClock(WallTime wall) : wall_(wall), mono_(MonoTime{std::chrono::hours{1000}}) {}

WallTime TestClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

MonoTime TestClock::mono_now() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

void TestClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  wall_ += by;
  mono_ += by;
}

void TestClock::set_wall(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

}  // namespace corvane
