#pragma once
// Pure helpers of the pack-camera card: how long the disk and the cap can hold recordings, and a
// short tail of a capture device's identity that tells identical cameras apart.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::devices {

struct RecordingCapacityInput {
  std::vector<std::uint64_t> segment_sizes;  // bytes of recent segment files; at most 20 are used
  std::uint32_t segment_seconds = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint64_t free_bytes = 0;
  std::uint64_t cap_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t ring_hours = 0;
};

struct RecordingCapacity {
  double bytes_per_hour = 0.0;
  bool measured = false;  // rate from segment sizes rather than from the picture size
  double days_by_space = 0.0;
  double days_by_cap = 0.0;
  std::uint32_t recommended_ring_hours = 24;  // 720, 336, 168, 72 or 24
  bool low_space = false;
  bool cap_nearly_full = false;
  bool retention_unreachable_by_space = false;
  bool retention_unreachable_by_cap = false;
};

RecordingCapacity estimate_recording_capacity(const RecordingCapacityInput& input);

// The last 4 to 6 letters and digits (upper case) of the part after the first ":" and the last "#".
std::optional<std::string> identity_tail(std::optional<std::string_view> identity);

}  // namespace corvane::devices
