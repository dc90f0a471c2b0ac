/*
 * Keeps the recorded segments as one JSON document and edits them in memory. The describe tables
 * map the types to JSON, and load and save pass the whole document through them. Split and merge
 * look up their sources by id and finish their checks before changing anything. They then append
 * new segments and mark the sources final instead of erasing them, so the old ids can still be
 * found. Numbers for new segments come from the index's own counter, which is stored with the
 * segments.
 */
#include "core/standalone/files/local_index.hpp"

#include <cstdio>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/random.hpp"
#include "core/logging/logging.hpp"
#include "core/standalone/files/standalone_audit.hpp"
#include "core/standalone/files/verified_json_file.hpp"

namespace corvane::standalone {
namespace {

const logging::Logger kLog{"corvane_core::standalone::local_index"};

// Bars a replaced segment from being split or merged again. kAbnormal is not final, so a segment
// closed by crash recovery can still be split or merged if it has an end time.
bool is_final(LocalSegmentState state) {
  return state == LocalSegmentState::kSplit || state == LocalSegmentState::kMerged;
}

// Keeps the state of a split or merge result in step with whether it carries a tracking id.
LocalSegmentState ended_state(bool has_tracking_id) {
  return has_tracking_id ? LocalSegmentState::kBound : LocalSegmentState::kPendingBind;
}

// Takes the next number by advancing the counter first: with next_seq at 7 the segment gets 8 and
// next_seq becomes 8. Call it after the checks have passed, so a refused operation uses no number.
// The segment comes back as kOpen and is not yet in the index; the caller sets its state and
// appends it.
LocalSegment new_segment(LocalIndex& index) {
  LocalSegment segment;
  segment.hub_local_id = uuid_v4();
  segment.hub_seq = ++index.next_seq;
  return segment;
}

}  // namespace

// These texts are what the index file stores, so changing one makes files that hold the old text
// unreadable.
const codec::EnumInfo& describe(codec::Tag<LocalSegmentState>) {
  static const codec::EnumInfo info =
      codec::enumeration<LocalSegmentState>("LocalSegmentState", {{LocalSegmentState::kOpen, "open"},
                                                                  {LocalSegmentState::kPendingBind, "pending_bind"},
                                                                  {LocalSegmentState::kBound, "bound"},
                                                                  {LocalSegmentState::kAbnormal, "abnormal"},
                                                                  {LocalSegmentState::kSplit, "split"},
                                                                  {LocalSegmentState::kMerged, "merged"}});
  return info;
}

// A new member that is not optional needs codec::kDefault. Without it, index files written earlier
// fail to parse and load_local_index sets them aside whole.
const codec::RecordInfo& describe(codec::Tag<LocalSegment>) {
  static const codec::RecordInfo info =
      codec::record<LocalSegment>("LocalSegment")
          .field("hub_local_id", &LocalSegment::hub_local_id)
          .field("hub_seq", &LocalSegment::hub_seq)
          .field("state", &LocalSegment::state)
          .field("started_at", &LocalSegment::started_at)
          .field("started_at_local", &LocalSegment::started_at_local)
          .field("clock_offset_ms", &LocalSegment::clock_offset_ms)
          .field("ended_at", &LocalSegment::ended_at)
          .field("tracking_id", &LocalSegment::tracking_id)
          .field("scan_code", &LocalSegment::scan_code)
          .field("scan_timing_mode", &LocalSegment::scan_timing_mode)
          .field("file_names", &LocalSegment::file_names, codec::kDefault)
          .field("sha256", &LocalSegment::sha256)
          .field("recovered", &LocalSegment::recovered, codec::kDefault)
          .field("parent_local_id", &LocalSegment::parent_local_id)
          .field("merged_into_local_id", &LocalSegment::merged_into_local_id)
          .field("cloud_window_id", &LocalSegment::cloud_window_id)
          .field("local_file_expired", &LocalSegment::local_file_expired, codec::kDefault);
  return info;
}

// next_seq is stored beside the segments so that numbering continues after a reload.
const codec::RecordInfo& describe(codec::Tag<LocalIndex>) {
  static const codec::RecordInfo info = codec::record<LocalIndex>("LocalIndex")
                                            .field("segments", &LocalIndex::segments)
                                            .field("next_seq", &LocalIndex::next_seq);
  return info;
}

LocalIndex load_local_index(const std::filesystem::path& folder, const Clock& clock) {
  const std::filesystem::path file = folder / kIndexFileName;
  auto bytes = read_whole_file(file);
  if (!bytes) return {};
  auto index = codec::read_json<LocalIndex>(*bytes);
  if (index) return std::move(*index);

  // Kept for inspection; the hub carries on with an empty index.
  const auto unix_seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch());
  // The bad file is moved away before the caller can save, because a save writes to the same name
  // and would replace its content.
  std::filesystem::path aside = file;
  aside += fmt::format(".bad-{}", unix_seconds.count());
  const bool renamed = ::rename(file.c_str(), aside.c_str()) == 0;
  struct stat info{};
  // chmod follows symbolic links, so the mode is changed only when lstat shows that the renamed
  // entry is itself a regular file.
  if (renamed && ::lstat(aside.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    (void)::chmod(aside.c_str(), 0600);  // it may hold whatever the bad file held
  }
  kLog.warn("standalone 本地索引解析失败（坏文件{}留证、按空索引继续）：{}", renamed ? "已改名" : "改名失败",
            index.error().text);
  append_standalone_audit(folder, "index_load_failed",
                          nlohmann::json{{"error", index.error().text}, {"bad_file_renamed", renamed}}, clock);
  // The counter starts again at 0 here, so the next new segment gets hub_seq 1.
  return {};
}

Status save_local_index(const std::filesystem::path& folder, const LocalIndex& index) {
  // The record writer cannot fail, so the serialisation error of the file format never arises.
  return write_verified_json_file(folder / kIndexFileName, codec::write_json_indented(index));
}

// The pointer refers into index.segments, so appending to or erasing from that vector may
// invalidate it.
LocalSegment* find_local_segment(LocalIndex& index, std::string_view id) {
  for (LocalSegment& segment : index.segments) {
    if (segment.hub_local_id == id) return &segment;
  }
  return nullptr;
}

// The cast is sound because the other overload only reads, and the result is const again on
// return.
const LocalSegment* find_local_segment(const LocalIndex& index, std::string_view id) {
  return find_local_segment(const_cast<LocalIndex&>(index), id);
}

Result<std::pair<LocalSegment, LocalSegment>> split_local_segment(LocalIndex& index, std::string_view id, WallTime at) {
  LocalSegment* source = find_local_segment(index, id);
  if (!source) return fail("要切分的片段在本机索引里找不到");
  if (!source->ended_at) return fail("片段还没有结束，不能切分");
  // Both comparisons are strict, so neither child can have zero length. A segment from 10:00 to
  // 10:10 cut at 10:04 gives 10:00 to 10:04 and 10:04 to 10:10.
  if (!(source->started_at < at && at < *source->ended_at)) return fail("切分点必须落在片段起止之间");
  if (is_final(source->state)) return fail("片段已经切分或合并过了");

  // Builds one child from the parent. new_segment changes the counter but not the vector, so
  // `source` stays valid across both calls. sha256 and cloud_window_id are not copied and stay
  // empty in the children.
  auto child = [&](WallTime from, WallTime to) {
    LocalSegment segment = new_segment(index);
    segment.state = ended_state(source->tracking_id.has_value());
    segment.started_at = from;
    segment.ended_at = to;
    segment.parent_local_id = source->hub_local_id;
    segment.started_at_local = source->started_at_local;
    segment.clock_offset_ms = source->clock_offset_ms;
    segment.tracking_id = source->tracking_id;
    segment.scan_code = source->scan_code;
    segment.scan_timing_mode = source->scan_timing_mode;
    // Both children list all of the parent's files; the time range is what tells them apart.
    segment.file_names = source->file_names;
    segment.recovered = source->recovered;
    segment.local_file_expired = source->local_file_expired;
    return segment;
  };
  // Braced initialisers run left to right, so the earlier child gets the lower number: with
  // next_seq at 7 the children get 8 and 9.
  std::pair<LocalSegment, LocalSegment> children{child(source->started_at, at), child(at, *source->ended_at)};
  // Must come before the appends, since a growing vector may move its elements and leave `source`
  // dangling.
  source->state = LocalSegmentState::kSplit;
  index.segments.push_back(children.first);  // `source` is not used past this point
  index.segments.push_back(children.second);
  return children;
}

// The order of the ids matters: `first` must be the earlier segment. The sources point forward to
// the result through merged_into_local_id, while split children point back through
// parent_local_id.
Result<LocalSegment> merge_local_segments(LocalIndex& index, std::string_view first_id, std::string_view second_id) {
  LocalSegment* first = find_local_segment(index, first_id);
  if (!first) return fail("要合并的第一段在本机索引里找不到");
  LocalSegment* second = find_local_segment(index, second_id);
  if (!second) return fail("要合并的第二段在本机索引里找不到");
  if (is_final(first->state) || is_final(second->state)) return fail("一段已经切分或合并过了，不能重复合并");
  if (!first->ended_at) return fail("第一段还没有结束，不能合并");
  // A segment still being recorded would otherwise become final while its files keep growing.
  if (!second->ended_at) return fail("第二段还没有结束，不能合并");
  // The cast drops the fraction toward zero: a gap of 2.9 s counts as 2 and passes, 3.0 s is
  // refused, an overlap of 0.4 s counts as 0 and passes, and an overlap of 1.0 s gives -1 and is
  // refused.
  const auto gap = std::chrono::duration_cast<std::chrono::seconds>(second->started_at - *first->ended_at);
  if (gap.count() < 0 || gap.count() > 2) return fail("只能合并时间相邻的两段（第一段结束紧接第二段开始）");

  LocalSegment merged = new_segment(index);
  merged.state = ended_state(first->tracking_id.has_value() || second->tracking_id.has_value());
  merged.started_at = first->started_at;
  merged.started_at_local = first->started_at_local;
  merged.clock_offset_ms = first->clock_offset_ms;
  merged.scan_timing_mode = first->scan_timing_mode;
  merged.ended_at = second->ended_at;
  // The first segment wins when both have a value. Tracking id and scan code are chosen
  // separately, so they can come from different sources.
  merged.tracking_id = first->tracking_id ? first->tracking_id : second->tracking_id;
  merged.scan_code = first->scan_code ? first->scan_code : second->scan_code;
  merged.file_names = first->file_names;
  // Files stay in recording order, the first segment's before the second's.
  merged.file_names.insert(merged.file_names.end(), second->file_names.begin(), second->file_names.end());
  merged.recovered = first->recovered || second->recovered;
  // One expired source is enough to mark the whole result as expired.
  merged.local_file_expired = first->local_file_expired || second->local_file_expired;
  // Both sources are updated before the append, which may move the vector's elements.
  for (LocalSegment* source : {first, second}) {
    source->state = LocalSegmentState::kMerged;
    source->merged_into_local_id = merged.hub_local_id;
  }
  index.segments.push_back(merged);  // `first` and `second` are not used past this point
  return merged;
}

}  // namespace corvane::standalone
