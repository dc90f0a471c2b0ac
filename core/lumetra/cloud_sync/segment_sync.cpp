/*
 * Runs one round of segment upkeep: clear stale fragments, register the usable segments in the
 * cloud, ask which are protected, then delete what the retention plan names. The phases share one
 * listing, `outcome.kept`, which must stay unchanged because the later steps hold indexes,
 * pointers and views into it. Protection is looked up before anything is planned for deletion, and
 * a failed look-up narrows the clean-up instead of stopping it. Deleted names go into the outbox,
 * which is saved and handed back in the outcome for the later report.
 */
#include "core/lumetra/cloud_sync/segment_sync.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include <unistd.h>

#include <fmt/core.h>

#include "core/base/atomic_file.hpp"
#include "core/base/instant.hpp"
#include "core/cloud/rest_client.hpp"
#include "core/config/env_inputs.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cameras/camera_list.hpp"
#include "core/lumetra/cloud_sync/reconcile_outbox.hpp"
#include "core/lumetra/recorder/recorder_disk.hpp"
#include "core/lumetra/segments/retention.hpp"
#include "core/lumetra/segments/segment_tail.hpp"
#include "core/net/url.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::lumetra {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

const logging::Logger kLog{"corvane_core::lumetra"};

constexpr std::uint64_t kResidualMaxBytes = 4095;
// The names travel in the query string of a GET, so the chunk size bounds the length of the URL.
constexpr std::size_t kLookupChunk = 100;
constexpr std::uint64_t kBytesPerMiB = 1048576;

Status unlink_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return ok();
  // A file that is already gone counts as a failure too, with the system's text for it.
  return fail(errno_text(errno));
}

// "<camera>×<rows>" per tally, joined by ",".
std::string tally_text(const std::vector<UnknownCameraTally>& tallies) {
  // Two rows of cam1 and five of cam2 give "cam1×2,cam2×5". The row counts are part of the text,
  // so a changed count is warned about again.
  std::string text;
  for (const UnknownCameraTally& tally : tallies) {
    if (!text.empty()) text += ',';
    text += fmt::format("{}×{}", tally.camera_id, tally.rows);
  }
  return text;
}

// Warns about downgraded cameras once per change of the set: the text of the last warning is kept
// for the whole process.
void warn_unknown_cameras(const std::vector<UnknownCameraTally>& tallies) {
  // process-wide: keeps repeats out of the process's log
  static std::mutex mutex;
  static std::string last_warning;
  const std::string text = tally_text(tallies);
  // Covers both the comparison and the store, so two callers with the same text cannot both warn.
  std::lock_guard lock(mutex);
  if (text != last_warning) {
    kLog.warn("lumetra: 片段登记含已不在云端名册的 camera_id（已降级为空照常登记）：{}", text);
  }
  last_warning = text;
}

// The kept entries grouped by camera, groups in the order of their first entry, each a batch of
// rows: an entry of at most 4095 bytes gets a row only as the last of its group.
std::vector<SegmentBatch> segment_rows_by_camera(const std::vector<SegmentFile>& kept,
                                                 const config::LumetraSection& section,
                                                 const LumetraCloudContext& context) {
  // The map sorts its keys, so the order of first appearance has to be kept separately.
  std::vector<std::optional<std::string>> order;
  std::map<std::optional<std::string>, std::vector<const SegmentFile*>> groups;
  for (const SegmentFile& entry : kept) {
    auto camera = segment_camera_id(section, entry.name);
    // try_emplace copies the key, which leaves `camera` intact for the move into `order` on the
    // next line.
    auto [it, added] = groups.try_emplace(camera);
    if (added) order.push_back(std::move(camera));
    // Points into `kept`, which the caller must leave alone until the rows are built.
    it->second.push_back(&entry);
  }
  std::vector<SegmentBatch> batches;
  for (const auto& camera : order) {
    const auto& entries = groups.at(camera);
    SegmentBatch batch{camera, {}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const SegmentFile& entry = *entries[i];
      // The neighbour is taken within the same camera, so a segment's estimated end is not derived
      // from another camera's start.
      const SegmentFile* next = i + 1 < entries.size() ? entries[i + 1] : nullptr;
      // Sizes 9000, 2000 and 3000 give rows for the first and the third. The small middle entry
      // gets none, yet it still serves as `next` for the first one's end time.
      if (entry.size <= kResidualMaxBytes && next != nullptr) continue;
      json row = {
          {"organization_id", context.rest.org_id},
          {"hub_id", context.hub_row_id},
          {"file_name", entry.name},
          {"start_at", format_rfc3339(entry.start, TimeForm::kOffset)},
          {"end_at", format_rfc3339(segment_end_estimate(entry, next, section.segment_seconds), TimeForm::kOffset)},
          {"size_bytes", entry.size}};
      // Without a camera the key is left out altogether; since a batch holds one camera's rows,
      // they all have it or all lack it.
      if (camera) row["camera_id"] = *camera;
      batch.rows.push_back(std::move(row));
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

}  // namespace

// Small alone is not enough, as a segment that has just begun is small too. With 60-second
// segments at 12:00:00, a small file last written at 11:59:00 stays, and one from 11:58:59 is
// residual.
bool is_residual_segment(const SegmentFile& segment, WallTime now, std::uint32_t segment_seconds) {
  if (segment.size > kResidualMaxBytes) return false;
  // Compared against a bound on the last write, so no difference of two file times can overflow.
  return segment.modified < now - std::chrono::seconds{segment_seconds};
}

SegmentBatches build_segment_batches(std::vector<SegmentBatch> batches, const std::set<std::string>& roster_ids) {
  SegmentBatches out;
  for (SegmentBatch& batch : batches) {
    // An empty roster is taken as not known, not as having no cameras; otherwise every row would
    // lose its camera before the rows were first published.
    if (batch.camera_id && !roster_ids.empty() && !roster_ids.contains(*batch.camera_id)) {
      // The rows lose the id but `batch.camera_id` keeps it, so a failure of this batch can still
      // be logged under the camera's name.
      for (json& row : batch.rows) row["camera_id"] = nullptr;
      out.unknown_cameras.push_back(UnknownCameraTally{*batch.camera_id, batch.rows.size()});
    }
    std::set<std::string> keys;
    // PostgREST expects all objects of one bulk insert to have the same keys. If one row has {a,
    // b} and another {a}, the second gets b as null.
    for (const json& row : batch.rows) {
      for (const auto& [key, value] : row.items()) keys.insert(key);
    }
    for (json& row : batch.rows) {
      for (const std::string& key : keys) {
        if (!row.contains(key)) row[key] = nullptr;
      }
    }
    out.batches.push_back(std::move(batch));
  }
  return out;
}

// `names` must not be empty, as the filter would then be an empty list; the caller's loop passes
// at least one name each time.
std::string protected_lookup_query(std::string_view hub_row_id, const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    if (!list.empty()) list += ',';
    list += cloud::postgrest_quoted_item(name);
  }
  return fmt::format("?hub_id=eq.{}&file_name=in.({})&select=file_name,protected", net::percent_encode(hub_row_id),
                     list);
}

std::set<std::string> parse_protected_names(const json& reply) {
  if (!reply.is_array()) return {};
  return protected_file_names(reply.get<std::vector<json>>());
}

Result<std::set<std::string>> merge_protected_results(const std::vector<Result<std::set<std::string>>>& results) {
  std::set<std::string> merged;
  for (const auto& result : results) {
    // One failed chunk fails the whole merge. A partial set would make protected names of the
    // missing chunk look free to delete. No results at all merge to an empty set, which is a
    // success.
    if (!result) return std::unexpected(result.error());
    merged.insert(result->begin(), result->end());
  }
  return merged;
}

asio::awaitable<SegmentSyncOutcome> sync_segments(const LumetraCloudContext& context,
                                                  const config::LumetraSection& section, LumetraRuntime& runtime,
                                                  SegmentSyncOptions options) {
  const SegmentRemover remove = options.remove_file ? options.remove_file : SegmentRemover(unlink_file);
  const std::uint32_t segment_seconds = section.segment_seconds;
  SegmentSyncOutcome outcome;

  // A. Listing and leftover fragments.
  const fs::path folder = config::lumetra_data_dir(section);
  std::vector<SegmentFile> entries = co_await runtime::run_blocking([folder] { return list_segments_sorted(folder); });
  const WallTime now = runtime.clock().wall_now();
  for (const SegmentFile& entry : entries) {
    if (!is_residual_segment(entry, now, segment_seconds)) continue;
    const fs::path path = entry.path;
    // A stalled capture child may still hold it: deleted now, what it writes on resuming is lost.
    const bool removed = co_await runtime::run_blocking([remove, path]() -> bool {
      // Checked right before the removal in the same blocking call, which keeps the gap between
      // the two short.
      if (held_by_capture_child(path)) return false;
      return remove(path).has_value();
    });
    if (removed) kLog.info("lumetra: 清除残段文件 {}", entry.name);
  }
  outcome.kept = usable_segments(entries, now, segment_seconds);
  // Loaded before phase D, so names deleted in this round are added to those still waiting and the
  // save does not drop older ones.
  outcome.outbox = co_await runtime::run_blocking([] { return load_reconcile_outbox(); });
  co_await refresh_recorder_disk_state(folder, section, runtime);

  // B. Registration.
  if (!outcome.kept.empty()) {
    std::set<std::string> roster_ids;
    for (const PackCameraRow& row : co_await runtime.lumetra_roster_rows()) roster_ids.insert(row.id);
    SegmentBatches built = build_segment_batches(segment_rows_by_camera(outcome.kept, section, context), roster_ids);
    if (!built.unknown_cameras.empty()) warn_unknown_cameras(built.unknown_cameras);
    bool all_sent = true;
    // Each camera's rows go in a request of their own, so a group the cloud rejects does not hold
    // back the others.
    for (SegmentBatch& batch : built.batches) {
      if (batch.rows.empty()) continue;
      // Counted here because the rows are moved into the request before the result is known.
      const std::size_t count = batch.rows.size();
      // Every round sends all kept segments again; the conflict key of hub and file name makes
      // that an update of the existing row and not a duplicate.
      auto sent = co_await lumetra_rest_upsert(context.rest, std::string(kSegmentsTable), "hub_id,file_name",
                                               json(std::move(batch.rows)));
      if (sent) {
        outcome.registered += count;
        continue;
      }
      all_sent = false;
      kLog.warn(
          "lumetra: 片段清单同步失败（分组 camera_id={}，{} 行被拒，下轮重试）reason_code=segment_batch_upsert_failed：{}",
          batch.camera_id.value_or(""), count, sent.error().text);
    }
    // A single rejected group keeps the old time, so the stamp means that everything listed was
    // registered. A round with no usable segments does not move it either.
    if (all_sent) co_await runtime.set_last_sync_at(runtime.clock().wall_now());
  }

  // C. Protection look-up.
  std::vector<Result<std::set<std::string>>> results;
  // 250 names are asked for in three calls of 100, 100 and 50.
  for (std::size_t from = 0; from < outcome.kept.size(); from += kLookupChunk) {
    std::vector<std::string> chunk;
    for (std::size_t i = from; i < std::min(outcome.kept.size(), from + kLookupChunk); ++i) {
      chunk.push_back(outcome.kept[i].name);
    }
    auto reply =
        co_await lumetra_rest_call(context.rest, "GET", std::string(kSegmentsTable),
                                   protected_lookup_query(context.hub_row_id, chunk), std::nullopt, std::nullopt);
    if (!reply) {
      // The error is stored before leaving the loop, because merge_protected_results learns of the
      // failure from it; without it the names gathered so far would pass for a full answer.
      results.emplace_back(std::unexpected(reply.error()));
      break;
    }
    results.emplace_back(parse_protected_names(*reply));
  }
  auto merged = merge_protected_results(results);
  // Without the cloud's answer what it protects now is unknown: nothing is aged out, but the cap
  // still holds, over the protection the last answer gave, so that an outage cannot fill the disk.
  std::set<std::string> protected_names;
  RetentionBound bound = RetentionBound::ring_and_cap;
  if (merged) {
    protected_names = std::move(*merged);
    // Remembered for a later round whose look-up fails; that round falls back to this set.
    co_await runtime.set_protected_segment_names(protected_names);
  } else {
    kLog.warn("lumetra: 反查保护状态失败（本轮只按磁盘上限清理，沿用上次的保护名单）：{}", merged.error().text);
    protected_names = co_await runtime.protected_segment_names();
    bound = RetentionBound::cap_only;
  }

  // D. Local clean-up.
  const WallTime plan_at = runtime.clock().wall_now();
  const RetentionPass pass =
      plan_retention_pass(outcome.kept, protected_names, plan_at, section, runtime.ring_hours_notice(), bound);
  const RetentionPlan& plan = pass.plan;
  // The protected bytes are only known from a fresh answer.
  if (merged) {
    // The guard lives for this block only, so the status lock is not held during the deletions.
    auto status = co_await runtime.recorder_status_part().write();
    status->over_cap_protected = plan.protected_over_cap;
    // An error state keeps its own detail text; the flag above is set regardless.
    if (plan.protected_over_cap && status->state != RecorderState::kError) {
      status->detail =
          fmt::format("受保护录像已超过本地磁盘上限（{} MB），请尽快调取到云端后处理，本机不会自动删除受保护录像",
                      plan.protected_bytes / kBytesPerMiB);
    }
  }

  for (const std::string& name : pass.left_for_later) kLog.debug("lumetra: 片段 {} 可能仍在录制，本轮不清理", name);
  const std::vector<std::string>& to_delete = pass.delete_names;
  // Removed by the path that was listed: a name rebuilt from a folder name that is not UTF-8 would
  // miss the file, or meet another one.
  std::map<std::string_view, const fs::path*> listed_paths;
  // The views and pointers refer to entries of `outcome.kept`, so it must not change before the
  // loop below ends. For a repeated name the first path is kept.
  for (const SegmentFile& entry : outcome.kept) listed_paths.try_emplace(entry.name, &entry.path);
  for (const std::string& name : to_delete) {
    const auto listed = listed_paths.find(name);
    const fs::path path = listed != listed_paths.end() ? *listed->second : folder / name;
    auto removed = co_await runtime::run_blocking([remove, path] { return remove(path); });
    if (!removed) {
      kLog.warn("lumetra: 清理片段 {} 失败：{}", name, removed.error().text);
      // A file that could not be removed is not noted, since the report would tell the hub API
      // that an existing segment is gone.
      continue;
    }
    note_deleted_segment(outcome.outbox, name);
  }
  if (!to_delete.empty()) {
    // Saved once for the whole batch, not per file. Should the process stop before this point, the
    // names missing from the file are left to the full report.
    auto saved = co_await store_reconcile_outbox(outcome.outbox);
    if (!saved) kLog.warn("lumetra: 删片对账待办落盘失败（下轮 full 全集对账兜底）：{}", saved.error().text);
    kLog.info("lumetra: 本地清理删除 {} 个过期片段", to_delete.size());
    // Second refresh of the round: the first one ran before the deletions, so its figures are out
    // of date by now.
    co_await refresh_recorder_disk_state(folder, section, runtime);
  }
  co_return outcome;
}

}  // namespace corvane::lumetra
