#pragma once
// The Lumetra recorder's working state in memory: what the supervisor, the recorder tasks, the gate,
// the stop sequence, the cloud sync, the roster cycle, the live view, the frame pipe, the local API
// and the window exchange while they run. Nothing in it is saved; it starts empty at every start.
//
// There is one main runtime per process (the hub state's `lumetra_runtime` handle, created at
// start-up). In a multi-camera configuration the supervisor makes one more runtime per further
// camera with for_camera(); it has the same parts and shares the main runtime's live-fork registry.
// The hub-wide parts (cloud switch, roster rows and identity, cloud camera, camera status list,
// status snapshot, roster diagnostics) exist in every runtime but are only used on the main one.
//
// Threading: every part sits behind its own async reader-writer lock (parts that are only ever
// updated take the write side, as a mutex). Each accessor is a coroutine that takes exactly one
// part's lock for one copy or one small update and awaits nothing else while holding it, so there
// is no lock order and accessors may be awaited from any task on any runtime thread. Getters return
// copies; two getters in a row may see different moments. Keep the runtime alive (shared_ptr) while
// an accessor runs. Wall times come from the clock given at creation.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/capture/capture_cache.hpp"
#include "core/lumetra/cameras/camera_status.hpp"
#include "core/lumetra/cameras/pack_camera_row.hpp"
#include "core/lumetra/cameras/roster_diagnostics.hpp"
#include "core/lumetra/cameras/status_reason.hpp"
#include "core/lumetra/segments/recorder_helpers.hpp"
#include "core/lumetra/segments/retention.hpp"
#include "core/lumetra/shared_state/live_fork_registry.hpp"
#include "core/lumetra/shared_state/session_registry.hpp"
#include "core/runtime/rw_lock.hpp"

namespace corvane::lumetra {

// The status of a runtime's recorder.
struct RecorderStatus {
  std::string detail;                       // user text of the current state
  std::uint64_t disk_used_bytes = 0;        // the camera's segments, 0 until measured
  std::uint64_t disk_cap_bytes = 0;         // `disk_cap_gb` in bytes, saturating
  WallTime updated_at{};                    // when `state` and `detail` were last set
  std::optional<WallTime> last_segment_at;  // start of the newest recorded segment
  bool over_cap_protected = false;          // protected recordings alone exceed the disk cap
  RecorderState state = RecorderState::kStopped;

  bool operator==(const RecorderStatus&) const = default;
};

// The camera's preview picture facts.
struct SnapshotInfo {
  std::optional<std::string> degraded_reason;  // why the preview is currently stale
  std::optional<WallTime> last_snapshot_at;    // the newest preview's time

  bool operator==(const SnapshotInfo&) const = default;
};

// The cloud camera that the roster assigns to this computer, as the window shows it.
struct CloudCamera {
  std::string name;
  std::string source_type;
  std::optional<std::string> station_id;
  std::optional<std::string> station_name;
  std::uint64_t total = 0;

  bool operator==(const CloudCamera&) const = default;
};

// The organisation and hub row resolved from the bindings roster.
struct RosterIdentity {
  std::string org_id;
  std::string hub_row_id;

  bool operator==(const RosterIdentity&) const = default;
};

// What the cloud recorder status report last published.
struct StatusSnapshot {
  std::optional<std::string> reason_code;
  std::uint64_t pending_segments = 0;

  bool operator==(const StatusSnapshot&) const = default;
};

// A camera's release debt: its capture child was not confirmed gone after a stop.
struct ReleaseFailure {
  std::string sub_reason;  // "task_stop_timeout" or "kill_unconfirmed"
  std::optional<std::uint32_t> pid;
  WallTime since{};         // the first unconfirmed stop
  std::uint32_t count = 1;  // unconfirmed stops while the record stands

  bool operator==(const ReleaseFailure&) const = default;
};

// The local playback session of the local API. The cancel flag is shared with the task that plays.
struct PlaySession {
  std::string stream_id;
  std::string session_id;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// The failure history of one cloud keyframe id (keyframe jobs).
struct KeyframeRetry {
  WallTime first_failure_at{};
  WallTime next_attempt_at{};  // the id's rows wait while this is later than a run's now
  std::uint32_t failures = 0;

  bool operator==(const KeyframeRetry&) const = default;
};
using KeyframeRetries = std::map<std::string, KeyframeRetry>;

// The packing station the cloud binds a camera to, as the check plans last looked it up.
struct StationBinding {
  std::string camera_id;
  std::string station_id;

  bool operator==(const StationBinding&) const = default;
};

class LumetraRuntime {
  struct Private {};

 public:
  // The main runtime, with a fresh live-fork registry. Created once, at start-up. A null clock
  // means the system clocks.
  static std::shared_ptr<LumetraRuntime> create(std::shared_ptr<const Clock> clock);
  // A per-camera runtime sharing `forks` (the main runtime's registry); every other part initial.
  static std::shared_ptr<LumetraRuntime> for_camera(std::shared_ptr<LiveForks> forks,
                                                    std::shared_ptr<const Clock> clock);

  LumetraRuntime(Private, std::shared_ptr<LiveForks> forks, std::shared_ptr<const Clock> clock);
  LumetraRuntime(const LumetraRuntime&) = delete;
  LumetraRuntime& operator=(const LumetraRuntime&) = delete;

  const Clock& clock() const { return *clock_; }
  std::shared_ptr<const Clock> clock_ptr() const { return clock_; }

  // ---- recorder status ----
  boost::asio::awaitable<RecorderStatus> recorder_status();
  // Sets state and detail, and `updated_at` to now; the other fields stay.
  boost::asio::awaitable<void> set_recorder_status(RecorderState state, std::string detail);
  // The part itself, for the writers of single fields (disk refresh, disk cap, last segment, over-cap
  // flag): hold the write guard only for the update.
  runtime::RwValue<RecorderStatus>& recorder_status_part() { return recorder_status_; }

  // ---- cloud status report ----
  boost::asio::awaitable<StatusSnapshot> lumetra_status_snapshot();
  boost::asio::awaitable<void> set_status_snapshot(StatusSnapshot snapshot);
  boost::asio::awaitable<std::optional<WallTime>> last_sync_at();
  boost::asio::awaitable<void> set_last_sync_at(WallTime at);
  // The segment names the cloud marks protected, as the last successful look-up found them.
  boost::asio::awaitable<std::set<std::string>> protected_segment_names();
  boost::asio::awaitable<void> set_protected_segment_names(std::set<std::string> names);

  // ---- preview picture ----
  boost::asio::awaitable<SnapshotInfo> snapshot_info();
  // `last_snapshot_at` moves to `at` only when none is stored or `at` is later; the degraded reason
  // is cleared either way.
  boost::asio::awaitable<void> record_snapshot_taken(WallTime at);
  // The part itself, for the recorder's degraded reason.
  runtime::RwValue<SnapshotInfo>& snapshot_info_part() { return snapshot_info_; }
  // The newest picture handed out so far (read_camera_snapshot keeps it).
  boost::asio::awaitable<std::optional<CameraSnapshot>> cached_snapshot();
  boost::asio::awaitable<void> store_cached_snapshot(CameraSnapshot snapshot);

  // ---- folders and capture listings ----
  boost::asio::awaitable<std::filesystem::path> data_dir();
  boost::asio::awaitable<void> set_data_dir(std::filesystem::path dir);
  // The listing caches (their own short mutexes; see capture_cache.hpp).
  capture::CaptureDeviceCache& capture_device_cache() { return capture_device_cache_; }
  capture::CaptureModeCache& capture_mode_cache() { return capture_mode_cache_; }

  // ---- cloud roster (main runtime) ----
  // Unset until the roster cycle's first pass.
  boost::asio::awaitable<std::optional<bool>> cloud_recording_switch();
  boost::asio::awaitable<void> set_cloud_recording_switch(bool on);
  boost::asio::awaitable<std::vector<PackCameraRow>> lumetra_roster_rows();
  boost::asio::awaitable<void> set_roster_rows(std::vector<PackCameraRow> rows);
  boost::asio::awaitable<std::optional<CloudCamera>> cloud_camera();
  boost::asio::awaitable<void> set_cloud_camera(std::optional<CloudCamera> camera);
  boost::asio::awaitable<void> set_roster_identity(std::optional<RosterIdentity> identity);
  boost::asio::awaitable<std::optional<std::string>> roster_org_id();
  boost::asio::awaitable<std::optional<std::string>> roster_hub_row_id();
  boost::asio::awaitable<std::optional<RosterIdentity>> roster_identity();
  // The cloud's live view switch as last read; unknown (none) until a read succeeded, and kept
  // across failed reads.
  boost::asio::awaitable<std::optional<bool>> live_enabled_cache();
  boost::asio::awaitable<void> set_live_enabled_cache(bool on);
  // The roster cycle's diagnostic memories (cycle ids, change-only lines, once-only warnings); they
  // keep their own atomics and mutexes (roster_diagnostics.hpp), not an RwValue.
  RosterDiagnostics& roster_diagnostics() { return roster_diagnostics_; }
  // The cloud clean-up's reading of the ring length, which reports a value below the floor once.
  RingHoursNotice& ring_hours_notice() { return ring_hours_notice_; }

  // ---- published camera statuses (main runtime), in configuration order ----
  boost::asio::awaitable<std::vector<LumetraCameraStatus>> lumetra_camera_list();
  boost::asio::awaitable<void> set_lumetra_camera_list(std::vector<LumetraCameraStatus> list);

  // ---- supervisor flags ----
  // The fingerprint of a configuration whose recorder gave up after repeated failures.
  boost::asio::awaitable<std::optional<std::string>> restart_latch();
  boost::asio::awaitable<void> set_restart_latch(std::optional<std::string> fingerprint);
  boost::asio::awaitable<bool> is_recorder_stalled();
  boost::asio::awaitable<void> set_recorder_stalled(bool stalled);
  boost::asio::awaitable<bool> is_recorder_blocked();
  boost::asio::awaitable<void> set_recorder_blocked(bool blocked);
  boost::asio::awaitable<CameraPermission> lumetra_camera_permission();
  boost::asio::awaitable<void> set_camera_permission(CameraPermission permission);
  // Unset until checked.
  boost::asio::awaitable<std::optional<CameraAccess>> lumetra_camera_access();
  boost::asio::awaitable<void> set_camera_access(std::optional<CameraAccess> access);
  boost::asio::awaitable<std::optional<WallTime>> baseline_segment_at();
  // Stores `at` when none is stored or it is later; whether it changed.
  boost::asio::awaitable<bool> advance_baseline_segment_at(WallTime at);

  // ---- local playback ----
  boost::asio::awaitable<void> set_play_session_for_tests(std::optional<PlaySession> session);
  // Fills the empty slot; false (and the slot untouched) when a playback holds it.
  boost::asio::awaitable<bool> try_begin_play_session(PlaySession session);
  // Empties the slot when it holds the playback of this stream id; another playback stays.
  boost::asio::awaitable<void> end_play_session(std::string stream_id);
  // The session id of the local playback in the slot; none when the slot is empty.
  boost::asio::awaitable<std::optional<std::string>> current_play_session_id();
  // Sets the stored session's cancel flag when its id equals `session_id` byte for byte; whether it
  // did. The slot keeps the session either way.
  boost::asio::awaitable<bool> cancel_play_session(std::string session_id);

  // ---- the recorder child and its release ----
  boost::asio::awaitable<std::optional<std::uint32_t>> recorder_pid();
  boost::asio::awaitable<void> set_recorder_pid(std::optional<std::uint32_t> pid);
  // Clears the pid only while it is still `pid` (a newer child's pid stays); whether it did.
  boost::asio::awaitable<bool> clear_recorder_pid_if(std::uint32_t pid);
  boost::asio::awaitable<std::optional<ReleaseFailure>> release_failure();
  // A new record (count 1, since now) when none stands; else one more count, and the pid filled in
  // only when the record has none. The first sub-reason and time stay.
  boost::asio::awaitable<void> record_release_failure(std::string sub_reason, std::optional<std::uint32_t> pid);
  boost::asio::awaitable<void> clear_release_failure();

  // ---- live view: the process's live-fork registry (live_fork_registry.hpp) ----
  std::shared_ptr<LiveForks> live_forks() const { return live_forks_; }
  // The live-view generation of a cloud camera id; 0 when the registry has none.
  boost::asio::awaitable<std::uint64_t> live_generation(std::string key);

  // ---- keyframe jobs (main runtime): see keyframe_jobs.hpp ----
  // Locked only to copy, store or remove one entry.
  runtime::RwValue<KeyframeRetries>& keyframe_retries_part() { return keyframe_retries_; }

  // ---- check plans (main runtime): see check_plans.hpp ----
  // Empty at start; replaced by the next successful look-up of another camera, never cleared.
  boost::asio::awaitable<std::optional<StationBinding>> station_binding();
  boost::asio::awaitable<void> set_station_binding(StationBinding binding);

  // ---- cloud sessions (main runtime): see session_registry.hpp ----
  LumetraSessionRegistry& session_registry() { return session_registry_; }

 private:
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<LiveForks> live_forks_;
  runtime::RwValue<RecorderStatus> recorder_status_;
  runtime::RwValue<SnapshotInfo> snapshot_info_;
  runtime::RwValue<std::filesystem::path> data_dir_;
  capture::CaptureDeviceCache capture_device_cache_;
  capture::CaptureModeCache capture_mode_cache_;
  runtime::RwValue<std::optional<bool>> cloud_recording_switch_;
  runtime::RwValue<std::vector<PackCameraRow>> roster_rows_;
  runtime::RwValue<std::optional<CloudCamera>> cloud_camera_;
  runtime::RwValue<std::optional<RosterIdentity>> roster_identity_;
  runtime::RwValue<std::optional<bool>> live_enabled_;
  runtime::RwValue<std::vector<LumetraCameraStatus>> camera_statuses_;
  runtime::RwValue<std::optional<std::string>> restart_latch_;
  runtime::RwValue<std::optional<WallTime>> last_sync_at_;
  runtime::RwValue<std::set<std::string>> protected_segment_names_;
  runtime::RwValue<StatusSnapshot> status_snapshot_;
  runtime::RwValue<bool> recorder_stalled_{false};
  runtime::RwValue<bool> recorder_blocked_{false};
  runtime::RwValue<CameraPermission> camera_permission_{CameraPermission::kOk};
  runtime::RwValue<std::optional<CameraAccess>> camera_access_;
  runtime::RwValue<std::optional<WallTime>> baseline_segment_at_;
  runtime::RwValue<std::optional<CameraSnapshot>> snapshot_cache_;
  runtime::RwValue<std::optional<PlaySession>> play_session_;
  runtime::RwValue<std::optional<std::uint32_t>> recorder_pid_;
  runtime::RwValue<std::optional<ReleaseFailure>> release_failure_;
  LumetraSessionRegistry session_registry_;
  RosterDiagnostics roster_diagnostics_;
  RingHoursNotice ring_hours_notice_;
  runtime::RwValue<KeyframeRetries> keyframe_retries_;
  runtime::RwValue<std::optional<StationBinding>> station_binding_;
};

}  // namespace corvane::lumetra
