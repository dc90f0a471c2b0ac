#include "core/lumetra/segments/retention.hpp"

#include "core/logging/logging.hpp"

namespace corvane::lumetra {
namespace {

const logging::Logger kLog{"corvane_core::lumetra"};

}  // namespace

std::uint64_t ring_hours_kept(std::int64_t configured) {
  return configured < static_cast<std::int64_t>(kRingHoursFloor) ? kRingHoursFloor
                                                                   : static_cast<std::uint64_t>(configured);
}

std::uint64_t RingHoursNotice::read(std::int64_t configured) {
  const std::uint64_t kept = ring_hours_kept(configured);
  std::lock_guard lock(mutex_);
  if (configured >= static_cast<std::int64_t>(kRingHoursFloor)) {
    reported_.reset();
  } else if (reported_ != configured) {
    reported_ = configured;
    kLog.warn("lumetra: 配置的录像保留时长 ring_hours = {} 小于 {} 小时，清理录像时按 {} 小时保留（配置文件保持原值）",
              configured, kRingHoursFloor, kRingHoursFloor);
  }
  return kept;
}

}  // namespace corvane::lumetra
