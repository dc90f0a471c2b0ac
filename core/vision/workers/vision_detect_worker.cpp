/*
 * Runs one camera's detection as a single coroutine that turns frames into guarded events.
 * run_detection_worker keeps a Worker in its own coroutine frame, and Worker::run builds the
 * detectors, applies the stored pauses and starts the pump before the tick loop begins. The pump
 * fills a shared FrameSlot; a tick picks up the newest frame, updates the saturation level and
 * takes the detectors in order through run_detector and handle_output. handle_output steps the
 * event guard with the schedule-gated condition and passes the resulting actions on with their
 * pictures.
 */
#include "core/vision/workers/vision_detect_worker.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/base/exception_text.hpp"
#include "core/logging/logging.hpp"
#include "core/records/saturation_degrade.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/timers.hpp"
#include "core/vision/workers/frame_pump.hpp"
#include "core/vision/workers/vision_event_payload.hpp"
#include "core/vision/workers/vision_pause_store.hpp"
#include "core/vision/workers/vision_post.hpp"

namespace corvane::vision {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

const logging::Logger kLog{"corvane_core::vision::vision_detect_runtime"};

// The first next() stores the current time as the deadline and returns at once; later calls
// advance that stored deadline and sleep until it. Counting from the deadline, not from the time
// of the call, keeps the work done in a tick from being added to the period.
class TimerTicks final : public TickSource {
 public:
  explicit TimerTicks(std::chrono::milliseconds period) : period_(period) {}

  asio::awaitable<void> next() override {
    if (!deadline_) {
      deadline_ = std::chrono::steady_clock::now();
      co_return;
    }
    *deadline_ = runtime::next_tick(*deadline_, period_);
    co_await runtime::sleep_until(*deadline_);
  }

 private:
  std::chrono::milliseconds period_;
  std::optional<runtime::SteadyTime> deadline_;
};

using Frame = std::shared_ptr<const DetectorFrame>;

// Stops the pump however the worker ends (returned, thrown or aborted).
struct PumpGuard {
  StopFlag stop;
  runtime::TaskHandle task;
  ~PumpGuard() { task.abort(); }
};

// Holds the state one camera carries between ticks. run() has to fill detectors_, last_run_ and
// monitor_ before tick() is called, because the tick indexes and dereferences them without a
// check.
class Worker {
 public:
  Worker(CameraDetectConfig plan, std::shared_ptr<DetectionRuntime> runtime, StopFlag stop,
         DetectionWorkerOptions options)
      : plan_(std::move(plan)),
        runtime_(std::move(runtime)),
        stop_(std::move(stop)),
        options_(std::move(options)),
        guard_(new_event_guard(12, 30)),
        context_(build_event_context(plan_)) {}

  asio::awaitable<void> run();

 private:
  // A null flag reads as not stopped.
  bool stopped() const { return stop_ && stop_->load(); }

  // Gives nullopt for a null frame, so callers may pass one unchecked. The pool job holds its own
  // shared pointer, which keeps the frame alive while it is encoded, whatever happens to the
  // member it came from.
  asio::awaitable<std::optional<std::string>> encode(const Frame& frame) {
    if (!frame) co_return std::nullopt;
    step_ = "JPEG 编码";
    co_return co_await runtime::run_blocking_on(runtime_->compute(), [frame] { return encode_keyframe_jpeg(*frame); });
  }

  asio::awaitable<void> tick(const Clock& clock);
  void report_failure(const std::exception_ptr& error);
  void take_frame();
  asio::awaitable<void> update_saturation();
  bool throttled(std::size_t index, MonoTime now) const;
  asio::awaitable<void> run_detector(std::size_t index, WallTime now);
  asio::awaitable<void> handle_output(const DetectorSlot& slot, const DetectorOutput& output, WallTime now);
  asio::awaitable<void> nvr_path(const DetectorSlot& slot, const DetectorOutput& output, WallTime now,
                                 std::optional<std::string>& priority_override);

  CameraDetectConfig plan_;
  std::shared_ptr<DetectionRuntime> runtime_;
  StopFlag stop_;
  DetectionWorkerOptions options_;
  std::vector<DetectorSlot> detectors_;
  // Runs parallel to detectors_: the same index means the same detector. An entry is empty until
  // that detector's first run.
  std::vector<std::optional<MonoTime>> last_run_;
  EventGuard guard_;
  EventContext context_;
  std::shared_ptr<FrameSlot> slot_ = std::make_shared<FrameSlot>();
  // Keys whose guard timing this worker has already set, both for its own guard_ and for the NVR
  // guard it shares through the runtime.
  std::unordered_set<EventKey, EventKeyHash> seen_;
  // The gated condition of the previous output per key; handle_output compares against it to find
  // the moment a condition begins.
  std::unordered_map<EventKey, bool, EventKeyHash> last_active_;
  // Pictures taken when a condition begins, held until the guard triggers the event or the
  // condition ends without a trigger.
  std::unordered_map<EventKey, std::vector<records::KeyframeImage>, EventKeyHash> onsets_;
  std::optional<SaturationMonitor> monitor_;
  std::uint8_t degrade_level_ = 0;
  // The frame of the tick under way, null when there is no fresh one. last_ keeps the newest frame
  // that was ever fresh, and last_clear_ the newest one on which camera_occlusion was reported
  // inactive.
  Frame current_;
  Frame last_;
  Frame last_clear_;
  // Set by an active camera_occlusion output and cleared at each tick, so it affects just the
  // outputs handled later in the same tick.
  bool occlusion_seen_ = false;
  // The step of the tick under way, named when it fails.
  const char* step_ = "";
  // Failures of a tick are logged once per interval; the ones in between only counted.
  std::optional<MonoTime> failure_logged_;
  std::size_t failures_unlogged_ = 0;
};

// A tick that failed is logged at most this often per worker.
constexpr std::chrono::seconds kTickFailureLogInterval{60};

asio::awaitable<void> Worker::run() {
  const Clock& clock = *options_.clock;
  // A failure while the set is built or its pauses read ends the worker (with what it threw as its
  // outcome): the next reconcile starts it afresh and logs why.
  detectors_ = co_await runtime::run_blocking_on(runtime_->compute(), [this] {
    return build_detector_set(plan_, options_.loaders, detector_catalogue(), options_.factory);
  });
  // With no detectors the worker returns before it reads the pauses or starts a pump.
  if (detectors_.empty()) {
    kLog.debug("vision detect: 相机 {} 无启用检测器，worker 不启动", plan_.camera_id);
    co_return;
  }
  // The pauses must be in place before the first tick, because the guard tests them before it does
  // anything else; otherwise a paused detector could raise events again after a restart.
  apply_persisted_pauses(guard_, co_await paused_keys_for_camera(runtime_->pause_store(), plan_.camera_id));
  const float rate = sampling_rate(detectors_);
  const std::chrono::milliseconds period = sampling_period(detectors_);

  FramePumpBody pump = options_.pump;
  if (!pump) {
    pump = [clock = options_.clock](std::string camera_id, std::shared_ptr<VisionRingState> ring,
                                    std::shared_ptr<FrameSlot> slot, StopFlag stop) {
      FramePumpOptions pump_options;
      pump_options.clock = clock;
      return run_frame_pump(std::move(camera_id), std::move(ring), std::move(slot), std::move(stop),
                            std::move(pump_options));
    };
  }
  PumpGuard pump_guard{stop_, runtime::TaskHandle::spawn(co_await asio::this_coro::executor,
                                                         pump(plan_.camera_id, runtime_->ring(), slot_, stop_))};

  // update_saturation dereferences monitor_ and throttled indexes last_run_, so both are set up
  // before the loop. The monitor gets the rate itself, while the ticks use the period derived from
  // it.
  monitor_.emplace(rate, clock.mono_now());
  last_run_.assign(detectors_.size(), std::nullopt);
  std::unique_ptr<TickSource> ticks = options_.ticks ? options_.ticks(period) : timer_ticks(period);

  while (!stopped()) {
    // A failing step costs its tick, never the worker: the camera keeps its detection. A
    // cancellation ends the worker as before.
    bool waiting = false;
    // C++ allows no co_await inside a catch handler, so the handler just records that the timer
    // failed and the pause follows after the block.
    bool timer_failed = false;
    try {
      step_ = "等待采样时刻";
      waiting = true;
      co_await ticks->next();
      waiting = false;
      // The flag may have been set during the wait, so it is tested again before a tick's work
      // begins.
      if (stopped()) break;
      co_await tick(clock);
    } catch (...) {
      if (runtime::is_cancellation(std::current_exception())) throw;
      timer_failed = waiting;
      // A tick that throws skips its own reset of current_, so the frame is released here.
      current_.reset();
      report_failure(std::current_exception());
    }
    // A tick source that fails at once would spin: the next try waits one period.
    if (timer_failed) co_await runtime::pause_for(period);
  }
}

// All detectors of a tick get the same wall time, read once at the start. The saturation update
// comes before the loop because throttled() reads the level it sets.
asio::awaitable<void> Worker::tick(const Clock& clock) {
  const WallTime now = clock.wall_now();
  step_ = "取帧";
  take_frame();
  step_ = "饱和度更新";
  co_await update_saturation();
  occlusion_seen_ = false;
  for (std::size_t index = 0; index < detectors_.size(); ++index) {
    if (throttled(index, clock.mono_now())) continue;
    // Noted before the run, so a detector whose run fails is still spaced by the cap.
    last_run_[index] = clock.mono_now();
    // One detector's failing output handling leaves the others their turn.
    try {
      co_await run_detector(index, now);
    } catch (...) {
      if (runtime::is_cancellation(std::current_exception())) throw;
      report_failure(std::current_exception());
    }
  }
  current_.reset();
}

// Names the step that step_ held when the exception was thrown. For failures at 0, 10, 20 and 61
// seconds, the first is logged with a count of 0, the next two are counted, and the last is logged
// with a count of 2.
void Worker::report_failure(const std::exception_ptr& error) {
  const MonoTime now = options_.clock->mono_now();
  if (failure_logged_ && now - *failure_logged_ < kTickFailureLogInterval) {
    ++failures_unlogged_;
    return;
  }
  const std::size_t unlogged = std::exchange(failures_unlogged_, 0);
  failure_logged_ = now;
  kLog.error(
      "vision detect: 相机 {} 的检测步骤「{}」出错：{}（此前未记录的同类错误 {} 次）；本次采样跳过，worker 继续运行",
      plan_.camera_id, step_, exception_text(error), unlogged);
}

// current_ is cleared first, so a missing or stale frame leaves it null while last_ keeps its
// picture. A frame aged exactly kFrameFreshness still counts as fresh.
void Worker::take_frame() {
  const std::optional<LatestFrame> latest = slot_->latest();
  current_.reset();
  if (latest && latest->frame && options_.clock->mono_now() - latest->published <= kFrameFreshness) {
    current_ = latest->frame;
    last_ = current_;
  }
}

// Writes to the shared table just when the monitor reports a change. A return to normal is stored
// as a record of its own and replaces the earlier one; the entry is not erased.
asio::awaitable<void> Worker::update_saturation() {
  const MonoTime now = options_.clock->mono_now();
  monitor_->record(slot_->published(), now);
  const SaturationChange change = monitor_->evaluate(now);
  if (!change.changed) co_return;
  degrade_level_ = change.level;
  const records::SaturationDegrade status = records::saturation_for_level(change.level, monitor_->advised());
  if (status.level == 0 && !status.pack_check_degrade_advised) {
    kLog.info("vision detect: 相机 {} 负载回落，饱和降级解除", plan_.camera_id);
  } else {
    kLog.warn("vision detect: 相机 {} 饱和降级 level={}（运营采样上限 {}fps，打包降采样建议={}）", plan_.camera_id,
              status.level, optional_cap_text(status.ops_fps_cap), status.pack_check_degrade_advised);
  }
  auto table = co_await runtime_->degrade().write();
  table->insert_or_assign(plan_.camera_id, status);
}

// Holds back dock_door_open alone, and just while a degrade level is in force. With a cap of 2 a
// second the spacing is 0.5 s: a run 0.3 s after the last is skipped, one 0.5 s after it goes
// ahead. A missing or non-positive cap, or no earlier run, means no throttling; the test also
// keeps the division from meeting zero.
bool Worker::throttled(std::size_t index, MonoTime now) const {
  if (detectors_[index].manifest->code != "dock_door_open" || degrade_level_ == 0) return false;
  const std::optional<float> cap = records::saturation_for_level(degrade_level_, false).ops_fps_cap;
  if (!cap || *cap <= 0.0f || !last_run_[index]) return false;
  const std::chrono::duration<double> spacing(1.0 / static_cast<double>(*cap));
  return now - *last_run_[index] < spacing;
}

// An exception from the detector is logged here and leaves outputs empty, so nothing is handled
// for it in this tick. Exceptions from handle_output pass on to tick().
asio::awaitable<void> Worker::run_detector(std::size_t index, WallTime now) {
  DetectorSlot& slot = detectors_[index];
  std::vector<DetectorOutput> outputs;
  step_ = "检测器调用";
  try {
    Frame frame = current_;
    // Detectors are called even without a fresh frame and then get a null pointer. The job refers
    // to the slot inside detectors_, so that vector must not be resized while a call is under way.
    outputs = co_await runtime::run_blocking_on(
        runtime_->compute(), [&slot, frame, now] { return slot.detector->process(frame.get(), now); });
  } catch (const std::exception& error) {
    kLog.error("vision detect: 相机 {} 检测器 {} 处理时崩溃：{}", plan_.camera_id, slot.manifest->code, error.what());
  } catch (...) {
    kLog.error("vision detect: 相机 {} 检测器 {} 处理时崩溃：未知异常", plan_.camera_id, slot.manifest->code);
  }
  for (const DetectorOutput& output : outputs) {
    step_ = "检测结果处理";
    co_await handle_output(slot, output, now);
  }
}

// Steps the NVR-wide event for a camera_offline output, active or not. The caller must have
// checked plan_.nvr_key, which is dereferenced here. When the group counts as offline, the
// camera's own event is lowered to P3 through priority_override.
asio::awaitable<void> Worker::nvr_path(const DetectorSlot& slot, const DetectorOutput& output, WallTime now,
                                       std::optional<std::string>& priority_override) {
  step_ = "NVR 分组更新";
  const std::string& nvr_key = *plan_.nvr_key;
  const std::string group = nvr_group_key(plan_.organization_id, nvr_key);
  bool group_offline = false;
  {
    auto table = co_await runtime_->nvr_groups().write();
    group_offline = track_nvr_member(*table, group, plan_.camera_id, output.active, now);
  }
  if (group_offline) priority_override = "P3";
  const PriorityDecision decision = classify_event_priority("nvr_offline", group_offline, plan_.schedule, now);
  std::vector<std::string> members;
  {
    // The lock was released after the update above, so this list may already include changes made
    // by other cameras' workers.
    auto table = co_await runtime_->nvr_groups().write();
    members = nvr_offline_members(*table, group);
  }
  EventContext context = build_nvr_event_context(context_, nvr_key);
  const DetectorManifest& manifest = *slot.manifest;
  EventDetail detail{"device",
                     decision.priority,
                     manifest.code,
                     manifest.version,
                     manifest.pack_version,
                     std::nullopt,
                     json{{"members_offline", members}},
                     false};
  // The camera part is empty, so the event does not belong to one camera: workers whose plans name
  // the same NVR step the same entry in the runtime's guard.
  EventKey key{"", "nvr_offline", nvr_key};
  std::vector<GuardAction> actions;
  {
    auto nvr_guard = co_await runtime_->nvr_event_guard().write();
    // Each worker sets the timing on its first use of the key; an entry another worker has already
    // advanced keeps its state.
    if (seen_.insert(key).second) set_guard_timing(*nvr_guard, key, GuardTiming{0, 10, 300});
    actions = run_event_guard(*nvr_guard, key, decision.active, now, detail);
  }
  step_ = "事件合并";
  co_await consolidate_event_evidence(std::move(actions), {}, std::nullopt, std::nullopt, runtime_, std::move(context),
                                      std::move(key));
}

asio::awaitable<void> Worker::handle_output(const DetectorSlot& slot, const DetectorOutput& output, WallTime now) {
  step_ = "检测结果处理";
  const std::string& code = output.event_code;
  if (code == "camera_occlusion" && output.active) occlusion_seen_ = true;
  // Works just when the occlusion output is handled before the door output in the same tick, so
  // detector order matters. Returning here leaves the door's guard state as it was: the sample
  // counts neither as present nor as absent.
  if (code == "dock_door_open" && occlusion_seen_) co_return;
  std::optional<std::string> priority_override;
  if (code == "camera_offline" && plan_.nvr_key) co_await nvr_path(slot, output, now, priority_override);

  const PriorityDecision decision = classify_event_priority(code, output.active, plan_.schedule, now);
  const DetectorManifest& manifest = *slot.manifest;
  const EventDetail detail{manifest.category,     priority_override.value_or(decision.priority),
                           manifest.code,         manifest.version,
                           manifest.pack_version, output.confidence,
                           output.detail,         slot.shadow};
  EventKey key{plan_.camera_id, code, output.subject};
  if (seen_.insert(key).second) set_guard_timing(guard_, key, event_policy_for(slot, code));
  // From here on the guard sees the condition after the schedule was applied, not the detector's
  // raw output.
  const bool gated = decision.active;
  const auto known = last_active_.find(key);
  const bool previous = known != last_active_.end() && known->second;
  // The condition begins here: the previous output for the key was not gated active, or there was
  // none. Occlusion also stores the last clear picture as "before", since the current one may show
  // a covered view.
  if (!previous && gated) {
    std::vector<records::KeyframeImage> onset;
    if (code == "camera_occlusion") {
      if (auto jpeg = co_await encode(last_clear_)) onset.push_back({"before", std::move(*jpeg)});
    }
    if (auto jpeg = co_await encode(current_)) onset.push_back({"onset", std::move(*jpeg)});
    if (!onset.empty()) onsets_[key] = std::move(onset);
  }
  // Written after the onset encoding, so if that throws, the next tick sees the beginning again
  // and retries the pictures.
  last_active_[key] = gated;

  std::vector<GuardAction> actions = run_event_guard(guard_, key, gated, now, detail);
  const bool triggered = std::ranges::any_of(
      actions, [](const GuardAction& a) { return std::holds_alternative<guard_action::Triggered>(a); });
  const bool recovered = std::ranges::any_of(
      actions, [](const GuardAction& a) { return std::holds_alternative<guard_action::Recovered>(a); });
  // The condition ended before the guard triggered, so the held pictures belong to no event.
  if (!triggered && !gated) onsets_.erase(key);

  std::optional<std::string> keyframe;
  if (triggered || recovered) {
    Frame picture;
    // A camera with link trouble may have no fresh frame, so its last good one stands in.
    // Occlusion prefers the last clear view. Other events use the current frame or go without a
    // picture.
    if (code == "link_unstable" || code == "camera_offline") {
      picture = current_ ? current_ : last_;
    } else if (code == "camera_occlusion") {
      picture = last_clear_ ? last_clear_ : current_;
    } else {
      picture = current_;
    }
    keyframe = co_await encode(picture);
  }
  std::vector<records::KeyframeImage> onset;
  if (triggered) {
    if (auto stored = onsets_.find(key); stored != onsets_.end()) {
      onset = std::move(stored->second);
      onsets_.erase(stored);
    }
  }
  // Most ticks change nothing: no copies of the context and key for an empty post.
  if (!actions.empty()) {
    // One encoded picture serves either role. The recovery copy must be taken before the next
    // statement clears keyframe for actions that did not trigger.
    std::optional<std::string> recovery = recovered ? keyframe : std::nullopt;
    if (!triggered) keyframe.reset();
    step_ = "事件合并";
    co_await consolidate_event_evidence(std::move(actions), std::move(onset), std::move(keyframe), std::move(recovery),
                                        runtime_, context_, key);
  }
  // Uses the raw output, so an occlusion that the schedule gates off does not pass for a clear
  // view. It runs last, so the choices above work with a clear frame from an earlier tick.
  if (code == "camera_occlusion" && !output.active && current_) last_clear_ = current_;
}

}  // namespace

std::unique_ptr<TickSource> timer_ticks(std::chrono::milliseconds period) {
  return std::make_unique<TimerTicks>(period);
}

// Rates of 2, 5 and 12 give 8, and an empty set gives 1. Slots without a manifest are passed over.
float sampling_rate(const std::vector<DetectorSlot>& detectors) {
  float rate = 1.0f;
  for (const DetectorSlot& slot : detectors) {
    if (slot.manifest == nullptr || std::isnan(slot.manifest->sample_fps)) continue;
    rate = std::max(rate, slot.manifest->sample_fps);
  }
  return std::min(rate, 8.0f);
}

// The rate lies between 1 and 8, so the period lies between 1000 and 125 ms and the divisor cannot
// be zero; a rate of 3 gives 333 ms.
std::chrono::milliseconds sampling_period(const std::vector<DetectorSlot>& detectors) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(1000.0f / sampling_rate(detectors)));
}

std::string optional_cap_text(const std::optional<float>& cap) {
  return cap ? fmt::format("Some({:.1f})", *cap) : std::string("None");
}

// The parameters are taken by value because a coroutine outlives the call that creates it. The
// Worker sits in this frame, which keeps `this` valid while run() is suspended.
asio::awaitable<void> run_detection_worker(CameraDetectConfig plan, std::shared_ptr<DetectionRuntime> runtime,
                                           StopFlag stop, DetectionWorkerOptions options) {
  Worker worker(std::move(plan), std::move(runtime), std::move(stop), std::move(options));
  co_await worker.run();
}

// The returned body can be called repeatedly, as each call copies the captured options. It is not
// a coroutine itself, so a running worker does not depend on the closure staying alive.
DetectionWorkerBody detection_worker_body(DetectionWorkerOptions options) {
  return [options = std::move(options)](CameraDetectConfig plan, std::shared_ptr<DetectionRuntime> runtime,
                                        StopFlag stop) {
    return run_detection_worker(std::move(plan), std::move(runtime), std::move(stop), options);
  };
}

}  // namespace corvane::vision
