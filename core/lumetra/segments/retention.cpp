/*
 * Plans which segments to delete, without touching the disk. A pass settles the ring length,
 * chooses names by age and then by the cap, and finally splits off those that may still be in
 * writing. The planning relies on a listing sorted from oldest to newest, since the cap takes
 * files in list order. The one state kept between passes is the notice's last reported value,
 * guarded by its mutex.
 */
#include "core/lumetra/segments/retention.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <string_view>

#include "core/logging/logging.hpp"

namespace corvane::lumetra {
namespace {

const logging::Logger kLog{"corvane_core::lumetra"};

constexpr std::int64_t kEarliestNs = std::numeric_limits<std::int64_t>::min();

// `now` minus `seconds`; the earliest time when the span or the result leaves WallTime's range.
WallTime seconds_before(WallTime now, std::uint64_t seconds) {
  // Three limits are checked in turn: the product in 64 bits, its fit into a signed count, and the
  // subtraction itself. The second must come before the cast, which would otherwise turn a huge
  // span negative and move the result past `now`.
  std::uint64_t span = 0;
  std::int64_t at = 0;
  if (__builtin_mul_overflow(seconds, std::uint64_t{1'000'000'000}, &span) ||
      span > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      __builtin_sub_overflow(now.time_since_epoch().count(), static_cast<std::int64_t>(span), &at)) {
    return WallTime{std::chrono::nanoseconds{kEarliestNs}};
  }
  return WallTime{std::chrono::nanoseconds{at}};
}

}  // namespace

std::uint64_t ring_hours_kept(std::int64_t configured) {
  // The comparison is signed, so -5 becomes 1 rather than a huge unsigned number of hours; 24
  // stays 24.
  return configured < static_cast<std::int64_t>(kRingHoursFloor) ? kRingHoursFloor
                                                                 : static_cast<std::uint64_t>(configured);
}

std::uint64_t RingHoursNotice::read(std::int64_t configured) {
  const std::uint64_t kept = ring_hours_kept(configured);
  std::lock_guard lock(mutex_);
  // A valid value resets the memory. The sequence 0, 0, -2, 24, 0 thus warns at the first 0, at -2
  // and at the last 0.
  if (configured >= static_cast<std::int64_t>(kRingHoursFloor)) {
    reported_.reset();
  } else if (reported_ != configured) {
    reported_ = configured;
    kLog.warn("lumetra: 配置的录像保留时长 ring_hours = {} 小于 {} 小时，清理录像时按 {} 小时保留（配置文件保持原值）",
              configured, kRingHoursFloor, kRingHoursFloor);
  }
  return kept;
}

std::uint64_t disk_cap_bytes_of(std::uint64_t disk_cap_gb) {
  constexpr std::uint64_t kLimitGb = std::uint64_t{1} << 34;
  // Shifting by 30 multiplies by 2^30, so 2^34 would need 2^64 and is capped instead.
  return disk_cap_gb < kLimitGb ? disk_cap_gb << 30 : std::numeric_limits<std::uint64_t>::max();
}

RetentionPlan ring_deletion_plan(const std::vector<SegmentFile>& files, const std::set<std::string>& protected_names,
                                 WallTime now, std::uint64_t ring_hours, std::uint64_t cap_bytes) {
  RetentionPlan plan;
  for (const SegmentFile& file : files) {
    plan.total_bytes += file.size;
    if (protected_names.contains(file.name)) plan.protected_bytes += file.size;
  }
  // Protected bytes count towards the cap, so unprotected files have to make room for them. For
  // example, unprotected files of 40, 30 and 50 bytes with a cap of 60 start at 120; if the first
  // is aged out, 80 remain, the second is taken for the cap, and the loop stops at 50.
  std::uint64_t remaining = plan.total_bytes;
  const auto take = [&](const SegmentFile& file) {
    plan.delete_names.push_back(file.name);
    remaining -= std::min(remaining, file.size);
  };

  std::uint64_t ring_seconds = 0;
  if (__builtin_mul_overflow(ring_hours, std::uint64_t{3600}, &ring_seconds)) {
    ring_seconds = std::numeric_limits<std::uint64_t>::max();
  }
  // A ring longer than WallTime can express reaches before every file.
  const WallTime cutoff = seconds_before(now, ring_seconds);
  // Shared by both loops, so a file aged out is not taken again for the cap and a repeated name is
  // planned once.
  std::set<std::string> chosen;
  for (const SegmentFile& file : files) {
    if (file.start < cutoff && !protected_names.contains(file.name) && chosen.insert(file.name).second) take(file);
  }
  for (const SegmentFile& file : files) {
    if (remaining <= cap_bytes) break;
    if (!protected_names.contains(file.name) && chosen.insert(file.name).second) take(file);
  }
  plan.protected_over_cap = cap_bytes < plan.protected_bytes;
  return plan;
}

std::set<std::string> segments_maybe_in_writing(const std::vector<SegmentFile>& files, WallTime now,
                                                std::uint32_t segment_seconds) {
  // The keys are views into the names in `files`, which must stay unchanged while the map is in
  // use. "cam1/seg-a.mp4" falls under "cam1", a bare name under the empty key.
  std::map<std::string_view, const SegmentFile*> newest_by_folder;
  std::set<std::string> names;
  const WallTime quiet_since = seconds_before(now, segment_seconds);
  for (const SegmentFile& file : files) {
    const std::size_t slash = file.name.rfind('/');
    const std::string_view folder =
        slash == std::string::npos ? std::string_view{} : std::string_view(file.name).substr(0, slash);
    const SegmentFile*& newest = newest_by_folder[folder];
    // On equal start times the later entry in the listing wins.
    if (newest == nullptr || newest->start <= file.start) newest = &file;
    if (file.modified >= quiet_since) names.insert(file.name);
  }
  // The newest file is added however long ago it was written, so a folder whose recorder has gone
  // quiet still keeps one.
  for (const auto& [folder, file] : newest_by_folder) names.insert(file->name);
  return names;
}

RetentionPass plan_retention_pass(const std::vector<SegmentFile>& files, const std::set<std::string>& protected_names,
                                  WallTime now, const config::LumetraSection& section, RingHoursNotice& notice,
                                  RetentionBound bound) {
  RetentionPass pass;
  // A ring longer than any time ages nothing out.
  const std::uint64_t ring_hours =
      bound == RetentionBound::cap_only ? std::numeric_limits<std::uint64_t>::max() : notice.read(section.ring_hours);
  // With `cap_only` the notice is not consulted, so no warning is logged and its memory stays as
  // it was.
  pass.plan = ring_deletion_plan(files, protected_names, now, ring_hours, disk_cap_bytes_of(section.disk_cap_gb));
  // The split comes after planning, so bytes of files left for later already count as freed and no
  // other file is chosen in their place; a pass can therefore end above the cap.
  const std::set<std::string> in_writing = segments_maybe_in_writing(files, now, section.segment_seconds);
  for (const std::string& name : pass.plan.delete_names) {
    (in_writing.contains(name) ? pass.left_for_later : pass.delete_names).push_back(name);
  }
  return pass;
}

}  // namespace corvane::lumetra
