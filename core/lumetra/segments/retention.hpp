#pragma once
// The recording ring's retention rule: how long the ring keeps recordings for a configured
// `ring_hours`. Every path that deletes segments by age reads the ring length here.
//
// `config.toml` takes any integer for `ring_hours` while the settings window refuses values below
// 1. A value of 0 or below would put the cutoff at now or later and delete every recording but the
// one being written, so such a value is read as the window's floor of 1 hour; the file keeps what
// it holds.
#include <cstdint>
#include <mutex>
#include <optional>

namespace corvane::lumetra {

inline constexpr std::uint64_t kRingHoursFloor = 1;

// The hours the ring keeps for a configured `ring_hours`: the value itself, or kRingHoursFloor
// when it is below that.
std::uint64_t ring_hours_kept(std::int64_t configured);

// ring_hours_kept for a deleting loop, which reports a value below the floor once: again only
// after the configured value changed. One per loop, kept for the loop's life; safe from any thread.
class RingHoursNotice {
 public:
  std::uint64_t read(std::int64_t configured);

 private:
  std::mutex mutex_;
  std::optional<std::int64_t> reported_;  // the below-floor value last reported
};

}  // namespace corvane::lumetra
