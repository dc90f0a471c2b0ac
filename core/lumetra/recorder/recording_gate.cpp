/*
 * Turns a configured camera, its cloud row and its runtime into one published status entry, and
 * logs changes of a camera's gate code. The code is settled in steps, cloud id, then row, then
 * station, and the first check that fails decides it. evaluate_camera_gates walks the effective
 * list with these helpers and turns to the runtime in two cases: for a camera that may record, and
 * for one the cloud holds, where a standing release debt outranks the gate's own report. The
 * memory of logged codes belongs to the caller, so no state is kept here between calls.
 */
#include "core/lumetra/recorder/recording_gate.hpp"

#include <chrono>
#include <utility>

#include <fmt/core.h>

#include "core/base/instant.hpp"
#include "core/base/text.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cameras/camera_list.hpp"
#include "core/lumetra/shared_state/runtime.hpp"

namespace corvane::lumetra {

namespace asio = boost::asio;

namespace {

const logging::Logger kLog{"corvane_core::lumetra"};

constexpr std::string_view kReleaseFailedReason = "camera_release_failed";
constexpr std::string_view kReleaseFailedText =
    "云端已关闭这台摄像头，但 Hub 上的采集程序还没确认完全退出（摄像头指示灯可能仍亮）；Hub 会持续重试释放，若长时间不恢复请重启 Hub 或发送诊断报告";
// How much older than one segment a preview may be before it counts as stale.
constexpr std::int64_t kPreviewGraceSecs = 20;

LumetraCameraStatus stopped_entry(LumetraCameraStatus entry, std::string_view reason, std::string_view detail) {
  entry.state = "stopped";
  entry.reason = std::string(reason);
  entry.detail = std::string(detail);
  return entry;
}

// Step 3 of the evaluation: a held camera, unless its release debt outranks the report.
asio::awaitable<LumetraCameraStatus> held_entry(LumetraCameraStatus entry,
                                                const std::shared_ptr<LumetraRuntime>& runtime) {
  // A further camera may have no runtime in the map. There is then no debt to look up, and the
  // plain cloud_disabled entry below applies.
  if (runtime) {
    if (const std::optional<ReleaseFailure> failure = co_await runtime->release_failure()) {
      ReleaseFailureStatus status = camera_release_failure_status(*failure);
      entry.state = std::string(recorder_state_text(status.state));
      entry.reason = std::move(status.reason);
      entry.detail = std::move(status.detail);
      co_return entry;
    }
  }
  co_return stopped_entry(std::move(entry), kGateCloudDisabled, kCloudDisabledText);
}

asio::awaitable<LumetraCameraStatus> recording_entry(LumetraCameraStatus entry, LumetraRuntime& runtime,
                                                     const config::LumetraSection& section, WallTime now) {
  // The four facts come from separate awaits, each with its own lock, so they can stem from
  // slightly different moments.
  const RecorderStatus status = co_await runtime.recorder_status();
  const bool blocked = co_await runtime.is_recorder_blocked();
  const bool stalled = co_await runtime.is_recorder_stalled();
  const CameraPermission permission = co_await runtime.lumetra_camera_permission();
  // The caller gets here only when the camera's code is "record", so the gate is passed as open
  // and ready as true; the reason then rests on the recorder's state, its flags and the
  // permission.
  RecorderReason derived = recorder_status_reason(RecorderFacts{.gate = CloudGate::kOpen,
                                                                .state = status.state,
                                                                .detail = status.detail,
                                                                .blocked = blocked,
                                                                .stalled = stalled,
                                                                .ready = true,
                                                                .permission = permission});
  entry.state = std::move(derived.state);
  entry.reason = std::move(derived.reason);
  entry.detail = std::move(derived.message);
  const SnapshotInfo snapshot = co_await runtime.snapshot_info();
  if (snapshot.last_snapshot_at) {
    entry.last_snapshot_at = format_rfc3339(*snapshot.last_snapshot_at, TimeForm::kOffset);
  }
  entry.snapshot_degraded_reason = snapshot.degraded_reason;
  // Only a camera whose derived state is recording can have a stale preview. One that has stopped
  // keeps its last picture time without the mark.
  if (entry.state == recorder_state_text(RecorderState::kRecording) && snapshot.last_snapshot_at) {
    // The cast drops fractions: with 60-second segments the limit is 80, so an age of 80.9 s
    // counts as 80 and passes, while 81 s is stale. A picture time ahead of `now` gives a negative
    // age, which passes too.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *snapshot.last_snapshot_at).count();
    if (age > static_cast<std::int64_t>(section.segment_seconds) + kPreviewGraceSecs)
      entry.snapshot_reason = "preview_stale";
  }
  co_return entry;
}

}  // namespace

CloudGate cloud_gate_of(std::optional<bool> recording_switch) {
  if (!recording_switch) return CloudGate::kUnknown;
  return *recording_switch ? CloudGate::kOpen : CloudGate::kCloudOff;
}

std::string_view cloud_gate_name(CloudGate gate) {
  switch (gate) {
    case CloudGate::kOpen: return "Open";
    case CloudGate::kCloudOff: return "CloudOff";
    case CloudGate::kUnknown: return "Unknown";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a gate is added without a name.
  return "Unknown";
}

std::optional<std::string> camera_cloud_id(const config::LocalCameraEntry& entry) {
  // Trimming serves the blank test only. The id is returned as configured, so one with stray
  // spaces matches only a row id with the same spaces.
  if (!entry.camera_id || text::trim_white(*entry.camera_id).empty()) return std::nullopt;
  return entry.camera_id;
}

// The result points into `rows` and holds only while that vector lives unchanged.
const PackCameraRow* find_camera_row(const std::vector<PackCameraRow>& rows, std::string_view camera_id) {
  for (const PackCameraRow& row : rows) {
    if (row.id == camera_id) return &row;
  }
  return nullptr;
}

// The enabled flag is checked before the station, so a disabled camera without a station reports
// cloud_disabled.
std::string_view camera_gate_code(const PackCameraRow* row) {
  if (!row || !row->enabled) return kGateCloudDisabled;
  if (!row->station_id || text::trim_white(*row->station_id).empty()) return kGateStationNotBound;
  return kGateRecord;
}

std::string_view camera_gate_line_code(const config::LocalCameraEntry& entry, const std::vector<PackCameraRow>& rows) {
  const std::optional<std::string> id = camera_cloud_id(entry);
  // The missing id must be caught here, since camera_gate_code would report a null row as
  // cloud_disabled.
  if (!id) return kGateNotBound;
  return camera_gate_code(find_camera_row(rows, *id));
}

void log_camera_gate_changes(const std::vector<config::LocalCameraEntry>& cameras,
                             const std::vector<PackCameraRow>& rows, std::map<std::string, std::string>& last_codes) {
  for (const config::LocalCameraEntry& camera : cameras) {
    const std::string_view code = camera_gate_line_code(camera, rows);
    // A key seen for the first time is inserted and goes straight to the log line; a known key is
    // logged only when its code differs. The codes record, record, cloud_disabled on three calls
    // give two lines.
    auto [slot, inserted] = last_codes.try_emplace(camera.local_key, code);
    if (!inserted) {
      if (slot->second == code) continue;
      slot->second = std::string(code);
    }
    kLog.info("lm-chain step=camera_gate camera_id={} local_key={} result={} reason_code={}",
              camera.camera_id.value_or(""), camera.local_key, code, code);
  }
}

// The text gives the time the failure began rather than how long it has lasted, so an unchanged
// debt yields the same text on each call.
ReleaseFailureStatus camera_release_failure_status(const ReleaseFailure& failure) {
  const std::string pid = failure.pid ? fmt::format("pid {}", *failure.pid) : std::string("pid 未知");
  return ReleaseFailureStatus{
      .state = RecorderState::kError,
      .reason = std::string(kReleaseFailedReason),
      .detail = fmt::format("{}（子因：{}，采集进程 {} 自 {} 起未确认退出）", kReleaseFailedText, failure.sub_reason,
                            pid, format_rfc3339(failure.since, TimeForm::kOffset))};
}

// The arguments are taken by value because the coroutine suspends: its frame then owns the rows,
// and the row pointers used below stay valid across each await.
asio::awaitable<std::vector<LumetraCameraStatus>> evaluate_camera_gates(std::vector<PackCameraRow> rows,
                                                                        config::LumetraSection section,
                                                                        std::shared_ptr<LumetraRuntime> main,
                                                                        CameraRuntimes cameras) {
  const std::vector<config::LocalCameraEntry> list = effective_camera_list(section);
  std::vector<LumetraCameraStatus> entries;
  entries.reserve(list.size());
  for (std::size_t index = 0; index < list.size(); ++index) {
    const config::LocalCameraEntry& camera = list[index];
    LumetraCameraStatus entry;
    entry.local_key = camera.local_key;
    entry.camera_id = camera.camera_id;
    entry.state = "stopped";
    const std::optional<std::string> id = camera_cloud_id(camera);
    const PackCameraRow* row = id ? find_camera_row(rows, *id) : nullptr;
    if (row) entry.station_id = row->station_id;
    std::shared_ptr<LumetraRuntime> runtime;
    // The first camera uses `main` by its position in the list, without a look into `cameras`,
    // even if that map held its key.
    if (index == 0) {
      runtime = main;
    } else if (const auto found = cameras.find(camera.local_key); found != cameras.end()) {
      runtime = found->second;
    }
    if (!id) {
      entries.push_back(stopped_entry(std::move(entry), kGateNotBound, kNotBoundText));
      continue;
    }
    const std::string_view code = camera_gate_code(row);
    if (code == kGateCloudDisabled) {
      entries.push_back(co_await held_entry(std::move(entry), runtime));
    } else if (code == kGateStationNotBound) {
      entries.push_back(stopped_entry(std::move(entry), kGateStationNotBound, kStationNotBoundText));
    } else if (!runtime) {
      entries.push_back(stopped_entry(std::move(entry), kGateCloudDisabled, kCloudDisabledText));
    } else {
      // The preview age of each camera is judged by main's clock and the one section's segment
      // length, so `main` must be set even when the camera has a runtime of its own.
      entries.push_back(co_await recording_entry(std::move(entry), *runtime, section, main->clock().wall_now()));
    }
  }
  co_return entries;
}

}  // namespace corvane::lumetra
