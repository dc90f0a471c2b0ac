#include "core/vision/workers/vision_detect_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/hub/edge_state.hpp"
#include "core/hub/framepipe_shared.hpp"
#include "core/logging/logging.hpp"

namespace corvane::vision {
namespace {

namespace asio = boost::asio;

const logging::Logger kLog{"corvane_core::vision::vision_detect_runtime"};

asio::awaitable<void> no_worker(CameraDetectConfig, std::shared_ptr<DetectionRuntime>, StopFlag) { co_return; }

std::size_t compute_threads(std::size_t asked) {
  if (asked > 0) return asked;
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 2);
}

void stop_worker(DetectionWorkerHandle& handle) {
  if (handle.stop) handle.stop->exchange(true);
  handle.task.abort();
}

}  // namespace

DetectionRuntime::DetectionRuntime(std::filesystem::path folder, std::shared_ptr<VisionRingState> ring,
                                   std::shared_ptr<edge::EdgeState> automation, DetectionRuntimeOptions options)
    : folder_(std::move(folder)),
      pause_store_(folder_),
      ring_(std::move(ring)),
      outbox_(std::make_shared<records::DetectOutbox>(folder_)),
      automation_(std::move(automation)),
      framepipe_(std::move(options.framepipe)),
      nvr_event_guard_(new_event_guard(12, 30)),
      worker_(options.worker ? std::move(options.worker) : DetectionWorkerBody(no_worker)),
      compute_(
          std::make_unique<runtime::BlockingPool>(compute_threads(options.compute_threads), std::chrono::seconds(60))),
      tasks_(std::make_unique<runtime::TaskRuntime>(2, "vision-detect")) {}

DetectionRuntime::~DetectionRuntime() = default;

runtime::TaskHandle DetectionRuntime::spawn_worker(CameraDetectConfig plan, StopFlag stop) {
  // worker_ lives as long as the runtime, which the body's own argument keeps alive.
  return runtime::TaskHandle::spawn(tasks_->executor(), worker_(std::move(plan), shared_from_this(), std::move(stop)));
}

void DetectionRuntime::shutdown() {
  if (shut_down_.exchange(true)) return;
  std::vector<runtime::TaskHandle> ending;
  {
    auto table = workers_.write_blocking();
    for (auto& [camera_id, handle] : *table) {
      stop_worker(handle);
      ending.push_back(handle.task);
    }
    table->clear();
  }
  // Each worker gets a moment to see its flag or its abort and clean up (its frame pump kills ffmpeg).
  for (const runtime::TaskHandle& task : ending) {
    (void)tasks_->block_on(task.wait_ended(std::chrono::seconds(10)));
  }
  tasks_->stop();
  tasks_->join();
  // What has not ended by now (a worker whose abort came too late, a task a worker started) is
  // dropped with the context: those frames hold this runtime, which would otherwise never be
  // freed. A stopped runtime stands in for it, so that tasks() stays valid and runs nothing.
  tasks_.reset();
  tasks_ = std::make_unique<runtime::TaskRuntime>(1, "vision-detect");
  tasks_->stop();
  tasks_->join();
}

std::shared_ptr<DetectionRuntime> new_detection_runtime(const std::filesystem::path& config_folder,
                                                        std::shared_ptr<VisionRingState> ring,
                                                        std::shared_ptr<edge::EdgeState> automation,
                                                        DetectionRuntimeOptions options) {
  return std::make_shared<DetectionRuntime>(records::detect_folder(config_folder), std::move(ring),
                                            std::move(automation), std::move(options));
}

std::string nvr_group_key(std::string_view organization_id, std::string_view nvr_key) {
  std::string key(organization_id);
  key.push_back('|');
  key.append(nvr_key);
  return key;
}

void set_nvr_group_count(NvrGroupTable& table, const std::string& key, std::uint64_t count) {
  table.planned_counts[key] = count;
}

asio::awaitable<void> reconcile_detection_workers(std::vector<CameraDetectConfig> plans,
                                                  std::shared_ptr<DetectionRuntime> runtime) {
  // NVR groups: counted, then published under the table's lock alone.
  std::unordered_map<std::string, std::uint64_t> counts;
  for (const CameraDetectConfig& plan : plans) {
    if (plan.nvr_key) ++counts[nvr_group_key(plan.organization_id, *plan.nvr_key)];
  }
  {
    auto groups = co_await runtime->nvr_groups().write();
    for (const auto& [key, count] : counts) set_nvr_group_count(*groups, key, count);
  }

  auto table = co_await runtime->workers().write();
  std::unordered_set<std::string> planned;
  for (const CameraDetectConfig& plan : plans) planned.insert(plan.camera_id);
  for (auto it = table->begin(); it != table->end();) {
    if (planned.contains(it->first)) {
      ++it;
      continue;
    }
    stop_worker(it->second);
    it = table->erase(it);
  }

  for (CameraDetectConfig& plan : plans) {
    auto running = table->find(plan.camera_id);
    if (running != table->end() && running->second.signature == plan.config_fingerprint) {
      // A worker that returned has nothing to detect until its plan changes; one that threw (or was
      // cancelled by no one here) left its camera without detection: it starts again, pauses kept.
      const std::optional<runtime::TaskOutcome> outcome = running->second.task.outcome();
      if (!outcome || outcome->end == runtime::TaskEnd::kReturned) continue;
      kLog.warn("vision detect: 相机 {} 的检测 worker 已意外结束（{}：{}），按原计划重新启动", plan.camera_id,
                outcome->end == runtime::TaskEnd::kThrew ? "异常" : "被取消", outcome->text);
      table->erase(running);
      running = table->end();
    }
    const bool changed = running != table->end();
    if (changed) {
      stop_worker(running->second);
      table->erase(running);
      co_await clear_camera_pauses(runtime->pause_store(), plan.camera_id);
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::string camera_id = plan.camera_id;
    std::string signature = plan.config_fingerprint;
    runtime::TaskHandle task = runtime->spawn_worker(std::move(plan), stop);
    table->insert_or_assign(std::move(camera_id),
                            DetectionWorkerHandle{std::move(signature), std::move(stop), std::move(task)});
  }
}

}  // namespace corvane::vision
