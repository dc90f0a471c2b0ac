/*
 * Works off the hub's pending snapshot rows: it groups them by moment, grabs one frame per group,
 * uploads the pictures through signed URLs and reports them as complete. run_keyframe_jobs_with
 * does the reading, grouping and grabbing, then passes the collected uploads to serve_chunk, which
 * signs, uploads and completes them. Failures on the way go to record_keyframe_failure, which
 * keeps a retry entry per id in the shared runtime. Later runs read those entries to hold a row
 * back until it is due, and a success or a final answer removes the entry.
 */
#include "core/lumetra/cloud_sync/keyframe_jobs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cloud_api/lumetra_hub_api.hpp"
#include "core/lumetra/cloud_api/session_claims.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/net/url.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::lumetra {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const logging::Logger kLog{"corvane_core::lumetra"};

constexpr std::size_t kSignChunk = 100;
// Seconds by which a second grab must lie before the first to be worth trying.
constexpr double kRetryMargin = 0.05;
// Seconds kept clear of the segment's end by the second grab.
constexpr double kEndGuard = 0.2;

constexpr std::string_view kGoneText = "这个时刻的录像片段已不在本机（可能已被清理），无法生成快照";
constexpr std::string_view kGiveUpText = "这张快照多次处理失败，已停止重试；可以到打包台电脑上直接查看这段录像。";
constexpr std::string_view kNotSignedText = "云端没有为这张快照签发上传授权";
constexpr std::string_view kRejectedText = "云端回写被拒";
constexpr std::string_view kNoResultText = "云端回执里没有这张快照的结果";

// Takes the count after the new failure has been added, so slot 0 is not reached from
// record_keyframe_failure. The waits are 60 s after the first failure, 300 s after the second, 900
// s after the third and an hour from the fourth on.
std::chrono::seconds backoff(std::uint32_t failures) {
  constexpr std::uint16_t kTable[4] = {60, 60, 300, 900};
  return failures <= 3 ? std::chrono::seconds{kTable[failures]} : std::chrono::seconds{3600};
}

// Rows served by one grab. The moment is that of the first row; later rows in the group can differ
// from it by less than a second.
struct Group {
  std::string key;
  WallTime moment;
  std::vector<std::string> ids;
};

struct Upload {
  std::string id;
  std::string jpeg;
  WallTime frame_time;
};

// One object to upload and the ids it stands for. The pointer refers into the caller's uploads
// vector, which must not change while serve_chunk runs.
struct SignedObject {
  std::string storage_key;
  std::string upload_url;
  const Upload* upload = nullptr;
  std::vector<std::string> ids;
};

std::int64_t unix_seconds(WallTime t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

// Rows of one window within the same whole second share a key: window A at 100.2 and 100.9 gives
// "w|A|100" twice. A row without a text window_id is keyed by its own id, and the prefixes keep
// the two kinds from colliding.
std::string grouping_key(const json& row, const std::string& id, WallTime moment) {
  const auto window = row.find("window_id");
  if (window != row.end() && window->is_string()) {
    return fmt::format("w|{}|{}", window->get<std::string>(), unix_seconds(moment));
  }
  return "r|" + id;
}

boost::asio::awaitable<Result<json>> read_pending(const LumetraCloudContext& context) {
  const std::string hub = net::percent_encode(context.hub_row_id);
  const std::string head = "?hub_id=eq." + hub + "&status=eq.pending&order=created_at.asc&limit=50&select=";
  auto full = co_await lumetra_rest_call(
      context.rest, "GET", "pack_video_keyframes",
      head + "id,captured_at,organization_id,event_id,frame_role,window_id,object_key", std::nullopt, std::nullopt);
  if (full) co_return full;
  // Any failure of the first query leads here, not just an unknown column. The shorter list has no
  // window_id, so each row then forms a group under its own id.
  kLog.warn("lumetra: 快照待办全列集拉取失败（{}），回落存量列集", full.error().text);
  co_return co_await lumetra_rest_call(context.rest, "GET", "pack_video_keyframes",
                                       head + "id,captured_at,organization_id", std::nullopt, std::nullopt);
}

// Grabs the group's moment; a failure near the segment's end is tried once more just before it.
boost::asio::awaitable<Result<std::pair<std::string, double>>> grab_group(const std::vector<SegmentFile>& segments,
                                                                          const KeyframeSource& source,
                                                                          const std::string& tag,
                                                                          std::uint32_t segment_seconds,
                                                                          const KeyframeGrabOptions& options) {
  const SegmentFile& segment = segments[source.index];
  auto first = co_await extract_keyframe(segment.path, tag, source.offset, options);
  if (first && !first->empty()) co_return std::pair{std::move(*first), source.offset};
  // An empty file is no picture: uploading it would report a failure as done.
  Error error = first ? Error{std::string(kKeyframeGrabFailed)} : first.error();

  const SegmentFile* next = source.index + 1 < segments.size() ? &segments[source.index + 1] : nullptr;
  // The end estimate is capped at twice the segment length, the same limit locate_keyframe_source
  // puts on offsets.
  const WallTime bound = std::min(segment_end_estimate(segment, next, segment_seconds),
                                  segment.start + 2 * std::chrono::seconds{segment_seconds});
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound - segment.start).count();
  const double retry = std::max(0.0, static_cast<double>(ms) / 1000.0 - kEndGuard);
  // For a segment bounded at 60 s the second try is at 59.8. A first offset of 59.9 lies 0.1 later
  // and is retried; 59.82 is too close, and 10 gives a negative difference, so both return the
  // first error.
  if (source.offset - retry < kRetryMargin) co_return std::unexpected(error);
  auto second = co_await extract_keyframe(segment.path, tag, retry, options);
  // The offset actually used is returned with the picture, because the caller derives the frame's
  // time from it.
  if (second && !second->empty()) co_return std::pair{std::move(*second), retry};
  co_return std::unexpected(second ? Error{std::string(kKeyframeGrabFailed)} : second.error());
}

// Handles the uploads in [begin, end). Ids drop out at the step where they fail and have that
// failure recorded there, so a later step deals only with the ones still in play. Target and
// uploads are references and must outlive the awaited call.
boost::asio::awaitable<void> serve_chunk(std::shared_ptr<LumetraRuntime> shared, const HubApiTarget& target,
                                         const std::vector<Upload>& uploads, std::size_t begin, std::size_t end) {
  json ids = json::array();
  for (std::size_t i = begin; i < end; ++i) ids.push_back(uploads[i].id);
  auto signed_reply =
      co_await hub_authenticated_post(target, std::string(kKeyframeSignPath), json{{"keyframeIds", ids}}, false);
  if (!signed_reply) {
    for (std::size_t i = begin; i < end; ++i) {
      co_await record_keyframe_failure(shared, target, uploads[i].id, signed_reply.error().text);
    }
    co_return;
  }

  std::vector<std::string> signed_ids;
  std::vector<SignedObject> objects;  // first-appearance order of their keys
  const auto items = signed_reply->find("items");
  if (items != signed_reply->end() && items->is_array()) {
    for (const json& item : *items) {
      if (!item.is_object()) continue;
      const auto id = item.find("keyframeId");
      const auto url = item.find("uploadUrl");
      const auto key = item.find("objectKey");
      // An incomplete item is skipped without noting its id, so that id is later recorded as not
      // signed.
      if (id == item.end() || url == item.end() || key == item.end() || !id->is_string() || !url->is_string() ||
          !key->is_string()) {
        continue;
      }
      const std::string id_text = id->get<std::string>();
      signed_ids.push_back(id_text);
      const Upload* upload = nullptr;
      for (std::size_t i = begin; i < end && upload == nullptr; ++i) {
        if (uploads[i].id == id_text) upload = &uploads[i];
      }
      // An id that is not part of this chunk has no picture to send and is ignored.
      if (upload == nullptr) continue;
      const std::string key_text = key->get<std::string>();
      auto object = std::find_if(objects.begin(), objects.end(),
                                 [&](const SignedObject& o) { return o.storage_key == key_text; });
      // The first item with a given key supplies the URL and the picture; later ones only add
      // their ids. Three ids signed for the same key lead to one upload and three completion
      // items.
      if (object == objects.end()) {
        objects.push_back(SignedObject{key_text, url->get<std::string>(), upload, {}});
        // push_back may move the elements, so the iterator is taken afresh before it is used.
        object = objects.end() - 1;
      }
      object->ids.push_back(id_text);
    }
  }
  for (std::size_t i = begin; i < end; ++i) {
    if (std::find(signed_ids.begin(), signed_ids.end(), uploads[i].id) == signed_ids.end()) {
      co_await record_keyframe_failure(shared, target, uploads[i].id, std::string(kNotSignedText));
    }
  }

  json completion = json::array();
  for (const SignedObject& object : objects) {
    const Status put = co_await put_signed_keyframe(target, object.upload_url, object.upload->jpeg, "image/jpeg");
    if (!put) {
      // The ids sharing this object fail together, while the remaining objects are still tried.
      for (const std::string& id : object.ids) co_await record_keyframe_failure(shared, target, id, put.error().text);
      continue;
    }
    // Size and time describe the picture that was really uploaded, which for a shared key is the
    // one of the first id.
    for (const std::string& id : object.ids) {
      completion.push_back(json{{"keyframeId", id},
                                {"objectKey", object.storage_key},
                                {"bytes", static_cast<std::uint64_t>(object.upload->jpeg.size())},
                                {"capturedAt", format_rfc3339(object.upload->frame_time, TimeForm::kOffset)}});
    }
  }
  // Nothing was uploaded, and the failures are already recorded, so there is nothing to report.
  if (completion.empty()) co_return;

  auto completed =
      co_await hub_authenticated_post(target, std::string(kKeyframeCompletePath), json{{"items", completion}}, false);
  // Without an accepted completion the finished uploads count as failures too, and their ids go
  // through the retry wait.
  if (!completed) {
    for (const json& item : completion) {
      co_await record_keyframe_failure(shared, target, item["keyframeId"].get<std::string>(), completed.error().text);
    }
    co_return;
  }
  std::vector<std::string> answered;
  const auto results = completed->find("results");
  if (results != completed->end() && results->is_array()) {
    for (const json& result : *results) {
      if (!result.is_object()) continue;
      const auto id = result.find("keyframeId");
      const auto ok = result.find("ok");
      if (id == result.end() || ok == result.end() || !id->is_string() || !ok->is_boolean()) continue;
      const std::string id_text = id->get<std::string>();
      // Noted before the verdict is looked at, so a refused id is not recorded a second time by
      // the loop below.
      answered.push_back(id_text);
      if (ok->get<bool>()) {
        co_await clear_keyframe_retry(shared, id_text);
      } else {
        const auto message = result.find("message");
        co_await record_keyframe_failure(
            shared, target, id_text,
            message != result.end() && message->is_string() ? message->get<std::string>() : std::string(kRejectedText));
      }
    }
  }
  // Covers ids whose result was absent or malformed; silence from the cloud counts as a failure,
  // not as success.
  for (const json& item : completion) {
    const std::string id = item["keyframeId"].get<std::string>();
    if (std::find(answered.begin(), answered.end(), id) == answered.end()) {
      co_await record_keyframe_failure(shared, target, id, std::string(kNoResultText));
    }
  }
}

}  // namespace

// True from the 20th failure, or once a day has passed since the first. The waits between 20
// failures add up to 58860 s, about 16 hours, so the count decides when runs are frequent and the
// day limit when they are sparse.
bool keyframe_retry_exhausted(const KeyframeRetry& entry, WallTime now) {
  return entry.failures > 19 || now - entry.first_failure_at >= std::chrono::seconds{86400};
}

// Returns a copy, and the read access ends with this coroutine, so a caller can take write access
// afterwards without still holding it.
boost::asio::awaitable<std::optional<KeyframeRetry>> keyframe_retry_entry(std::shared_ptr<LumetraRuntime> shared,
                                                                          std::string id) {
  auto retries = co_await shared->keyframe_retries_part().read();
  const auto it = retries->find(id);
  co_return it == retries->end() ? std::nullopt : std::optional<KeyframeRetry>(it->second);
}

boost::asio::awaitable<void> clear_keyframe_retry(std::shared_ptr<LumetraRuntime> shared, std::string id) {
  auto retries = co_await shared->keyframe_retries_part().write();
  retries->erase(id);
}

// Reports the snapshot as finished with an error text. A failed post is only logged, and the
// callers here clear the retry entry either way, so a row that is still pending is picked up by
// the next run without a wait.
boost::asio::awaitable<void> complete_keyframe_with_error(HubApiTarget target, std::string id, std::string message) {
  const json body{{"items", json::array({json{{"keyframeId", id}, {"error", message}}})}};
  const auto posted =
      co_await hub_authenticated_post(std::move(target), std::string(kKeyframeCompletePath), body, false);
  if (!posted) kLog.warn("lumetra: 快照 {} 终态回写失败（下轮重试）：{}", id, posted.error().text);
}

boost::asio::awaitable<void> record_keyframe_failure(std::shared_ptr<LumetraRuntime> shared, HubApiTarget target,
                                                     std::string id, std::string reason) {
  const WallTime now = shared->clock().wall_now();
  // The first failure starts an entry with both times at now and a count of 0, which the next line
  // raises to 1.
  KeyframeRetry entry = (co_await keyframe_retry_entry(shared, id)).value_or(KeyframeRetry{now, now, 0});
  ++entry.failures;
  if (!keyframe_retry_exhausted(entry, now)) {
    entry.next_attempt_at = now + backoff(entry.failures);
    auto retries = co_await shared->keyframe_retries_part().write();
    (*retries)[id] = entry;
    co_return;
  }
  // The actual reason goes to the log only; the cloud receives the fixed give-up text.
  kLog.warn("lumetra: 快照 {} 多次处理失败放弃，最后原因：{}", id, reason);
  co_await complete_keyframe_with_error(std::move(target), id, std::string(kGiveUpText));
  co_await clear_keyframe_retry(shared, id);
}

boost::asio::awaitable<void> run_keyframe_jobs(const std::filesystem::path& data_dir,
                                               const LumetraCloudContext& context,
                                               const config::LumetraSection& section,
                                               std::shared_ptr<LumetraRuntime> shared) {
  co_await run_keyframe_jobs_with(data_dir, context, section, std::move(shared), KeyframeGrabOptions{});
}

boost::asio::awaitable<void> run_keyframe_jobs_with(const std::filesystem::path& data_dir,
                                                    const LumetraCloudContext& context,
                                                    const config::LumetraSection& section,
                                                    std::shared_ptr<LumetraRuntime> shared, KeyframeGrabOptions grab) {
  if (!context.hub_api) {
    kLog.warn("lumetra: 机器通道未配置，本轮跳过事件快照");
    co_return;
  }
  const HubApiTarget& target = *context.hub_api;
  const auto rows = co_await read_pending(context);
  if (!rows) {
    kLog.warn("lumetra: 拉取快照待办失败：{}", rows.error().text);
    co_return;
  }
  if (!rows->is_array() || rows->empty()) co_return;

  const std::uint32_t segment_seconds = section.segment_seconds;
  // One reading of the clock serves the segment filter, the retry check and the age check, so they
  // agree within a run.
  const WallTime now = shared->clock().wall_now();
  // Listing the folder touches the disk, so it runs on the blocking pool; the lambda owns copies
  // of what it needs.
  const std::vector<SegmentFile> segments = co_await runtime::run_blocking([data_dir, now, segment_seconds] {
    return usable_segments(list_segments_sorted(data_dir), now, segment_seconds);
  });

  std::vector<Group> groups;
  for (const json& row : *rows) {
    // Rows that are not objects, or lack a text id or a usable time, are passed over without a
    // failure entry, as there is nothing to grab for them.
    if (!row.is_object()) continue;
    const auto id = row.find("id");
    if (id == row.end() || !id->is_string()) continue;
    const auto captured = row.find("captured_at");
    if (captured == row.end()) continue;
    const auto moment = keyframe_job_time(*captured);
    if (!moment) continue;
    const std::string id_text = id->get<std::string>();
    const auto entry = co_await keyframe_retry_entry(shared, id_text);
    // Rows still waiting are left out before grouping, so a group contains only due ids. A next
    // attempt equal to now is due.
    if (entry && entry->next_attempt_at > now) continue;
    const std::string key = grouping_key(row, id_text, *moment);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == key; });
    if (group == groups.end()) {
      groups.push_back(Group{key, *moment, {}});
      group = groups.end() - 1;
    }
    group->ids.push_back(id_text);
  }

  // Pictures by segment name and whole second, which lets groups of different windows share a
  // grab. Windows A and B at 100.1 and 100.8 in one segment form two groups, but the second reuses
  // the first one's frame and frame time.
  std::map<std::pair<std::string, std::int64_t>, std::pair<std::string, WallTime>> frame_cache;
  std::vector<Upload> uploads;
  for (const Group& group : groups) {
    const KeyframeSource source = locate_keyframe_source(segments, group.moment, segment_seconds, now);
    // Waiting for a segment records no failure, so it does not use up any of the attempts.
    if (source.kind == KeyframeSourceKind::NotYet) continue;
    // Retrying cannot bring the recording back, so the ids get their final error at once instead
    // of a retry entry.
    if (source.kind == KeyframeSourceKind::Gone) {
      for (const std::string& id : group.ids) {
        co_await complete_keyframe_with_error(target, id, std::string(kGoneText));
        co_await clear_keyframe_retry(shared, id);
      }
      continue;
    }
    const auto cache_key = std::pair{segments[source.index].name, unix_seconds(group.moment)};
    if (const auto hit = frame_cache.find(cache_key); hit != frame_cache.end()) {
      for (const std::string& id : group.ids) uploads.push_back(Upload{id, hit->second.first, hit->second.second});
      continue;
    }
    // One grab serves the whole group, so the first id is enough to name its file.
    auto grabbed = co_await grab_group(segments, source, group.ids.front(), segment_seconds, grab);
    if (!grabbed) {
      for (const std::string& id : group.ids)
        co_await record_keyframe_failure(shared, target, id, grabbed.error().text);
      continue;
    }
    // Rounding undoes the earlier division by 1000; plain truncation could turn 59.8 s into 59799
    // ms when the product falls just short.
    const WallTime frame_time =
        segments[source.index].start + std::chrono::milliseconds{std::llround(grabbed->second * 1000.0)};
    // Each id gets its own copy of the bytes, and this must come before the next statement moves
    // them into the cache.
    for (const std::string& id : group.ids) uploads.push_back(Upload{id, grabbed->first, frame_time});
    frame_cache.emplace(cache_key, std::pair{std::move(grabbed->first), frame_time});
  }

  // The uploads vector is complete by now, so the pointers serve_chunk keeps into it stay valid.
  // 250 uploads would be served as 0 to 100, 100 to 200 and 200 to 250, the end being exclusive.
  for (std::size_t begin = 0; begin < uploads.size(); begin += kSignChunk) {
    co_await serve_chunk(shared, target, uploads, begin, std::min(uploads.size(), begin + kSignChunk));
  }
}

}  // namespace corvane::lumetra
