#pragma once
// The clock of the tests: it only moves when told to, both faces together.
//
// Threading: any thread; one mutex.
#include <chrono>
#include <mutex>

#include "core/base/clock.hpp"

namespace corvane {

class TestClock final : public Clock {
 public:
  explicit TestClock(WallTime wall = WallTime{std::chrono::seconds{1'700'000'000}});
  WallTime wall_now() const override;
  MonoTime mono_now() const override;
  void advance(std::chrono::nanoseconds by);
  void set_wall(WallTime wall);

 private:
  mutable std::mutex mutex_;
  WallTime wall_;
  MonoTime mono_;
};

}  // namespace corvane
