#include "core/vision/ingest/vision_ingest_timing.hpp"

#include <algorithm>

#include "core/runtime/timers.hpp"

namespace corvane::vision {

std::chrono::seconds restart_backoff(std::uint32_t failures) {
  if (failures < 2) return std::chrono::seconds{1};
  const std::uint32_t exponent = std::min<std::uint32_t>(failures - 1, 6);
  return std::chrono::seconds{std::min<std::int64_t>(std::int64_t{1} << exponent, 60)};
}

boost::asio::awaitable<void> sleep_unless_stopped(std::chrono::nanoseconds duration, const std::atomic<bool>& stop,
                                                  std::chrono::nanoseconds slice) {
  // A slice of zero or less would never end the wait.
  if (slice <= std::chrono::nanoseconds::zero()) slice = IngestTiming{}.slice;
  while (duration > std::chrono::nanoseconds::zero()) {
    if (stop.load()) co_return;
    const auto step = std::min(slice, duration);
    co_await runtime::pause_for(step);
    duration -= step;
  }
}

}  // namespace corvane::vision
