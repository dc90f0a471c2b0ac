#pragma once
// The standalone mode's segment index, "standalone-index.json" in the standalone folder: every
// recorded stretch the hub knows (LocalSegment) and the last sequence number issued. The
// supervisor owns the one index of the process and lends it to the runner and the command handler
// within its own task; nothing here locks the index itself. File operations are blocking.
//
// Split and merge change the index in memory only; the caller saves it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"

namespace corvane::standalone {

inline constexpr std::string_view kIndexFileName = "standalone-index.json";

enum class LocalSegmentState {
  kOpen,         // still being recorded, no `ended_at`
  kPendingBind,  // ended, not bound to an order yet
  kBound,        // ended and bound to an order (`tracking_id`)
  kAbnormal,     // closed by crash recovery
  kSplit,        // replaced by two children (final)
  kMerged,       // replaced, with a neighbour, by one new segment (final)
};
const codec::EnumInfo& describe(codec::Tag<LocalSegmentState>);

// Written with all seventeen members in this order, null for a missing optional. Reading: the
// required members must be present and not null; `file_names`, `recovered` and
// `local_file_expired` may be missing (defaults) but not null; unknown members are dropped.
struct LocalSegment {
  std::string hub_local_id;  // unique within the index
  std::uint64_t hub_seq = 0;
  LocalSegmentState state = LocalSegmentState::kOpen;
  WallTime started_at{};
  std::string started_at_local;  // stored as given
  std::int64_t clock_offset_ms = 0;
  std::optional<WallTime> ended_at;
  std::optional<std::string> tracking_id;
  std::optional<std::string> scan_code;
  std::string scan_timing_mode;
  std::vector<std::string> file_names;
  std::optional<std::string> sha256;
  bool recovered = false;
  std::optional<std::string> parent_local_id;
  std::optional<std::string> merged_into_local_id;
  std::optional<std::string> cloud_window_id;
  bool local_file_expired = false;

  bool operator==(const LocalSegment&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<LocalSegment>);

struct LocalIndex {
  std::vector<LocalSegment> segments;  // in the order they were added
  std::uint64_t next_seq = 0;          // the last number issued (0: none yet)

  bool operator==(const LocalIndex&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<LocalIndex>);

// The index in `folder`. A file that cannot be read gives an empty index silently. A file that is
// not exactly one index document is renamed to "standalone-index.json.bad-<Unix seconds>", a
// warning and the audit line "index_load_failed" ({"error", "bad_file_renamed"}) are written, and
// the result is an empty index. Never fails.
LocalIndex load_local_index(const std::filesystem::path& folder, const Clock& clock = system_clock());

// Writes the whole index (two-space indentation, no final line feed) through
// write_verified_json_file; its error text on failure.
Status save_local_index(const std::filesystem::path& folder, const LocalIndex& index);

// The first segment whose `hub_local_id` is `id` byte for byte, or null.
LocalSegment* find_local_segment(LocalIndex& index, std::string_view id);
const LocalSegment* find_local_segment(const LocalIndex& index, std::string_view id);

// Replaces an ended segment by two children meeting at `at` (strictly inside it). Errors, checked
// in this order: "要切分的片段在本机索引里找不到", "片段还没有结束，不能切分",
// "切分点必须落在片段起止之间", "片段已经切分或合并过了". The children are appended and returned.
Result<std::pair<LocalSegment, LocalSegment>> split_local_segment(LocalIndex& index, std::string_view id, WallTime at);

// Replaces two adjacent ended segments by one. Errors, checked in this order:
// "要合并的第一段在本机索引里找不到", "要合并的第二段在本机索引里找不到",
// "一段已经切分或合并过了，不能重复合并", "第一段还没有结束，不能合并",
// "第二段还没有结束，不能合并", "只能合并时间相邻的两段（第一段结束紧接第二段开始）" (the gap from the
// first's end to the second's start, in whole seconds toward zero, must be 0 to 2). The new segment
// is appended and returned.
Result<LocalSegment> merge_local_segments(LocalIndex& index, std::string_view first_id, std::string_view second_id);

}  // namespace corvane::standalone
