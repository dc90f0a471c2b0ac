// The recorder task driven through sequences of capture children played by a stand-in script: each
// recorder run takes the next line of its script (ends, error texts, runs held open by the test),
// the runtime's clock is a test clock (a "long" run is the test moving it), and every wait of the
// task is shortened through its timing record.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>

#include <gtest/gtest.h>

#include "core/capture/recorder_args.hpp"
#include "core/lumetra/cameras/camera_list.hpp"
#include "core/lumetra/recorder/recorder_end.hpp"
#include "core/lumetra/recorder/recorder_task.hpp"
#include "core/lumetra/segments/recorder_helpers.hpp"
#include "core/lumetra/shared_state/live_fork_registry.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/fakes/fake_ffmpeg.hpp"
#include "tests/fakes/fake_v4l2_sysfs.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/lumetra/log_lines.hpp"
#include "tests/unit/lumetra/segment_support.hpp"

namespace corvane::lumetra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

// One recorder run per line of "$0.seq": "<mode> <exit code> <standard error>", where the error
// text may hold "\n". Modes: run (end at once), hold (end once "$0.go.<n>" exists), frames (once
// "$0.go.<n>" exists write a 5000-byte segment into the output folder, then end once
// "$0.end.<n>" exists). Runs past the list hold. SIGINT ends a run at once, noted in "$0.sigint".
constexpr const char* kSequenceScript = R"(#!/bin/sh
n=$(( $(cat "$0.count" 2>/dev/null || echo 0) + 1 ))
echo $n > "$0.count"
printf '%s\n' "$@" > "$0.args.$n"
echo $$ > "$0.pid.$n"
trap 'echo $n >> "$0.sigint"; exit 255' INT
line=$(sed -n "${n}p" "$0.seq")
[ -z "$line" ] && line="hold 1 "
mode=${line%% *}; rest=${line#* }; code=${rest%% *}; err=${rest#* }
[ "$err" = "$code" ] && err=""
touch "$0.started.$n"
case $mode in
  hold) while [ ! -e "$0.go.$n" ]; do sleep 0.01; done ;;
  frames)
    while [ ! -e "$0.go.$n" ]; do sleep 0.01; done
    for a in "$@"; do last=$a; done
    head -c 5000 /dev/zero > "$(dirname "$last")/seg-$(date +%Y%m%dT%H%M%S).mp4"
    while [ ! -e "$0.end.$n" ]; do sleep 0.01; done ;;
esac
[ -n "$err" ] && printf '%b\n' "$err" >&2
exit $code
)";

constexpr const char* kUnknownEnd = "run 1 boom";
constexpr const char* kPermissionEnd = "run 1 [video4linux2,v4l2 @ 0x1] /dev/video0: Permission denied";
constexpr const char* kInputEnded = "run 0";
constexpr const char* kDiskFull = "run 1 seg.mp4: No space left on device";

class RecorderTaskStub : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(script_, kSequenceScript);
    fs::permissions(script_, fs::perms::owner_all);
    ffmpeg_.set_exec_on(capture::segment_output_pattern(folder_), script_);
  }

  void TearDown() override {
    if (started_) {
      task_.abort();
      EXPECT_TRUE(rt_.block_on(task_.wait_ended(60s)));
    }
  }

  config::LumetraSection settings(std::string source_type, std::string device = {}) const {
    config::LumetraSection s;
    s.enabled = true;
    s.source_type = std::move(source_type);
    s.device = std::move(device);
    s.segments_dir = folder_.string();
    s.segment_seconds = 2;
    s.live_enabled = false;
    return s;
  }

  RecorderTiming timing() const {
    RecorderTiming t;
    t.watch_round = 20ms;
    t.snapshot_cadence = 24h;  // previews have their own tests; a moved test clock must not start one
    t.ffmpeg_missing_retry = 20ms;
    t.no_camera_retry = 20ms;
    t.backoff_second = 1ms;
    t.stop_grace = 20s;
    return t;
  }

  void start(config::LumetraSection s, std::optional<RecorderTiming> t = std::nullopt,
             std::optional<capture::RtspCredentials> credentials = std::nullopt,
             std::shared_ptr<LumetraRuntime> runtime = nullptr) {
    RecorderTaskInputs inputs;
    inputs.settings = std::move(s);
    inputs.credentials = std::move(credentials);
    inputs.runtime = runtime ? std::move(runtime) : lumetra_;
    inputs.timing = t ? *t : timing();
    inputs.device_listing.sysfs_root = sysfs_.root();
    inputs.mode_query.query = mode_query_;
    task_ = runtime::TaskHandle::spawn(rt_.executor(), run_lumetra_recorder(std::move(inputs)));
    started_ = true;
  }

  void script(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    testing::write_file(fs::path(script_.string() + ".seq"), text);
  }
  fs::path marker(const std::string& what, int n) const {
    return script_.string() + "." + what + "." + std::to_string(n);
  }
  bool wait_started(int n) {
    return eventually([&] { return fs::exists(marker("started", n)); });
  }
  void release(int n) { testing::write_file(marker("go", n), ""); }
  int runs() const {
    const std::string text = testing::read_file(script_.string() + ".count");
    return text.empty() ? 0 : std::stoi(text);
  }
  std::vector<std::string> run_args(int n) const {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(marker("args", n)));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Starts a lavfi recorder of the camera on the runtime, takes the live push of its run number `run`
  // (none when it has none) and ends the task.
  std::optional<std::string> push_of_next_run(std::optional<std::string> camera_id,
                                              std::shared_ptr<LumetraRuntime> runtime, int run) {
    auto s = settings("lavfi");
    s.camera_id = std::move(camera_id);
    start(s, std::nullopt, std::nullopt, std::move(runtime));
    EXPECT_TRUE(wait_started(run));
    const auto args = run_args(run);
    task_.abort();
    EXPECT_TRUE(ended());
    // The push, when there is one, is the last argument, after the segment output.
    if (args.empty() || args.back() == capture::segment_output_pattern(folder_)) return std::nullopt;
    return args.back();
  }

  RecorderStatus status() { return rt_.block_on(lumetra_->recorder_status()); }
  bool wait_status(RecorderState state, const std::string& detail) {
    return eventually([&] {
      const auto s = status();
      return s.state == state && s.detail == detail;
    });
  }
  bool ended(std::chrono::seconds limit = 60s) { return rt_.block_on(task_.wait_ended(limit)); }
  std::vector<std::string> warnings() const { return testing::logged(log_, "WARN"); }
  std::vector<std::string> errors() const { return testing::logged(log_, "ERROR"); }
  std::vector<std::string> warnings_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& w : warnings()) {
      if (w.starts_with(prefix)) out.push_back(w);
    }
    return out;
  }

  std::string fingerprint(const config::LumetraSection& s) const {
    return settings_fingerprint(s) + "|secret:" + rtsp_credential_fingerprint(std::nullopt);
  }

  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").c_str()};
  testing::ScopedEnv tz_{"TZ", "UTC"};
  testing::FakeFfmpeg ffmpeg_{dir_.path() / "bin" / "ffmpeg"};
  testing::ScopedEnv override_{"QUILLORY_FFMPEG", ffmpeg_.path().c_str()};
  testing::FakeV4l2Sysfs sysfs_{dir_.path() / "sys"};
  fs::path script_ = dir_.path() / "bin" / "recorder-run";
  fs::path folder_ = dir_.path() / "segments";
  capture::ModeQuery mode_query_ = [](const std::string&) -> Result<std::vector<platform::V4l2Format>> {
    return std::vector<platform::V4l2Format>{};
  };
  testing::LogCapture log_ = testing::LogCapture::of_target("corvane_core::lumetra");
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(testing_support::at("12:00:00"));
  std::shared_ptr<LumetraRuntime> lumetra_ = LumetraRuntime::create(clock_);
  runtime::TaskRuntime rt_{2, "recorder-test"};
  runtime::TaskHandle task_;
  bool started_ = false;
};

// Each status is read while the next attempt's ffmpeg check is held, so no later write hides it.
TEST_F(RecorderTaskStub, SevenFailuresPauseOnTheDoublingScaleAndTurnToErrorFromTheThird) {
  script(std::vector<std::string>(7, kUnknownEnd));
  ffmpeg_.hold_version_checks(true);
  start(settings("rtsp", "rtsp://127.0.0.1:9/stream"));
  ffmpeg_.release_version_check(1);
  const std::string text = "录像进程意外退出（exit code: 1）：录像进程异常退出，将自动重启（ffmpeg 报错：boom）";
  for (int check = 2; check <= 8; ++check) {
    ASSERT_TRUE(eventually([&] { return ffmpeg_.version_checks() == check; })) << "attempt " << check;
    const auto s = status();
    EXPECT_EQ(s.state, check - 1 < 3 ? RecorderState::kStopped : RecorderState::kError)
        << "after failure " << check - 1;
    EXPECT_EQ(s.detail, text);
    ffmpeg_.release_version_check(check);
  }
  ASSERT_TRUE(wait_started(8));
  EXPECT_EQ(warnings_starting("lumetra: ffmpeg 退出"),
            (std::vector<std::string>{
                "lumetra: ffmpeg 退出（连续失败 1），3s 后重启", "lumetra: ffmpeg 退出（连续失败 2），6s 后重启",
                "lumetra: ffmpeg 退出（连续失败 3），12s 后重启", "lumetra: ffmpeg 退出（连续失败 4），24s 后重启",
                "lumetra: ffmpeg 退出（连续失败 5），48s 后重启", "lumetra: ffmpeg 退出（连续失败 6），60s 后重启",
                "lumetra: ffmpeg 退出（连续失败 7），60s 后重启"}));
  EXPECT_EQ(warnings_starting("ffmpeg stderr 尾部"), std::vector<std::string>(7, "ffmpeg stderr 尾部（已脱敏）：boom"));
}

TEST_F(RecorderTaskStub, FifthShortPermissionEndTripsTheBreakerAndLatchesTheFingerprint) {
  script(std::vector<std::string>(6, kPermissionEnd));
  const auto s = settings("rtsp", "rtsp://127.0.0.1:9/stream");
  start(s);
  ASSERT_TRUE(ended());
  EXPECT_EQ(runs(), 5);
  const auto st = status();
  EXPECT_EQ(st.state, RecorderState::kError);
  EXPECT_TRUE(st.detail.ends_with("（已连续 5 次同类失败，先停下不再自动重试——处理好后把打包录像关掉再打开即可恢复）"))
      << st.detail;
  EXPECT_EQ(rt_.block_on(lumetra_->restart_latch()), fingerprint(s));
  EXPECT_EQ(warnings_starting("lumetra: 权限/输入结束类失败"),
            std::vector<std::string>{"lumetra: 权限/输入结束类失败连续 5 次，熔断停拉（指纹闩已置）"});
  EXPECT_EQ(warnings_starting("lumetra: ffmpeg 退出").size(), 4u);
}

TEST_F(RecorderTaskStub, ALongRunBetweenPermissionEndsStartsTheCountAgain) {
  std::vector<std::string> lines(4, kPermissionEnd);
  lines.push_back("hold 1 /dev/video0: Permission denied");
  lines.insert(lines.end(), 5, kPermissionEnd);
  script(lines);
  // A local camera: an input that ends without an error counts with the permission ends.
  start(settings("lavfi"));
  ASSERT_TRUE(wait_started(5));
  clock_->advance(121s);
  release(5);
  ASSERT_TRUE(ended());
  // 4 short ends, the long one (counting 1 after the reset), 4 more: the ninth run trips it.
  EXPECT_EQ(runs(), 9);
  EXPECT_EQ(warnings_starting("lumetra: 权限/输入结束类失败"),
            std::vector<std::string>{"lumetra: 权限/输入结束类失败连续 5 次，熔断停拉（指纹闩已置）"});
  // The long run restarted the failure count: its pause is the first step again.
  EXPECT_EQ(warnings_starting("lumetra: ffmpeg 退出")[4], "lumetra: ffmpeg 退出（连续失败 1），3s 后重启");
}

TEST_F(RecorderTaskStub, NetworkInputEndsTripOnTheThirtiethAndOtherKindsResetOrKeepTheCount) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    int trips_at;
  };
  auto repeat = [](int n, const char* line) { return std::vector<std::string>(static_cast<std::size_t>(n), line); };
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<Case> cases = {
      {"thirty in a row", repeat(31, kInputEnded), 30},
      // A disk error resets the count; an end of unknown cause leaves it as it was.
      {"reset and kept",
       join({repeat(29, kInputEnded), {kDiskFull}, repeat(29, kInputEnded), {kUnknownEnd}, repeat(2, kInputEnded)}),
       61},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_);
    fs::remove(script_.string() + ".count");
    script(c.lines);
    start(settings("rtsp", "rtsp://127.0.0.1:9/stream"));
    // Every run is a child process started and reaped: a second or more apiece under a sanitizer.
    ASSERT_TRUE(ended(10s * static_cast<int>(c.lines.size())));
    EXPECT_EQ(runs(), c.trips_at);
    const auto st = status();
    EXPECT_EQ(st.state, RecorderState::kError);
    EXPECT_TRUE(st.detail.starts_with("网络摄像头连接中断：已连续 30 次没能连上视频流")) << st.detail;
    EXPECT_EQ(warnings().back(), "lumetra: RTSP 输入结束（网络/对端类）失败连续 30 次，熔断停拉（指纹闩已置）");
    rt_.block_on(lumetra_->set_restart_latch(std::nullopt));
  }
}

TEST_F(RecorderTaskStub, ATailWithACameraPasswordIsLoggedMasked) {
  script({"run 1 [rtsp @ 0x1] method DESCRIBE failed: rtsp://viewer:hunter2@10.0.0.5/stream: 401 Unauthorized"});
  start(settings("rtsp", "rtsp://127.0.0.1:9/stream"));
  ASSERT_TRUE(wait_started(2));
  const auto tails = warnings_starting("ffmpeg stderr 尾部（已脱敏）：");
  ASSERT_EQ(tails.size(), 1u);
  EXPECT_NE(tails[0].find("rtsp://***@10.0.0.5/stream"), std::string::npos) << tails[0];
  EXPECT_FALSE(log_.contains("hunter2"));
  // A network camera chooses its own picture.
  EXPECT_TRUE(wait_status(RecorderState::kRecording, "正在录像（摄像头端画质）"));
}

TEST_F(RecorderTaskStub, TheLiveForkTargetComesFromTheSharedRegistry) {
  struct Case {
    const char* what;
    std::optional<std::string> camera_id;
    LiveForkRegistry registry;
    std::optional<std::string> pushed_to;
  };
  LiveForkRegistry forked;
  forked.session_forks["cam-1"] = LiveFork{"session-1", "rtsp://127.0.0.1:9554/session-1"};
  forked.always_on_forks.insert("cam-1");
  LiveForkRegistry always_on;
  always_on.always_on_forks.insert("cam-1");
  LiveForkRegistry switched_off = forked;
  switched_off.suspended = true;
  const std::vector<Case> cases = {
      {"a fork of this camera", "cam-1", forked, "rtsp://127.0.0.1:9554/session-1"},
      {"always on, to the local relay", "cam-1", always_on, "rtsp://127.0.0.1:8554/cam/cam-1"},
      {"forks switched off", "cam-1", switched_off, std::nullopt},
      {"another camera's fork", "cam-2", forked, std::nullopt},
      {"no camera id", std::nullopt, forked, std::nullopt},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *rt_.block_on(lumetra_->live_forks()->write()) = c.registry;
    EXPECT_EQ(push_of_next_run(c.camera_id, lumetra_, ++run), c.pushed_to);
  }
}

TEST_F(RecorderTaskStub, ACameraRecorderFollowsTheChangesOfTheSharedRegistry) {
  const auto camera = LumetraRuntime::for_camera(lumetra_->live_forks(), clock_);
  LiveForks& forks = *lumetra_->live_forks();
  forks.write_blocking()->relay_rtsp_port = 18554;
  const std::string session_url = "rtsp://127.0.0.1:18554/live/s1";
  struct Step {
    const char* what;
    std::function<boost::asio::awaitable<void>()> change;
    std::uint64_t generation;
    std::optional<std::string> pushed_to;
  };
  const std::vector<Step> steps = {
      {"a session fork", [&] { return live_fork_set_session(forks, "cam-1", "s1", session_url); }, 1, session_url},
      {"always-on under it", [&] { return live_fork_want_always_on(forks, "cam-1", true); }, 1, session_url},
      {"the session released", [&] { return lumetra_live_fork_release(forks, "s1"); }, 2,
       "rtsp://127.0.0.1:18554/cam/cam-1"},
      {"suspended", [&] { return lumetra_suspend_live_forks(forks); }, 3, std::nullopt},
  };
  int run = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    rt_.block_on(step.change());
    EXPECT_EQ(rt_.block_on(camera->live_generation("cam-1")), step.generation);
    EXPECT_EQ(push_of_next_run("cam-1", camera, ++run), step.pushed_to);
  }
}

TEST_F(RecorderTaskStub, TheTailKeepsTheNewestFortyLines) {
  std::string err;
  for (int i = 1; i <= 45; ++i) err += (i > 1 ? "\\n" : "") + std::string("line ") + std::to_string(i);
  script({"run 1 " + err});
  start(settings("rtsp", "rtsp://127.0.0.1:9/stream"));
  ASSERT_TRUE(wait_started(2));
  std::string kept;
  // The log writes the tail's line breaks as escapes: one line per entry.
  for (int i = 6; i <= 45; ++i) kept += (i > 6 ? "\\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(warnings_starting("ffmpeg stderr 尾部"), std::vector<std::string>{"ffmpeg stderr 尾部（已脱敏）：" + kept});
}

TEST_F(RecorderTaskStub, AChildThatCannotStartIsAFailureWithItsReason) {
  ffmpeg_.hold_version_checks(true);
  auto t = timing();
  t.backoff_second = 1h;  // the task stays in its pause, showing the status of the failed start
  start(settings("lavfi"), t);
  ASSERT_TRUE(eventually([&] { return ffmpeg_.version_checks() == 1; }));
  // The check passes, then the program can no longer be started.
  fs::permissions(ffmpeg_.path(), fs::perms::owner_read | fs::perms::owner_write);
  ffmpeg_.release_version_check(1);
  ASSERT_TRUE(wait_status(RecorderState::kStopped, "录像进程启动失败：cannot start " + ffmpeg_.path().string() +
                                                       ": Permission denied，将自动重试"))
      << status().detail;
  EXPECT_EQ(runs(), 0);
}

TEST_F(RecorderTaskStub, ABusyCameraAfterALongRunStepsTheLadder) {
  struct Case {
    bool capture_auto;
    std::string ladder_line;
    std::string second_status;
    std::vector<std::string> second_size_args;  // what follows "-video_size" in the second run
  };
  const std::vector<Case> cases = {
      {false,
       "lumetra: 录像重开失败（DeviceBusy），重开梯递进 stage 0 → 1（下一轮换方式重试）",
       "正在录像（驱动默认画质）",
       {}},
      {true,
       "lumetra: 录像重开失败（DeviceBusy），重开梯递进 stage 0 → 2（下一轮换方式重试）",
       "正在录像（1280x720@30 · 已自动降档）",
       {"1280x720"}},
  };
  mode_query_ = [](const std::string& node) -> Result<std::vector<platform::V4l2Format>> {
    if (node != "/dev/video9") return fail("unexpected node " + node);
    platform::V4l2Format format;
    format.fourcc = platform::make_fourcc('M', 'J', 'P', 'G');
    for (auto [w, h] : {std::pair{1920u, 1080u}, {1280u, 720u}, {640u, 480u}}) {
      format.sizes.push_back({platform::V4l2FrameSize::Kind::discrete, w, h, {{1, 30}}});
    }
    return std::vector<platform::V4l2Format>{format};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capture_auto ? "capture_auto" : "configured mode");
    fs::remove_all(folder_);
    for (const auto& entry : fs::directory_iterator(script_.parent_path())) {
      if (entry.path().filename().string().starts_with("recorder-run.")) fs::remove(entry.path());
    }
    const std::size_t logged_before = warnings().size();
    auto warnings_now = [&] {
      auto all = warnings();
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(logged_before), all.end());
    };
    script({"hold 1 [video4linux2,v4l2 @ 0x1] ioctl(VIDIOC_STREAMON): Device or resource busy",
            "hold 1 [video4linux2,v4l2 @ 0x1] ioctl(VIDIOC_S_FMT): Invalid argument: video_size not supported"});
    auto s = settings("uvc", "/dev/video9");
    s.width = 1920;
    s.height = 1080;
    s.fps = 30;
    s.capture_auto = c.capture_auto;
    start(s);
    ASSERT_TRUE(wait_started(1));
    clock_->advance(600s);
    release(1);
    ASSERT_TRUE(wait_started(2));
    ASSERT_TRUE(wait_status(RecorderState::kRecording, c.second_status)) << status().detail;
    const auto args = run_args(2);
    const auto size = std::find(args.begin(), args.end(), "-video_size");
    EXPECT_EQ(size == args.end() ? std::vector<std::string>{} : std::vector<std::string>{*std::next(size)},
              c.second_size_args);

    auto lines = warnings_now();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.ladder_line), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "lumetra: ffmpeg 退出（连续失败 1），3s 后重启"), lines.end());

    // An unsupported mode at the top of the ladder keeps it there without a line.
    release(2);
    ASSERT_TRUE(wait_started(3));
    lines = warnings_now();
    const auto ladder_lines = std::count_if(
        lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("lumetra: 录像重开失败"); });
    EXPECT_EQ(ladder_lines, c.capture_auto ? 1 : 2);
    if (c.capture_auto) EXPECT_EQ(run_args(3), run_args(2));
    task_.abort();
    ASSERT_TRUE(ended());
    started_ = false;
  }
}

TEST_F(RecorderTaskStub, TheBusyTextAfterALongRunSaysTheModeWasRecordingJustNow) {
  script({"hold 1 /dev/video9: Device or resource busy"});
  ffmpeg_.hold_version_checks(true);
  ffmpeg_.release_version_check(1);
  start(settings("uvc", "/dev/video9"));
  ASSERT_TRUE(wait_started(1));
  clock_->advance(600s);
  release(1);
  ASSERT_TRUE(eventually([&] { return ffmpeg_.version_checks() == 2; }));
  const auto s = status();
  EXPECT_EQ(s.state, RecorderState::kStopped);
  EXPECT_EQ(
      s.detail,
      "录像进程意外退出：这个画质刚才还在正常录像，多半是摄像头还没释放干净，Hub 正在自动换方式重试；若反复出现请把打包录像关掉再打开一次（ffmpeg 报错：/dev/video9: Device or resource busy）");
  ffmpeg_.release_version_check(2);
}

TEST_F(RecorderTaskStub, NoFramesForTwoSegmentLengthsIsAnErrorUntilTheFirstRealSegment) {
  script({"frames 0"});
  start(settings("lavfi"));
  ASSERT_TRUE(wait_started(1));
  const std::string recording = "正在录像（1280x720@30）";
  ASSERT_TRUE(wait_status(RecorderState::kRecording, recording));
  clock_->advance(5s);  // past 2 x 2 s
  ASSERT_TRUE(wait_status(RecorderState::kError, std::string(kNoFramesText)));
  EXPECT_EQ(rt_.block_on(lumetra_->lumetra_camera_permission()), CameraPermission::kNoFrames);
  // The status is published before its log line is written: the line is waited for.
  const std::vector<std::string> no_frames{
      "lumetra: 帧证据门命中——spawn 后 4s 无任何真实片段落盘（自检结论 Unknown），已落 error/NoFrames"};
  EXPECT_TRUE(eventually([&] { return errors() == no_frames; })) << ::testing::PrintToString(errors());

  release(1);  // the child writes its first segment
  ASSERT_TRUE(wait_status(RecorderState::kRecording, recording));
  EXPECT_EQ(rt_.block_on(lumetra_->lumetra_camera_permission()), CameraPermission::kOk);
  EXPECT_TRUE(eventually([&] {
    const auto infos = testing::logged(log_, "INFO");
    return std::find(infos.begin(), infos.end(), "lumetra: 帧证据恢复，录像回到 Recording 呈现") != infos.end();
  }));
  EXPECT_EQ(errors().size(), 1u);
  testing::write_file(marker("end", 1), "");
}

TEST_F(RecorderTaskStub, MissingFfmpegIsReportedOncePerOutage) {
  script({"hold 1 boom"});
  ffmpeg_.set_version_passes(false);
  start(settings("lavfi"));
  const std::string missing =
      "录像组件异常（ffmpeg 不可用），录像无法启动；已自动记录，请发送诊断报告或联系支持，Hub 会持续自动重试";
  ASSERT_TRUE(wait_status(RecorderState::kFfmpegMissing, missing));
  ASSERT_TRUE(eventually([&] { return ffmpeg_.version_checks() >= 3; }));
  const auto first = errors();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].starts_with("lumetra: ffmpeg 全部候选不可用（shipped[")) << first[0];

  // It comes back: the child runs and fails; then ffmpeg goes missing again: a second line.
  ffmpeg_.set_version_passes(true);
  ASSERT_TRUE(wait_started(1));
  ffmpeg_.set_version_passes(false);
  release(1);
  ASSERT_TRUE(eventually([&] { return errors().size() == 2; }));
  ASSERT_TRUE(wait_status(RecorderState::kFfmpegMissing, missing));
}

TEST_F(RecorderTaskStub, EndsByItselfWhenItCannotRecordAtAll) {
  testing::write_file(dir_.path() / "a-file", "x");
  struct Case {
    const char* what;
    config::LumetraSection settings;
    std::string text;
  };
  auto under_file = settings("lavfi");
  under_file.segments_dir = (dir_.path() / "a-file" / "segments").string();
  const std::vector<Case> cases = {
      {"unknown source type", settings("USB"), "不认识的视频源类型「USB」，已支持的源：uvc、rtsp、lavfi"},
      {"folder cannot be made", under_file, "片段目录创建失败：Not a directory"},
      {"no camera address", settings("rtsp"), std::string(capture::kEmptyCameraAddressText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.settings);
    ASSERT_TRUE(ended());
    const auto s = status();
    EXPECT_EQ(s.state, RecorderState::kError);
    EXPECT_EQ(s.detail, c.text);
    EXPECT_EQ(runs(), 0);
  }
}

TEST_F(RecorderTaskStub, OnlyScreenCaptureDevicesMeanNoCameraUntilOneIsPluggedIn) {
  sysfs_.add_virtual_node("video4", 0);
  sysfs_.add_usb_node("video0", "usb1/1-1", 0, "046d", "082d", std::string("A1B2"));
  ffmpeg_.set_output("Auto-detected sources for video4linux2,v4l2:\n* /dev/video4 [screen-capture-recorder] (video)\n");
  start(settings("uvc"));
  ASSERT_TRUE(wait_status(RecorderState::kNoCamera,
                          "只发现了屏幕录制设备（screen-capture-recorder），没有可用的摄像头——请插好摄像头后自动恢复"));
  EXPECT_EQ(runs(), 0);

  ffmpeg_.set_output(
      "Auto-detected sources for video4linux2,v4l2:\n"
      "* /dev/video4 [screen-capture-recorder] (video)\n"
      "  /dev/video0 [HD Pro Webcam C920] (video)\n");
  clock_->advance(31s);  // past the listing cache
  ASSERT_TRUE(wait_status(RecorderState::kRecording, "正在录像（HD Pro Webcam C920 · 1280x720@30）"));
  ASSERT_TRUE(wait_started(1));
  const auto args = run_args(1);
  const auto input = std::find(args.begin(), args.end(), "-i");
  ASSERT_NE(input, args.end());
  EXPECT_EQ(*std::next(input), "/dev/video0");
}

TEST_F(RecorderTaskStub, AConfiguredCameraNameReachesFfmpegAsItsNode) {
  sysfs_.add_usb_node("video0", "usb1/1-1", 0, "046d", "082d", std::string("A1B2"));
  ffmpeg_.set_output("Auto-detected sources for video4linux2,v4l2:\n* /dev/video0 [HD Pro Webcam C920] (video)\n");
  struct Case {
    std::string configured;
    std::string node;
  };
  const std::vector<Case> cases = {
      {"  HD Pro Webcam C920 ", "/dev/video0"},
      {"v4l-usb:vid_046d&pid_082d#A1B2", "/dev/video0"},
      {"/dev/video7", "/dev/video7"},
      {"Some Other Camera", "Some Other Camera"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    start(settings("uvc", c.configured));
    ++run;
    ASSERT_TRUE(wait_started(run));
    const auto args = run_args(run);
    const auto input = std::find(args.begin(), args.end(), "-i");
    ASSERT_NE(input, args.end());
    EXPECT_EQ(*std::next(input), c.node);
    task_.abort();
    ASSERT_TRUE(ended());
  }
}

TEST_F(RecorderTaskStub, CancellingTheTaskAsksTheChildToCloseAndLeavesNoProcess) {
  script({"hold 1"});
  start(settings("lavfi"));
  ASSERT_TRUE(wait_started(1));
  const auto pid = std::stoi(testing::read_file(marker("pid", 1)));
  ASSERT_TRUE(wait_status(RecorderState::kRecording, "正在录像（1280x720@30）"));
  EXPECT_EQ(rt_.block_on(lumetra_->recorder_pid()), static_cast<std::uint32_t>(pid));
  task_.abort();
  ASSERT_TRUE(ended());
  started_ = false;
  EXPECT_EQ(testing::read_file(script_.string() + ".sigint"), "1\n");  // SIGINT first, not a kill
  EXPECT_TRUE(testing::process_ended(pid));
  const auto infos = testing::logged(log_, "INFO");
  EXPECT_NE(std::find(infos.begin(), infos.end(), "lumetra: ffmpeg 录像已启动（源 lavfi）"), infos.end());
}

TEST_F(RecorderTaskStub, CancellingDuringAPreviewEndsTheTaskWithoutWaitingForThePreview) {
  // A closed segment for the preview to decode; the preview's ffmpeg then hangs.
  fs::create_directories(folder_);
  const fs::path segment = folder_ / testing_support::segment_name(testing_support::at("11:59:30"));
  testing::write_file(segment, std::string(5000, '\0'));
  testing_support::set_modified(segment, testing_support::at("11:59:33"));
  ffmpeg_.set_hanging_on("-sseof");
  auto t = timing();
  t.snapshot_cadence = 10s;
  t.snapshot_limit = 100s;  // well past the wait below: only the cancellation can end the preview in time
  script({"hold 1"});
  start(settings("lavfi"), t);
  ASSERT_TRUE(wait_started(1));
  const auto recorder_pid = std::stoi(testing::read_file(marker("pid", 1)));
  clock_->advance(20s);
  ASSERT_TRUE(eventually([&] { return ffmpeg_.grandchild_pid().has_value(); }));

  task_.abort();
  ASSERT_TRUE(ended());
  started_ = false;
  EXPECT_EQ(testing::read_file(script_.string() + ".sigint"), "1\n");
  EXPECT_TRUE(testing::process_ended(recorder_pid));
  EXPECT_TRUE(testing::process_ended(*ffmpeg_.pid()));
  // The preview's grandchild went with its process group; init reaps it.
  EXPECT_TRUE(eventually([&] { return testing::process_ended(*ffmpeg_.grandchild_pid()); }));
}

TEST_F(RecorderTaskStub, APreviewFailureIsWarnedOnceAndTheFirstSuccessClearsIt) {
  // One closed segment, a real recording: the stand-in "decodes" it without writing a picture.
  testing::make_media({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t", "3", "-c:v", "libx264", "-pix_fmt",
                       "yuv420p", (dir_.path() / "good.mp4").string()});
  fs::create_directories(folder_);
  const fs::path segment = folder_ / testing_support::segment_name(testing_support::at("11:59:30"));
  fs::copy_file(dir_.path() / "good.mp4", segment);
  testing_support::set_modified(segment, testing_support::at("11:59:33"));
  auto snapshot_runs = [&] {
    const auto starts = ffmpeg_.starts();
    return std::count_if(starts.begin(), starts.end(),
                         [](const std::string& s) { return s.find("-sseof") != std::string::npos; });
  };
  auto t = timing();
  t.snapshot_cadence = 10s;
  script({"hold 1"});
  start(settings("lavfi"), t);
  ASSERT_TRUE(wait_started(1));

  const std::string failure = "[SNAP_WRITE_FAILED]";
  clock_->advance(20s);  // the first preview is due 20 s after the start
  ASSERT_TRUE(eventually([&] { return !warnings_starting("快照抽帧降级").empty(); }));
  const auto degraded = rt_.block_on(lumetra_->snapshot_info()).degraded_reason;
  ASSERT_TRUE(degraded.has_value());
  EXPECT_TRUE(degraded->starts_with(failure)) << *degraded;
  EXPECT_EQ(warnings_starting("快照抽帧降级"),
            std::vector<std::string>{"快照抽帧降级（预览变旧，录像不受影响）：" + *degraded});

  clock_->advance(10s);  // the same failure again
  ASSERT_TRUE(eventually([&] { return snapshot_runs() == 2; }));

  ffmpeg_.set_exec_on("-sseof", "/usr/bin/ffmpeg");
  clock_->advance(10s);
  ASSERT_TRUE(eventually([&] {
    const auto infos = testing::logged(log_, "INFO");
    return std::find(infos.begin(), infos.end(), "快照抽帧恢复，预览回到最新") != infos.end();
  }));
  EXPECT_EQ(warnings_starting("快照抽帧降级").size(), 1u);
  const auto info = rt_.block_on(lumetra_->snapshot_info());
  EXPECT_EQ(info.degraded_reason, std::nullopt);
  EXPECT_EQ(info.last_snapshot_at, clock_->wall_now());
  EXPECT_TRUE(fs::exists(folder_ / "snapshot.jpg"));
}

}  // namespace
}  // namespace corvane::lumetra
