/*
 * Supplies the machine's clocks through one shared, stateless instance.
 */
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
  // Built on the first call and held by this static pointer, which keeps the reference from
  // system_clock() valid after the temporary copy is gone.
  static const auto clock = std::make_shared<const RealClock>();
  return clock;
}

const Clock& system_clock() { return *system_clock_ptr(); }

}  // namespace corvane
