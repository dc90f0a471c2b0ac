// Capture modes: the mode list built from a driver's enumeration, the 5 s limit with its one-time
// warning, and the 300 s cache, against the fake V4L2 driver (and a real node where there is one).
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "core/capture/video_source.hpp"
#include "core/platform/v4l2.hpp"
#include "tests/fakes/fake_v4l2_device.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"

using namespace corvane;
using namespace corvane::capture;
using namespace std::chrono_literals;
using corvane::testing::FakeV4l2Driver;
using corvane::testing::LogCapture;
using corvane::testing::run_coro;
using platform::make_fourcc;
using platform::V4l2Format;
using platform::V4l2FrameSize;
namespace fs = std::filesystem;

namespace {

using Kind = V4l2FrameSize::Kind;

constexpr std::uint32_t kYuyv = make_fourcc('Y', 'U', 'Y', 'V');
constexpr std::uint32_t kMjpg = make_fourcc('M', 'J', 'P', 'G');
constexpr std::uint32_t kH264 = make_fourcc('H', '2', '6', '4');

const std::string kModeTimeoutWarning =
    "video_source: list_video_modes 超过 5s 未返回，已放弃本轮枚举（回空表，后续超时不再重复打此日志）";

V4l2FrameSize sized(std::uint32_t w, std::uint32_t h, std::vector<platform::V4l2Fraction> intervals) {
  return {Kind::discrete, w, h, std::move(intervals)};
}

// A mode query that answers from a fake driver, notes the nodes it was asked for and, while held,
// blocks until released (a camera that does not answer).
class ScriptedQuery {
 public:
  explicit ScriptedQuery(FakeV4l2Driver driver) : state_(std::make_shared<State>()) {
    state_->driver = std::move(driver);
  }
  ~ScriptedQuery() { release(); }

  ModeQuery query() const {
    return [state = state_](const std::string& node) -> Result<std::vector<V4l2Format>> {
      std::unique_lock lock(state->mutex);
      state->asked.push_back(node);
      state->changed.wait(lock, [&] { return !state->held; });
      return platform::enumerate_capture_formats(state->driver);
    };
  }
  void hold() {
    std::lock_guard lock(state_->mutex);
    state_->held = true;
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->held = false;
    state_->changed.notify_all();
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(state_->mutex);
    return state_->asked;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    FakeV4l2Driver driver;
    std::vector<std::string> asked;
    bool held = false;
  };
  std::shared_ptr<State> state_;
};

FakeV4l2Driver webcam() {
  FakeV4l2Driver driver;
  driver.formats = {
      {kYuyv, {{Kind::discrete, 640, 480, {{1, 30}, {1, 5}}, false}, {Kind::discrete, 1280, 720, {{1, 10}}, false}}},
      {kMjpg, {{Kind::discrete, 640, 480, {{1, 60}}, false}, {Kind::discrete, 1920, 1080, {{1, 30}}, false}}},
  };
  return driver;
}

const std::vector<CaptureMode> kWebcamModes = {
    {640, 480, 60, "yuyv422"}, {1280, 720, 10, "yuyv422"}, {1920, 1080, 30, "mjpeg"}};

}  // namespace

TEST(CaptureModes, ModeListFromTheEnumeration) {
  struct Case {
    const char* what;
    std::vector<V4l2Format> formats;
    std::vector<CaptureMode> modes;
  };
  const std::vector<Case> cases = {
      {"yuyv422 then mjpeg at one size: the faster rate, the first format",
       {{kYuyv, {sized(640, 480, {{1, 30}, {1, 5}})}}, {kMjpg, {sized(640, 480, {{1, 60}})}}},
       {{640, 480, 60, "yuyv422"}}},
      {"ranges of sizes are dropped",
       {{kH264, {{Kind::stepwise, 1920, 1088, {}}}},
        {kYuyv, {sized(320, 240, {{1, 30}}), {Kind::continuous, 4096, 2160, {}}}}},
       {{320, 240, 30, "yuyv422"}}},
      {"rates rounded half away from zero",
       {{kYuyv,
         {sized(640, 480, {{1001, 30000}}), sized(320, 240, {{2, 15}}), sized(160, 120, {{2, 5}}),
          sized(176, 144, {{0, 0}, {1, 1}})}}},
       {{160, 120, 3, "yuyv422"}, {176, 144, 1, "yuyv422"}, {320, 240, 8, "yuyv422"}, {640, 480, 30, "yuyv422"}}},
      {"smallest picture first",
       {{kYuyv, {sized(640, 480, {{1, 30}}), sized(320, 240, {{1, 30}}), sized(1280, 720, {{1, 30}})}}},
       {{320, 240, 30, "yuyv422"}, {640, 480, 30, "yuyv422"}, {1280, 720, 30, "yuyv422"}}},
      {"equal areas and rates keep their listing order",
       {{kYuyv, {sized(480, 640, {{1, 30}}), sized(640, 480, {{1, 30}})}}},
       {{480, 640, 30, "yuyv422"}, {640, 480, 30, "yuyv422"}}},
      {"equal areas: the slower rate first",
       {{kMjpg, {sized(640, 480, {{1, 30}}), sized(480, 640, {{1, 15}})}}},
       {{480, 640, 15, "mjpeg"}, {640, 480, 30, "mjpeg"}}},
      {"areas past 32 bits compare right",
       {{kYuyv, {sized(65536, 65536, {{1, 1}}), sized(2, 1, {{1, 1}})}}},
       {{2, 1, 1, "yuyv422"}, {65536, 65536, 1, "yuyv422"}}},
      {"no intervals: rate 0; a zero size is no mode",
       {{kYuyv, {sized(640, 480, {}), sized(0, 480, {{1, 30}})}}},
       {{640, 480, 0, "yuyv422"}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_mode_list(c.formats), c.modes) << c.what;
}

TEST(CaptureModes, PixelFormatNames) {
  struct Case {
    std::uint32_t fourcc;
    const char* name;
  };
  for (const Case& c : {Case{kYuyv, "yuyv422"}, Case{kMjpg, "mjpeg"}, Case{kH264, "h264"},
                        Case{make_fourcc('N', 'V', '1', '2'), "nv12"}, Case{make_fourcc('Y', 'U', '1', '2'), "yuv420p"},
                        Case{make_fourcc('U', 'Y', 'V', 'Y'), "uyvy422"}, Case{make_fourcc('G', 'R', 'E', 'Y'), "grey"},
                        Case{make_fourcc('Y', '1', '6', ' '), "y16"}, Case{make_fourcc('R', 'G', 'B', '3'), "rgb3"},
                        Case{0x00000001u, "0x00000001"}}) {
    EXPECT_EQ(ffmpeg_pixel_format_name(c.fourcc), c.name) << c.name;
  }
}

TEST(CaptureModes, CachedPerNameFor300Seconds) {
  ScriptedQuery query(webcam());
  TestClock clock;
  CaptureModeCache cache;
  const ModeQueryOptions options{query.query(), kModeQueryLimit};
  EXPECT_EQ(run_coro(list_capture_modes(cache, clock, "/dev/video0", options)), kWebcamModes);
  clock.advance(299s);
  EXPECT_EQ(run_coro(list_capture_modes(cache, clock, "/dev/video0", options)), kWebcamModes);
  EXPECT_EQ(query.asked(), std::vector<std::string>{"/dev/video0"});

  // Another spelling is another entry; the query gets the trimmed name.
  EXPECT_EQ(run_coro(list_capture_modes(cache, clock, " /dev/video0\t", options)), kWebcamModes);
  EXPECT_EQ(query.asked(), (std::vector<std::string>{"/dev/video0", "/dev/video0"}));

  clock.advance(1s);  // 300 s after the first store
  EXPECT_EQ(run_coro(list_capture_modes(cache, clock, "/dev/video0", options)), kWebcamModes);
  EXPECT_EQ(query.asked().size(), 3u);
}

TEST(CaptureModes, BlankNameIsEmptyWithoutAQueryAndCached) {
  ScriptedQuery query(webcam());
  TestClock clock;
  CaptureModeCache cache;
  EXPECT_TRUE(run_coro(list_capture_modes(cache, clock, "   ", {query.query(), kModeQueryLimit})).empty());
  EXPECT_TRUE(query.asked().empty());
  const bool cached = cache.entries.with([](const auto& entries) {
    const auto it = entries.find("   ");
    return it != entries.end() && it->second.items.empty();
  });
  EXPECT_TRUE(cached);
}

TEST(CaptureModes, HangingQueryGivesEmptyOnceWarnedAndCached) {
  reset_video_source_warnings_for_tests();
  LogCapture log;
  ScriptedQuery query(webcam());
  query.hold();
  TestClock clock;
  CaptureModeCache cache;
  // The query never answers while held, so the limit is all that ends the wait.
  const ModeQueryOptions options{query.query(), 300ms};
  EXPECT_TRUE(run_coro(list_capture_modes(cache, clock, "/dev/video0", options)).empty());
  EXPECT_EQ(log.messages("WARN"), std::vector<std::string>{kModeTimeoutWarning});
  clock.advance(299s);
  EXPECT_TRUE(run_coro(list_capture_modes(cache, clock, "/dev/video0", options)).empty());
  EXPECT_EQ(query.asked().size(), 1u);
  clock.advance(1s);
  EXPECT_TRUE(run_coro(list_capture_modes(cache, clock, "/dev/video0", options)).empty());
  EXPECT_EQ(query.asked().size(), 2u);
  EXPECT_EQ(log.messages("WARN"), std::vector<std::string>{kModeTimeoutWarning});

  // Released, the abandoned queries end on their threads; their answers were dropped.
  query.release();
  clock.advance(300s);
  EXPECT_EQ(run_coro(list_capture_modes(cache, clock, "/dev/video0", options)), kWebcamModes);
  reset_video_source_warnings_for_tests();
}

TEST(CaptureModes, FailedQueriesListNothingAndSayNothing) {
  reset_video_source_warnings_for_tests();
  LogCapture log;
  const ModeQuery failing = [](const std::string& node) -> Result<std::vector<V4l2Format>> {
    return failf("cannot open {}: Permission denied", node);
  };
  const ModeQuery throwing = [](const std::string&) -> Result<std::vector<V4l2Format>> {
    throw std::runtime_error("driver fell over");
  };
  EXPECT_TRUE(run_coro(list_video_modes("/dev/video0", {failing, kModeQueryLimit})).empty());
  EXPECT_TRUE(run_coro(list_video_modes("/dev/video0", {throwing, kModeQueryLimit})).empty());
  // The hub's own query refuses what is not a V4L2 node without opening it.
  for (const char* name : {"/dev/null", "/etc/passwd", "HD Pro Webcam C920", "/dev/../etc/passwd"}) {
    EXPECT_TRUE(run_coro(list_video_modes(name)).empty()) << name;
  }
  EXPECT_TRUE(log.messages("WARN").empty());
}

TEST(CaptureModes, RealNodeListsModes) {
  std::vector<fs::path> nodes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev", ec)) {
    struct stat st{};
    if (entry.path().filename().string().starts_with("video") && ::stat(entry.path().c_str(), &st) == 0 &&
        S_ISCHR(st.st_mode) && major(st.st_rdev) == platform::kV4l2Major) {
      nodes.push_back(entry.path());
    }
  }
  if (nodes.empty()) GTEST_SKIP() << "no V4L2 node on this machine";
  // Metadata nodes list no capture format; some node of a camera does.
  std::vector<CaptureMode> modes;
  for (const auto& node : nodes) {
    modes = run_coro(list_video_modes(node.string()));
    if (!modes.empty()) break;
  }
  ASSERT_FALSE(modes.empty());
  for (const auto& mode : modes) {
    EXPECT_GT(mode.width, 0u);
    EXPECT_GT(mode.height, 0u);
    EXPECT_TRUE(mode.pixel_format.has_value());
  }
}
