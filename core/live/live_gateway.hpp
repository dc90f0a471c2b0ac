#pragma once
// The live gateway's shared state (hub::HubState::live_gateway): the media server child and the
// adoption flag, the push self-test's slot, the tracker of served sessions, the always-on cameras
// and their drivers, the per-session ledgers (relay health marks, frame probes, push health,
// failure verdicts, anomaly reports, relay steps), the supervised direct pushes, the media plane's
// local ports, and the media server's start lock and failure cache.
//
// Threading: one mutex, held for the map work of one operation only: never across a wait, never
// while logging, sending a stop signal or ending a process. The start lock is asynchronous and the
// failure cache has a mutex of its own. Any thread or task.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/rw_lock.hpp"
#include "core/ws/ws_hooks.hpp"

namespace corvane::live {

// Probe classes beside capture::PushErrorClass (0, 1, 2): no probe ran.
inline constexpr std::uint8_t kPushNotProbed = 255;

struct PushSelftestResult {
  std::optional<std::string> executable;  // the chosen streaming ffmpeg, as display text
  std::uint8_t probe_class = kPushNotProbed;

  bool operator==(const PushSelftestResult&) const = default;
};

using SubmitDiagnostic = std::function<boost::asio::awaitable<void>(records::DiagEvent)>;

// The local ports of the media plane: read by mediamtx.yml, the control API's URLs and the local
// RTSP addresses. Tests use free ports.
struct MediaPlaneEndpoints {
  std::uint16_t api_port = 9997;
  std::uint16_t rtsp_port = 8554;

  bool operator==(const MediaPlaneEndpoints&) const = default;
};

// A relay failure class: always one of the fixed constant names, never freed.
using RelayClass = std::string_view;

struct PushFlags {
  bool dtls_timeout = false;
  bool muxer_missing = false;
  bool tls_failure = false;
  bool push_started = false;

  bool operator==(const PushFlags&) const = default;
};

// One reading of push evidence (from the media server log or a push's error output).
struct PushEvidence {
  std::optional<RelayClass> relay_class;
  std::uint64_t log_offset = 0;
  std::uint32_t exits = 0;
  PushFlags flags;
};

// Cumulative push evidence of a session.
struct PushHealth {
  std::optional<MonoTime> last_evidence_at;
  std::optional<RelayClass> first_class;
  std::uint32_t exits = 0;
  PushFlags flags;

  bool operator==(const PushHealth&) const = default;
};

struct AlwaysOnDriver {
  std::string session_id;
  std::string relay_base_url;
  std::string hub_token;  // the session's relay token
  std::optional<std::string> source_ref;
  std::uint8_t kind = 0;  // 0 pack camera (direct push from cam/), 1 vision USB (published), 2 pulled

  bool operator==(const AlwaysOnDriver&) const = default;
};

struct RelayHealthMark {
  std::uint64_t log_offset = 0;
  MonoTime probed_at{};

  bool operator==(const RelayHealthMark&) const = default;
};

struct FrameProbe {
  std::string camera_id;
  MonoTime registered_at{};
};

struct RelaySteps {
  std::optional<MonoTime> armed_at;
  std::optional<MonoTime> started_at;
  std::optional<MonoTime> handshake_at;
  std::optional<RelayClass> first_failure_class;
  std::uint32_t exits_total = 0;

  bool operator==(const RelaySteps&) const = default;
};

// What a supervised direct push reports, behind its own small lock (never taken together with the
// state's mutex).
struct DirectPushStatusValue {
  std::optional<RelayClass> last_class;
  std::uint32_t exits = 0;
  bool running = false;
  bool start_failed = false;

  bool operator==(const DirectPushStatusValue&) const = default;
};

class DirectPushStatus {
 public:
  DirectPushStatusValue get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    change(value_);
  }

 private:
  mutable std::mutex mutex_;
  DirectPushStatusValue value_;
};

// The one-shot stop signal of a supervised push task: the sender's send(), or the sender going
// away, ends the receiver's wait.
class PushStopReceiver;

class PushStopSender {
 public:
  PushStopSender() = default;
  PushStopSender(PushStopSender&&) noexcept = default;
  PushStopSender& operator=(PushStopSender&& other) noexcept;
  ~PushStopSender();

  // A receiver that is gone is no error.
  void send();

  struct Channel;

 private:
  friend std::pair<PushStopSender, PushStopReceiver> make_push_stop_channel();
  explicit PushStopSender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  void close();
  std::shared_ptr<Channel> channel_;
};

class PushStopReceiver {
 public:
  PushStopReceiver() = default;
  // True once a stop was sent; false when the sender went away without one. Reacts to asio
  // cancellation (so it can be one side of a race): a cancelled wait throws operation_aborted.
  // Wake-ups are posted to the waiting coroutine's executor, which must run it on one thread at a
  // time (a strand or a single-threaded runtime).
  boost::asio::awaitable<bool> wait();
  // Whether the wait would end at once.
  bool ended() const;

 private:
  friend std::pair<PushStopSender, PushStopReceiver> make_push_stop_channel();
  explicit PushStopReceiver(std::shared_ptr<PushStopSender::Channel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<PushStopSender::Channel> channel_;
};

std::pair<PushStopSender, PushStopReceiver> make_push_stop_channel();

// The kind of a media server start failure; the names are what logs and reports carry.
enum class MediamtxStartKind : std::uint8_t {
  program_missing = 0,
  program_unusable = 1,
  config_write_failed = 2,
  port_in_use = 3,
  spawn_failed = 4,
  exited_immediately = 5,
  health_timeout = 6,
  // The server listens on more than its two loopback ports: it is not used.
  foreign_listener = 7,
};
std::string_view kind_name(MediamtxStartKind kind);

struct MediamtxStartError {
  std::string message;  // the user-facing sentence
  std::optional<std::string> os_error;
  std::optional<std::int32_t> exit_code;  // the status, or 128 + signal
  MediamtxStartKind kind = MediamtxStartKind::program_missing;

  bool operator==(const MediamtxStartError&) const = default;
};

// One internal user of the media server (hex texts: nothing in them needs escaping in a URL or
// in mediamtx.yml).
struct MediamtxUser {
  std::string user;
  std::string pass;

  bool operator==(const MediamtxUser&) const = default;
};

// The media server's internal users, made fresh for each server the hub starts: the control API,
// reading paths, publishing paths. Nobody else may do any of the three.
struct MediamtxUsers {
  MediamtxUser api;
  MediamtxUser read;
  MediamtxUser publish;

  bool operator==(const MediamtxUsers&) const = default;
};

struct LiveGatewayOptions {
  std::shared_ptr<const Clock> clock = system_clock_ptr();
  MediaPlaneEndpoints endpoints;
  // The streaming ffmpeg candidates (capture::stream_ffmpeg_candidates() when empty).
  std::function<std::vector<std::filesystem::path>()> stream_candidates;
  // The pause of a supervised push between a child's end and its restart.
  std::chrono::milliseconds push_restart_pause{1000};
};

class LiveGateway {
 public:
  // `submit` queues a diagnostic event; empty while the program has none (events are then left out).
  explicit LiveGateway(SubmitDiagnostic submit = {}, LiveGatewayOptions options = {});
  ~LiveGateway();
  LiveGateway(const LiveGateway&) = delete;
  LiveGateway& operator=(const LiveGateway&) = delete;

  const SubmitDiagnostic& submit_diagnostic() const { return submit_; }
  const MediaPlaneEndpoints& endpoints() const { return endpoints_; }
  const Clock& clock() const { return *clock_; }
  std::chrono::milliseconds push_restart_pause() const { return push_restart_pause_; }

  // --- Push tool -------------------------------------------------------------------------------
  // True, and the running mark set, only while no result is recorded and no self-test runs.
  bool begin_push_selftest_once();
  // Stores the result (replacing any earlier one) and clears the running mark.
  void record_push_selftest(std::optional<std::string> executable, std::uint8_t probe_class);
  // None until a self-test recorded its result.
  std::optional<PushSelftestResult> push_selftest_result() const;
  bool push_selftest_running_for_tests() const;
  // The executable of a supervised push: the self-test's choice; none when it found nothing usable;
  // before any result the first streaming candidate (none without one).
  std::optional<std::string> resolve_push_program() const;
  // The executable text inside a runOnReady command: the self-test's choice, else the first
  // streaming candidate, else "ffmpeg"; in double quotes when it holds a space.
  std::string push_program_text() const;

  // --- Tracker ---------------------------------------------------------------------------------
  void track(std::string_view session_id);
  void untrack(std::string_view session_id);
  bool is_tracked(std::string_view session_id) const;
  std::optional<MonoTime> tracked_since(std::string_view session_id) const;
  std::vector<std::string> tracked_sessions() const;
  std::optional<MonoTime> last_viewing_at_for_tests() const;

  // --- Always-on cameras and drivers -----------------------------------------------------------
  // Replaces the set; removes and returns (camera, session) of the drivers whose camera left it.
  std::vector<std::pair<std::string, std::string>> set_always_on_cameras(std::vector<std::string> camera_ids);
  bool is_always_on(std::string_view camera_id) const;
  void put_always_on_driver(std::string_view camera_id, AlwaysOnDriver driver);
  std::optional<AlwaysOnDriver> always_on_driver(std::string_view camera_id) const;
  std::vector<std::pair<std::string, AlwaysOnDriver>> always_on_drivers() const;
  // Removes the first driver held by the session; its camera.
  std::optional<std::string> drop_always_on_driver_of_session(std::string_view session_id);

  // --- Per-session ledgers ---------------------------------------------------------------------
  void register_frame_probe(std::string_view session_id, std::string_view camera_id);
  // (session, camera) of the probes registered at least `fork_frame_probe_delay_secs` before `now`.
  std::vector<std::pair<std::string, std::string>> due_frame_probes(MonoTime now) const;
  void clear_frame_probe(std::string_view session_id);
  void retain_frame_probes(const std::vector<std::string>& session_ids);
  void mark_relay_health_probe(std::string_view session_id, std::uint64_t log_offset);
  std::optional<RelayHealthMark> relay_health_mark(std::string_view session_id) const;
  void mark_anomaly_reported(std::string_view session_id);
  std::optional<MonoTime> anomaly_reported_at(std::string_view session_id) const;
  PushHealth record_push_health(std::string_view session_id, const PushEvidence& evidence);
  void set_failure_verdict(std::string_view session_id, RelayClass relay_class);
  std::optional<RelayClass> failure_verdict(std::string_view session_id) const;
  // Keeps only the listed sessions in the health marks, push health, verdicts, anomaly reports and
  // relay steps (an empty list clears them).
  void retain_sessions(const std::vector<std::string>& session_ids);

  // --- Relay steps (each logs its line once per session, after unlocking) ----------------------
  void mark_push_armed(std::string_view session_id);
  void mark_push_started(std::string_view session_id);
  void mark_push_handshake(std::string_view session_id);
  void record_relay_evidence(std::string_view session_id, const PushEvidence& evidence);
  RelaySteps relay_steps(std::string_view session_id) const;

  // --- Idle period of the distribution plane ---------------------------------------------------
  // One idle-policy step with the knob read by the caller: true when the plane is idle (nothing
  // tracked, a session tracked once, at least `autostop_secs` whole seconds since the last viewing
  // change). An idle step raises the idle flag; `first_notice` tells whether this step began the
  // idle period (its notice is due). Any other step ends the period.
  struct IdleStep {
    bool idle = false;
    bool first_notice = false;
  };
  IdleStep step_idle_policy(std::uint64_t autostop_secs);
  // The idle flag, cleared by the reading.
  bool take_idle_flag();

  // --- Supervised direct pushes ----------------------------------------------------------------
  void register_direct_push(std::string_view session_id, PushStopSender stop, std::shared_ptr<DirectPushStatus> status);
  void register_direct_push_status(std::string_view session_id, std::shared_ptr<DirectPushStatus> status);
  // Removes the entry; after unlocking sends its stop signal (when it has a sender).
  void stop_direct_push(std::string_view session_id);
  std::optional<DirectPushStatusValue> direct_push_status(std::string_view session_id) const;
  std::vector<std::string> direct_push_sessions() const;

  // --- Media server instance -------------------------------------------------------------------
  // False without a managed child; a child found exited (or not answering the query) is dropped.
  bool managed_mediamtx_running();
  void mark_mediamtx_adopted();
  // Drops (ends) any earlier child, keeps this one, clears the adoption flag.
  void store_managed_mediamtx(platform::Child child);
  // Ends the managed child, if any, and clears the adoption flag.
  void kill_managed_mediamtx();
  // Adopted, or a managed child that still runs. Never clears the child.
  bool mediamtx_plane_up() const;
  bool mediamtx_adopted_for_tests() const;
  // Pid of the managed child, while there is one.
  std::optional<pid_t> managed_mediamtx_pid_for_tests() const;
  // At program exit: lets the managed child run on for the next run to adopt.
  void release_managed_mediamtx_for_tests();
  // The internal users of the server in use (started or adopted); none before one is up.
  void set_mediamtx_users(std::optional<MediamtxUsers> users);
  std::optional<MediamtxUsers> mediamtx_users() const;
  // "user:pass@" of the read or publish user, for a local RTSP address; "" without users.
  std::string mediamtx_read_userinfo() const;
  std::string mediamtx_publish_userinfo() const;

  // --- Paths the media server's read user may read --------------------------------------------
  // The read login stands on the command line of every push the media server runs, where any
  // local account can read it: it opens only the paths that live views in progress read. A view
  // adds the paths it reads before its reader starts; untrack and retain_sessions drop them.
  void allow_read(std::string_view session_id, std::string path);
  // Every path some view reads, sorted, each once.
  std::vector<std::string> readable_paths() const;
  // The paths the server in use was last given (none: not known, as for an adopted server);
  // set_mediamtx_users forgets them.
  std::optional<std::vector<std::string>> readable_paths_sent() const;
  // Recorded only while `users` are still those of the server in use.
  void mark_readable_paths_sent(const MediamtxUsers& users, std::vector<std::string> paths);
  // Held while the paths are sent, so that the last one sent is the latest.
  runtime::RwLock& readable_paths_lock() { return readable_lock_; }

  // --- Throttle of the live loops' diagnostic warnings (a mutex of its own) -------------------
  // True, and the key stamped now, when the key has no stamp or its stamp is at least `window`
  // old (whole seconds); false with the stamp unchanged otherwise. At most kMaxDiagStamps keys are
  // held: a new key first clears the stamps past `window`, then, if still full, the oldest one.
  static constexpr std::size_t kMaxDiagStamps = 512;
  bool diag_due(std::string_view key, std::chrono::seconds window);

  // --- Media server start lock and failure cache (not under the state's mutex) ----------------
  runtime::RwLock& mediamtx_start_lock() { return start_lock_; }
  // A copy of a failure recorded at most 14 whole seconds ago.
  std::optional<MediamtxStartError> recent_start_failure() const;
  void record_start_failure(const MediamtxStartError& error);
  void clear_start_failure();

 private:
  struct DirectPushEntry {
    std::optional<PushStopSender> stop;
    std::shared_ptr<DirectPushStatus> status;
  };
  template <class V>
  using ById = std::unordered_map<std::string, V>;

  MonoTime now() const { return clock_->mono_now(); }
  std::vector<std::filesystem::path> stream_candidates() const;

  const SubmitDiagnostic submit_;
  const std::shared_ptr<const Clock> clock_;
  const MediaPlaneEndpoints endpoints_;
  const std::function<std::vector<std::filesystem::path>()> stream_candidates_;
  const std::chrono::milliseconds push_restart_pause_;

  mutable std::mutex mutex_;
  std::optional<platform::Child> managed_child_;
  bool adopted_ = false;
  std::optional<MediamtxUsers> mediamtx_users_;
  ById<std::vector<std::string>> read_grants_;  // by session
  std::optional<std::vector<std::string>> readable_sent_;
  std::optional<PushSelftestResult> push_result_;
  bool push_running_ = false;
  ById<MonoTime> tracker_;
  std::optional<MonoTime> last_viewing_at_;
  std::unordered_set<std::string> always_on_cameras_;
  ById<AlwaysOnDriver> always_on_drivers_;
  ById<RelayHealthMark> relay_health_probes_;
  ById<FrameProbe> frame_probes_;
  ById<PushHealth> push_health_;
  ById<RelayClass> failure_verdicts_;
  ById<MonoTime> anomaly_reported_at_;
  ById<DirectPushEntry> direct_pushes_;
  ById<RelaySteps> relay_steps_;
  bool idle_reached_ = false;
  bool idle_notice_logged_ = false;

  std::mutex diag_mutex_;
  ById<MonoTime> diag_stamps_;

  runtime::RwLock start_lock_;
  runtime::RwLock readable_lock_;
  mutable std::mutex failure_mutex_;
  std::optional<std::pair<MediamtxStartError, MonoTime>> start_failure_;
};

}  // namespace corvane::live
