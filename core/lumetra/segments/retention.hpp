#pragma once
// The Lumetra recorder's retention rule (the `[lumetra]` section's segments), in one place for
// every path that deletes its segments (the cloud tick's clean-up, the standalone trim) and for the
// page's estimate of what the ring keeps: the ring length read from `ring_hours`, the cap from
// `disk_cap_gb`, the plan of deletions, and the files the recorder may still be writing, which a
// pass leaves for later. The vision cameras' rings follow a rule of their own, by their ring length
// alone, with no cap and no protection: `expired_ring_segments` (segment_files.hpp).
//
// `config.toml` takes any integer for `ring_hours` while the settings window refuses values below
// 1. A value of 0 or below would put the cutoff at now or later and delete every recording but the
// one being written, so such a value is read as the window's floor of 1 hour; the file keeps what
// it holds.
//
// Pure functions, but for RingHoursNotice and plan_retention_pass, which report through it.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.hpp"
#include "core/config/lumetra_section.hpp"
#include "core/lumetra/segments/segment_files.hpp"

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

// `disk_cap_gb` in bytes (GiB); the largest value from 2^34 GiB up.
std::uint64_t disk_cap_bytes_of(std::uint64_t disk_cap_gb);

struct RetentionPlan {
  std::vector<std::string> delete_names;  // in the order chosen
  std::uint64_t total_bytes = 0;          // the whole list, before any deletion
  std::uint64_t protected_bytes = 0;
  bool protected_over_cap = false;  // the cap is below the protected bytes alone

  bool operator==(const RetentionPlan&) const = default;
};

// The ring's deletions for a sorted listing: first unprotected files that started before now minus
// `ring_hours` (a file exactly at the cutoff stays), then, while the remaining bytes exceed
// `cap_bytes`, further unprotected files from the oldest. Protected files are never chosen.
// A ring length that reaches before the earliest time ages nothing out.
RetentionPlan ring_deletion_plan(const std::vector<SegmentFile>& files, const std::set<std::string>& protected_names,
                                 WallTime now, std::uint64_t ring_hours, std::uint64_t cap_bytes);

// Names of a listing whose file the recorder may still be writing: the newest of each folder (the
// data folder itself or one camera sub-folder), and every file last written no more than
// `segment_seconds` before now (or after it). Deleting such a file loses the recording silently
// (unlinking an open file succeeds here), so a pass leaves these for later.
std::set<std::string> segments_maybe_in_writing(const std::vector<SegmentFile>& files, WallTime now,
                                                std::uint32_t segment_seconds);

// What a pass keeps the recordings within: the ring length and the cap, or the cap alone (while the
// cloud cannot say what it protects, no file is aged out, but the disk stays bounded).
enum class RetentionBound { ring_and_cap, cap_only };

// One pass of a deleting loop over a sorted listing, under the section's limits.
struct RetentionPass {
  RetentionPlan plan;                       // ring length through the notice, cap through disk_cap_bytes_of
  std::vector<std::string> delete_names;    // the plan's names the recorder cannot be writing, plan order
  std::vector<std::string> left_for_later;  // the plan's names it may still be writing, plan order
};
RetentionPass plan_retention_pass(const std::vector<SegmentFile>& files, const std::set<std::string>& protected_names,
                                  WallTime now, const config::LumetraSection& section, RingHoursNotice& notice,
                                  RetentionBound bound = RetentionBound::ring_and_cap);

}  // namespace corvane::lumetra
