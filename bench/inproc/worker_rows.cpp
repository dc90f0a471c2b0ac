// The in-process rows of the detection worker: 17 and 18.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bench/inproc/harness.hpp"
#include "core/base/clock.hpp"
#include "core/hub/edge_state.hpp"
#include "core/records/detect_outbox.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/vision/detectors/vision_detectors.hpp"
#include "core/vision/detectors/vision_onnx_backend.hpp"
#include "core/vision/workers/vision_detect_runtime.hpp"
#include "core/vision/workers/vision_detect_worker.hpp"

namespace corvane::bench::inproc {

// ---- rows 17 and 18: the detection worker over the shared ONNX detector ----

// A bench-only detector: the PicoDet-shaped model on every frame; one output per call whose subject
// changes with every new frame, so that (when active) every frame opens an event of its own.
class OnnxBenchDetector final : public vision::Detector {
 public:
  explicit OnnxBenchDetector(std::shared_ptr<vision::SharedOnnxDetector> detector) : detector_(std::move(detector)) {}
  const vision::DetectorManifest& manifest() const override { return vision::zone_activity_manifest(); }
  void configure(const nlohmann::json&) override {}
  std::vector<vision::DetectorOutput> process(const vision::DetectorFrame* frame, corvane::WallTime) override {
    if (frame == nullptr) return {};
    auto found = detector_->detect(*frame);
    detected = found.has_value() && !found->empty();
    if (frame != last_frame_) {
      last_frame_ = frame;
      ++frames_;
    }
    return {vision::DetectorOutput{"zone_activity", std::to_string(frames_), 0.9f, json::object(), opens_events}};
  }

  std::atomic<bool> detected{false};
  bool opens_events = false;

 private:
  std::shared_ptr<vision::SharedOnnxDetector> detector_;
  const vision::DetectorFrame* last_frame_ = nullptr;
  std::uint64_t frames_ = 0;
};

// Ticks that the bench gives one at a time: tick() lets the worker run one and returns when the
// worker asks for the next.
class SteppedTicks final : public vision::TickSource {
 public:
  boost::asio::awaitable<void> next() override {
    done_.release();
    co_await go_.notified();
  }
  void tick() {
    go_.notify_one();
    done_.acquire();
  }
  void first() { done_.acquire(); }
  // Lets a waiting worker past its wait once more, to see its stop: the wait ignores an abort.
  void release() { go_.notify_one(); }

 private:
  corvane::runtime::Notify go_;
  std::binary_semaphore done_{0};
};

// The worker's tick source over the bench's stepped ticks, which outlive the worker.
class ForwardedTicks final : public vision::TickSource {
 public:
  explicit ForwardedTicks(std::shared_ptr<SteppedTicks> ticks) : ticks_(std::move(ticks)) {}
  boost::asio::awaitable<void> next() override { return ticks_->next(); }

 private:
  std::shared_ptr<SteppedTicks> ticks_;
};

// The bench's frame pump: it only hands the slot over (the bench publishes), then waits for its abort.
boost::asio::awaitable<void> hold_until_aborted() {
  boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
  co_await forever.async_wait(boost::asio::use_awaitable);
}

// A detection runtime in a private folder running one worker with the bench detector, its frame
// slot fed by the bench.
struct WorkerBench {
  std::filesystem::path folder;
  std::shared_ptr<vision::DetectionRuntime> runtime;
  std::shared_ptr<vision::FrameSlot> slot;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  OnnxBenchDetector* detector = nullptr;
  std::shared_ptr<SteppedTicks> stepped;  // when the bench gives the ticks
  corvane::runtime::TaskHandle task;
  std::shared_ptr<const vision::DetectorFrame> frames[2];
  int next_frame = 0;

  ~WorkerBench() {
    stop->store(true);
    task.abort();
    if (stepped) stepped->release();
    if (runtime) {
      // The worker holds the runtime: it ends before the runtime stops, or neither is ever freed.
      (void)runtime->tasks().block_on(task.wait_ended(std::chrono::seconds(60)));
      task = {};
      runtime->shutdown();
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  std::size_t outbox_size() {
    return runtime->tasks().block_on(corvane::records::detection_outbox_pending(runtime->outbox())).size();
  }
  // The two frames in turn: each publication is a new frame for the detector, without a copy.
  void publish() {
    slot->publish(frames[next_frame], corvane::system_clock());
    next_frame = 1 - next_frame;
  }
};

std::shared_ptr<vision::SharedOnnxDetector> bench_onnx_detector() {
  const auto bytes = read_bytes(g_models_dir / "picodet_s.onnx");
  auto detector = vision::prepare_onnx_detector(bytes, vision::picodet_s_config());
  expect(detector.has_value(), detector ? "" : detector.error().text);
  return *detector;
}

std::shared_ptr<WorkerBench> start_worker_bench(vision::TickSourceFactory ticks, bool opens_events) {
  auto bench = std::make_shared<WorkerBench>();
  char folder_template[] = "/tmp/corvane-bench-worker-XXXXXX";
  expect(::mkdtemp(folder_template) != nullptr, "cannot make a bench folder");
  bench->folder = folder_template;
  vision::DetectionRuntimeOptions runtime_options;
  runtime_options.compute_threads = 1;
  bench->runtime = vision::new_detection_runtime(bench->folder, nullptr, std::make_shared<corvane::edge::EdgeState>(),
                                                 std::move(runtime_options));
  bench->frames[0] = std::make_shared<vision::DetectorFrame>(scene_frame(1920, 1080, 3));
  bench->frames[1] = std::make_shared<vision::DetectorFrame>(scene_frame(1920, 1080, 3));
  auto onnx = bench_onnx_detector();
  auto slot_ready = std::make_shared<std::binary_semaphore>(0);
  vision::DetectionWorkerOptions options;
  options.ticks = std::move(ticks);
  options.factory = [onnx, raw = bench.get(), opens_events](
                        std::string_view code, const vision::DetectorLoaders&) -> std::unique_ptr<vision::Detector> {
    if (code != "zone_activity") return nullptr;
    auto made = std::make_unique<OnnxBenchDetector>(onnx);
    made->opens_events = opens_events;
    raw->detector = made.get();
    return made;
  };
  options.pump = [raw = bench.get(), slot_ready](std::string, std::shared_ptr<vision::VisionRingState>,
                                                 std::shared_ptr<vision::FrameSlot> slot,
                                                 vision::StopFlag) -> boost::asio::awaitable<void> {
    raw->slot = std::move(slot);
    slot_ready->release();
    return hold_until_aborted();
  };
  vision::CameraDetectConfig plan;
  plan.camera_id = "bench-cam";
  plan.organization_id = "bench-org";
  plan.detect_config = json{{"detectors",
                             {{"zone_activity", {{"persistence_s", 0}}},
                              {"camera_offline", {{"enabled", false}}},
                              {"camera_occlusion", {{"enabled", false}}}}}};
  bench->task = corvane::runtime::TaskHandle::spawn(
      bench->runtime->tasks().executor(),
      vision::run_detection_worker(plan, bench->runtime, bench->stop, std::move(options)));
  slot_ready->acquire();
  return bench;
}

Paths worker_rate(bool) {
  auto ticks = std::make_shared<SteppedTicks>();
  auto bench = start_worker_bench(
      [ticks](std::chrono::milliseconds) { return std::unique_ptr<vision::TickSource>(new ForwardedTicks(ticks)); },
      false);
  bench->stepped = ticks;
  ticks->first();
  // The floor: row 12's bare forward on a ready blob (its own detect run once, for its check).
  Paths floor = onnx_detect(true);
  floor.hub();

  Paths paths;
  paths.hub = [bench, ticks] {
    bench->publish();
    ticks->tick();
  };
  paths.floor = floor.floor;
  paths.check = [bench, floor] {
    expect(bench->detector != nullptr && bench->detector->detected.load(), "the worker's detector found something");
    floor.check();
  };
  return paths;
}

// The sampling period of a worker whose fastest detector wants 8 frames a second.
constexpr std::chrono::milliseconds kPeriod{125};

// Every frame opens an event, and the guard pauses a detector past 12 openings an hour: the row
// keeps to 11 (warm-up included).
Paths frame_to_outbox(bool) {
  auto bench = start_worker_bench([](std::chrono::milliseconds) { return vision::timer_ticks(kPeriod); }, true);
  auto floor_slot = std::make_shared<vision::FrameSlot>();
  auto lines = std::make_shared<std::size_t>(0);

  Paths paths;
  paths.hub = [bench, lines] {
    bench->publish();
    while (bench->outbox_size() <= *lines) std::this_thread::sleep_for(std::chrono::microseconds(200));
    *lines = bench->outbox_size();
  };
  paths.floor = [bench, floor_slot] {
    floor_slot->publish(bench->frames[0], corvane::system_clock());
    std::this_thread::sleep_for(kPeriod);
  };
  paths.check = [bench, lines] {
    expect(*lines > 0, "the worker queued an outbox line per frame");
    const auto entries =
        bench->runtime->tasks().block_on(corvane::records::detection_outbox_pending(bench->runtime->outbox()));
    expect(entries.back().keyframe_file.has_value(), "each line carries its keyframe");
  };
  return paths;
}

}  // namespace corvane::bench::inproc
