// The frame pump against the fake ffmpeg (its standard output fed by the test through a FIFO, so
// every chunk arrives exactly as written) and against Debian's ffmpeg replaying a file. Back-off
// waits go through a recording waiter that returns at once, so no test waits a real back-off.
#include "core/vision/workers/frame_pump.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/base/jpeg.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/vision/ingest/vision_camera_row.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "core/vision/ingest/vision_source.hpp"
#include "core/vision/onvif/resolve_cache.hpp"
#include "tests/fakes/fake_ffmpeg.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/proc_tree.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::vision {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::LogCapture;

constexpr std::string_view kPumpTarget = "corvane_core::vision::vision_detect_runtime";

// The waits the pump asked for, in order; the stop flag is set at the `stop_at`-th.
struct Waits {
  std::mutex mutex;
  std::vector<std::chrono::nanoseconds> seen;
  std::size_t stop_at = 0;  // 0: never
  std::shared_ptr<std::atomic<bool>> stop;
  std::function<void(std::size_t)> on_wait;  // called with the count, before the stop flag

  std::vector<std::chrono::nanoseconds> list() {
    std::lock_guard lock(mutex);
    return seen;
  }
  // For the next pump of the test: nothing seen, stop at the `n`-th wait.
  void restart(std::size_t n) {
    std::lock_guard lock(mutex);
    seen.clear();
    on_wait = nullptr;
    stop_at = n;
  }
};

asio::awaitable<void> record_wait(std::shared_ptr<Waits> waits, std::chrono::nanoseconds duration) {
  std::size_t count = 0;
  {
    std::lock_guard lock(waits->mutex);
    waits->seen.push_back(duration);
    count = waits->seen.size();
  }
  if (waits->on_wait) waits->on_wait(count);
  if (count == waits->stop_at) waits->stop->store(true);
  co_return;
}

std::vector<std::chrono::nanoseconds> seconds_list(std::initializer_list<int> values) {
  std::vector<std::chrono::nanoseconds> out;
  for (int v : values) out.push_back(std::chrono::seconds{v});
  return out;
}

// A w × h JPEG whose colour depends on `seed`.
std::string picture(std::uint32_t w, std::uint32_t h, int seed) {
  std::string pixels;
  for (std::uint32_t i = 0; i < w * h; ++i) {
    pixels.push_back(static_cast<char>(seed * 60));
    pixels.push_back(static_cast<char>(i % w * 255 / w));
    pixels.push_back(static_cast<char>(100));
  }
  return encode_rgb_jpeg(pixels, w, h, 75).value();
}

std::vector<std::string> output_args() {
  return {"-an", "-vf", "fps=8", "-f", "image2pipe", "-vcodec", "mjpeg", "-q:v", "4", "pipe:1"};
}

VisionCameraRow replay_row(std::string id, std::string file) {
  VisionCameraRow row;
  row.id = std::move(id);
  row.adapter_code = "file_replay";
  row.source_ref = std::move(file);
  return row;
}

class FramePumpTest : public ::testing::Test {
 protected:
  ~FramePumpTest() override {
    stop_->store(true);
    task_.abort();
    eventually([&] { return task_.finished(); });
  }

  void set_rows(std::vector<VisionCameraRow> rows) {
    ring_->with_registry([&](IngestRegistry& registry) { registry.rows = std::move(rows); });
  }

  void start(std::string camera_id, PumpTimings timings = {}) {
    FramePumpOptions options;
    options.timings = timings;
    options.clock = clock_;
    options.wait = [waits = waits_](std::chrono::nanoseconds d) { return record_wait(waits, d); };
    task_ = runtime::TaskHandle::spawn(runtime_.executor(),
                                       run_frame_pump(std::move(camera_id), ring_, slot_, stop_, std::move(options)));
  }

  bool ended() {
    return eventually([&] { return task_.finished(); });
  }

  std::optional<LatestFrame> latest() const { return slot_->latest(); }

  testing::TempDir dir_;
  // The ffmpeg the pump runs, set by each fixture (or test): restored once the pump has ended, as its
  // ffmpeg probe reads the environment on a pool thread.
  std::optional<testing::ScopedEnv> ffmpeg_env_;
  std::shared_ptr<VisionRingState> ring_ = new_vision_ring_index(RingSettings{dir_ / "ring", 600, 60}, true, true);
  std::shared_ptr<FrameSlot> slot_ = std::make_shared<FrameSlot>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<Waits> waits_ = [this] {
    auto waits = std::make_shared<Waits>();
    waits->stop = stop_;
    return waits;
  }();
  runtime::TaskRuntime runtime_{2, "pump-test"};
  runtime::TaskHandle task_;
};

// The fake ffmpeg on QUILLORY_FFMPEG and one file_replay camera.
class FakeFfmpegPump : public FramePumpTest {
 protected:
  FakeFfmpegPump() {
    ffmpeg_env_.emplace("QUILLORY_FFMPEG", ffmpeg_.path().c_str());
    set_rows({replay_row("cam-1", replay_file_)});
  }

  // Connects to the run that holds the feed now, runs `body` with the write end, closes it and waits
  // for that run's end, so that the next connection reaches the next run.
  template <class F>
  void with_run(F body) {
    UniqueFd feed = ffmpeg_.connect_stdout_feed();
    ASSERT_TRUE(feed) << "no run of the fake ffmpeg read its feed";
    const auto pid = ffmpeg_.pid();
    ASSERT_TRUE(pid);
    body(feed.get());
    feed.reset();
    ASSERT_TRUE(eventually([&] { return testing::process_ended(*pid); }));
  }

  std::string replay_file_ = (dir_ / "replay.mp4").string();
  testing::FakeFfmpeg ffmpeg_{dir_ / "bin" / "ffmpeg"};
};

TEST_F(FakeFfmpegPump, RunsFfmpegOnTheAnalysisInputAndPublishesTheNewestPictureOfEachRead) {
  ffmpeg_.set_stdout_feed(true);
  waits_->stop_at = 1;
  start("cam-1");
  const std::string small = picture(32, 16, 1);
  const std::string large = picture(64, 48, 2);
  // Written at once (up to PIPE_BUF bytes), both pictures arrive in one read.
  ASSERT_LE(small.size() + large.size(), std::size_t{PIPE_BUF});
  with_run([&](int feed) {
    std::vector<std::string> expected{"-re",          "-stream_loop", "-1", "-protocol_whitelist", "file",
                                      "-thread_type", "slice",        "-i", replay_file_};
    for (auto& arg : output_args()) expected.push_back(arg);
    EXPECT_EQ(ffmpeg_.last_args(), expected);

    ASSERT_TRUE(testing::feed_bytes(feed, small + large));
    ASSERT_TRUE(eventually([&] { return slot_->published() >= 1; }));
    auto held = latest();
    ASSERT_TRUE(held && held->frame);
    EXPECT_EQ(held->frame->width, 64u);
    EXPECT_EQ(held->frame->height, 48u);
    EXPECT_EQ(held->frame->rgb.size(), std::size_t{64} * 48 * 3);
    EXPECT_EQ(held->frame->captured_at, clock_->wall_now());
    EXPECT_EQ(held->published, clock_->mono_now());

    // A picture split over two writes: the first half comes behind a whole picture, which shows
    // that the half has been read before the rest is written.
    clock_->advance(1s);
    const std::string split = picture(24, 8, 3);
    ASSERT_TRUE(testing::feed_bytes(feed, small + split.substr(0, split.size() / 2)));
    ASSERT_TRUE(eventually([&] { return slot_->published() >= 2; }));
    held = latest();
    EXPECT_EQ(held->frame->width, 32u);
    ASSERT_TRUE(testing::feed_bytes(feed, split.substr(split.size() / 2)));
    ASSERT_TRUE(eventually([&] { return slot_->published() >= 3; }));
    held = latest();
    EXPECT_EQ(held->frame->width, 24u);
    EXPECT_EQ(held->frame->height, 8u);
    EXPECT_EQ(held->published, clock_->mono_now());
    EXPECT_EQ(slot_->published(), 3u);

    // An undecodable picture is dropped; the good one behind it in the same read is published.
    ASSERT_TRUE(testing::feed_bytes(feed, "\xFF\xD8\xFF\xD9" + large));
    ASSERT_TRUE(eventually([&] { return slot_->published() >= 4; }));
    EXPECT_EQ(latest()->frame->width, 64u);
  });
  ASSERT_TRUE(ended());
  EXPECT_EQ(ffmpeg_.runs(), 1);
  EXPECT_EQ(slot_->published(), 4u);
}

TEST_F(FakeFfmpegPump, GarbageBeyondFourMebibytesIsDropped) {
  ffmpeg_.set_stdout_feed(true);
  waits_->stop_at = 1;
  start("cam-1");
  with_run([&](int feed) {
    // A start marker that never ends: without the limit every later picture would be cut together
    // with it and fail to decode.
    ASSERT_TRUE(testing::feed_bytes(feed, "\xFF\xD8" + std::string(5u << 20, '\0')));
    ASSERT_TRUE(testing::feed_bytes(feed, picture(32, 16, 1)));
    ASSERT_TRUE(eventually([&] { return slot_->published() == 1; }));
    EXPECT_EQ(latest()->frame->width, 32u);
  });
  ASSERT_TRUE(ended());
}

TEST_F(FakeFfmpegPump, RunsThatEndAtOnceBackOffUpToAMinute) {
  // The fake writes nothing and exits 0.
  waits_->stop_at = 8;
  start("cam-1");
  ASSERT_TRUE(ended());
  EXPECT_EQ(waits_->list(), seconds_list({1, 2, 4, 8, 16, 32, 60, 60}));
  EXPECT_EQ(ffmpeg_.runs(), 8);
  EXPECT_EQ(ffmpeg_.version_checks(), 8);
  EXPECT_EQ(slot_->published(), 0u);
}

TEST_F(FakeFfmpegPump, ARunOfTwoMinutesStartsTheCountAgain) {
  struct Case {
    std::chrono::nanoseconds ran;
    std::vector<std::chrono::nanoseconds> waits;
  };
  const std::vector<Case> cases{
      {120s, seconds_list({1, 2, 1})},
      {119s + 999ms, seconds_list({1, 2, 4})},
  };
  ffmpeg_.set_stdout_feed(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration<double>(c.ran).count());
    stop_->store(false);
    waits_->restart(3);
    slot_ = std::make_shared<FrameSlot>();
    start("cam-1");
    with_run([](int) {});
    with_run([](int) {});
    with_run([&](int feed) {
      // A published picture shows that the run's start has been taken.
      ASSERT_TRUE(testing::feed_bytes(feed, picture(8, 8, 1)));
      ASSERT_TRUE(eventually([&] { return slot_->published() > 0; }));
      clock_->advance(c.ran);
    });
    ASSERT_TRUE(ended());
    EXPECT_EQ(waits_->list(), c.waits);
  }
}

TEST_F(FakeFfmpegPump, WithoutAWorkingFfmpegItWaitsHalfAMinuteSilentlyAndCountsNothing) {
  const LogCapture log = LogCapture::of_target(kPumpTarget);
  ffmpeg_.set_version_passes(false);
  waits_->on_wait = [&](std::size_t n) {
    if (n == 2) ffmpeg_.set_version_passes(true);
  };
  waits_->stop_at = 3;
  start("cam-1");
  ASSERT_TRUE(ended());
  // Had the attempt grown during the two 30 s waits, the run that ended would wait 4 s.
  EXPECT_EQ(waits_->list(), seconds_list({30, 30, 1}));
  EXPECT_EQ(ffmpeg_.version_checks(), 3);
  EXPECT_EQ(ffmpeg_.runs(), 1);
  EXPECT_EQ(log.messages(), "");
}

TEST_F(FakeFfmpegPump, AStartFailureIsLoggedWithoutTheArgumentsAndBackedOff) {
  const LogCapture log = LogCapture::of_target(kPumpTarget);
  // The first probe passes; the program then loses its execute bits before it is started.
  ffmpeg_.hold_version_checks(true);
  const fs::path program = ffmpeg_.path();
  const auto executable = fs::status(program).permissions();
  waits_->on_wait = [&](std::size_t n) {
    if (n == 1) {
      fs::permissions(program, executable);
      ffmpeg_.release_version_check(2);
    }
  };
  waits_->stop_at = 2;
  start("cam-1");
  ASSERT_TRUE(eventually([&] { return ffmpeg_.version_checks() == 1; }));
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  ffmpeg_.release_version_check(1);
  ASSERT_TRUE(ended());
  // 1 s for the failed start (attempt 0, then 1); the run after it ends at once: attempt 2, 2 s.
  EXPECT_EQ(waits_->list(), seconds_list({1, 2}));
  EXPECT_EQ(ffmpeg_.runs(), 1);
  const std::vector<std::string> lines = log.tagged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARN vision detect pump: 相机 cam-1 ffmpeg 启动失败：")) << lines[0];
  EXPECT_NE(lines[0].find(program.string()), std::string::npos) << lines[0];
  // The input arguments may carry a camera's credentials: none of them is logged.
  EXPECT_EQ(lines[0].find(replay_file_), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("pipe:1"), std::string::npos) << lines[0];
}

TEST_F(FakeFfmpegPump, ASilentRunIsKeptAndTheStopFlagEndsItAtTheNextSlice) {
  ffmpeg_.set_stdout_feed(true);
  PumpTimings timings;
  timings.read_slice = 20ms;
  start("cam-1", timings);
  UniqueFd feed = ffmpeg_.connect_stdout_feed();
  ASSERT_TRUE(feed);
  const auto pid = ffmpeg_.pid();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(testing::feed_bytes(feed.get(), picture(8, 8, 1)));
  ASSERT_TRUE(eventually([&] { return slot_->published() == 1; }));
  // Silence over many slices: each time ffmpeg is found running and the read goes on.
  std::this_thread::sleep_for(timings.read_slice * 15);
  EXPECT_FALSE(task_.finished());
  EXPECT_FALSE(testing::process_ended(*pid));

  stop_->store(true);
  ASSERT_TRUE(ended());
  EXPECT_TRUE(eventually([&] { return testing::process_ended(*pid); }));
  EXPECT_EQ(ffmpeg_.runs(), 1);
  EXPECT_TRUE(waits_->list().empty());
}

TEST_F(FakeFfmpegPump, AnAnalysisInputThatCannotBeHadIsLoggedAndBackedOff) {
  struct Case {
    std::string label;
    VisionCameraRow row;
    bool dev_sources;
    std::string reason;
  };
  VisionCameraRow refused = replay_row("cam-1", replay_file_);
  refused.credential_refusal = std::string(kCredentialRefusalText);
  const std::vector<Case> cases{
      {"missing camera", replay_row("cam-2", replay_file_), true, "没有找到这台摄像头（cam-1），请先登记"},
      {"refused row", refused, true, std::string(kCredentialRefusalText)},
      {"file replay without the development flag", replay_row("cam-1", replay_file_), false,
       std::string(kFileReplayDevOnlyText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const LogCapture log = LogCapture::of_target(kPumpTarget);
    set_rows({c.row});
    ring_->dev_sources_enabled.store(c.dev_sources);
    stop_->store(false);
    waits_->restart(9);
    start("cam-1");
    ASSERT_TRUE(ended());
    EXPECT_EQ(waits_->list(), seconds_list({1, 1, 2, 4, 8, 16, 32, 60, 60}));
    const std::string line = "vision detect pump: 相机 cam-1 分析入参不可用：" + c.reason;
    EXPECT_EQ(log.tagged(), std::vector<std::string>(9, "DEBUG " + line));
    EXPECT_EQ(ffmpeg_.version_checks(), 0);
  }
}

TEST_F(FakeFfmpegPump, AnOnvifCameraSamplesItsCachedSubStreamElseItsRegisteredAddresses) {
  struct Case {
    std::string label;
    std::optional<std::string> cached_sub;
    std::optional<std::string> stream_sub;
    std::string url;
  };
  const std::vector<Case> cases{
      {"cached sub stream", "rtsp://10.0.0.9:554/cached-sub", "rtsp://10.0.0.9:554/registered-sub",
       "rtsp://u:p@10.0.0.9:554/cached-sub"},
      {"registered sub stream", std::nullopt, "rtsp://10.0.0.9:554/registered-sub",
       "rtsp://u:p@10.0.0.9:554/registered-sub"},
      {"camera address", std::nullopt, std::nullopt, "rtsp://u:p@10.0.0.9:554/main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = "onvif-" + std::to_string(&c - cases.data());
    VisionCameraRow row;
    row.id = id;
    row.adapter_code = " generic_onvif_rtsp ";
    row.source_ref = "rtsp://10.0.0.9:554/main";
    row.stream_main = "rtsp://10.0.0.9:554/registered-main";
    row.stream_sub = c.stream_sub;
    set_rows({row});
    ring_->with_registry([&](IngestRegistry& registry) { registry.credentials[id] = {"u", "p"}; });
    if (c.cached_sub)
      store_resolved_stream(ring_->onvif_adapter()->cache(), id, StreamRole::kSub, *c.cached_sub, "H264", 640, 360);
    store_resolved_stream(ring_->onvif_adapter()->cache(), id, StreamRole::kMain, "rtsp://10.0.0.9:554/cached-main",
                          "H264", 1920, 1080);
    stop_->store(false);
    waits_->restart(1);
    start(id);
    ASSERT_TRUE(ended());
    const std::vector<std::string> args = ffmpeg_.last_args();
    const std::vector<std::string> output = output_args();
    ASSERT_GE(args.size(), output.size());
    const auto input = std::find(args.begin(), args.end(), "-i");
    ASSERT_NE(input, args.end());
    ASSERT_NE(input + 1, args.end());
    // The address with its login reaches ffmpeg in a list, never on its command line.
    EXPECT_TRUE((input + 1)->ends_with(".ffconcat")) << *(input + 1);
    EXPECT_EQ(ffmpeg_.last_list_inputs(), std::vector<std::string>{c.url});
    EXPECT_TRUE(std::equal(output.begin(), output.end(), args.end() - 10));
  }
}

// Debian's ffmpeg replaying a 1280 × 720 file.
class RealFfmpegPump : public FramePumpTest {
 protected:
  static void SetUpTestSuite() {
    source_dir_ = new testing::TempDir;
    platform::Command make{.program = "/usr/bin/ffmpeg",
                           .args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                    "testsrc2=size=1280x720:rate=25", "-t", "2", "-c:v", "libx264", "-preset",
                                    "ultrafast", "-pix_fmt", "yuv420p", (*source_dir_ / "replay.mp4").string()}};
    const auto made = platform::run(make, std::chrono::minutes{2});
    ASSERT_TRUE(made && made->success()) << (made ? made->std_err : made.error().text);
  }
  static void TearDownTestSuite() {
    delete source_dir_;
    source_dir_ = nullptr;
  }

  RealFfmpegPump() {
    ffmpeg_env_.emplace("QUILLORY_FFMPEG", "/usr/bin/ffmpeg");
    set_rows({replay_row("cam-1", file().string())});
  }

  static fs::path file() { return *source_dir_ / "replay.mp4"; }

  void start_real() {
    FramePumpOptions options;
    task_ = runtime::TaskHandle::spawn(runtime_.executor(), run_frame_pump("cam-1", ring_, slot_, stop_, options));
  }

  // Our children that run ffmpeg on the replay file.
  static std::vector<pid_t> pump_children() {
    std::vector<pid_t> out;
    for (pid_t pid : testing::process_tree(::getpid())) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
      const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (pid != ::getpid() && cmdline.find(file().string()) != std::string::npos &&
          cmdline.find("pipe:1") != std::string::npos) {
        out.push_back(pid);
      }
    }
    return out;
  }

  // Waits for a few full-size frames and returns the pump's ffmpeg.
  std::optional<pid_t> frames_flow() {
    const bool flowing = eventually([&] { return slot_->published() >= 3; });
    EXPECT_TRUE(flowing);
    if (!flowing) return std::nullopt;
    const auto held = latest();
    EXPECT_TRUE(held && held->frame);
    if (!held || !held->frame) return std::nullopt;
    EXPECT_EQ(held->frame->width, 1280u);
    EXPECT_EQ(held->frame->height, 720u);
    EXPECT_EQ(held->frame->rgb.size(), std::size_t{1280} * 720 * 3);
    const auto children = pump_children();
    EXPECT_EQ(children.size(), 1u);
    if (children.size() != 1) return std::nullopt;
    return children.front();
  }

  inline static testing::TempDir* source_dir_ = nullptr;
};

TEST_F(RealFfmpegPump, DecodesTheReplayAndTheStopFlagEndsTaskAndChild) {
  start_real();
  const auto child = frames_flow();
  ASSERT_TRUE(child);
  const std::uint64_t seen = slot_->published();
  ASSERT_TRUE(eventually([&] { return slot_->published() > seen; }));

  stop_->store(true);
  ASSERT_TRUE(ended());
  EXPECT_TRUE(eventually([&] { return testing::process_ended(*child); }));
  EXPECT_TRUE(pump_children().empty());
}

TEST_F(RealFfmpegPump, AnAbortedTaskLeavesNoChild) {
  start_real();
  const auto child = frames_flow();
  ASSERT_TRUE(child);
  task_.abort();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(eventually([&] { return testing::process_ended(*child); }));
  EXPECT_TRUE(eventually([&] { return pump_children().empty(); }));
}

// The pump on the numbered H.264 test camera through Debian's ffmpeg, started with a given number
// of decoding threads (ffmpeg picks one per core by default): how old each picture is when the pump
// publishes it, read from the picture itself.
class NumberedCameraPump : public FramePumpTest, public ::testing::WithParamInterface<int> {
 protected:
  // The ages in ms of `count` pictures published after the first `skip`.
  std::vector<double> ages(std::size_t skip, std::size_t count) {
    std::vector<double> out;
    std::uint64_t seen = 0;
    while (out.size() < count) {
      if (!eventually([&] { return slot_->published() > seen; }, 60s)) break;
      seen = slot_->published();
      const auto held = latest();
      if (!held || !held->frame || seen <= skip) continue;
      const auto made = made_ms(*held->frame);
      const auto published = std::chrono::duration_cast<std::chrono::milliseconds>(held->published.time_since_epoch());
      out.push_back(static_cast<double>((static_cast<std::uint32_t>(published.count()) - made) & 0xFFFFFFFFu));
    }
    return out;
  }

  // The camera's CLOCK_MONOTONIC milliseconds (modulo 2^32) drawn as 16 x 9 blocks, rows 0-1.
  static std::uint32_t made_ms(const DetectorFrame& frame) {
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < 32; ++i) {
      const std::uint32_t x = (2 * (i % 16) + 1) * frame.width / 32;
      const std::uint32_t y = (2 * (i / 16) + 1) * frame.height / 18;
      value = (value << 1) | (static_cast<unsigned char>(frame.rgb[(y * frame.width + x) * 3]) >= 128 ? 1u : 0u);
    }
    return value;
  }

  testing::FakeRtspCamera camera_{testing::FakeRtspCamera::Numbered{"/cam", true, 10}};
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

TEST_P(NumberedCameraPump, APicturesAgeDoesNotGrowWithTheDecodersThreads) {
  // Frame threads would hold one picture each, 100 ms apiece at 10 fps: with sixteen a picture is
  // about 2 s old, against 0.5-1.0 s with one thread (the camera's encoder and ffmpeg's reading, the
  // higher figures under a sanitizer on a loaded machine). The pump's slice threading keeps it at
  // the latter; the bound lies between the two.
  const int threads = GetParam();
  const fs::path wrapper = dir_ / "bin" / "ffmpeg";
  fs::create_directories(wrapper.parent_path());
  testing::write_file(wrapper, fmt::format("#!/bin/sh\nexec /usr/bin/ffmpeg -threads {} \"$@\"\n", threads));
  fs::permissions(wrapper, fs::perms::owner_all);
  ffmpeg_env_.emplace("QUILLORY_FFMPEG", wrapper.c_str());
  const LogCapture log = LogCapture::of_target(kPumpTarget);
  VisionCameraRow row;
  row.id = "cam-n";
  row.adapter_code = "generic_rtsp";
  row.source_ref = "rtsp://" + camera_.address();
  set_rows({row});
  FramePumpOptions options;
  options.clock = system_clock_ptr();
  options.wait = [waits = waits_](std::chrono::nanoseconds d) { return record_wait(waits, d); };
  task_ = runtime::TaskHandle::spawn(runtime_.executor(), run_frame_pump("cam-n", ring_, slot_, stop_, options));

  // Two seconds of pictures first: what ffmpeg read while it probed the stream comes out at once.
  const std::vector<double> seen = ages(16, 24);
  ASSERT_EQ(seen.size(), 24u) << slot_->published() << " pictures published, " << waits_->list().size()
                              << " restarts; the pump's log:\n"
                              << log.text();
  EXPECT_LT(median(seen), 1500) << threads << " threads: " << fmt::format("{}", fmt::join(seen, " "));
}

INSTANTIATE_TEST_SUITE_P(DecoderThreads, NumberedCameraPump, ::testing::Values(1, 16),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return fmt::format("threads{}", info.param);
                         });

}  // namespace
}  // namespace corvane::vision
