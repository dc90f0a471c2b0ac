#pragma once
// The detection worker of one camera: builds the camera's detector set, starts its frame pump,
// samples the newest fresh frame at the fastest detector's rate (1-8 a second), publishes the
// camera's saturation record, runs every detector and turns each output into a guarded condition
// (priority and closed-hours gating, NVR outage, the event guard, onset, trigger and recovery
// keyframes) whose verdicts go to consolidate_event_evidence. Only the stop flag ends it (or an
// empty detector set, at once): a step of a tick that throws (the tick timer, the saturation update,
// an output's handling, a keyframe's encoding, the event consolidation) costs that tick, and an error
// naming the camera, the step and the exception is logged at most once a minute. A failure while
// the set is built ends the worker with it; the next reconcile starts it again.
//
// Threading: the worker and its pump are tasks on the detection runtime's threads. Detector calls,
// the set's construction (model loads) and keyframe encoding run on the runtime's compute pool, one
// at a time, in detector order. The runtime's tables are locked one at a time, never across an await
// of the output handling.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/vision/detectors/vision_frames.hpp"
#include "core/vision/workers/vision_detect_registry.hpp"
#include "core/vision/workers/vision_detect_runtime.hpp"

namespace corvane::vision {

// Frames older than this (published, monotonic) are not handed to the detectors.
inline constexpr std::chrono::seconds kFrameFreshness{3};

// The worker's ticks. next() returns when the next tick is due; a tick missed while the worker was
// busy is skipped.
class TickSource {
 public:
  virtual ~TickSource() = default;
  virtual boost::asio::awaitable<void> next() = 0;
};
using TickSourceFactory = std::function<std::unique_ptr<TickSource>(std::chrono::milliseconds period)>;

// A steady timer: the first tick at once, then one per period, missed ones skipped.
std::unique_ptr<TickSource> timer_ticks(std::chrono::milliseconds period);

// Keeps the slot filled for the camera until the stop flag is set (run_frame_pump in the product).
using FramePumpBody = std::function<boost::asio::awaitable<void>(
    std::string camera_id, std::shared_ptr<VisionRingState> ring, std::shared_ptr<FrameSlot> slot, StopFlag stop)>;

struct DetectionWorkerOptions {
  std::shared_ptr<const Clock> clock = system_clock_ptr();
  TickSourceFactory ticks;  // empty: timer_ticks
  FramePumpBody pump;       // empty: run_frame_pump with the clock
  DetectorLoaders loaders;
  DetectorFactory factory = create_detector;
};

// max(1, rates...) capped at 8 a second; NaN rates skipped. The saturation monitor's target.
float sampling_rate(const std::vector<DetectorSlot>& detectors);
// 1000 / sampling_rate, truncated to whole milliseconds.
std::chrono::milliseconds sampling_period(const std::vector<DetectorSlot>& detectors);

// "Some(5.0)" or "None": how the degrade warning shows the ops sampling cap.
std::string optional_cap_text(const std::optional<float>& cap);

boost::asio::awaitable<void> run_detection_worker(CameraDetectConfig plan, std::shared_ptr<DetectionRuntime> runtime,
                                                  StopFlag stop, DetectionWorkerOptions options = {});

// The runtime's worker body over run_detection_worker.
DetectionWorkerBody detection_worker_body(DetectionWorkerOptions options = {});

}  // namespace corvane::vision
