/*
 * Keeps the in-memory state that the Lumetra tasks share, as separate values that each have their
 * own lock. Getters hand out copies and plain setters replace a value whole, so callers do not
 * hold a lock between calls. Operations that decide on the old value, such as beginning a playback
 * or clearing a recorder pid, check and change it under one write lock. Two calls in a row are not
 * one consistent view, because another task can change a value between them. The live-fork
 * registry alone can be shared between several runtimes.
 */
#include "core/lumetra/shared_state/runtime.hpp"

#include <utility>

#include "core/config/env_inputs.hpp"
#include "core/config/lumetra_section.hpp"

namespace corvane::lumetra {

namespace asio = boost::asio;

namespace {

RecorderStatus initial_recorder_status(WallTime now) {
  RecorderStatus status;
  status.detail = std::string(recorder_state_default_text(RecorderState::kStopped));
  status.updated_at = now;
  status.state = RecorderState::kStopped;
  return status;
}

}  // namespace

std::shared_ptr<LumetraRuntime> LumetraRuntime::create(std::shared_ptr<const Clock> clock) {
  return std::make_shared<LumetraRuntime>(Private{}, std::make_shared<LiveForks>(), std::move(clock));
}

// The new runtime uses the given registry, so fork changes made through one runtime show in the
// others; the rest of its state is its own. forks must not be null, as live_generation
// dereferences it.
std::shared_ptr<LumetraRuntime> LumetraRuntime::for_camera(std::shared_ptr<LiveForks> forks,
                                                           std::shared_ptr<const Clock> clock) {
  return std::make_shared<LumetraRuntime>(Private{}, std::move(forks), std::move(clock));
}

// A null clock is replaced by the system clock. The first recorder status reads clock_ rather than
// the parameter, which has been moved from by then, so clock_ has to stay declared before
// recorder_status_.
LumetraRuntime::LumetraRuntime(Private, std::shared_ptr<LiveForks> forks, std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : system_clock_ptr()),
      live_forks_(std::move(forks)),
      recorder_status_(initial_recorder_status(clock_->wall_now())),
      data_dir_(config::lumetra_data_dir(config::default_lumetra_section())) {}

// ---- recorder status ----

asio::awaitable<RecorderStatus> LumetraRuntime::recorder_status() { co_return co_await recorder_status_.copy(); }

asio::awaitable<void> LumetraRuntime::set_recorder_status(RecorderState state, std::string detail) {
  // Read before waiting for the lock, so updated_at is the time of the call. The three fields then
  // change under one lock, and a reader cannot get the new state with the old detail.
  const WallTime now = clock_->wall_now();
  auto status = co_await recorder_status_.write();
  status->state = state;
  status->detail = std::move(detail);
  status->updated_at = now;
}

// ---- cloud status report ----

asio::awaitable<StatusSnapshot> LumetraRuntime::lumetra_status_snapshot() {
  co_return co_await status_snapshot_.copy();
}

asio::awaitable<void> LumetraRuntime::set_status_snapshot(StatusSnapshot snapshot) {
  *co_await status_snapshot_.write() = std::move(snapshot);
}

// The lock guard is a temporary that lives to the end of the statement, so the value is copied
// while the lock is held. The other one-line getters and setters rely on this too.
asio::awaitable<std::optional<WallTime>> LumetraRuntime::last_sync_at() { co_return *co_await last_sync_at_.write(); }

asio::awaitable<void> LumetraRuntime::set_last_sync_at(WallTime at) { *co_await last_sync_at_.write() = at; }

asio::awaitable<std::set<std::string>> LumetraRuntime::protected_segment_names() {
  co_return co_await protected_segment_names_.copy();
}

// Replaces the set instead of merging into it: a name missing from the new set is no longer in the
// stored one.
asio::awaitable<void> LumetraRuntime::set_protected_segment_names(std::set<std::string> names) {
  *co_await protected_segment_names_.write() = std::move(names);
}

// ---- preview picture ----

asio::awaitable<SnapshotInfo> LumetraRuntime::snapshot_info() { co_return co_await snapshot_info_.copy(); }

asio::awaitable<void> LumetraRuntime::record_snapshot_taken(WallTime at) {
  auto info = co_await snapshot_info_.write();
  // The time only moves forward: with 10:05 stored, a picture taken at 10:03 leaves 10:05 in
  // place. It still clears the degraded reason, since that reset does not depend on the
  // comparison.
  if (!info->last_snapshot_at || at > *info->last_snapshot_at) info->last_snapshot_at = at;
  info->degraded_reason.reset();
}

asio::awaitable<std::optional<CameraSnapshot>> LumetraRuntime::cached_snapshot() {
  co_return *co_await snapshot_cache_.write();
}

asio::awaitable<void> LumetraRuntime::store_cached_snapshot(CameraSnapshot snapshot) {
  // The previous picture is freed after the lock is released.
  std::optional<CameraSnapshot> previous(std::move(snapshot));
  {
    auto cache = co_await snapshot_cache_.write();
    cache->swap(previous);
  }
}

// ---- folders ----

asio::awaitable<std::filesystem::path> LumetraRuntime::data_dir() { co_return co_await data_dir_.copy(); }

asio::awaitable<void> LumetraRuntime::set_data_dir(std::filesystem::path dir) {
  *co_await data_dir_.write() = std::move(dir);
}

// ---- cloud roster ----

asio::awaitable<std::optional<bool>> LumetraRuntime::cloud_recording_switch() {
  co_return co_await cloud_recording_switch_.copy();
}

// Takes a plain bool, so once a value is stored this setter cannot make the switch unknown again.
asio::awaitable<void> LumetraRuntime::set_cloud_recording_switch(bool on) {
  *co_await cloud_recording_switch_.write() = on;
}

asio::awaitable<std::vector<PackCameraRow>> LumetraRuntime::lumetra_roster_rows() {
  co_return co_await roster_rows_.copy();
}

asio::awaitable<void> LumetraRuntime::set_roster_rows(std::vector<PackCameraRow> rows) {
  *co_await roster_rows_.write() = std::move(rows);
}

asio::awaitable<std::optional<CloudCamera>> LumetraRuntime::cloud_camera() { co_return co_await cloud_camera_.copy(); }

asio::awaitable<void> LumetraRuntime::set_cloud_camera(std::optional<CloudCamera> camera) {
  *co_await cloud_camera_.write() = std::move(camera);
}

asio::awaitable<std::optional<RosterIdentity>> LumetraRuntime::roster_identity() {
  co_return *co_await roster_identity_.read();
}

asio::awaitable<std::optional<bool>> LumetraRuntime::live_enabled_cache() { co_return *co_await live_enabled_.read(); }

asio::awaitable<void> LumetraRuntime::set_live_enabled_cache(bool on) { *co_await live_enabled_.write() = on; }

asio::awaitable<void> LumetraRuntime::set_roster_identity(std::optional<RosterIdentity> identity) {
  *co_await roster_identity_.write() = std::move(identity);
}

// Copies one field under the read lock. Calling this and then roster_hub_row_id can straddle a
// change and mix two identities; roster_identity returns both fields from the same one.
asio::awaitable<std::optional<std::string>> LumetraRuntime::roster_org_id() {
  auto identity = co_await roster_identity_.read();
  if (!*identity) co_return std::nullopt;
  co_return (*identity)->org_id;
}

asio::awaitable<std::optional<std::string>> LumetraRuntime::roster_hub_row_id() {
  auto identity = co_await roster_identity_.read();
  if (!*identity) co_return std::nullopt;
  co_return (*identity)->hub_row_id;
}

// ---- published camera statuses ----

asio::awaitable<std::vector<LumetraCameraStatus>> LumetraRuntime::lumetra_camera_list() {
  co_return co_await camera_statuses_.copy();
}

asio::awaitable<void> LumetraRuntime::set_lumetra_camera_list(std::vector<LumetraCameraStatus> list) {
  *co_await camera_statuses_.write() = std::move(list);
}

// ---- supervisor flags ----

asio::awaitable<std::optional<std::string>> LumetraRuntime::restart_latch() {
  co_return *co_await restart_latch_.write();
}

// Passing nullopt clears the latch.
asio::awaitable<void> LumetraRuntime::set_restart_latch(std::optional<std::string> fingerprint) {
  *co_await restart_latch_.write() = std::move(fingerprint);
}

asio::awaitable<bool> LumetraRuntime::is_recorder_stalled() { co_return *co_await recorder_stalled_.write(); }

asio::awaitable<void> LumetraRuntime::set_recorder_stalled(bool stalled) {
  *co_await recorder_stalled_.write() = stalled;
}

asio::awaitable<bool> LumetraRuntime::is_recorder_blocked() { co_return *co_await recorder_blocked_.write(); }

asio::awaitable<void> LumetraRuntime::set_recorder_blocked(bool blocked) {
  *co_await recorder_blocked_.write() = blocked;
}

asio::awaitable<CameraPermission> LumetraRuntime::lumetra_camera_permission() {
  co_return *co_await camera_permission_.write();
}

asio::awaitable<void> LumetraRuntime::set_camera_permission(CameraPermission permission) {
  *co_await camera_permission_.write() = permission;
}

asio::awaitable<std::optional<CameraAccess>> LumetraRuntime::lumetra_camera_access() {
  co_return *co_await camera_access_.write();
}

asio::awaitable<void> LumetraRuntime::set_camera_access(std::optional<CameraAccess> access) {
  *co_await camera_access_.write() = access;
}

asio::awaitable<std::optional<WallTime>> LumetraRuntime::baseline_segment_at() {
  co_return *co_await baseline_segment_at_.write();
}

asio::awaitable<bool> LumetraRuntime::advance_baseline_segment_at(WallTime at) {
  // Comparing and storing under one write lock means that of two tasks bringing the same time only
  // one gets true. With 12:00 stored, 12:00 again gives false and changes nothing, while 12:01 is
  // stored and gives true.
  auto stored = co_await baseline_segment_at_.write();
  if (*stored && at <= **stored) co_return false;
  *stored = at;
  co_return true;
}

// ---- local playback ----

asio::awaitable<void> LumetraRuntime::set_play_session_for_tests(std::optional<PlaySession> session) {
  *co_await play_session_.write() = std::move(session);
}

// There is one playback slot. When it is taken, the running playback stays untouched and the
// caller gets false; since check and store share the lock, two tasks cannot both begin.
asio::awaitable<bool> LumetraRuntime::try_begin_play_session(PlaySession session) {
  auto slot = co_await play_session_.write();
  if (*slot) co_return false;
  *slot = std::move(session);
  co_return true;
}

asio::awaitable<void> LumetraRuntime::end_play_session(std::string stream_id) {
  auto slot = co_await play_session_.write();
  // Matched by stream id, so a late end from an earlier stream does not clear the playback that
  // has since taken the slot.
  if (*slot && (*slot)->stream_id == stream_id) slot->reset();
}

// The remote stream session polls this to learn whether its own session is being watched on the
// hub itself.
asio::awaitable<std::optional<std::string>> LumetraRuntime::current_play_session_id() {
  auto session = co_await play_session_.read();
  if (!*session) co_return std::nullopt;
  co_return (*session)->session_id;
}

// Only raises the flag that the playback's cancel points to, which must not be null. The slot
// stays taken, and try_begin_play_session keeps refusing, until end_play_session is called with
// the matching stream id.
asio::awaitable<bool> LumetraRuntime::cancel_play_session(std::string session_id) {
  auto session = co_await play_session_.write();
  if (!*session || (*session)->session_id != session_id) co_return false;
  (*session)->cancel->store(true);
  co_return true;
}

// ---- the recorder child and its release ----

asio::awaitable<std::optional<std::uint32_t>> LumetraRuntime::recorder_pid() {
  co_return *co_await recorder_pid_.write();
}

asio::awaitable<void> LumetraRuntime::set_recorder_pid(std::optional<std::uint32_t> pid) {
  *co_await recorder_pid_.write() = pid;
}

// Keeps the exit of an old child from erasing the pid of its successor: with 200 stored, a call
// with 100 returns false and leaves 200. An empty slot also gives false.
asio::awaitable<bool> LumetraRuntime::clear_recorder_pid_if(std::uint32_t pid) {
  auto slot = co_await recorder_pid_.write();
  if (*slot != pid) co_return false;
  slot->reset();
  co_return true;
}

asio::awaitable<std::optional<ReleaseFailure>> LumetraRuntime::release_failure() {
  co_return *co_await release_failure_.write();
}

asio::awaitable<void> LumetraRuntime::record_release_failure(std::string sub_reason, std::optional<std::uint32_t> pid) {
  const WallTime now = clock_->wall_now();
  auto record = co_await release_failure_.write();
  // The first failure fixes sub_reason and since; later ones do not overwrite them. A first call
  // without a pid followed by one with pid 42 leaves the first reason and time, pid 42 and count
  // 2.
  if (!*record) {
    *record = ReleaseFailure{.sub_reason = std::move(sub_reason), .pid = pid, .since = now, .count = 1};
    co_return;
  }
  ReleaseFailure& debt = **record;
  ++debt.count;
  // A pid that is already known is kept, even when a later failure brings another.
  if (!debt.pid) debt.pid = pid;
}

// Ends the run of failures, so the next one is recorded with count 1 and a new start time.
asio::awaitable<void> LumetraRuntime::clear_release_failure() { (co_await release_failure_.write())->reset(); }

// ---- live view ----

asio::awaitable<std::uint64_t> LumetraRuntime::live_generation(std::string key) {
  // live_fork_generation does not lock by itself, so the read lock is held around it. The key is a
  // camera id, and one that was never bumped gives 0.
  auto registry = co_await live_forks_->read();
  co_return live_fork_generation(*registry, key);
}

// ---- check plans ----

asio::awaitable<std::optional<StationBinding>> LumetraRuntime::station_binding() {
  co_return co_await station_binding_.copy();
}

// Takes a binding and not an optional, so a stored one can be replaced here but not cleared.
asio::awaitable<void> LumetraRuntime::set_station_binding(StationBinding binding) {
  *co_await station_binding_.write() = std::move(binding);
}

}  // namespace corvane::lumetra
