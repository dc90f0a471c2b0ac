#pragma once
// The cloud tick's segment pass: keeps the backend's `pack_video_segments` rows in step with the
// segment files in the Lumetra data folder, and the folder within its age and size limits without
// touching what the cloud protects. One pass:
//   A. removes leftover fragments (small files that stopped growing, unless a capture child still
//      holds one open), lists the usable segments,
//      loads the reconcile outbox and refreshes the recorder's disk facts;
//   B. upserts one row per usable segment, one request per camera;
//   C. asks the backend which of the files are protected (100 names a request);
//   D. deletes what the retention plan picks (never a protected file, nor one the recorder may
//      still be writing) and notes every deleted name in the outbox.
// The hub only ever reads the `protected` column; rows never carry it.
//
// Runs inside the tick task, one step after the other; file work on the blocking pool, each
// network request awaited before the next. Every access to the runtime takes one lock at a time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/config/lumetra_section.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/lumetra/segments/recorder_helpers.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/lumetra/shared_state/runtime.hpp"

namespace corvane::lumetra {

inline constexpr std::string_view kSegmentsTable = "pack_video_segments";

// The rows of one upsert: the camera they belong to and their row objects, oldest first.
struct SegmentBatch {
  std::optional<std::string> camera_id;
  std::vector<nlohmann::json> rows;

  bool operator==(const SegmentBatch&) const = default;
};

// A batch whose camera is no longer in the cloud roster, and how many rows it holds.
struct UnknownCameraTally {
  std::string camera_id;
  std::size_t rows = 0;

  bool operator==(const UnknownCameraTally&) const = default;
};

struct SegmentBatches {
  std::vector<SegmentBatch> batches;
  std::vector<UnknownCameraTally> unknown_cameras;
};

struct SegmentSyncOutcome {
  std::vector<SegmentFile> kept;  // the usable segments, oldest first
  std::uint64_t registered = 0;   // rows accepted by this pass's upserts
  ReconcileOutbox outbox;         // as loaded and changed by this pass, for the delete reconcile
};

// Removes one file; the system's reason on failure. Tests replace it to make a removal fail.
using SegmentRemover = std::function<Status(const std::filesystem::path&)>;

struct SegmentSyncOptions {
  SegmentRemover remove_file;  // empty: unlink
};

// A leftover fragment: at most 4095 bytes and last written more than `segment_seconds` before now.
bool is_residual_segment(const SegmentFile& segment, WallTime now, std::uint32_t segment_seconds);

// Batches whose camera id the non-empty roster lacks get `camera_id` null in every row (one tally
// each, in batch order); an empty roster downgrades nothing. Then every row of a batch gets every
// key that some row of that batch has (null where missing), so one upsert body has one key set.
SegmentBatches build_segment_batches(std::vector<SegmentBatch> batches, const std::set<std::string>& roster_ids);

// "?hub_id=eq.<id>&file_name=in.(<names>)&select=file_name,protected": the id percent-encoded, each
// name double-quoted (`"` and `\` escaped with `\`) and then percent-encoded, so that no name can
// end the list or add a filter.
std::string protected_lookup_query(std::string_view hub_row_id, const std::vector<std::string>& names);

// The `file_name` of every element of a JSON array whose `protected` is the boolean true; any other
// reply gives none.
std::set<std::string> parse_protected_names(const nlohmann::json& reply);

// The union of the sets, or the first error in list order.
Result<std::set<std::string>> merge_protected_results(const std::vector<Result<std::set<std::string>>>& results);

// One segment pass over the data folder of `section`. Never fails: failures are warnings. After a
// failed protection look-up the clean-up of this pass ages nothing out and keeps only the disk cap,
// over the names the last successful look-up protected (RetentionBound::cap_only). The current time
// is the runtime's clock.
boost::asio::awaitable<SegmentSyncOutcome> sync_segments(const LumetraCloudContext& context,
                                                         const config::LumetraSection& section, LumetraRuntime& runtime,
                                                         SegmentSyncOptions options = {});

}  // namespace corvane::lumetra
