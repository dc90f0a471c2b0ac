/*
 * Turns the runtime's facts into one backend row in a fixed order. The disk refresh comes first,
 * then the derived reason, which a recording camera or a failed release may replace, then the
 * count of pending segments. The small functions above the coroutine are pure decisions on values
 * passed in, while upsert_recorder_status does the awaiting and the writing. The reason code and
 * the count reach the local snapshot before the network is touched, and the write is then tried
 * with the full column set and, if that fails, with the basic one.
 */
#include "core/lumetra/status_rows/recorder_status_row.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/config/env_inputs.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/recorder/recorder_disk.hpp"
#include "core/lumetra/recorder/recording_gate.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::lumetra {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

const logging::Logger kLog{"corvane_core::lumetra"};

}  // namespace

// Changes `reason` in place, or leaves it alone when no camera records. With cameras in the states
// "stopped", "recording", "recording", the second one decides and the third is never looked at.
void apply_recording_camera_override(RecorderReason& reason, const std::vector<LumetraCameraStatus>& cameras) {
  if (reason.state == "recording") return;
  for (const LumetraCameraStatus& camera : cameras) {
    if (camera.state != "recording") continue;
    reason.state = "recording";
    reason.reason = "ok";
    reason.message = camera.detail && !camera.detail->empty()
                         ? *camera.detail
                         : std::string(recorder_state_default_text(RecorderState::kRecording));
    return;
  }
}

// A segment that starts exactly at the sync time does not count. With starts at 10:00, 10:05 and
// 10:10 and a last sync at 10:05, the result is 1; without a sync time it is 3.
std::uint64_t count_pending_segments(const std::vector<SegmentFile>& kept, std::optional<WallTime> last_sync) {
  std::uint64_t pending = 0;
  for (const SegmentFile& segment : kept) {
    if (!last_sync || segment.start > *last_sync) ++pending;
  }
  return pending;
}

std::optional<std::string_view> camera_permission_column(std::optional<CameraAccess> access) {
  if (!access) return std::nullopt;
  if (*access == CameraAccess::kGranted) return "authorized";
  return camera_access_text(*access);
}

asio::awaitable<Status> upsert_recorder_status(const LumetraCloudContext& context,
                                               const config::LumetraSection& section, LumetraRuntime& runtime,
                                               CloudGate gate, bool binding_ready) {
  const fs::path folder = config::lumetra_data_dir(section);
  // Must run before the status copy below, which supplies the disk figures of the row; the other
  // way round, the row would carry the figures from before the refresh.
  co_await refresh_recorder_disk_state(folder, section, runtime);

  const RecorderStatus status = co_await runtime.recorder_status();
  const bool blocked = co_await runtime.is_recorder_blocked();
  const bool stalled = co_await runtime.is_recorder_stalled();
  const CameraPermission permission = co_await runtime.lumetra_camera_permission();
  RecorderReason reason = recorder_status_reason(RecorderFacts{.gate = gate,
                                                               .state = status.state,
                                                               .detail = status.detail,
                                                               .blocked = blocked,
                                                               .stalled = stalled,
                                                               .ready = binding_ready,
                                                               .permission = permission});
  // Works on the derived reason only. `status` keeps the recorder's own state, and the release
  // check below tests that one, so a release failure can still replace a "recording" taken from a
  // camera.
  apply_recording_camera_override(reason, co_await runtime.lumetra_camera_list());
  // A capture child that outlived its stop explains more than any camera entry does.
  if (status.state != RecorderState::kRecording) {
    if (const std::optional<ReleaseFailure> failure = co_await runtime.release_failure()) {
      ReleaseFailureStatus shown = camera_release_failure_status(*failure);
      reason = RecorderReason{std::string(recorder_state_text(shown.state)), std::move(shown.reason),
                              std::move(shown.detail)};
    }
  }
  // The reason is derived afresh for every row and nothing stores the row's detail back, so the
  // note is added once.
  if (binding_ready && !context.hub_api) reason.message += kRemoteViewNote;

  const std::uint32_t segment_seconds = section.segment_seconds;
  const WallTime now = runtime.clock().wall_now();
  // The lambda captures copies, so the blocking work shares nothing with this coroutine's frame.
  const std::vector<SegmentFile> kept = co_await runtime::run_blocking(
      [folder, now, segment_seconds] { return usable_segments(list_segments_sorted(folder), now, segment_seconds); });
  const std::uint64_t pending = count_pending_segments(kept, co_await runtime.last_sync_at());
  // Set before the upserts, so local readers get the reason and the count even when both writes
  // fail.
  co_await runtime.set_status_snapshot(StatusSnapshot{.reason_code = reason.reason, .pending_segments = pending});

  json basic = {
      {"hub_id", context.hub_row_id},
      {"organization_id", context.rest.org_id},
      {"state", reason.state},
      {"recording", reason.state == "recording"},
      {"last_segment_at",
       status.last_segment_at ? json(format_rfc3339(*status.last_segment_at, TimeForm::kOffset)) : json(nullptr)},
      {"disk_used_bytes", status.disk_used_bytes},
      {"disk_cap_bytes", status.disk_cap_bytes},
      {"over_cap_protected", status.over_cap_protected},
      {"detail", reason.message},
      {"updated_at", format_rfc3339(runtime.clock().wall_now(), TimeForm::kOffset)},
  };
  // A copy, because `full` is moved into the first write and `basic` must stay intact for the
  // second.
  json full = basic;
  full["reason_code"] = reason.reason;
  full["pending_segments"] = pending;
  // With an unknown access state the key is left out of the row altogether, not sent as null.
  if (const auto permission_text = camera_permission_column(co_await runtime.lumetra_camera_access())) {
    full["camera_permission"] = std::string(*permission_text);
  }

  auto written =
      co_await lumetra_rest_upsert(context.rest, std::string(kRecorderStatusTable), "hub_id", std::move(full));
  if (written) co_return ok();
  kLog.warn(
      "lumetra: 状态行全字段写入失败（{}），降级旧字段集重试（reason/pending 暂不上报，migration 891 应用后自动恢复）",
      written.error().text);
  // A failure of the first write, whatever its cause, leads here. Its text appears only in the
  // warning above; the caller gets the error of this second write.
  auto fallback =
      co_await lumetra_rest_upsert(context.rest, std::string(kRecorderStatusTable), "hub_id", std::move(basic));
  if (fallback) co_return ok();
  co_return fail(fallback.error().text);
}

}  // namespace corvane::lumetra
