#include "core/base/clock.hpp"

namespace corvane {
namespace {
class RealClock final : public Clock {
 public:
  WallTime wall_now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

std::shared_ptr<const Clock> system_clock_ptr() {
  static const auto clock = std::make_shared<const RealClock>();
  return clock;
}

const Clock& system_clock() { return *system_clock_ptr(); }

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
