/*
 * Keeps the state of live viewing in memory: who watches, which cameras stay on, how each
 * session's relay is doing, the direct pushes and the media server process. Its maps are keyed by
 * session or camera id and guarded by mutex_, and lookups hand back copies, so callers hold no
 * references into them. The diagnostic stamps and the last start failure have mutexes of their
 * own. Stop senders and child processes that are replaced or stopped are moved out under the lock
 * and destroyed after it. A small stop channel lets one thread end a wait in a coroutine that runs
 * on another executor.
 */
#include "core/live/live_gateway.hpp"

#include <algorithm>
#include <chrono>
#include <list>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/capture/ffmpeg_exec.hpp"
#include "core/live/live_debug.hpp"
#include "core/logging/logging.hpp"

namespace corvane::live {

namespace asio = boost::asio;

namespace {

const logging::Logger kLog{"corvane_core::live_gateway"};

// The caller holds the lock that guards `map`; the copy stays valid after the lock is released.
template <class Map>
std::optional<typename Map::mapped_type> find_copy(const Map& map, std::string_view key) {
  const auto it = map.find(std::string(key));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

bool listed(const std::vector<std::string>& ids, const std::string& key) {
  return std::find(ids.begin(), ids.end(), key) != ids.end();
}

// Keeps the entries whose key is in `ids`, so an empty list clears the map. Each entry costs a
// linear search through `ids`.
template <class Map>
void retain(Map& map, const std::vector<std::string>& ids) {
  std::erase_if(map, [&](const auto& entry) { return !listed(ids, entry.first); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stop channel

struct PushStopSender::Channel {
  // One parked wait(). The timer is held weakly because the waiting coroutine owns it.
  struct Waiter {
    asio::any_io_executor executor;
    std::weak_ptr<asio::steady_timer> timer;
  };
  std::mutex mutex;
  // Neither flag is ever reset, and `sent` outranks `closed`: a sender that sends and is then
  // destroyed still makes wait() return true.
  bool sent = false;
  bool closed = false;
  std::list<Waiter> waiters;

  // Under `mutex`: every parked wait is woken on its own executor.
  void wake_all_locked() {
    for (const Waiter& waiter : waiters) {
      // A steady_timer must not be used from several threads at once, so the cancel is posted to
      // its coroutine's executor instead of being called here. If the wait has ended by then,
      // lock() gives null and nothing happens.
      asio::post(waiter.executor, [timer = waiter.timer] {
        if (auto alive = timer.lock()) alive->cancel();
      });
    }
  }
};

// Closes the channel held so far before taking the other, so a receiver parked on the old one
// returns instead of waiting for a sender that is gone. The self check keeps an assignment to
// itself from closing a live channel.
PushStopSender& PushStopSender::operator=(PushStopSender&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

PushStopSender::~PushStopSender() { close(); }

// The flag stays set, so a wait() that begins after the send returns true at once.
void PushStopSender::send() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->sent = true;
  channel_->wake_all_locked();
}

void PushStopSender::close() {
  if (!channel_) return;
  {
    // This block ends before reset(): the sender may be the last owner, and the mutex must not be
    // destroyed while it is locked.
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
    channel_->wake_all_locked();
  }
  channel_.reset();
}

// Returns true for a sent stop and false when the sender went away without one; a cancelled wait
// throws operation_aborted. It parks on a timer set to the latest possible time, which cancel()
// ends.
asio::awaitable<bool> PushStopReceiver::wait() {
  if (!channel_) co_return false;
  // Held in the coroutine frame, so the channel lives through the wait even if both ends are
  // destroyed.
  const auto channel = channel_;
  const auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  std::list<PushStopSender::Channel::Waiter>::iterator pos;
  {
    std::lock_guard lock(channel->mutex);
    // The flags are checked and the waiter is linked under one lock, so a send() either shows here
    // or finds the waiter in the list.
    if (channel->sent || channel->closed) co_return channel->sent;
    pos = channel->waiters.insert(channel->waiters.end(), {executor, timer});
  }
  // Leaves the list however the wait ends (woken, cancelled, or dropped with its runtime).
  struct Unlink {
    const std::shared_ptr<PushStopSender::Channel>& channel;
    std::list<PushStopSender::Channel::Waiter>::iterator pos;
    // Erasing from a std::list leaves the other waiters' iterators valid, so each wait can keep
    // its own `pos`.
    ~Unlink() {
      std::lock_guard lock(channel->mutex);
      channel->waiters.erase(pos);
    }
  } unlink{channel, pos};
  boost::system::error_code ec;
  // A stop and a cancellation both end the wait with an error in `ec`, so it is not looked at; the
  // flags below tell the two apart.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  {
    // The guard needs its own block: `unlink` takes the same non-recursive mutex when it is
    // destroyed, and would deadlock if the guard were still held.
    std::lock_guard lock(channel->mutex);
    if (channel->sent || channel->closed) co_return channel->sent;
  }
  throw boost::system::system_error(asio::error::operation_aborted);
}

// Looks without waiting. A sent stop and a dropped sender both count as ended, and so does a
// receiver without a channel.
bool PushStopReceiver::ended() const {
  if (!channel_) return true;
  std::lock_guard lock(channel_->mutex);
  return channel_->sent || channel_->closed;
}

std::pair<PushStopSender, PushStopReceiver> make_push_stop_channel() {
  auto channel = std::make_shared<PushStopSender::Channel>();
  return {PushStopSender(channel), PushStopReceiver(channel)};
}

// The switch has no default, so a compiler can warn when a new kind lacks a name; "unknown" covers
// a value outside the enumerators.
std::string_view kind_name(MediamtxStartKind kind) {
  switch (kind) {
    case MediamtxStartKind::program_missing: return "program_missing";
    case MediamtxStartKind::program_unusable: return "program_unusable";
    case MediamtxStartKind::config_write_failed: return "config_write_failed";
    case MediamtxStartKind::port_in_use: return "port_in_use";
    case MediamtxStartKind::spawn_failed: return "spawn_failed";
    case MediamtxStartKind::exited_immediately: return "exited_immediately";
    case MediamtxStartKind::health_timeout: return "health_timeout";
    case MediamtxStartKind::foreign_listener: return "foreign_listener";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------------------------

LiveGateway::LiveGateway(SubmitDiagnostic submit, LiveGatewayOptions options)
    : submit_(std::move(submit)),
      clock_(options.clock ? std::move(options.clock) : system_clock_ptr()),
      endpoints_(options.endpoints),
      stream_candidates_(std::move(options.stream_candidates)),
      push_restart_pause_(options.push_restart_pause) {}

LiveGateway::~LiveGateway() = default;

std::vector<std::filesystem::path> LiveGateway::stream_candidates() const {
  return stream_candidates_ ? stream_candidates_() : capture::stream_ffmpeg_candidates();
}

// Claims the self-test for one caller. Whoever gets true has to finish with
// record_push_selftest(), or push_running_ stays set and later calls are refused. A stored result
// refuses them too, even one without an executable.
bool LiveGateway::begin_push_selftest_once() {
  std::lock_guard lock(mutex_);
  if (push_result_ || push_running_) return false;
  push_running_ = true;
  return true;
}

void LiveGateway::record_push_selftest(std::optional<std::string> executable, std::uint8_t probe_class) {
  std::lock_guard lock(mutex_);
  push_result_ = PushSelftestResult{std::move(executable), probe_class};
  push_running_ = false;
}

std::optional<PushSelftestResult> LiveGateway::push_selftest_result() const {
  std::lock_guard lock(mutex_);
  return push_result_;
}

bool LiveGateway::push_selftest_running_for_tests() const {
  std::lock_guard lock(mutex_);
  return push_running_;
}

// A finished self-test decides alone: if it recorded no executable, this returns nullopt and does
// not turn to the candidates. Until then the first candidate is used.
std::optional<std::string> LiveGateway::resolve_push_program() const {
  auto result = push_selftest_result();
  if (result) return result->executable;
  const auto candidates = stream_candidates();
  if (candidates.empty()) return std::nullopt;
  return candidates.front().string();
}

// Unlike resolve_push_program(), this yields text in every case: a result without an executable
// falls back to the first candidate, and an empty candidate list to plain ffmpeg.
std::string LiveGateway::push_program_text() const {
  const auto result = push_selftest_result();
  std::string text;
  if (result && result->executable) {
    text = *result->executable;
  } else {
    const auto candidates = stream_candidates();
    text = candidates.empty() ? std::string("ffmpeg") : candidates.front().string();
  }
  // A path such as /opt/live tools/ffmpeg gets double quotes, so that it reads as one word in a
  // command line.
  if (text.find(' ') != std::string::npos) text = "\"" + text + "\"";
  return text;
}

// --- Tracker -------------------------------------------------------------------------------------

void LiveGateway::track(std::string_view session_id) {
  const MonoTime at = now();
  std::lock_guard lock(mutex_);
  // Tracking a session again replaces its start time, so tracked_since() counts from the latest
  // call.
  tracker_[std::string(session_id)] = at;
  last_viewing_at_ = at;
}

void LiveGateway::untrack(std::string_view session_id) {
  const MonoTime at = now();
  std::lock_guard lock(mutex_);
  tracker_.erase(std::string(session_id));
  // The session's read grants go with it, so readable_paths() loses a path once no other session
  // holds it.
  read_grants_.erase(std::string(session_id));
  if (!tracker_.empty()) last_viewing_at_ = at;
}

bool LiveGateway::is_tracked(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  return tracker_.contains(std::string(session_id));
}

std::optional<MonoTime> LiveGateway::tracked_since(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  return find_copy(tracker_, session_id);
}

std::vector<std::string> LiveGateway::tracked_sessions() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(tracker_.size());
  for (const auto& [id, since] : tracker_) out.push_back(id);
  return out;
}

std::optional<MonoTime> LiveGateway::last_viewing_at_for_tests() const {
  std::lock_guard lock(mutex_);
  return last_viewing_at_;
}

// --- Always-on -----------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> LiveGateway::set_always_on_cameras(
    std::vector<std::string> camera_ids) {
  // The new list replaces the whole set, and repeated ids collapse. With drivers for cameras a and
  // b and the new list b, c, the result holds a with its session id, b keeps its driver, and c has
  // none until put_always_on_driver().
  std::unordered_set<std::string> next(std::make_move_iterator(camera_ids.begin()),
                                       std::make_move_iterator(camera_ids.end()));
  std::vector<std::pair<std::string, std::string>> removed;
  std::lock_guard lock(mutex_);
  for (const auto& [camera, driver] : always_on_drivers_) {
    if (!next.contains(camera)) removed.emplace_back(camera, driver.session_id);
  }
  // Erased in a second pass, because erasing inside the loop over the map would invalidate the
  // loop's iterator.
  for (const auto& [camera, session] : removed) always_on_drivers_.erase(camera);
  always_on_cameras_ = std::move(next);
  return removed;
}

bool LiveGateway::is_always_on(std::string_view camera_id) const {
  std::lock_guard lock(mutex_);
  return always_on_cameras_.contains(std::string(camera_id));
}

// Replaces a driver already stored for the camera, and does not check that the camera is in the
// always-on set.
void LiveGateway::put_always_on_driver(std::string_view camera_id, AlwaysOnDriver driver) {
  std::lock_guard lock(mutex_);
  always_on_drivers_[std::string(camera_id)] = std::move(driver);
}

std::optional<AlwaysOnDriver> LiveGateway::always_on_driver(std::string_view camera_id) const {
  std::lock_guard lock(mutex_);
  return find_copy(always_on_drivers_, camera_id);
}

std::vector<std::pair<std::string, AlwaysOnDriver>> LiveGateway::always_on_drivers() const {
  std::lock_guard lock(mutex_);
  return {always_on_drivers_.begin(), always_on_drivers_.end()};
}

std::optional<std::string> LiveGateway::drop_always_on_driver_of_session(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  for (auto it = always_on_drivers_.begin(); it != always_on_drivers_.end(); ++it) {
    if (it->second.session_id == session_id) {
      // Copied before erase(), which destroys the key.
      std::string camera = it->first;
      always_on_drivers_.erase(it);
      return camera;
    }
  }
  return std::nullopt;
}

// --- Ledgers -------------------------------------------------------------------------------------

void LiveGateway::register_frame_probe(std::string_view session_id, std::string_view camera_id) {
  const MonoTime at = now();
  std::lock_guard lock(mutex_);
  // Registering a session again restarts its delay.
  frame_probes_[std::string(session_id)] = FrameProbe{std::string(camera_id), at};
}

// Reports a due probe on each call until clear_frame_probe() or retain_frame_probes() removes it.
std::vector<std::pair<std::string, std::string>> LiveGateway::due_frame_probes(MonoTime at) const {
  std::vector<std::pair<std::string, std::string>> due;
  // The knob store has a lock of its own: read before the state's, which is never held with another.
  const auto delay = current_live_debug_params().fork_frame_probe_delay_secs;
  std::lock_guard lock(mutex_);
  for (const auto& [session, probe] : frame_probes_) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(at - probe.registered_at).count();
    // `at` comes from the caller and may lie before the registration; the sign check keeps a
    // negative value from becoming a huge unsigned one that passes as due. Whole seconds count:
    // with a delay of 5, a probe 4.9 seconds old gives 4 and is not due.
    if (elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= delay) due.emplace_back(session, probe.camera_id);
  }
  return due;
}

void LiveGateway::clear_frame_probe(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  frame_probes_.erase(std::string(session_id));
}

// retain_sessions() does not touch the frame probes, so they have to be pruned through this call.
void LiveGateway::retain_frame_probes(const std::vector<std::string>& session_ids) {
  std::lock_guard lock(mutex_);
  retain(frame_probes_, session_ids);
}

void LiveGateway::mark_relay_health_probe(std::string_view session_id, std::uint64_t log_offset) {
  const MonoTime at = now();
  std::lock_guard lock(mutex_);
  // Offset and time are replaced together, so a reader cannot pair a new offset with an old time.
  relay_health_probes_[std::string(session_id)] = RelayHealthMark{log_offset, at};
}

std::optional<RelayHealthMark> LiveGateway::relay_health_mark(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  return find_copy(relay_health_probes_, session_id);
}

void LiveGateway::mark_anomaly_reported(std::string_view session_id) {
  const MonoTime at = now();
  std::lock_guard lock(mutex_);
  anomaly_reported_at_[std::string(session_id)] = at;
}

std::optional<MonoTime> LiveGateway::anomaly_reported_at(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  return find_copy(anomaly_reported_at_, session_id);
}

// Folds one batch of evidence into the session's running record and returns a copy. The first
// class seen stays, exits add up (2, then 1, gives 3) and a flag once true remains true. Each
// batch must be new, since a repeated one counts its exits again.
PushHealth LiveGateway::record_push_health(std::string_view session_id, const PushEvidence& evidence) {
  const MonoTime at = now();
  std::lock_guard lock(mutex_);
  PushHealth& entry = push_health_[std::string(session_id)];
  if (!entry.first_class) entry.first_class = evidence.relay_class;
  entry.exits += evidence.exits;  // unsigned: wraps
  entry.flags.dtls_timeout = entry.flags.dtls_timeout || evidence.flags.dtls_timeout;
  entry.flags.muxer_missing = entry.flags.muxer_missing || evidence.flags.muxer_missing;
  entry.flags.tls_failure = entry.flags.tls_failure || evidence.flags.tls_failure;
  entry.flags.push_started = entry.flags.push_started || evidence.flags.push_started;
  // push_started alone does not move last_evidence_at, so that time marks the latest sign of
  // failure.
  if (evidence.relay_class || evidence.exits > 0 || evidence.flags.dtls_timeout || evidence.flags.muxer_missing ||
      evidence.flags.tls_failure) {
    entry.last_evidence_at = at;
  }
  return entry;
}

void LiveGateway::set_failure_verdict(std::string_view session_id, RelayClass relay_class) {
  std::lock_guard lock(mutex_);
  // The latest verdict wins, whereas first_class in the push health keeps the first.
  failure_verdicts_[std::string(session_id)] = relay_class;
}

std::optional<RelayClass> LiveGateway::failure_verdict(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  return find_copy(failure_verdicts_, session_id);
}

// Prunes these ledgers under one lock, so no reader sees a session dropped from some and kept in
// others. The tracker, the always-on drivers and the direct pushes are left alone.
void LiveGateway::retain_sessions(const std::vector<std::string>& session_ids) {
  std::lock_guard lock(mutex_);
  retain(relay_health_probes_, session_ids);
  retain(push_health_, session_ids);
  retain(failure_verdicts_, session_ids);
  retain(anomaly_reported_at_, session_ids);
  retain(relay_steps_, session_ids);
  retain(read_grants_, session_ids);
}

// --- Relay steps ---------------------------------------------------------------------------------

void LiveGateway::mark_push_armed(std::string_view session_id) {
  const MonoTime at = now();
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    auto& steps = relay_steps_[std::string(session_id)];
    // Only the first call stamps and logs the step; repeats leave the time as it was. Logging
    // waits until the block has ended, so that nobody is held up on mutex_ by the logger.
    if (!steps.armed_at) {
      steps.armed_at = at;
      first = true;
    }
  }
  if (first) kLog.info("live: relay_step session={} step=push_armed（path 已配置 runOnReady 转推）", session_id);
}

void LiveGateway::mark_push_started(std::string_view session_id) {
  const MonoTime at = now();
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    auto& steps = relay_steps_[std::string(session_id)];
    // record_relay_evidence() sets the same started_at: whichever comes first stamps it and logs
    // push_started, and the other stays silent.
    if (!steps.started_at) {
      steps.started_at = at;
      first = true;
    }
  }
  if (first) kLog.info("live: relay_step session={} step=push_started（转推进程已启动）", session_id);
}

void LiveGateway::mark_push_handshake(std::string_view session_id) {
  const MonoTime at = now();
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    auto& steps = relay_steps_[std::string(session_id)];
    // Stamped even when the armed or started time is missing; no step requires an earlier one.
    if (!steps.handshake_at) {
      steps.handshake_at = at;
      first = true;
    }
  }
  if (first) kLog.info("live: relay_step session={} step=push_handshake（转推活体在位、判已建立）", session_id);
}

// Decides under the lock what is new and logs it afterwards. The locals carry the values out of
// the block, so the log shows the exit total as this call left it, even if another call adds to it
// meanwhile.
void LiveGateway::record_relay_evidence(std::string_view session_id, const PushEvidence& evidence) {
  const MonoTime at = now();
  bool log_started = false;
  std::optional<std::uint32_t> exits_total;
  std::optional<RelayClass> first_class;
  {
    std::lock_guard lock(mutex_);
    auto& steps = relay_steps_[std::string(session_id)];
    if (evidence.flags.push_started && !steps.started_at) {
      steps.started_at = at;
      log_started = true;
    }
    if (evidence.exits > 0) {
      steps.exits_total += evidence.exits;  // unsigned: wraps
      exits_total = steps.exits_total;
    }
    if (evidence.relay_class && !steps.first_failure_class) {
      steps.first_failure_class = evidence.relay_class;
      first_class = evidence.relay_class;
    }
  }
  if (log_started) {
    kLog.info("live: relay_step session={} step=push_started（mediamtx.log 实证 runOnAvailable 已启动）", session_id);
  }
  if (exits_total) {
    kLog.warn("live: relay_step session={} step=push_exit exits_total={}（转推进程退出、runOnReadyRestart 将重拉）",
              session_id, *exits_total);
  }
  if (first_class) {
    kLog.warn("live: relay_step session={} step=push_failed class={}（首个转推错误分类）", session_id, *first_class);
  }
}

// An unknown session looks the same as one that has reached no step.
RelaySteps LiveGateway::relay_steps(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  return find_copy(relay_steps_, session_id).value_or(RelaySteps{});
}

// --- Idle period ---------------------------------------------------------------------------------

LiveGateway::IdleStep LiveGateway::step_idle_policy(std::uint64_t autostop_secs) {
  const MonoTime at = now();
  std::lock_guard lock(mutex_);
  // A tracked session, no viewing so far or too short a gap each mean not idle, and rearm the
  // notice. With autostop_secs at 300, an elapsed 299 gives nothing and 300 counts as idle.
  if (!tracker_.empty() || !last_viewing_at_ || elapsed_secs(*last_viewing_at_, at) < autostop_secs) {
    idle_notice_logged_ = false;
    return {};
  }
  // Read before the flag is set, so the second returned value is true on the first idle call of a
  // stretch and false on those that follow.
  const bool was_logged = idle_notice_logged_;
  idle_reached_ = true;
  idle_notice_logged_ = true;
  return {true, !was_logged};
}

// Reads and clears in one step, so one idle mark goes to one caller. A further step_idle_policy()
// call that finds the gateway idle sets it again.
bool LiveGateway::take_idle_flag() {
  std::lock_guard lock(mutex_);
  return std::exchange(idle_reached_, false);
}

// --- Direct pushes -------------------------------------------------------------------------------

void LiveGateway::register_direct_push(std::string_view session_id, PushStopSender stop,
                                       std::shared_ptr<DirectPushStatus> status) {
  DirectPushEntry replaced;
  {
    std::lock_guard lock(mutex_);
    auto& entry = direct_pushes_[std::string(session_id)];
    // The replaced push sees its wait() return false, because its sender is dropped without a
    // send(); stop_direct_push() makes it return true.
    replaced = std::move(entry);
    entry = DirectPushEntry{std::move(stop), std::move(status)};
  }
  // `replaced` goes here, unlocked: its dropped sender closes the old push's channel.
}

void LiveGateway::register_direct_push_status(std::string_view session_id, std::shared_ptr<DirectPushStatus> status) {
  DirectPushEntry replaced;
  {
    std::lock_guard lock(mutex_);
    auto& entry = direct_pushes_[std::string(session_id)];
    replaced = std::move(entry);
    // With no stop sender stored, stop_direct_push() just removes this entry and signals nothing.
    entry = DirectPushEntry{std::nullopt, std::move(status)};
  }
}

void LiveGateway::stop_direct_push(std::string_view session_id) {
  std::optional<DirectPushEntry> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = direct_pushes_.find(std::string(session_id));
    if (it == direct_pushes_.end()) return;
    removed = std::move(it->second);
    direct_pushes_.erase(it);
  }
  // Sent after mutex_ is released, because send() takes the channel's own mutex. The entry is
  // already gone, so a second call finds nothing to stop.
  if (removed->stop) removed->stop->send();
}

std::optional<DirectPushStatusValue> LiveGateway::direct_push_status(std::string_view session_id) const {
  std::shared_ptr<DirectPushStatus> status;
  {
    std::lock_guard lock(mutex_);
    auto it = direct_pushes_.find(std::string(session_id));
    if (it == direct_pushes_.end()) return std::nullopt;
    // The shared pointer keeps the status alive after unlocking, even if the entry is removed
    // before get() runs.
    status = it->second.status;
  }
  // A registered push without a status object gives a default value; nullopt means there is no
  // such push.
  if (!status) return DirectPushStatusValue{};
  return status->get();
}

std::vector<std::string> LiveGateway::direct_push_sessions() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, entry] : direct_pushes_) out.push_back(id);
  return out;
}

// --- Media server instance -----------------------------------------------------------------------

bool LiveGateway::managed_mediamtx_running() {
  // Receives a child found to have ended. This clean-up is why the method is not const, while
  // mediamtx_plane_up() only looks.
  std::optional<platform::Child> gone;
  {
    std::lock_guard lock(mutex_);
    if (!managed_child_) return false;
    if (managed_child_->running()) return true;
    gone = std::move(managed_child_);
    // Moving from an optional leaves it engaged, so without reset() later checks would find a
    // moved-from child.
    managed_child_.reset();
  }
  return false;  // `gone` is reaped here, unlocked
}

void LiveGateway::mark_mediamtx_adopted() {
  std::lock_guard lock(mutex_);
  // From here mediamtx_plane_up() returns true without looking at a process, until a managed child
  // is stored or killed.
  adopted_ = true;
}

void LiveGateway::store_managed_mediamtx(platform::Child child) {
  std::optional<platform::Child> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(managed_child_);
    managed_child_ = std::move(child);
    // Ends adoption, so that mediamtx_plane_up() follows the stored process again.
    adopted_ = false;
  }
  // `previous` is killed and reaped here, unlocked.
}

void LiveGateway::kill_managed_mediamtx() {
  std::optional<platform::Child> child;
  {
    std::lock_guard lock(mutex_);
    child = std::move(managed_child_);
    managed_child_.reset();
    adopted_ = false;
  }
  if (child) (void)child->signal(SIGTERM);
  // Dropping it kills the group and reaps it.
}

bool LiveGateway::mediamtx_plane_up() const {
  std::lock_guard lock(mutex_);
  if (adopted_) return true;
  return managed_child_ && managed_child_->running();
}

bool LiveGateway::mediamtx_adopted_for_tests() const {
  std::lock_guard lock(mutex_);
  return adopted_;
}

std::optional<pid_t> LiveGateway::managed_mediamtx_pid_for_tests() const {
  std::lock_guard lock(mutex_);
  if (!managed_child_) return std::nullopt;
  return managed_child_->pid();
}

void LiveGateway::release_managed_mediamtx_for_tests() {
  std::lock_guard lock(mutex_);
  // Has to come before reset(), because dropping a child that is still owned kills it.
  if (managed_child_) managed_child_->release();
  managed_child_.reset();
}

void LiveGateway::set_mediamtx_users(std::optional<MediamtxUsers> users) {
  std::lock_guard lock(mutex_);
  mediamtx_users_ = std::move(users);
  // A list sent under the former accounts says nothing about the new ones, so
  // readable_paths_sent() gives nullopt until a list is marked for these users.
  readable_sent_.reset();
}

void LiveGateway::allow_read(std::string_view session_id, std::string path) {
  std::lock_guard lock(mutex_);
  std::vector<std::string>& paths = read_grants_[std::string(session_id)];
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
}

std::vector<std::string> LiveGateway::readable_paths() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [session, paths] : read_grants_) out.insert(out.end(), paths.begin(), paths.end());
  }
  // std::unique removes only equal neighbours, so the sort comes first: b, a, b becomes a, b, b
  // and then a, b. The fixed order also lets two lists be compared directly.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::vector<std::string>> LiveGateway::readable_paths_sent() const {
  std::lock_guard lock(mutex_);
  return readable_sent_;
}

void LiveGateway::mark_readable_paths_sent(const MediamtxUsers& users, std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  // The accounts may have been replaced while the list was being sent; a list sent under the old
  // ones must not be recorded for the new.
  if (mediamtx_users_ == users) readable_sent_ = std::move(paths);
}

std::optional<MediamtxUsers> LiveGateway::mediamtx_users() const {
  std::lock_guard lock(mutex_);
  return mediamtx_users_;
}

// Gives user:pass@, ready to stand before a host, or an empty string when no accounts are set, so
// the caller can insert it in both cases.
std::string LiveGateway::mediamtx_read_userinfo() const {
  std::lock_guard lock(mutex_);
  if (!mediamtx_users_) return {};
  return mediamtx_users_->read.user + ":" + mediamtx_users_->read.pass + "@";
}

std::string LiveGateway::mediamtx_publish_userinfo() const {
  std::lock_guard lock(mutex_);
  if (!mediamtx_users_) return {};
  return mediamtx_users_->publish.user + ":" + mediamtx_users_->publish.pass + "@";
}

// --- Failure cache -------------------------------------------------------------------------------

bool LiveGateway::diag_due(std::string_view key, std::chrono::seconds window) {
  const MonoTime at = now();
  std::lock_guard lock(diag_mutex_);
  auto found = diag_stamps_.find(std::string(key));
  if (found == diag_stamps_.end()) {
    // Only a new key can grow the table, so the limit is checked on this path alone.
    if (diag_stamps_.size() >= kMaxDiagStamps) {
      // Keys carry session and camera ids, so the table would grow for as long as the program runs.
      // A stamp past its window throttles nothing; if none is, the oldest goes.
      std::erase_if(diag_stamps_, [&](const auto& entry) {
        return std::chrono::duration_cast<std::chrono::seconds>(at - entry.second) >= window;
      });
      if (diag_stamps_.size() >= kMaxDiagStamps) {
        // The key dropped here counts as new, and so as due, at its next call.
        diag_stamps_.erase(std::min_element(diag_stamps_.begin(), diag_stamps_.end(),
                                            [](const auto& a, const auto& b) { return a.second < b.second; }));
      }
    }
    diag_stamps_.emplace(std::string(key), at);
    return true;
  }
  if (std::chrono::duration_cast<std::chrono::seconds>(at - found->second) < window) return false;
  // The stamp moves only when a call is let through, so refused calls do not extend the wait. With
  // a 60 second window, calls at 0, 40 and 61 seconds give true, false and true.
  found->second = at;
  return true;
}

std::optional<MediamtxStartError> LiveGateway::recent_start_failure() const {
  const MonoTime at = now();
  std::lock_guard lock(failure_mutex_);
  if (!start_failure_) return std::nullopt;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(at - start_failure_->second).count();
  // Whole seconds are compared, so a failure counts as recent for just under 15 seconds: 14.9
  // gives 14 and is returned, 15.0 is not. An older one stays stored but hidden.
  if (elapsed > 14) return std::nullopt;
  return start_failure_->first;
}

void LiveGateway::record_start_failure(const MediamtxStartError& error) {
  const MonoTime at = now();
  std::lock_guard lock(failure_mutex_);
  // A newer failure replaces the former one and starts the period again.
  start_failure_ = std::make_pair(error, at);
}

// Ends the period early: recent_start_failure() gives nothing until another failure is recorded.
void LiveGateway::clear_start_failure() {
  std::lock_guard lock(failure_mutex_);
  start_failure_.reset();
}

}  // namespace corvane::live
