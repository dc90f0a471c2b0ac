#pragma once
// The detection runtime: one detection worker per planned camera, and what the workers share (the
// pause store, the event outbox, the NVR group table and NVR event guard, the saturation records,
// the edge automation state). Made once with the hub state and kept for the life of the process.
//
// Threading: workers (and their frame pumps) run on the runtime's own two-thread task runtime;
// detector calls go to its compute pool (run_blocking_on(compute(), f)). Each shared table sits
// behind its own async lock; take them one at a time. The reconcile runs on the caller's task (the
// vision sync pass) and holds the worker table's lock for its whole pass.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/records/detect_outbox.hpp"
#include "core/records/saturation_degrade.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/rw_lock.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/vision/workers/vision_detect_plan.hpp"
#include "core/vision/workers/vision_event_guard.hpp"
#include "core/vision/workers/vision_event_priority.hpp"
#include "core/vision/workers/vision_pause_store.hpp"

namespace corvane::edge {
class EdgeState;
}
namespace corvane::frame_pipe {
class FramePipeShared;
}

namespace corvane::vision {

class VisionRingState;
class DetectionRuntime;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// One running worker.
struct DetectionWorkerHandle {
  std::string signature;  // the plan's config_fingerprint it was started with
  StopFlag stop;          // set (and the task aborted) to end the worker and its frame pump
  runtime::TaskHandle task;
};

// The body of a worker task: the camera's plan, the runtime, the worker's stop flag.
using DetectionWorkerBody = std::function<boost::asio::awaitable<void>(
    CameraDetectConfig plan, std::shared_ptr<DetectionRuntime> runtime, StopFlag stop)>;

struct DetectionRuntimeOptions {
  // Empty: a body that returns at once; the hub passes detection_worker_body().
  DetectionWorkerBody worker;
  // Threads of the compute pool; 0: min(2, cores).
  std::size_t compute_threads = 0;
  // Where a new event asks for an out-of-turn picture of its camera; null: nowhere.
  std::shared_ptr<frame_pipe::FramePipeShared> framepipe;
};

class DetectionRuntime : public std::enable_shared_from_this<DetectionRuntime> {
 public:
  DetectionRuntime(std::filesystem::path folder, std::shared_ptr<VisionRingState> ring,
                   std::shared_ptr<edge::EdgeState> automation, DetectionRuntimeOptions options);
  ~DetectionRuntime();
  DetectionRuntime(const DetectionRuntime&) = delete;
  DetectionRuntime& operator=(const DetectionRuntime&) = delete;

  // "vision-detect" in the configuration folder.
  const std::filesystem::path& folder() const { return folder_; }
  DetectPauseStore& pause_store() { return pause_store_; }
  const std::shared_ptr<VisionRingState>& ring() const { return ring_; }
  records::DetectOutbox& outbox() { return *outbox_; }
  runtime::RwValue<NvrGroupTable>& nvr_groups() { return nvr_groups_; }
  // Camera id -> its saturation record, for the status reply.
  runtime::RwValue<std::map<std::string, records::SaturationDegrade>>& degrade() { return degrade_; }
  const std::shared_ptr<edge::EdgeState>& automation() const { return automation_; }
  const std::shared_ptr<frame_pipe::FramePipeShared>& framepipe() const { return framepipe_; }
  runtime::RwValue<std::unordered_map<std::string, DetectionWorkerHandle>>& workers() { return workers_; }
  // The "nvr_offline" guard shared by all workers: one set_guard_timing + run_event_guard per hold.
  runtime::RwValue<EventGuard>& nvr_event_guard() { return nvr_event_guard_; }

  runtime::TaskRuntime& tasks() { return *tasks_; }
  runtime::BlockingPool& compute() { return *compute_; }

  // Starts the worker body for a plan on the runtime's threads.
  runtime::TaskHandle spawn_worker(CameraDetectConfig plan, StopFlag stop);

  // Stops every worker (flag and abort, up to 10 s each to end), then stops and joins the threads.
  // Not from a runtime thread; a second call does nothing. For tests and an orderly exit; the
  // runtime does nothing afterwards.
  void shutdown();

 private:
  std::filesystem::path folder_;
  DetectPauseStore pause_store_;
  std::shared_ptr<VisionRingState> ring_;
  std::shared_ptr<records::DetectOutbox> outbox_;
  runtime::RwValue<NvrGroupTable> nvr_groups_;
  runtime::RwValue<std::map<std::string, records::SaturationDegrade>> degrade_;
  std::shared_ptr<edge::EdgeState> automation_;
  std::shared_ptr<frame_pipe::FramePipeShared> framepipe_;
  runtime::RwValue<std::unordered_map<std::string, DetectionWorkerHandle>> workers_;
  runtime::RwValue<EventGuard> nvr_event_guard_;
  DetectionWorkerBody worker_;
  std::unique_ptr<runtime::BlockingPool> compute_;
  std::unique_ptr<runtime::TaskRuntime> tasks_;
  std::atomic<bool> shut_down_{false};
};

// The runtime over `config_folder`/vision-detect (made, with its clips folder, when missing); the
// outbox is loaded from it.
std::shared_ptr<DetectionRuntime> new_detection_runtime(const std::filesystem::path& config_folder,
                                                        std::shared_ptr<VisionRingState> ring,
                                                        std::shared_ptr<edge::EdgeState> automation,
                                                        DetectionRuntimeOptions options = {});

// "<organization id>|<nvr key>".
std::string nvr_group_key(std::string_view organization_id, std::string_view nvr_key);

void set_nvr_group_count(NvrGroupTable& table, const std::string& key, std::uint64_t count);

// Brings the workers in line with the plans: NVR group counts first (keys never removed), then,
// under the worker table's lock, departed cameras stopped, unchanged ones kept, changed ones
// replaced (their pauses cleared) and new ones started.
boost::asio::awaitable<void> reconcile_detection_workers(std::vector<CameraDetectConfig> plans,
                                                         std::shared_ptr<DetectionRuntime> runtime);

}  // namespace corvane::vision
