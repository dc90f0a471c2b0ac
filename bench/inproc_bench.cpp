// The in-process benchmarks: library paths of the hub timed inside this one process, each against a
// floor timed in the same run on the same data, samples of the two interleaved so that both see the
// same machine load. Writes the figures as JSON for bench/report.py.
//
//   corvane_bench_inproc [--short] [--out FILE] [--models DIR] [--row ID]...
//
// --row runs only the rows named (all of them without it).
// DIR holds the models of tests/fakes/models/make_models.py (scripts/bench.sh writes them first).
//
// --short checks what each path returns (counts and sizes) over a few samples and never judges time.
// A new row is one more entry in rows(): a setup that returns the hub path, the floor and the check.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <srtp2/srtp.h>
#include <turbojpeg.h>

#include "bench/machine_state.hpp"
#include "core/config/lumetra_section.hpp"
#include "core/capture/ffmpeg_exec.hpp"
#include "core/capture/recorder_args.hpp"
#include "core/live/live_frame_ring.hpp"
#include "core/live/live_peer_session.hpp"
#include "core/live/ts_h264_demuxer.hpp"
#include "core/live/webrtc/dtls_srtp.hpp"
#include "core/live/webrtc/rtp_h264.hpp"
#include "core/lumetra/cloud_sync/keyframe_extract.hpp"
#include "core/platform/process.hpp"
#include "core/base/base64.hpp"
#include "core/base/clock.hpp"
#include "core/base/gzip.hpp"
#include "core/base/jpeg.hpp"
#include "core/diag/log_pull.hpp"
#include "core/hub/edge_state.hpp"
#include "core/logging/redaction.hpp"
#include "core/records/diag_journal.hpp"
#include "core/records/detect_outbox.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/vision/workers/vision_detect_runtime.hpp"
#include "core/vision/workers/vision_detect_worker.hpp"
#include "core/vision/detectors/vision_detectors.hpp"
#include "core/vision/detectors/vision_detectors_health.hpp"
#include "core/vision/detectors/vision_detectors_ops.hpp"
#include "core/vision/detectors/vision_detectors_pack_count.hpp"
#include "core/vision/detectors/vision_detectors_tracking.hpp"
#include "core/vision/detectors/vision_frames.hpp"
#include "core/vision/detectors/vision_onnx_backend.hpp"
#include "core/vision/detectors/yolox_backend.hpp"
#ifdef CORVANE_BENCH_FAKE_CLOUD
#include "core/cloud/cloud_context.hpp"
#include "core/cloud/rest_client.hpp"
#include "core/vision/cloud_sync/event_upload.hpp"
#include "core/vision/cloud_sync/vision_sync.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/live_glass_rig.hpp"
#include "tests/support/test_support.hpp"
#endif
#include "tests/support/rtc_test_peer.hpp"
#include "tests/support/tap_recorder.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace vision = corvane::vision;

struct Broken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void expect(bool ok, const std::string& what) {
  if (!ok) throw Broken(what);
}

// Keeps results alive so that the optimiser cannot drop the measured work.
volatile std::uint64_t g_sink = 0;

struct Paths {
  std::function<void()> hub;    // one sample of the hub's path
  std::function<void()> floor;  // one sample of the floor
  std::function<void()> check;  // throws Broken when a path returns the wrong shape
  std::function<void()> prepare;  // optional, untimed, before every hub sample (what the path consumes)
  // Instead of hub and floor: one sample each that measures itself and returns its figure.
  std::function<double()> hub_value;
  std::function<double()> floor_value;
};

struct Row {
  const char* id;
  const char* path;
  const char* floor_name;
  const char* target;
  std::function<Paths(bool short_run)> setup;
  int samples = 200;  // of each side in a full run
};

// A folder of the row's own under the system's temporary folder, removed with what it holds.
struct ScratchFolder {
  std::filesystem::path path;
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    expect(::mkdtemp(pattern.data()) != nullptr, "no temporary folder");
    path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
};

// ---- row 8: the model-free detectors ----

// A camera-like picture: smooth gradients with a little noise, different per seed.
vision::DetectorFrame scene_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  vision::DetectorFrame frame;
  frame.width = w;
  frame.height = h;
  frame.rgb.resize(std::size_t{w} * h * 3);
  std::uint32_t state = seed * 2654435761u + 1;
  std::size_t i = 0;
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t c = 0; c < w; ++c) {
      state = state * 1664525u + 1013904223u;
      const std::uint32_t noise = state >> 28;
      frame.rgb[i++] = static_cast<std::uint8_t>((c * 255 / w + noise + seed * 40) & 0xFF);
      frame.rgb[i++] = static_cast<std::uint8_t>((r * 255 / h + noise) & 0xFF);
      frame.rgb[i++] = static_cast<std::uint8_t>(((c + r) / 8 + noise) & 0xFF);
    }
  }
  return frame;
}

Paths model_free_detectors(bool) {
  struct State {
    std::vector<vision::DetectorFrame> frames;
    std::vector<std::unique_ptr<vision::Detector>> detectors;
    corvane::WallTime now{std::chrono::seconds{1'700'000'000}};
    std::size_t tick = 0;        // of the hub path
    std::size_t floor_tick = 0;  // of the floor
    std::vector<std::vector<vision::DetectorOutput>> last;
  };
  auto state = std::make_shared<State>();
  state->frames.push_back(scene_frame(1920, 1080, 1));
  state->frames.push_back(scene_frame(1920, 1080, 2));
  json door_params = vision::dock_door_open_manifest().default_params;
  door_params["door_ref"] = "DOCK-01";
  door_params["roi"] = {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}};
  door_params["baseline_blocks"] = std::vector<double>(vision::kDoorBlocks, 100.0);
  for (const char* code : {"camera_offline", "camera_occlusion", "dock_door_open"}) {
    auto detector = vision::create_detector(code, vision::DetectorLoaders{});
    expect(detector != nullptr, std::string("no detector for ") + code);
    detector->configure(std::string_view(code) == "dock_door_open" ? door_params : detector->manifest().default_params);
    state->detectors.push_back(std::move(detector));
  }
  state->last.resize(state->detectors.size());

  Paths paths;
  // One tick: the three detectors on one frame; the frames alternate so that no picture is frozen.
  paths.hub = [state] {
    const vision::DetectorFrame& frame = state->frames[state->tick++ % state->frames.size()];
    state->now += std::chrono::seconds{1};
    for (std::size_t i = 0; i < state->detectors.size(); ++i) {
      state->last[i] = state->detectors[i]->process(&frame, state->now);
    }
    g_sink = g_sink + state->last.size();
  };
  paths.floor = [state] {
    const vision::DetectorFrame& frame = state->frames[state->floor_tick++ % state->frames.size()];
    const auto luma = vision::rgb_to_luma(frame.rgb, 3);
    g_sink = g_sink + luma[luma.size() / 2];
  };
  paths.check = [state] {
    const auto& frame = state->frames[0];
    expect(vision::rgb_to_luma(frame.rgb, 3).size() == std::size_t{1920} * 1080, "one grey byte per pixel");
    expect(state->last[0].size() == 2, "camera_offline gives two outputs");
    expect(state->last[1].size() == 1, "camera_occlusion gives one output");
    expect(state->last[2].size() == 1, "dock_door_open gives one output");
    const json& occlusion = state->last[1][0].detail;
    expect(occlusion.is_object() && occlusion.size() == 3 && occlusion.contains("flat_ratio"),
           "the occlusion detail holds the frame statistics: " + occlusion.dump());
    const json& door = state->last[2][0].detail;
    expect(door.is_object() && door.contains("score"), "the door frame was evaluated: " + door.dump());
    const auto blocks = vision::door_block_brightness(frame, vision::RegionXywh{0, 0, 1, 1});
    expect(blocks && blocks->size() == vision::kDoorBlocks, "48 door blocks");
  };
  return paths;
}

// ---- row 9: one keyframe grab ----

Paths keyframe_grab(bool short_run) {
  struct State {
    std::filesystem::path folder;
    std::filesystem::path segment;
    std::filesystem::path ffmpeg;
    double offset = 30.0;
    corvane::runtime::TaskRuntime tasks;
    std::string last;
    ~State() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  };
  auto state = std::make_shared<State>();
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
  expect(::mkdtemp(pattern.data()) != nullptr, "no temporary folder");
  state->folder = pattern;
  state->segment = state->folder / "seg-20240501T100000.mp4";
  auto ffmpeg = state->tasks.block_on(corvane::framepipe::validate_ffmpeg_binary());
  expect(ffmpeg.has_value(), "no working ffmpeg");
  state->ffmpeg = *ffmpeg;
  // A recorder-like 1080p segment; the short run makes a 3 s one and grabs at 1 s.
  const std::string seconds = short_run ? "3" : "35";
  if (short_run) state->offset = 1.0;
  corvane::platform::Command make;
  make.program = state->ffmpeg.string();
  make.args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25",
               "-t", seconds, "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-pix_fmt", "yuv420p",
               state->segment.string()};
  const auto made = corvane::platform::run(make, std::chrono::minutes{5});
  expect(made && made->success(), "the 1080p segment was not made");

  Paths paths;
  paths.hub = [state] {
    auto grabbed = state->tasks.block_on(corvane::lumetra::extract_keyframe(state->segment, "bench", state->offset));
    expect(grabbed.has_value(), grabbed ? "" : grabbed.error().text);
    state->last = std::move(*grabbed);
  };
  paths.floor = [state] {
    corvane::platform::Command bare;
    bare.program = state->ffmpeg.string();
    bare.args = {"-hide_banner", "-loglevel", "error", "-ss", corvane::lumetra::keyframe_offset_text(state->offset),
                 "-i", state->segment.string(), "-frames:v", "1", "-q:v", "3", "-y",
                 (state->folder / "bare.jpg").string()};
    bare.std_out = corvane::platform::Output::discard();
    bare.std_err = corvane::platform::Output::discard();
    const auto ran = corvane::platform::run(bare, std::chrono::seconds{30});
    expect(ran && ran->success(), "the bare grab failed");
  };
  paths.check = [state] {
    expect(state->last.size() > 2 && static_cast<unsigned char>(state->last[0]) == 0xFF &&
               static_cast<unsigned char>(state->last[1]) == 0xD8,
           "the grab is a JPEG");
    expect(std::filesystem::file_size(state->folder / "bare.jpg") > 0, "the bare grab wrote a picture");
  };
  return paths;
}

// ---- row 12: the shared ONNX detection pipeline ----

std::filesystem::path g_models_dir;

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  expect(in.good() || in.eof(), "cannot read " + path.string());
  expect(!bytes.empty(), path.string() + " is missing: run tests/fakes/models/make_models.py DIR and pass --models DIR");
  return bytes;
}

// A model run bare by OpenCV on the CPU, and an input blob [1, 3, side, side] made once: the floors of
// the model rows.
cv::dnn::Net bare_net(const std::vector<std::uint8_t>& bytes) {
  cv::dnn::Net net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  return net;
}

cv::Mat ready_blob(int side) {
  const int sizes[] = {1, 3, side, side};
  return cv::Mat(4, sizes, CV_32F, cv::Scalar(0.25));
}

Paths onnx_detect(bool) {
  struct State {
    std::shared_ptr<vision::SharedOnnxDetector> detector;
    vision::DetectorFrame frame;
    cv::dnn::Net bare;
    cv::Mat blob;
    std::vector<cv::String> names;
    std::vector<cv::Mat> bare_out;
    std::size_t found = 0;
    bool detected = false;
  };
  auto state = std::make_shared<State>();
  const auto path = g_models_dir / "picodet_s.onnx";
  const auto bytes = read_bytes(path);
  auto detector = vision::prepare_onnx_detector(bytes, vision::picodet_s_config());
  expect(detector.has_value(), detector ? "" : detector.error().text);
  state->detector = *detector;
  state->frame = scene_frame(1920, 1080, 3);
  // The floor: the same model run bare by OpenCV on an input blob made once.
  state->bare = bare_net(bytes);
  state->blob = ready_blob(416);
  for (int i = 0; i < 4; ++i) state->names.push_back("cls_" + std::to_string(i));
  for (int i = 0; i < 4; ++i) state->names.push_back("dist_" + std::to_string(i));

  Paths paths;
  paths.hub = [state] {
    auto found = state->detector->detect(state->frame);
    state->detected = found.has_value();
    if (found) state->found = found->size();
    g_sink = g_sink + state->found;
  };
  paths.floor = [state] {
    state->bare.setInput(state->blob, "image");
    state->bare.forward(state->bare_out, state->names);
    g_sink = g_sink + state->bare_out.size();
  };
  paths.check = [state] {
    expect(state->detected, "detect failed on the PicoDet-shaped model");
    expect(state->found > 0, "the PicoDet-shaped model finds something in the scene");
    expect(state->bare_out.size() == 8, "the bare forward gives the eight outputs");
    expect(state->bare_out[0].total() == std::size_t{2704} * 80, "the first class output is [1,2704,80]");
  };
  return paths;
}

// ---- rows 15 and 16: the detection worker over the shared ONNX detector ----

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

 private:
  corvane::runtime::Notify go_;
  std::binary_semaphore done_{0};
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
  corvane::runtime::TaskHandle task;
  std::shared_ptr<const vision::DetectorFrame> frames[2];
  int next_frame = 0;

  ~WorkerBench() {
    stop->store(true);
    task.abort();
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
  options.factory = [onnx, raw = bench.get(), opens_events](std::string_view code,
                                                          const vision::DetectorLoaders&) -> std::unique_ptr<vision::Detector> {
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
      bench->runtime->tasks().executor(), vision::run_detection_worker(plan, bench->runtime, bench->stop, std::move(options)));
  slot_ready->acquire();
  return bench;
}

Paths worker_rate(bool) {
  auto ticks = std::make_shared<std::atomic<SteppedTicks*>>(nullptr);
  auto bench = start_worker_bench(
      [ticks](std::chrono::milliseconds) {
        auto made = std::make_unique<SteppedTicks>();
        ticks->store(made.get());
        return std::unique_ptr<vision::TickSource>(std::move(made));
      },
      false);
  // The source is made after the slot is handed over; the worker's first next() follows.
  while (ticks->load() == nullptr) std::this_thread::yield();
  ticks->load()->first();
  // The floor: row 12's bare forward on a ready blob (its own detect run once, for its check).
  Paths floor = onnx_detect(true);
  floor.hub();

  Paths paths;
  paths.hub = [bench, ticks] {
    bench->publish();
    ticks->load()->tick();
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
    const auto entries = bench->runtime->tasks().block_on(corvane::records::detection_outbox_pending(bench->runtime->outbox()));
    expect(entries.back().keyframe_file.has_value(), "each line carries its keyframe");
  };
  return paths;
}

// ---- row 13: packetise and protect a 720p IDR unit ----

Paths packetise_and_protect(bool) {
  namespace webrtc = corvane::live::webrtc;
  struct State {
    std::string unit;
    webrtc::H264Packetizer packetizer{0x5eed5eed, 1};
    std::unique_ptr<webrtc::SrtpSession> srtp;
    srtp_t floor_session = nullptr;
    std::vector<std::string> plain;  // the unit's packets, for the floor
    std::vector<std::string> buffers;
    std::size_t hub_packets = 0;
    std::size_t hub_bytes = 0;
    ~State() {
      if (floor_session) srtp_dealloc(floor_session);
    }
  };
  auto state = std::make_shared<State>();
  // A 720p IDR unit as the live tap writes it: SPS, PPS and an 80 kB slice (no start code inside).
  const std::string start("\0\0\0\1", 4);
  std::string slice(80000, '\0');
  std::uint32_t x = 12345;
  for (auto& c : slice) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(2 + (x >> 16) % 250);
  }
  slice[0] = '\x65';
  state->unit = start + std::string("\x67\x64\x00\x1f\xac\xd9", 6) + start + std::string("\x68\xeb\xe3\xcb", 4) +
                start + slice;
  webrtc::SrtpKeys keys{std::string(30, '\x11'), std::string(30, '\x22')};
  auto srtp = webrtc::SrtpSession::create(keys, webrtc::DtlsRole::kServer);
  expect(srtp.has_value(), "no SRTP session");
  state->srtp = std::move(*srtp);
  // The floor: libsrtp2 alone, same policy and key, on the same packets in place.
  srtp_policy_t policy{};
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  policy.ssrc.type = ssrc_any_outbound;
  std::string key = keys.server_key_salt;
  policy.key = reinterpret_cast<unsigned char*>(key.data());
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;  // the same packets every sample
  expect(srtp_create(&state->floor_session, &policy) == srtp_err_status_ok, "no floor SRTP session");
  webrtc::H264Packetizer for_floor(0x5eed5eed, 1);
  for_floor.packetize(96, 0, state->unit, state->plain);
  for (const auto& p : state->plain) state->buffers.emplace_back(p.size() + SRTP_MAX_TRAILER_LEN, '\0');

  Paths paths;
  paths.hub = [state] {
    std::vector<std::string> packets;
    state->packetizer.packetize(96, 0, state->unit, packets);
    std::size_t bytes = 0;
    for (const auto& p : packets) {
      auto protected_packet = state->srtp->protect_rtp(p);
      expect(protected_packet.has_value(), "protect failed");
      bytes += protected_packet->size();
    }
    state->hub_packets = packets.size();
    state->hub_bytes = bytes;
    g_sink = g_sink + bytes;
  };
  paths.floor = [state] {
    for (std::size_t i = 0; i < state->plain.size(); ++i) {
      auto& b = state->buffers[i];
      std::copy(state->plain[i].begin(), state->plain[i].end(), b.begin());
      int len = static_cast<int>(state->plain[i].size());
      expect(srtp_protect(state->floor_session, b.data(), &len) == srtp_err_status_ok, "srtp_protect failed");
      g_sink = g_sink + static_cast<std::uint64_t>(len);
    }
  };
  paths.check = [state] {
    expect(state->hub_packets == state->plain.size() && state->hub_packets >= 70, "the unit spans its packets");
    std::size_t plain_bytes = 0;
    for (const auto& p : state->plain) plain_bytes += p.size() + 10;
    expect(state->hub_bytes == plain_bytes, "each packet carries a 10-byte tag");
  };
  return paths;
}

// ---- row 14: the frame pump's cut and decode ----

Paths frame_pump_decode(bool short_run) {
  struct State {
    std::vector<std::string> frames;  // the stream cut at its pictures, as ffmpeg wrote them
    std::string buffer;               // the pump's read buffer
    std::size_t next = 0;             // of the hub path
    std::size_t floor_next = 0;       // of the floor
    std::optional<vision::DetectorFrame> last;
    tjhandle handle = nullptr;
    std::vector<unsigned char> pixels;
    ~State() {
      if (handle != nullptr) tjDestroy(handle);
    }
  };
  auto state = std::make_shared<State>();
  corvane::runtime::TaskRuntime tasks;
  auto ffmpeg = tasks.block_on(corvane::framepipe::validate_ffmpeg_binary());
  expect(ffmpeg.has_value(), "no working ffmpeg");
  // What the pump reads from ffmpeg: a moving 1280x720 picture as MJPEG at 8 pictures a second.
  // Written to a file: captured output comes back as text, not as bytes.
  std::string folder = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
  expect(::mkdtemp(folder.data()) != nullptr, "no temporary folder");
  const std::filesystem::path file = std::filesystem::path(folder) / "stream.mjpeg";
  corvane::platform::Command record;
  record.program = ffmpeg->string();
  record.args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=8",
                 "-t", short_run ? "2" : "4", "-an", "-f", "image2pipe", "-vcodec", "mjpeg", "-q:v", "4", file.string()};
  const auto recorded = corvane::platform::run(record, std::chrono::minutes{2});
  std::string stream;
  {
    std::ifstream in(file, std::ios::binary);
    stream.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  expect(recorded && recorded->success(), "the MJPEG stream was not recorded");
  while (auto jpeg = vision::take_next_jpeg(stream)) state->frames.push_back(std::move(*jpeg));
  expect(state->frames.size() >= 8, "the stream holds pictures");
  state->handle = tjInitDecompress();
  expect(state->handle != nullptr, "no decompressor");
  state->pixels.resize(std::size_t{1280} * 720 * 3);

  Paths paths;
  // One picture's bytes arrive; the pump cuts and decodes everything complete in its buffer.
  paths.hub = [state] {
    const std::string& bytes = state->frames[state->next++ % state->frames.size()];
    state->buffer.append(bytes);
    while (auto jpeg = vision::take_next_jpeg(state->buffer)) {
      auto frame = vision::decode_jpeg_frame(*jpeg, corvane::WallTime{});
      expect(frame.has_value(), frame ? "" : frame.error().text);
      state->last = std::move(*frame);
    }
  };
  paths.floor = [state] {
    const std::string& bytes = state->frames[state->floor_next++ % state->frames.size()];
    const int status = tjDecompress2(state->handle, reinterpret_cast<const unsigned char*>(bytes.data()),
                                     bytes.size(), state->pixels.data(), 1280, 0, 720, TJPF_RGB, 0);
    expect(status == 0, "the bare decode failed");
    g_sink = g_sink + state->pixels[state->pixels.size() / 2];
  };
  paths.check = [state] {
    expect(state->last.has_value(), "a frame was decoded");
    expect(state->last->width == 1280 && state->last->height == 720, "the frame is 1280x720");
    expect(state->last->rgb.size() == std::size_t{1280} * 720 * 3, "3 bytes a pixel");
    expect(state->buffer.empty(), "every picture was cut off the buffer");
  };
  return paths;
}

// ---- rows 15 and 16: the YOLOX backend and the intrusion detector ----

Paths intrusion_detect(bool) {
  struct State {
    std::unique_ptr<vision::IntrusionDetector> detector;
    vision::DetectorFrame frame;
    cv::dnn::Net bare;
    cv::Mat blob;
    std::vector<cv::Mat> bare_out;
    corvane::WallTime now{std::chrono::seconds{1'700'000'000}};
    std::vector<vision::DetectorOutput> last;
  };
  auto state = std::make_shared<State>();
  const std::string file = "yolox_416.onnx";
  const auto bytes = read_bytes(g_models_dir / file);
  const vision::VerifiedModel verified{g_models_dir / file, std::string(bytes.begin(), bytes.end())};
  auto model = vision::load_onnx_model(verified, 416, "yolox_nano_ocvdnn");
  expect(model.has_value(), model ? "" : model.error().text);
  state->detector = std::make_unique<vision::IntrusionDetector>(std::make_shared<vision::SharedYoloxBackend>(*model));
  state->detector->configure({{"roi", {{"x", 0.1}, {"y", 0.1}, {"w", 0.8}, {"h", 0.8}}}, {"min_confidence", 0.1}});
  state->frame = scene_frame(1920, 1080, 4);
  // The floor: the same model bytes run bare by OpenCV on an input blob made once.
  state->bare = bare_net(bytes);
  state->blob = ready_blob(416);

  Paths paths;
  paths.hub = [state] {
    state->last = state->detector->process(&state->frame, state->now);
    g_sink = g_sink + state->last.size();
  };
  paths.floor = [state] {
    state->bare.setInput(state->blob, "image");
    state->bare.forward(state->bare_out, std::vector<cv::String>{"output"});
    g_sink = g_sink + state->bare_out.size();
  };
  paths.check = [state] {
    expect(state->last.size() == 1, "the intrusion detector gives one output");
    const json& detail = state->last[0].detail;
    expect(detail.contains("objects"), "the intrusion detector evaluated the frame: " + detail.dump());
    expect(state->bare_out.size() == 1 && state->bare_out[0].total() == std::size_t{3549} * 85,
           "the bare forward gives [1,3549,85]");
  };
  return paths;
}

Paths yolox_decoding(bool) {
  struct State {
    std::vector<float> rows;
    std::size_t found = 0;
    float floor_sum = 0.0f;
  };
  auto state = std::make_shared<State>();
  constexpr std::size_t kRows = 8400;  // S 640
  constexpr std::size_t kObjects = 20;
  state->rows.resize(kRows * vision::kYoloxRowWidth);
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f;  // [0, 1)
  };
  // Every row a weak candidate (objectness 0.01: each class is scored, none reaches 0.1), and twenty
  // objects spread over the stride-8 grid, each one cell apart from the next.
  for (std::size_t r = 0; r < kRows; ++r) {
    float* row = state->rows.data() + r * vision::kYoloxRowWidth;
    row[0] = next();
    row[1] = next();
    row[2] = next();
    row[3] = next();
    row[4] = 0.01f;
    for (std::size_t k = 0; k < vision::kCocoClasses; ++k) row[5 + k] = next();
  }
  for (std::size_t i = 0; i < kObjects; ++i) {
    float* row = state->rows.data() + (i * 397 + 81) * vision::kYoloxRowWidth;
    row[2] = row[3] = 0.5f;
    row[4] = 0.9f;
    row[5 + (i % 8)] = 0.95f;
  }

  Paths paths;
  paths.hub = [state] {
    const auto candidates = vision::yolox_grid_candidates(state->rows, 640);
    const auto found = vision::yolox_decode_candidates(candidates, vision::YoloxExtent{640, 480}, 0.1f);
    state->found = found.size();
    g_sink = g_sink + state->found;
  };
  paths.floor = [state] {
    float sum = 0.0f;
    for (const float v : state->rows) sum += v;
    state->floor_sum = sum;
    g_sink = g_sink + static_cast<std::uint64_t>(sum);
  };
  paths.check = [state] {
    expect(state->found == kObjects, "decoding finds the twenty objects, got " + std::to_string(state->found));
    expect(state->floor_sum > 0.0f, "the floor read the buffer");
  };
  return paths;
}

// ---- row 19: the live tap's transport stream cut into access units ----

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A connection to 127.0.0.1:`port` whose reads give up after 30 s of silence; -1 when refused.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in addr = loopback(port);
  const timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The tap's bytes as the ingest reads them, whole packets, and the access units they hold.
struct TapRecording {
  std::vector<std::uint8_t> stream;
  std::size_t units = 0;  // counted while it was recorded
};

// `wanted` access units off the live tap of the recorder's own command line for a 720p lavfi camera
// (30 frames a second) whose tap port nobody holds, read as they come.
TapRecording record_live_tap(std::size_t wanted) {
  TapRecording out;
  auto recorder = corvane::testing::TapRecorder::start("bench-tap-");
  expect(recorder.has_value(), recorder ? "" : recorder.error().text);
  const std::uint16_t port = (*recorder)->tap_port();
  int fd = -1;
  for (auto until = Clock::now() + std::chrono::seconds(60); fd < 0 && Clock::now() < until;) {
    fd = connect_loopback(port);
    if (fd < 0) ::usleep(20'000);
  }
  corvane::live::TsH264Demuxer counter;
  std::vector<corvane::live::AccessUnit> counted;
  std::vector<std::uint8_t> buffer(65536);
  while (fd >= 0 && out.units < wanted) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    out.stream.insert(out.stream.end(), buffer.begin(), buffer.begin() + n);
    counter.push_bytes(corvane::live::ByteView(buffer.data(), static_cast<std::size_t>(n)), counted);
    out.units += counted.size();
    counted.clear();
  }
  if (fd >= 0) ::close(fd);
  recorder->reset();
  expect(out.units >= wanted, "the tap gave too few access units");
  // Whole packets only: both paths see the same bytes.
  out.stream.resize(out.stream.size() - out.stream.size() % corvane::live::kTsPacketSize);
  return out;
}

Paths ts_demux(bool short_run) {
  struct State {
    std::vector<std::uint8_t> stream;  // the tap's bytes as the ingest reads them
    std::size_t units = 0;             // in the stream, counted while it was recorded
    std::vector<corvane::live::AccessUnit> out;
    std::uint64_t floor_bad = 0;
  };
  auto state = std::make_shared<State>();
  // 30 s of video at 30 frames a second (the short run: 2 s).
  auto recorded = record_live_tap(short_run ? 60 : 900);
  state->stream = std::move(recorded.stream);
  state->units = recorded.units;

  Paths paths;
  // The ingest's path: the stream in reads of 64 KiB, then the flush at its end.
  paths.hub = [state] {
    corvane::live::TsH264Demuxer demuxer;
    state->out.clear();
    const corvane::live::ByteView all(state->stream);
    for (std::size_t at = 0; at < all.size(); at += 65536) {
      demuxer.push_bytes(all.subspan(at, std::min<std::size_t>(65536, all.size() - at)), state->out);
    }
    demuxer.flush(state->out);
    g_sink = g_sink + state->out.size();
  };
  // One pass over the same packets, reading each one's sync byte and PID.
  paths.floor = [state] {
    std::uint64_t pids = 0;
    std::uint64_t bad = 0;
    const std::uint8_t* p = state->stream.data();
    for (std::size_t at = 0; at + corvane::live::kTsPacketSize <= state->stream.size(); at += corvane::live::kTsPacketSize) {
      bad += p[at] != 0x47;
      pids += ((p[at + 1] & 0x1F) << 8) | p[at + 2];
    }
    state->floor_bad = bad;
    g_sink = g_sink + pids;
  };
  paths.check = [state] {
    expect(state->floor_bad == 0, "every packet of the tap starts with its sync byte");
    expect(state->out.size() >= state->units, "every access unit of the stream came out");
    bool idr = false;
    for (const auto& unit : state->out) {
      expect(unit.size() > 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1, "Annex B with 4-byte codes");
      idr = idr || corvane::live::has_idr_slice(unit);
    }
    expect(idr, "the stream holds key frames");
  };
  return paths;
}

// ---- row 25: the live peer session's send path ----

// The viewer's end for the send path: one UDP socket on 127.0.0.1 served by its own thread. Against
// a session it is an RtcTestPeer (checks, DTLS, SRTP, reassembly) and keeps every RTP datagram it
// got, grouped by frame; against the bare sender it counts datagrams. Either way it notes when the
// first and the last expected frame were complete.
class SendPathViewer {
 public:
  // `frames` expected; `bare_sizes` the datagram count of each frame for the bare sender, empty for a
  // session. `cpu` (when set) is read at the first and the last frame.
  SendPathViewer(std::size_t frames, std::vector<std::size_t> bare_sizes)
      : frames_(frames), bare_sizes_(std::move(bare_sizes)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    expect(fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "viewer socket");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (bare_sizes_.empty()) peer_.emplace(corvane::live::webrtc::TransportAddress::v4(127, 0, 0, 1, port_));
  }
  ~SendPathViewer() {
    stop();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  corvane::testing::RtcTestPeer& peer() { return *peer_; }
  void start(std::optional<clockid_t> cpu) {
    cpu_ = cpu;
    thread_ = std::thread([this] { run(); });
  }
  // Ends the viewer's thread: what it kept may be read only after this.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits at most two minutes for every frame.
  bool wait_all() {
    std::unique_lock lock(mutex_);
    return done_cv_.wait_for(lock, std::chrono::minutes(2), [&] { return done_; });
  }

  double first_to_last_ms() const { return std::chrono::duration<double, std::milli>(last_at_ - first_at_).count(); }
  double cpu_ms() const { return static_cast<double>(cpu_last_ - cpu_first_) / 1e6; }
  const std::vector<std::vector<std::string>>& frame_datagrams() const { return by_frame_; }
  std::uint64_t bare_bytes() const { return bare_bytes_; }

 private:
  static std::int64_t cpu_now(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }
  void frame_done(std::size_t count) {
    if (count == 1) {
      first_at_ = Clock::now();
      if (cpu_) cpu_first_ = cpu_now(*cpu_);
    }
    if (count == frames_) {
      last_at_ = Clock::now();
      if (cpu_) cpu_last_ = cpu_now(*cpu_);
      std::lock_guard lock(mutex_);
      done_ = true;
      done_cv_.notify_all();
    }
  }
  void run() {
    std::vector<char> buffer(65536);
    std::size_t datagrams = 0;
    std::size_t complete = 0;
    std::size_t next_frame_end = bare_sizes_.empty() ? 0 : bare_sizes_[0];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 5);
      const auto now = Clock::now();
      if (ready > 0) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        const std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
        if (!peer_) {
          ++datagrams;
          bare_bytes_ += bytes.size();
          while (complete < bare_sizes_.size() && datagrams >= next_frame_end) {
            frame_done(++complete);
            if (complete < bare_sizes_.size()) next_frame_end += bare_sizes_[complete];
          }
          continue;
        }
        keep_rtp(bytes);
        corvane::live::webrtc::TransportAddress source;
        std::memcpy(source.ip.data(), &from.sin_addr, 4);
        source.port = ntohs(from.sin_port);
        peer_->handle(now, source, bytes);
        while (complete < peer_->access_units().size()) frame_done(++complete);
      }
      if (peer_) {
        peer_->tick(now);
        while (auto t = peer_->poll_transmit()) {
          sockaddr_in to = loopback(t->destination.port);
          std::memcpy(&to.sin_addr, t->destination.ip.data(), 4);
          ::sendto(fd_, t->bytes.data(), t->bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
      }
    }
  }
  // RTP (not RTCP) datagrams by their timestamp, frames in the order they began.
  void keep_rtp(std::string_view bytes) {
    if (bytes.size() < 12 || (static_cast<std::uint8_t>(bytes[0]) & 0xC0) != 0x80) return;
    const auto type = static_cast<std::uint8_t>(bytes[1]);
    if (type >= 192 && type <= 223) return;
    const std::uint32_t ts = (std::uint32_t{static_cast<std::uint8_t>(bytes[4])} << 24) |
                             (std::uint32_t{static_cast<std::uint8_t>(bytes[5])} << 16) |
                             (std::uint32_t{static_cast<std::uint8_t>(bytes[6])} << 8) | static_cast<std::uint8_t>(bytes[7]);
    if (by_frame_.empty() || last_ts_ != ts) by_frame_.emplace_back();
    last_ts_ = ts;
    by_frame_.back().emplace_back(bytes);
  }

  std::size_t frames_;
  std::vector<std::size_t> bare_sizes_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::optional<corvane::testing::RtcTestPeer> peer_;
  std::optional<clockid_t> cpu_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  Clock::time_point first_at_{};
  Clock::time_point last_at_{};
  std::int64_t cpu_first_ = 0;
  std::int64_t cpu_last_ = 0;
  std::vector<std::vector<std::string>> by_frame_;
  std::uint32_t last_ts_ = 0;
  std::uint64_t bare_bytes_ = 0;
};

struct SendPathRun {
  double first_to_last_ms = 0;
  double cpu_per_frame_ms = 0;
};

class SendPathBench {
 public:
  static constexpr unsigned kFps = 60;

  explicit SendPathBench(bool short_run) {
    const std::size_t frames = short_run ? 60 : 600;
    auto recorded = record_live_tap(frames + 60);  // room for a start at the first key frame
    corvane::live::TsH264Demuxer demuxer;
    std::vector<corvane::live::AccessUnit> all;
    demuxer.push_bytes(corvane::live::ByteView(recorded.stream), all);
    demuxer.flush(all);
    auto first_idr = std::find_if(all.begin(), all.end(), [](const auto& u) { return corvane::live::has_idr_slice(u); });
    expect(first_idr != all.end(), "the tap holds a key frame");
    for (auto it = first_idr; it != all.end() && units_.size() < frames; ++it) units_.push_back(*it);
    expect(units_.size() == frames, "enough access units after the first key frame");
  }

  // One connected session sending every unit, fed into its ring at the frame rate.
  SendPathRun session() {
    namespace live = corvane::live;
    auto ring = std::make_shared<live::LiveFrameRing>();
    auto channels = live::make_live_peer_channels();
    live::LivePeerDeps deps;
    deps.make_stack = peer_state_.stack_factory();
    deps.host_addresses = [] { return std::vector<live::webrtc::TransportAddress>(); };
    std::thread thread([ring, rx = std::move(channels.signal_rx), tx = std::move(channels.event_tx),
                        deps = std::move(deps)]() mutable {
      live::live_peer_session(ring, kFps, std::move(rx), std::move(tx), std::move(deps));
    });
    clockid_t cpu{};
    expect(::pthread_getcpuclockid(thread.native_handle(), &cpu) == 0, "the session thread's clock");
    SendPathViewer viewer(units_.size(), {});
    const auto next_event = [&]() -> live::LivePeerEvent {
      auto got = channels.event_rx.recv_blocking_for(std::chrono::minutes(1));
      expect(got.has_value(), "the session's next event");
      return std::move(*got);
    };
    channels.signal_tx.send(live::peer_signal::Offer{viewer.peer().offer()});
    auto answer = next_event();
    auto* a = std::get_if<live::peer_event::Answer>(&answer);
    expect(a != nullptr, "the session answers");
    expect(viewer.peer().set_answer(a->sdp).has_value(), "the viewer takes the answer");
    viewer.start(cpu);
    for (;;) {
      auto e = next_event();
      if (std::holds_alternative<live::peer_event::Connected>(e)) break;
      expect(std::holds_alternative<live::peer_event::BytesSent>(e), "the session connects");
    }
    std::atomic<bool> stop_feed{false};
    std::thread feeder([&] {
      const auto interval = std::chrono::microseconds(1'000'000 / kFps);
      const auto start = Clock::now();
      for (std::size_t i = 0; i < units_.size() && !stop_feed; ++i) {
        std::this_thread::sleep_until(start + i * interval);
        ring->push_frame(units_[i]);
      }
    });
    const bool all = viewer.wait_all();
    stop_feed = true;
    feeder.join();
    channels.signal_tx.send(live::peer_signal::Close{});
    for (;;) {
      auto got = channels.event_rx.recv_blocking_for(std::chrono::minutes(1));
      if (!got) break;
    }
    thread.join();
    viewer.stop();
    expect(all, "every frame reached the viewer");
    const auto& got = viewer.peer().access_units();
    const auto& stamps = viewer.peer().timestamps();
    for (std::size_t i = 0; i < units_.size(); ++i) {
      expect(got[i] == std::string(units_[i].begin(), units_[i].end()), "frame " + std::to_string(i) + " arrived whole");
      // The viewer groups datagrams by timestamp, as a browser's receiver does.
      expect(i == 0 || stamps[i] != stamps[i - 1], "frame " + std::to_string(i) + " has a timestamp of its own");
    }
    expect(viewer.frame_datagrams().size() >= units_.size(), "the viewer kept the datagrams of every frame");
    last_datagrams_ = viewer.frame_datagrams();
    last_datagrams_.resize(units_.size());
    return SendPathRun{viewer.first_to_last_ms(), viewer.cpu_ms() / static_cast<double>(units_.size() - 1)};
  }

  // The same datagrams, frame by frame at the same pacing, from one UDP socket of a bare thread.
  SendPathRun bare() {
    expect(!last_datagrams_.empty(), "a session ran first");
    std::vector<std::size_t> sizes;
    std::uint64_t bytes = 0;
    for (const auto& frame : last_datagrams_) {
      sizes.push_back(frame.size());
      for (const auto& d : frame) bytes += d.size();
    }
    SendPathViewer viewer(last_datagrams_.size(), sizes);
    viewer.start(std::nullopt);
    double cpu_ms = 0;
    std::thread sender([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = loopback(viewer.port());
      const auto interval = std::chrono::microseconds(1'000'000 / kFps);
      timespec a{}, b{};
      const auto start = Clock::now();
      for (std::size_t i = 0; i < last_datagrams_.size(); ++i) {
        std::this_thread::sleep_until(start + i * interval);
        if (i == 0) ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        for (const auto& d : last_datagrams_[i]) {
          ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
      }
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
      cpu_ms = static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e6;
      ::close(fd);
    });
    const bool all = viewer.wait_all();
    sender.join();
    viewer.stop();
    expect(all && viewer.bare_bytes() == bytes, "every datagram of the bare sender arrived");
    return SendPathRun{viewer.first_to_last_ms(), cpu_ms / static_cast<double>(last_datagrams_.size() - 1)};
  }

 private:
  std::vector<corvane::live::AccessUnit> units_;
  corvane::live::LivePeerState peer_state_;  // one certificate for every run
  std::vector<std::vector<std::string>> last_datagrams_;
};

// Both rows share one recording and one certificate.
std::shared_ptr<SendPathBench> send_path_bench(bool short_run) {
  static std::shared_ptr<SendPathBench> bench;
  if (!bench) bench = std::make_shared<SendPathBench>(short_run);
  return bench;
}

Paths send_path(bool short_run, bool cpu) {
  auto bench = send_path_bench(short_run);
  Paths paths;
  paths.hub_value = [bench, cpu] {
    const auto run = bench->session();
    return cpu ? run.cpu_per_frame_ms : run.first_to_last_ms;
  };
  paths.floor_value = [bench, cpu] {
    const auto run = bench->bare();
    return cpu ? run.cpu_per_frame_ms : run.first_to_last_ms;
  };
  paths.check = [] {};  // each run checks that every frame's bytes arrived
  return paths;
}

// ---- row 20: the zone activity detector on tracked persons ----

// A backend that answers every frame with the detections it is given.
class ReplayBackend final : public vision::DetectionBackend {
 public:
  std::vector<vision::BackendDetection> detections;
  corvane::Result<std::vector<vision::BackendDetection>> detect(const vision::DetectorFrame&) override {
    return detections;
  }
  std::string_view name() const override { return "replay"; }
};

Paths zone_activity_tracks(bool short_run) {
  constexpr int kPersons = 20;
  struct State {
    std::shared_ptr<ReplayBackend> backend = std::make_shared<ReplayBackend>();
    std::unique_ptr<vision::ZoneActivityDetector> detector;
    vision::BoxTracker floor_tracker;
    std::vector<vision::GroupedDetection> grouped;
    vision::DetectorFrame frame;
    double t = 1'700'000'000.0;  // two frames a second, as the manifest samples
    double floor_t = 1'700'000'000.0;
    std::size_t tick = 0;
    std::vector<vision::DetectorOutput> last;
    std::size_t floor_reported = 0;
  };
  auto state = std::make_shared<State>();
  // Twenty persons on a 5 x 4 grid, each jittering by 0.004 frame to frame.
  const auto place = [state](std::size_t tick) {
    state->backend->detections.clear();
    for (int i = 0; i < kPersons; ++i) {
      const float cx = 0.1f + 0.2f * static_cast<float>(i % 5) + (tick % 2 == 0 ? 0.002f : -0.002f);
      const float cy = 0.125f + 0.25f * static_cast<float>(i / 5);
      state->backend->detections.push_back({"person", {cx - 0.05f, cy - 0.1f, cx + 0.05f, cy + 0.1f}, 0.8f});
    }
    state->grouped = vision::filter_detections_by_group(state->backend->detections, 0.5f,
                                                        std::array<std::string_view, 1>{"person"});
  };
  const auto at = [](double t) {
    return corvane::WallTime{std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(t))};
  };
  vision::DetectorLoaders loaders;
  // The backend itself, not the state: the state holds the detector that holds this loader.
  loaders.yolox_variant = [backend = state->backend](std::string_view) -> std::shared_ptr<vision::DetectionBackend> {
    return backend;
  };
  state->detector = std::make_unique<vision::ZoneActivityDetector>(loaders);
  // Eight zones, two of each kind with rules plus two generic ones, over halves and quarters.
  json zones = json::array();
  const char* kinds[] = {"restricted", "high_value", "aisle", "generic"};
  for (int z = 0; z < 8; ++z) {
    const double x = (z % 2) * 0.5;
    const double y = (z / 2 % 2) * 0.5;
    zones.push_back({{"id", "zone-" + std::to_string(z)}, {"kind", kinds[z % 4]},
                     {"roi", {{"x", x}, {"y", y}, {"w", z < 4 ? 0.5 : 1.0 - x}, {"h", 0.5}}}});
  }
  json params = vision::zone_activity_manifest().default_params;
  params["zones"] = zones;
  state->detector->configure(params);
  state->frame = scene_frame(64, 36, 5);
  // Fill every loiter window: 300 s at two frames a second (the short run fills a few seconds).
  const int fill = short_run ? 10 : 2 * 301 + 2;
  for (int i = 0; i < fill; ++i) {
    place(state->tick++);
    state->detector->process(&state->frame, at(state->t));
    state->t += 0.5;
  }
  for (int i = 0; i < 2; ++i) {
    place(i);
    (void)state->floor_tracker.update(state->grouped, state->floor_t);
    state->floor_t += 0.5;
  }

  Paths paths;
  paths.hub = [state, place, at] {
    place(state->tick++);
    state->last = state->detector->process(&state->frame, at(state->t));
    state->t += 0.5;
    g_sink = g_sink + state->last.size();
  };
  paths.floor = [state, place] {
    place(state->tick);
    state->floor_reported = state->floor_tracker.update(state->grouped, state->floor_t).size();
    state->floor_t += 0.5;
    g_sink = g_sink + state->floor_reported;
  };
  paths.check = [state, short_run] {
    // sec_1, six zones with rules, one sec_3 per person.
    expect(state->last.size() == 1 + 6 + kPersons, "zone activity gives 27 outputs, got " + std::to_string(state->last.size()));
    expect(state->floor_reported == kPersons, "the floor tracker reports the twenty persons");
    std::size_t samples = 0;
    for (const auto& [id, history] : state->detector->loiter_history()) samples += history.samples().size();
    const std::size_t least = short_run ? 10 : 600;
    expect(samples >= kPersons * least, "the loiter windows are full: " + std::to_string(samples) + " samples");
  };
  return paths;
}

// ---- rows 21 and 22: the pack piece count detector ----

Paths pack_piece_count_frame(bool) {
  constexpr int kPieces = 10;
  struct State {
    std::shared_ptr<ReplayBackend> backend = std::make_shared<ReplayBackend>();
    std::unique_ptr<vision::PackPieceCountDetector> detector;
    vision::BoxTracker floor_tracker;
    std::vector<vision::GroupedDetection> grouped;
    std::vector<vision::DetectorFrame> frames;
    double t = 1'700'000'000.0;
    double floor_t = 1'700'000'000.0;
    std::size_t tick = 0;
    std::vector<vision::DetectorOutput> last;
    std::size_t floor_reported = 0;
  };
  auto state = std::make_shared<State>();
  // Ten pieces waiting on the bench, each jittering a little: tracked, never counted.
  const auto place = [state](std::size_t tick) {
    state->backend->detections.clear();
    for (int i = 0; i < kPieces; ++i) {
      const float cx = 0.05f + 0.09f * static_cast<float>(i) + (tick % 2 == 0 ? 0.002f : -0.002f);
      state->backend->detections.push_back({"bottle", {cx - 0.03f, 0.7f, cx + 0.03f, 0.85f}, 0.8f});
    }
    state->grouped = vision::filter_piece_detections(state->backend->detections, 0.5f);
  };
  const auto at = [](double t) {
    return corvane::WallTime{std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(t))};
  };
  vision::DetectorLoaders loaders;
  // The backend itself, not the state: the state holds the detector that holds this loader.
  loaders.yolox_variant = [backend = state->backend](std::string_view) -> std::shared_ptr<vision::DetectionBackend> {
    return backend;
  };
  state->detector = std::make_unique<vision::PackPieceCountDetector>(loaders);
  json params = vision::pack_piece_count_manifest().default_params;
  params["zones"] = json::parse(R"({"box":[[0,0],[0.5,0],[0.5,0.5],[0,0.5]],
      "consumables":[[0.5,0],[1,0],[1,0.5],[0.5,0.5]],"table":[[0,0.5],[1,0.5],[1,1],[0,1]]})");
  params["reference_signature"] = std::vector<int>(64, 100);
  params["drift_threshold"] = 120;
  state->detector->configure(params);
  state->frames.push_back(scene_frame(1920, 1080, 3));
  state->frames.push_back(scene_frame(1920, 1080, 4));
  for (int i = 0; i < 3; ++i) {
    place(state->tick++);
    state->detector->process(&state->frames[0], at(state->t));
    state->t += 0.5;
    (void)state->floor_tracker.update(state->grouped, state->floor_t);
    state->floor_t += 0.5;
  }

  Paths paths;
  paths.hub = [state, place, at] {
    place(state->tick);
    state->last = state->detector->process(&state->frames[state->tick++ % 2], at(state->t));
    state->t += 0.5;
    g_sink = g_sink + state->last.size();
  };
  paths.floor = [state, place] {
    place(state->tick);
    state->floor_reported = state->floor_tracker.update(state->grouped, state->floor_t).size();
    state->floor_t += 0.5;
    g_sink = g_sink + state->floor_reported;
  };
  paths.check = [state] {
    expect(state->last.size() == 1, "pack piece count gives one output");
    const json& detail = state->last[0].detail;
    expect(detail.value("tracks_active", 0) == kPieces, "the ten pieces are tracked: " + detail.dump());
    expect(detail["events"].empty(), "no piece is counted");
    expect(state->floor_reported == kPieces, "the floor tracker reports the ten pieces");
  };
  return paths;
}

Paths pack_piece_keyframe(bool) {
  struct State {
    vision::DetectorFrame frame;
    std::string ready;  // the same picture at 960 x 540
    std::optional<std::string> last;
    std::size_t floor_size = 0;
  };
  auto state = std::make_shared<State>();
  state->frame = scene_frame(1920, 1080, 6);
  const vision::DetectorFrame small = scene_frame(960, 540, 6);
  state->ready.assign(small.rgb.begin(), small.rgb.end());
  Paths paths;
  paths.hub = [state] {
    state->last = vision::keyframe_jpeg_b64(state->frame);
    g_sink = g_sink + (state->last ? state->last->size() : 0);
  };
  paths.floor = [state] {
    const auto jpeg = corvane::encode_rgb_jpeg(state->ready, 960, 540, 80);
    state->floor_size = jpeg ? jpeg->size() : 0;
    g_sink = g_sink + state->floor_size;
  };
  paths.check = [state] {
    expect(state->last.has_value(), "the keyframe is encoded");
    const auto jpeg = corvane::base64_decode(*state->last);
    expect(jpeg.has_value(), "the keyframe is base64");
    const auto image = corvane::decode_jpeg_rgb(*jpeg);
    expect(image && image->width == 960 && image->height == 540, "the keyframe is 960x540");
    expect(state->floor_size > 0, "the floor encodes");
  };
  return paths;
}

#ifdef CORVANE_BENCH_FAKE_CLOUD
// ---- rows 23 and 24: the vision sync pass and the event upload against the fake cloud ----

// The fake cloud as the tests start it, with a private configuration folder and pack folder.
struct CloudBench {
  corvane::testing::TempDir dir;
  corvane::testing::ScopedEnv appdata{"APPDATA", (dir / "appdata").c_str()};
  corvane::testing::ScopedEnv no_proxy{"no_proxy", "*"};
  corvane::testing::ScopedEnv no_proxy_upper{"NO_PROXY", "*"};
  corvane::testing::ScopedEnv pack_dir{"VISION_PACK_DIR", (dir / "packs").c_str()};
  corvane::testing::FakeCloud cloud;
  corvane::runtime::TaskRuntime runtime{1, "bench-cloud"};

  corvane::cloud::RestClient client() const {
    return corvane::cloud::new_rest_client(cloud.base_url(), cloud.anon_key(), "org-bench");
  }
};

Paths vision_sync_rows(bool) {
  namespace cloud = corvane::cloud;
  constexpr int kCameras = 1000;
  constexpr int kWarehouses = 100;
  struct State : CloudBench {
    std::shared_ptr<corvane::hub::HubState> hub;
    cloud::CloudContext identity;
    json rows = json::array();
    std::vector<std::string> queries_settings;
    std::vector<std::string> queries_coverage;
    std::size_t planned = 0;
    std::size_t bound = 0;
    std::size_t floor_rows = 0;
  };
  auto state = std::make_shared<State>();
  json settings = json::array();
  for (int w = 0; w < kWarehouses; ++w) {
    settings.push_back({{"warehouse_id", fmt::format("w-{:03}", w)},
                        {"organization_id", "org-bench"},
                        {"timezone", "Asia/Shanghai"},
                        {"closed_windows", json::parse(R"([{"days": [0, 6], "start": "20:00", "end": "06:00"}])")},
                        {"exemptions", json::parse(R"([{"from": "2025-02-01 00:00:00", "to": "2025-02-03 00:00:00"}])")}});
  }
  state->cloud.insert_rows("vision_warehouse_settings", settings);
  json coverage = json::array();
  for (int i = 0; i < kCameras; ++i) {
    const std::string id = fmt::format("0a5e1c2e-0000-4000-8000-{:012}", i);
    state->rows.push_back({{"id", id},
                           {"name", fmt::format("Camera {}", i)},
                           {"status", "active"},
                           {"warehouse_id", fmt::format("w-{:03}", i % kWarehouses)},
                           {"station_id", fmt::format("st-{}", i)},
                           {"nvr_host", "192.0.2.10"},
                           {"detect_config", {{"detectors", {"intrusion", "camera_offline"}}, {"sensitivity", i % 5}}}});
    coverage.push_back({{"organization_id", "org-bench"}, {"camera_id", id}, {"target_kind", "zone"},
                        {"target_ref", fmt::format("z-{}", i)}, {"role", "primary"}});
  }
  state->cloud.insert_rows("vision_coverage", coverage);
  state->hub = corvane::ws::create_hub_state(corvane::config::HubConfig{});
  state->identity.url = state->cloud.base_url();
  state->identity.anon_key = state->cloud.anon_key();
  state->identity.org_id = "org-bench";
  state->identity.hub_row_id = "hub-bench";

  // The floor's queries, built as a plain client would.
  const auto chunks = [](const std::vector<std::string>& ids, const char* column, const char* tail) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < ids.size(); at += 100) {
      std::string list;
      for (std::size_t k = at; k < std::min(ids.size(), at + 100); ++k) {
        if (!list.empty()) list += ',';
        list += cloud::postgrest_quoted_item(ids[k]);
      }
      out.push_back(fmt::format("?organization_id=eq.org-bench&{}=in.({}){}", column, list, tail));
    }
    return out;
  };
  std::vector<std::string> warehouses, cameras;
  for (int w = 0; w < kWarehouses; ++w) warehouses.push_back(fmt::format("w-{:03}", w));
  for (const json& row : state->rows) cameras.push_back(row.at("id"));
  state->queries_settings =
      chunks(warehouses, "warehouse_id", "&select=warehouse_id,timezone,closed_windows,exemptions,updated_at");
  state->queries_coverage =
      chunks(cameras, "camera_id", "&effective_to=is.null&select=camera_id,target_kind,target_ref,role&limit=1000");

  Paths paths;
  paths.hub = [state] {
    vision::VisionSyncPassOptions options;
    options.apply = [state](std::vector<vision::CameraDetectConfig> plans) -> boost::asio::awaitable<void> {
      state->planned = plans.size();
      state->bound = static_cast<std::size_t>(std::count_if(
          plans.begin(), plans.end(), [](const auto& p) { return p.target_kind == "zone"; }));
      g_sink = g_sink + plans.front().config_fingerprint.size();
      co_return;
    };
    state->runtime.block_on(
        vision::vision_sync_pass(state->hub, state->client(), state->identity, state->rows, true, std::move(options)));
  };
  paths.floor = [state] {
    const cloud::RestClient client = state->client();
    state->floor_rows = 0;
    const auto fetch = [&](const char* table, const std::vector<std::string>& queries) {
      for (const std::string& query : queries) {
        auto reply = state->runtime.block_on(cloud::postgrest_request(client, "GET", table, query, std::nullopt));
        expect(reply && reply->is_array(), std::string("the floor's lookup of ") + table);
        state->floor_rows += reply->size();
      }
    };
    fetch("vision_warehouse_settings", state->queries_settings);
    fetch("vision_coverage", state->queries_coverage);
  };
  paths.check = [state] {
    expect(state->planned == kCameras, "a plan per camera");
    expect(state->bound == kCameras, "every camera bound by its coverage row");
    expect(state->floor_rows == kWarehouses + kCameras, "the floor reads every settings and coverage row");
  };
  return paths;
}

Paths event_upload_rows(bool short_run) {
  namespace cloud = corvane::cloud;
  namespace records = corvane::records;
  struct State : CloudBench {
    std::unique_ptr<records::DetectOutbox> outbox;
    std::size_t events = 0;
    std::string keyframe;
    std::vector<json> payloads;
  };
  auto state = std::make_shared<State>();
  state->events = short_run ? 20 : 200;
  state->outbox = std::make_unique<records::DetectOutbox>(state->dir / "vision-detect");
  std::uint32_t seed = 7;
  state->keyframe.resize(50 * 1024);
  for (char& c : state->keyframe) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  for (std::size_t i = 0; i < state->events; ++i) {
    state->payloads.push_back({{"organization_id", "org-bench"},
                               {"event_id", fmt::format("evt-{:04}", i)},
                               {"event_type", "intrusion"},
                               {"severity", "P2"},
                               {"camera_id", "cam-1"},
                               {"detail", {{"zone", "z-1"}, {"score", 0.75}}}});
  }

  Paths paths;
  paths.prepare = [state] {
    for (const json& payload : state->payloads) {
      const auto queued =
          state->runtime.block_on(records::append_event_outbox(*state->outbox, payload, state->keyframe, {}));
      expect(static_cast<bool>(queued), "an event queued");
    }
  };
  paths.hub = [state] {
    state->runtime.block_on(vision::upload_vision_events(*state->outbox, state->client(), "org-bench"));
  };
  paths.floor = [state] {
    const cloud::RestClient client = state->client();
    for (const json& payload : state->payloads) {
      const std::string event_id = payload.at("event_id");
      const auto stored = state->runtime.block_on(cloud::storage_upload(
          client, fmt::format("vision/org-bench/{}/keyframe.jpg", event_id), "image/jpeg", state->keyframe));
      expect(static_cast<bool>(stored), "the floor's keyframe upload");
      json row = payload;
      row["keyframe_ref"] = fmt::format("vision/org-bench/{}/keyframe.jpg", event_id);
      const auto sent = state->runtime.block_on(
          cloud::postgrest_upsert(client, "vision_events", "organization_id,event_id", std::move(row)));
      expect(static_cast<bool>(sent), "the floor's row upsert");
    }
  };
  paths.check = [state] {
    expect(state->runtime.block_on(records::detection_outbox_pending(*state->outbox)).empty(),
           "every event delivered");
    expect(state->cloud.rows("vision_events").size() == state->events, "one row per event");
  };
  return paths;
}
#endif

// ---- row 26: a diagnostic event into a full journal ----

// The journal at its cap (2000 events), as on a station whose uploads have been failing: each new
// event reads the state and the queue, drops the oldest and rewrites both files, as the blocking
// part of submit_diag_event does. The floor writes the same 2000 events once.
Paths diag_event_journal(bool) {
  namespace records = corvane::records;
  namespace fs = std::filesystem;
  struct State {
    ScratchFolder scratch;
    fs::path journal;
    fs::path floor_dir;
    std::vector<records::StoredDiagEvent> events;
    std::uint64_t last_seq = 0;
    bool floor_ok = false;
  };
  auto state = std::make_shared<State>();
  state->journal = state->scratch.path / "journal";
  state->floor_dir = state->scratch.path / "floor";
  const auto redact = [](std::string_view text) { return corvane::logging::redact_outgoing_text(text); };
  const records::DiagEvent event = records::diag_event_error(
      "print", "printer_offline", "打印机离线: Bearer abc.def rtsp://u:p@10.0.0.5/s token=x (job 42)");
  for (std::size_t i = 0; i < records::kDiagQueueCap; ++i) {
    auto seq = records::enqueue_diag_event(state->journal, event, "quillory", redact, corvane::system_clock());
    expect(seq.has_value(), "the journal fills");
  }
  auto filled = records::read_diag_queue(state->journal);
  expect(filled && filled->size() == records::kDiagQueueCap, "the journal holds 2000 events");
  state->events = std::move(*filled);
  Paths paths;
  paths.hub = [state, event, redact] {
    auto seq = records::enqueue_diag_event(state->journal, event, "quillory", redact, corvane::system_clock());
    state->last_seq = seq ? *seq : 0;
    g_sink = g_sink + state->last_seq;
  };
  paths.floor = [state] { state->floor_ok = records::write_diag_queue(state->floor_dir, state->events).has_value(); };
  paths.check = [state] {
    expect(state->last_seq > records::kDiagQueueCap, "each event gets the next number");
    expect(state->floor_ok, "the floor writes the queue");
    const auto queue = records::read_diag_queue(state->journal);
    expect(queue && queue->size() == records::kDiagQueueCap, "the journal stays at its cap");
    expect(queue->back().seq == state->last_seq, "the newest event is last");
    expect(queue->back().message.find("abc.def") == std::string::npos, "the stored message is masked");
  };
  return paths;
}

// ---- row 27: a log pull's segment ----

// An 8 MiB window of hub.log lines as a busy station writes them (texts the redactor reacts to
// among plain ones), made into the upload: redaction with the check pass, header, gzip.
Paths log_segment(bool) {
  struct State {
    corvane::logging::LogWindow window;
    std::size_t last_gz = 0;
    std::size_t floor_gz = 0;
  };
  auto state = std::make_shared<State>();
  const char* kinds[] = {
      "INFO ws: print job 4411 done on printer Dock-2 in 812 ms",
      "WARN cloud: GET https://wms.quillory.example/api/corvanes/r1/x?token=abc failed: timeout",
      "INFO recorder: segment /var/lib/quillory/seg-20260301T100000.mp4 closed (41.2 MiB)",
      "DEBUG relay connect rtsp://admin:s3cret@10.0.0.5:554/stream1",
      "INFO scale: 1.250 kg stable",
  };
  std::string& text = state->window.text;
  for (std::size_t i = 0; text.size() < (std::size_t{8} << 20); ++i) {
    text += "2026-03-01 10:" + std::to_string(10 + i / 6000 % 50) + ":" + std::to_string(10 + i / 100 % 50) + "  ";
    text += kinds[i % std::size(kinds)];
    text += '\n';
  }
  const corvane::WallTime start{std::chrono::seconds{1'772'359'200}};
  state->window.first_ts = start;
  state->window.last_ts = start + std::chrono::hours{1};
  state->window.empty = false;
  Paths paths;
  paths.hub = [state, start] {
    auto segment = corvane::diag::make_log_segment(start, start + std::chrono::hours{1}, state->window);
    state->last_gz = segment ? segment->gz.size() : 0;
    g_sink = g_sink + state->last_gz;
  };
  paths.floor = [state] {
    const auto gz = corvane::gzip_compress(state->window.text);
    state->floor_gz = gz ? gz->size() : 0;
    g_sink = g_sink + state->floor_gz;
  };
  paths.check = [state] {
    expect(state->last_gz > 0, "the segment is made");
    expect(state->floor_gz > 0, "the floor compresses");
  };
  return paths;
}

#ifdef CORVANE_BENCH_FAKE_CLOUD
// ---- row 28: glass to glass through the live path (test support code: the camera and viewer) ----

// One rig for both sides: the numbered camera decoded through tap, ring and peer session by the
// WebRTC viewer (hub) and straight from RTSP by the same viewer (floor), at the same time.
Paths glass_to_glass(bool /*short_run*/) {
  auto rig = std::make_shared<corvane::testing::LiveGlassRig>();
  const auto age = [](std::optional<corvane::testing::GlassFrame> frame, const char* what) {
    expect(frame.has_value(), what);
    return frame->age_ms;
  };
  Paths p;
  p.hub_value = [rig, age] { return age(rig->next_hub(std::chrono::minutes(1)), "a frame through the hub"); };
  p.floor_value = [rig, age] { return age(rig->next_floor(std::chrono::minutes(1)), "a frame straight from RTSP"); };
  p.check = [] {};
  return p;
}
#endif

std::vector<Row> rows() {
  return {
      {"8", "model-free detectors, one 1920x1080 frame (camera_offline, camera_occlusion, dock_door_open)",
       "rgb_to_luma over the same frame", "<= 4x floor", model_free_detectors},
      {"9", "keyframe grab at 30 s into a 1080p segment (extract_keyframe, ffmpeg validation included)",
       "the same ffmpeg arguments run bare", "<= 1.5x floor", keyframe_grab, 20},
      {"12", "frames per second through SharedOnnxDetector::detect, 1920x1080 frame, PicoDet-shaped model at 416",
       "bare OpenCV forward of the same model on a ready blob", "rate >= 0.8x floor (time <= 1.25x)", onnx_detect, 100},
      {"13", "packetise and protect a 720p IDR unit (H.264 FU-A packets, SRTP)",
       "srtp_protect alone on the same packets", "<= 1.5x floor", packetise_and_protect},
      {"14", "frame pump cut + decode, 1280x720 MJPEG (take_next_jpeg, decode_jpeg_frame)",
       "bare tjDecompress2 of the same frames, handle reused", "<= 1.15x floor", frame_pump_decode},
      {"15", "intrusion detector, one 1920x1080 frame, generated YOLOX-shaped model at 416 (letterbox, run, decode, region test)",
       "bare cv::dnn::Net::forward of the same model bytes on a blob made before timing", "<= 1.25x floor",
       intrusion_detect, 100},
      {"16", "YOLOX decoding and class-wise suppression of 8400 rows holding 20 objects",
       "one pass over the same buffer", "<= 5x floor", yolox_decoding},
      {"17", "frames per second through the detection worker (one tick: fresh 1920x1080 frame, PicoDet-shaped detector)",
       "bare OpenCV forward of the same model on a ready blob", "rate >= 0.8x floor (time <= 1.25x)", worker_rate, 50},
      {"18", "frame to outbox line through the detection worker (8 ticks a second, keyframe included)",
       "frame to slot publication plus one sampling period", "<= 1.2x floor", frame_to_outbox, 10},
      {"19", "TS demux to access units, 30 s of the recorder's 720p live tap (TsH264Demuxer, 64 KiB reads)",
       "one pass over the same packets checking each sync byte and PID", "<= 4x floor", ts_demux, 100},
      {"20", "zone activity per frame, 20 tracks, 8 zones, full loiter windows",
       "BoxTracker::update alone on the same detections", "<= 2x floor", zone_activity_tracks},
      {"21", "pack piece count per 1920x1080 frame, 10 tracks, no keyframe (quality gate, drift, tracker, session)",
       "BoxTracker::update alone on the same detections", "<= 2x floor", pack_piece_count_frame},
      {"22", "pack piece count keyframe of an \"in\": 1920x1080 scaled to 960x540, JPEG at 80, base64",
       "encode_rgb_jpeg of a ready 960x540 frame", "<= 2x floor", pack_piece_keyframe, 50},
#ifdef CORVANE_BENCH_FAKE_CLOUD
      {"23", "vision sync pass, 1000 rows, 100 warehouses (settings and coverage lookups, plans, fingerprints)",
       "the same lookups by a bare loop of the REST client, replies parsed", "<= 1.5x floor", vision_sync_rows, 30},
      {"24", "event upload, 200 events with 50 KiB keyframes (keyframe upload, row upsert, outbox removal)",
       "the same requests from a bare loop", "rate >= 0.8x floor (time <= 1.25x)", event_upload_rows, 20},
#endif
      {"25a", "live peer session sending 600 access units of the 720p tap at fps 60 to a loopback viewer: first to last frame received (ms)",
       "a bare thread sending the same datagrams frame by frame at the same pacing from one UDP socket",
       "rate >= 0.95x floor (time <= 1.053x)", [](bool s) { return send_path(s, false); }, 3},
      {"25b", "live peer session sending 600 access units at fps 60: CPU time of the sending thread per frame (ms)",
       "the bare sending thread's CPU time per frame", "<= 3x floor", [](bool s) { return send_path(s, true); }, 3},
#ifdef CORVANE_BENCH_FAKE_CLOUD
      {"28", "live view glass to glass (ms): numbered 640x360 RTSP camera at 10 fps, recorder tap, ingest, ring, peer session, webrtcbin decode",
       "the same viewer decoding the same camera straight from RTSP in the same run", "p50 <= floor + 150 ms",
       glass_to_glass, 300},
#endif
      {"27", "a log pull's segment of an 8 MiB window (make_log_segment: redaction with the check pass, header, gzip)",
       "gzip_compress of the same bytes", "<= 6x floor", log_segment, 20},
      {"26", "a diagnostic event into a full 2000-event journal (enqueue_diag_event: redaction, state and queue rewritten)",
       "write_diag_queue of the same 2000 events", "<= 3x floor", diag_event_journal, 100},
  };
}

// ---- timing and figures ----

json figures(std::vector<double> samples) {
  if (samples.empty()) return nullptr;
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    const auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size()))) - 1;
    return samples[std::min(k, samples.size() - 1)];
  };
  return json{{"p50", at(0.50)}, {"p99", at(0.99)}, {"max", samples.back()}, {"n", samples.size()}};
}

double time_ms(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  bool short_run = false;
  std::string out_path;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--short") {
      short_run = true;
    } else if (arg == "--out" && i + 1 < argc) {
      out_path = argv[++i];
    } else if (arg == "--models" && i + 1 < argc) {
      g_models_dir = argv[++i];
    } else if (arg == "--row" && i + 1 < argc) {
      only.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: corvane_bench_inproc [--short] [--out FILE] [--models DIR] [--row ID]...\n");
      return 2;
    }
  }

  json rows_out = json::array();
  json notes = json::array();
  try {
    for (const Row& row : rows()) {
      if (!only.empty() && std::find(only.begin(), only.end(), row.id) == only.end()) continue;
      std::fprintf(stderr, "bench: %s\n", row.path);
      notes.push_back(corvane::bench::announce_group("row " + std::string(row.id), std::filesystem::temp_directory_path()));
      const Paths paths = row.setup(short_run);
      const int warmup = short_run ? 1 : std::max(1, row.samples / 20);
      const int samples = short_run ? 3 : row.samples;
      const auto hub_sample = [&] { return paths.hub_value ? paths.hub_value() : time_ms(paths.hub); };
      const auto floor_sample = [&] { return paths.floor_value ? paths.floor_value() : time_ms(paths.floor); };
      for (int i = 0; i < warmup; ++i) {
        if (paths.prepare) paths.prepare();
        hub_sample();
        floor_sample();
      }
      paths.check();
      std::vector<double> hub;
      std::vector<double> floor;
      for (int i = 0; i < samples; ++i) {
        if (paths.prepare) paths.prepare();
        hub.push_back(hub_sample());
        floor.push_back(floor_sample());
      }
      paths.check();
      rows_out.push_back(json{{"id", row.id},
                              {"path", row.path},
                              {"hub", figures(hub)},
                              {"floor", figures(floor)},
                              {"floor_name", row.floor_name},
                              {"target", row.target}});
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: FAILED: %s\n", e.what());
    return 1;
  }
  if (short_run) notes.push_back("in-process rows: short run, sizes checked, times not judged");

  const json out{{"short", short_run}, {"rows", rows_out}, {"notes", notes}};
  if (out_path.empty()) {
    std::printf("%s\n", out.dump(2).c_str());
  } else {
    std::ofstream file(out_path);
    file << out.dump(2) << "\n";
    if (!file) {
      std::fprintf(stderr, "bench: cannot write %s\n", out_path.c_str());
      return 1;
    }
  }
  return 0;
}
