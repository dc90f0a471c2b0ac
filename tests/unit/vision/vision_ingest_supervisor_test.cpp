// The ingest supervisor against scripted ffmpeg stand-ins (through QUILLORY_FFMPEG), Debian's own
// ffmpeg replaying a file, and the loopback ONVIF device in front of the loopback RTSP camera.
#include "core/vision/ingest/vision_ingest_supervisor.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/platform/capture_registry.hpp"
#include "core/runtime/rw_lock.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/vision/ingest/ring_writer.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "fakes/fake_ffmpeg.hpp"
#include "support/eventually.hpp"
#include "support/ffmpeg_segments.hpp"
#include "support/log_capture.hpp"
#include "support/onvif_device.hpp"
#include "support/rtsp_camera.hpp"
#include "support/test_support.hpp"
#include "tests/fakes/test_clock.hpp"

namespace fs = std::filesystem;
using namespace corvane::vision;
using namespace std::chrono_literals;
using corvane::capture::RtspCredentials;
using corvane::capture::VisionSourceEntry;
using corvane::testing::eventually;
using corvane::testing::LogCapture;

namespace {

constexpr std::string_view kTarget = "corvane_core::vision::vision_ingest";

// The stand-in for the ring writer that the fake ffmpeg hands every segment-writing run to. It notes
// its arguments, one run a line, and then acts by its mode file:
//   refused    writes what ffmpeg writes for an RTSP address it cannot reach (the address it was
//              given included; one handed over in a concat list as ffmpeg names it then), exits 1
// Each run's line ends with the addresses of the concat lists it was given.
//   killed     ends by SIGKILL
//   stay       notes its pid and runs until a signal ends it
//   stay-from-N  refused for the first N-1 runs, then stay
constexpr const char* kWriterScript = R"SH(#!/bin/sh
listed=""
for a in "$@"; do case "$a" in *.ffconcat) listed="$(sed -n "s/^file '\(.*\)'$/\1/p" "$a")";; esac; done
printf '%s%s\n' "$*" "${listed:+ $listed}" >> "$0.args"
n=$(wc -l < "$0.args")
mode=$(cat "$0.mode")
case "$mode" in
  stay-from-*) if [ "$n" -ge "${mode#stay-from-}" ]; then mode=stay; else mode=refused; fi ;;
esac
case "$mode" in
  refused)
    url=""; prev=""
    for a in "$@"; do [ "$prev" = "-i" ] && url="$a"; prev="$a"; done
    echo "[tcp @ 0x55d1c0] Connection to tcp://cam:554 failed: Connection refused" >&2
    [ -n "$listed" ] && echo "[concat @ 0x55d1c1] Impossible to open '$listed'" >&2
    echo "$url: Connection refused" >&2
    exit 1 ;;
  killed) kill -9 $$ ;;
  stay)
    echo $$ > "$0.pid.tmp" && mv "$0.pid.tmp" "$0.pid"
    exec sleep 100000 ;;
esac
exit 3
)SH";

// A supervisor started by a test: what it was handed and its task.
struct SupervisorRun {
  std::shared_ptr<corvane::runtime::RwValue<IngestStatus>> status;
  std::shared_ptr<std::atomic<bool>> stop;
  corvane::runtime::TaskHandle task;

  IngestStatus read() const { return *status->read_blocking(); }
  bool shows(IngestState state, std::string_view text) const {
    const IngestStatus now = read();
    return now.state == state && now.status_text == text;
  }
  // Sets the stop flag and waits for the task's end.
  bool stop_and_wait() const {
    stop->store(true);
    return eventually([this] { return task.finished(); });
  }
};

// Waits short enough for a test: every wait of the supervisor is shortened, a back-off second
// included, so that a failure count shows in the log long before a real back-off would end.
IngestTiming quick_timing() {
  IngestTiming t;
  t.slice = 5ms;
  t.watch_tick = 20ms;
  t.trim_every = 200ms;
  t.no_device_wait = 5ms;
  t.no_ffmpeg_wait = 5ms;
  t.backoff_second = 1ms;
  t.tail_wait = 500ms;
  t.stop_grace = 5s;
  t.clock_slice = 5ms;
  return t;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

class IngestSupervisorTest : public ::testing::Test {
 protected:
  ~IngestSupervisorTest() override { stop_all(); }

  // Ends every supervisor the test started; fixtures call it before their fakes go away.
  void stop_all() {
    for (const auto& run : runs_) run.stop_and_wait();
    runs_.clear();
  }

  SupervisorRun start(const VisionSourceEntry& source, IngestTiming timing = quick_timing(),
                      std::shared_ptr<const corvane::Clock> clock = corvane::system_clock_ptr()) {
    SupervisorRun run{
        std::make_shared<corvane::runtime::RwValue<IngestStatus>>(), std::make_shared<std::atomic<bool>>(false), {}};
    run.task = corvane::runtime::TaskHandle::spawn(
        runtime_.executor(),
        run_ingest_supervisor(source, settings_, state_, run.status, run.stop, timing, std::move(clock)));
    runs_.push_back(run);
    return run;
  }

  fs::path camera_dir(std::string_view id) const { return camera_ring_dir(settings_.ring_root, id); }

  corvane::testing::TempDir dir_;
  RingSettings settings_{dir_ / "vision-ring", 600, 60};
  std::shared_ptr<VisionRingState> state_ = new_vision_ring_index(settings_, true, true);
  corvane::runtime::TaskRuntime runtime_{2, "ingest-test"};
  std::vector<SupervisorRun> runs_;
};

// The fake ffmpeg in a private folder, handing segment-writing runs to the writer script.
class ScriptedWriter : public IngestSupervisorTest {
 protected:
  ScriptedWriter() {
    corvane::testing::write_file(writer_, kWriterScript);
    fs::permissions(writer_, fs::perms::owner_all);
    ffmpeg_.set_exec_on("segment", writer_);
    set_mode("stay");
  }
  ~ScriptedWriter() override { stop_all(); }

  void set_mode(const std::string& mode) { corvane::testing::write_file(writer_.string() + ".mode", mode + "\n"); }
  std::vector<std::string> writer_args() const {
    return lines_of(corvane::testing::read_file(writer_.string() + ".args"));
  }
  std::size_t writer_runs() const { return writer_args().size(); }
  std::optional<pid_t> writer_pid() const {
    const std::string text = corvane::testing::read_file(writer_.string() + ".pid");
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }
  int version_runs() const {
    int n = 0;
    for (const auto& start : ffmpeg_.starts()) n += start == "-version";
    return n;
  }

  static VisionSourceEntry rtsp_camera(std::string id) {
    VisionSourceEntry source;
    source.id = std::move(id);
    source.adapter_code = "generic_rtsp";
    source.source_ref = "cam/x";
    source.stream_sub = "cam/sub";
    source.credentials = RtspCredentials{"u", "p"};
    return source;
  }

  fs::path writer_ = dir_ / "bin" / "writer";
  corvane::testing::FakeFfmpeg ffmpeg_{dir_ / "bin" / "ffmpeg"};
  corvane::testing::ScopedEnv ffmpeg_env_{"QUILLORY_FFMPEG", (dir_ / "bin" / "ffmpeg").c_str()};
};

std::vector<std::string> exit_warnings(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& message : log.messages("WARN")) {
    if (contains(message, "ffmpeg 退出")) out.push_back(message);
  }
  return out;
}

}  // namespace

TEST_F(ScriptedWriter, AWriterExitIsClassifiedWithItsCredentialsMasked) {
  struct Case {
    std::string mode;
    std::string text;
  };
  const std::vector<Case> cases{
      {"refused",
       "拉流进程意外退出（exit code: 1）：录像进程异常退出，将自动重启（ffmpeg 报错：rtsp://***@cam/x: Connection refused）"},
      {"killed", "拉流进程意外退出（signal: 9）：录像进程异常退出，将自动重启"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    set_mode(c.mode);
    const LogCapture log = LogCapture::of_target(kTarget);
    // A back-off second of an hour: the status holds still after the first exit.
    IngestTiming timing = quick_timing();
    timing.backoff_second = 1h;
    const SupervisorRun run = start(rtsp_camera("cam-" + c.mode), timing);
    ASSERT_TRUE(eventually([&] {
      return run.read().state == IngestState::kStarting && !run.read().status_text.empty() &&
             contains(run.read().status_text, "拉流进程");
    }));
    EXPECT_EQ(run.read().status_text, c.text);
    // The warning follows the status.
    EXPECT_TRUE(eventually([&] { return !exit_warnings(log).empty(); }));
    EXPECT_EQ(exit_warnings(log),
              std::vector<std::string>{"vision ingest: 源 cam-" + c.mode + " ffmpeg 退出（连续失败 1），1s 后重启"});
    // The writer had the credentials; nothing it wrote brought them into a status or a log line.
    EXPECT_TRUE(contains(writer_args().back(), ".ffconcat ")) << writer_args().back();
    EXPECT_TRUE(writer_args().back().ends_with(" rtsp://u:p@cam/x")) << "in its list";
    EXPECT_FALSE(contains(log.text(), "u:p@"));
    EXPECT_FALSE(contains(log.output(), "u:p@"));
    EXPECT_FALSE(contains(run.read().status_text, "u:p@"));

    // Stopped during the hour-long back-off, the task ends at once.
    ASSERT_TRUE(run.stop_and_wait());
    EXPECT_TRUE(run.shows(IngestState::kStopped, "已停止"));
    fs::remove(writer_.string() + ".args");
  }
}

TEST_F(ScriptedWriter, FailuresDoubleTheWaitAndALongRunStartsTheCountAgain) {
  const LogCapture log = LogCapture::of_target(kTarget);
  // Writer runs 1-4 fail, run 5 stays up. The station clock stands still unless the test moves it.
  set_mode("stay-from-5");
  const auto clock = std::make_shared<corvane::TestClock>();
  const SupervisorRun run = start(rtsp_camera("cam-1"), quick_timing(), clock);
  ASSERT_TRUE(eventually([&] { return writer_pid().has_value() && run.read().state == IngestState::kRunning; }));
  EXPECT_EQ(writer_runs(), 5u);

  // The writer dies after running past the two minutes (by the station's monotonic clock).
  clock->advance(121s);
  ASSERT_EQ(::kill(*writer_pid(), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return exit_warnings(log).size() == 5; }));
  EXPECT_EQ(exit_warnings(log), (std::vector<std::string>{
                                    "vision ingest: 源 cam-1 ffmpeg 退出（连续失败 1），1s 后重启",
                                    "vision ingest: 源 cam-1 ffmpeg 退出（连续失败 2），2s 后重启",
                                    "vision ingest: 源 cam-1 ffmpeg 退出（连续失败 3），4s 后重启",
                                    "vision ingest: 源 cam-1 ffmpeg 退出（连续失败 4），8s 后重启",
                                    "vision ingest: 源 cam-1 ffmpeg 退出（连续失败 1），1s 后重启",
                                }));
  ASSERT_TRUE(eventually([&] { return writer_runs() == 6 && run.read().state == IngestState::kRunning; }));
  ASSERT_TRUE(run.stop_and_wait());
  EXPECT_TRUE(run.shows(IngestState::kStopped, "已停止"));
}

TEST_F(ScriptedWriter, AMissingFfmpegIsLoggedOnceUntilItWasFoundAndLostAgain) {
  const LogCapture log = LogCapture::of_target(kTarget);
  ffmpeg_.set_version_passes(false);
  const SupervisorRun run = start(rtsp_camera("cam-1"));
  ASSERT_TRUE(eventually([&] { return version_runs() >= 5; }));
  EXPECT_TRUE(run.shows(IngestState::kFailed, kIngestNoFfmpegText));
  auto errors = log.messages("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("vision_ingest: ffmpeg 全部候选不可用（")) << errors[0];
  EXPECT_TRUE(contains(errors[0], ffmpeg_.path().string())) << errors[0];
  EXPECT_EQ(writer_runs(), 0u);

  ffmpeg_.set_version_passes(true);
  ASSERT_TRUE(eventually([&] { return writer_pid().has_value() && run.read().state == IngestState::kRunning; }));

  // Lost again: the writer dies and no candidate runs any more.
  ffmpeg_.set_version_passes(false);
  const int checked = version_runs();
  ASSERT_EQ(::kill(*writer_pid(), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return version_runs() >= checked + 5; }));
  EXPECT_EQ(log.messages("ERROR").size(), 2u);
  EXPECT_TRUE(run.shows(IngestState::kFailed, kIngestNoFfmpegText));
}

TEST_F(ScriptedWriter, ARunningTextNotesASingleStreamCamera) {
  struct Case {
    std::string label;
    std::string adapter_code;
    std::optional<std::string> stream_sub;
    std::string text;
  };
  const std::string noted = "正在拉流入环（单流降级：未配子码流地址，主/子共用一路流）";
  const std::vector<Case> cases{
      {"rtsp without sub", "generic_rtsp", std::nullopt, noted},
      {"rtsp with a blank sub", "generic_rtsp", " ", noted},
      {"rtsp with sub", "generic_rtsp", "cam/sub", "正在拉流入环"},
      // The note is the RTSP access method's own: the code is compared as stored.
      {"padded rtsp code", " generic_rtsp ", std::nullopt, "正在拉流入环"},
  };
  for (const auto& c : cases) {
    VisionSourceEntry source = rtsp_camera("cam-" + std::to_string(&c - cases.data()));
    source.adapter_code = c.adapter_code;
    source.stream_sub = c.stream_sub;
    const SupervisorRun run = start(source);
    EXPECT_TRUE(eventually([&] { return run.read().state == IngestState::kRunning; })) << c.label;
    EXPECT_EQ(run.read().status_text, c.text) << c.label;
    EXPECT_TRUE(run.stop_and_wait()) << c.label;
  }
}

TEST_F(ScriptedWriter, AUsbCameraFollowsItsLiveSplitWithoutCountingAFailure) {
  const LogCapture log = LogCapture::of_target(kTarget);
  VisionSourceEntry source;
  source.id = "cam-usb";
  source.adapter_code = "hub_uvc";
  source.source_ref = "/dev/video7";
  // Any wait would last an hour: a restart that comes is one without a wait.
  IngestTiming timing = quick_timing();
  timing.backoff_second = 1h;
  const SupervisorRun run = start(source, timing);
  ASSERT_TRUE(eventually([&] { return writer_runs() == 1 && run.read().state == IngestState::kRunning; }));
  EXPECT_FALSE(contains(writer_args().back(), "rtsp://127.0.0.1:"));

  const auto set_split = [&](std::optional<LiveSplit> split) {
    state_->with_registry([&](IngestRegistry& r) {
      if (split) {
        r.live_splits.insert_or_assign("cam-usb", *split);
      } else {
        r.live_splits.erase("cam-usb");
      }
    });
  };
  struct Step {
    std::optional<LiveSplit> split;
    std::string push;  // in the writer's arguments; empty: no push at all
  };
  const std::vector<Step> steps{
      {LiveSplit{"session-1", "rtsp://127.0.0.1:8554/live/a"}, "rtsp://127.0.0.1:8554/live/a"},
      {LiveSplit{"session-1", "rtsp://127.0.0.1:8554/live/b"}, "rtsp://127.0.0.1:8554/live/b"},
      {LiveSplit{"session-2", "rtsp://127.0.0.1:8554/live/b"}, "rtsp://127.0.0.1:8554/live/b"},  // a new owner
      {std::nullopt, ""},
  };
  std::size_t runs = 1;
  for (const auto& step : steps) {
    set_split(step.split);
    ++runs;
    ASSERT_TRUE(eventually([&] { return writer_runs() == runs && run.read().state == IngestState::kRunning; }))
        << step.push;
    const std::string args = writer_args().back();
    if (step.push.empty()) {
      EXPECT_FALSE(contains(args, "rtsp://127.0.0.1:8554/"));
    } else {
      EXPECT_TRUE(args.ends_with(step.push)) << args;
    }
  }
  EXPECT_TRUE(exit_warnings(log).empty());
  EXPECT_EQ(log.messages("INFO"),
            std::vector<std::string>(
                steps.size(), "vision ingest: 源 cam-usb 直播分流请求变化，计划内重启重拼参数（不计失败、不退避）"));
  // Every replaced writer was asked to end and is gone.
  ASSERT_TRUE(run.stop_and_wait());
  EXPECT_TRUE(run.shows(IngestState::kStopped, "已停止"));
}

TEST_F(ScriptedWriter, RefusedArgumentsAreCountedAndRetried) {
  const LogCapture log = LogCapture::of_target(kTarget);
  // The record check passes (an address is there); building the input refuses its scheme.
  VisionSourceEntry source = rtsp_camera("cam-http");
  source.source_ref = "http://cam/x";
  const SupervisorRun run = start(source);
  const std::string refusal = "摄像头地址只支持 rtsp:// 或 rtsps://，请检查摄像头地址（当前协议：http）";
  ASSERT_TRUE(eventually([&] { return log.messages("WARN").size() >= 3; }));
  EXPECT_TRUE(run.shows(IngestState::kFailed, refusal + "，将自动重试")) << run.read().status_text;
  const auto warnings = log.messages("WARN");
  EXPECT_EQ(std::vector<std::string>(warnings.begin(), warnings.begin() + 3),
            (std::vector<std::string>{"vision ingest: 源 cam-http 拼拉流参数失败（连续失败 1），1s 后重试",
                                      "vision ingest: 源 cam-http 拼拉流参数失败（连续失败 2），2s 后重试",
                                      "vision ingest: 源 cam-http 拼拉流参数失败（连续失败 3），4s 后重试"}));
  EXPECT_EQ(writer_runs(), 0u);
}

TEST_F(ScriptedWriter, AUsbCameraWithoutADeviceNameWaitsWithoutFfmpeg) {
  const LogCapture log = LogCapture::of_target(kTarget);
  VisionSourceEntry source;
  source.id = "cam-usb";
  source.adapter_code = "hub_uvc";
  source.source_ref = "  ";
  const SupervisorRun run = start(source);
  ASSERT_TRUE(eventually([&] { return run.shows(IngestState::kStarting, kIngestNoUvcDeviceText); }));
  ASSERT_TRUE(run.stop_and_wait());
  EXPECT_TRUE(ffmpeg_.starts().empty());
  EXPECT_EQ(log.messages(), "");
}

TEST_F(ScriptedWriter, ARefusedStartEndsTheTaskWithTheReason) {
  struct Case {
    std::string label;
    VisionSourceEntry source;
    std::string text_start;
  };
  VisionSourceEntry no_code = rtsp_camera("cam-a");
  no_code.adapter_code = " ";
  VisionSourceEntry replay = rtsp_camera("cam-b");
  replay.adapter_code = "file_replay";
  VisionSourceEntry onvif = rtsp_camera("cam-c");
  onvif.adapter_code = "generic_onvif_rtsp";
  onvif.source_ref = "";
  const std::vector<Case> cases{
      {"no access method", no_code, std::string(kNoAdapterCodeText)},
      {"file replay without the development switch", replay, std::string(kFileReplayDevOnlyText)},
      {"onvif without an address", onvif, std::string(kNoOnvifAddressText)},
  };
  state_->dev_sources_enabled = false;
  for (const auto& c : cases) {
    const SupervisorRun run = start(c.source);
    ASSERT_TRUE(eventually([&] { return run.task.finished(); })) << c.label;
    EXPECT_TRUE(run.shows(IngestState::kFailed, c.text_start)) << c.label << ": " << run.read().status_text;
    EXPECT_FALSE(fs::exists(camera_dir(c.source.id))) << c.label;
  }

  // A ring root that cannot be made.
  state_->dev_sources_enabled = true;
  corvane::testing::write_file(dir_ / "blocked", "a file");
  settings_.ring_root = dir_ / "blocked" / "vision-ring";
  const SupervisorRun run = start(rtsp_camera("cam-d"));
  ASSERT_TRUE(eventually([&] { return run.task.finished(); }));
  EXPECT_EQ(run.read().state, IngestState::kFailed);
  EXPECT_TRUE(run.read().status_text.starts_with("片段环目录创建失败：")) << run.read().status_text;
  EXPECT_TRUE(ffmpeg_.starts().empty());
}

TEST_F(ScriptedWriter, RingFoldersArePrivate) {
  const SupervisorRun run = start(rtsp_camera("cam/01 A"));
  ASSERT_TRUE(eventually([&] { return run.read().state == IngestState::kRunning; }));
  for (const fs::path& folder : {settings_.ring_root, camera_dir("cam/01 A")}) {
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_EQ(camera_dir("cam/01 A").filename(), "cam_01_A");
}

namespace {

// Debian's ffmpeg replaying a testsrc2 file into 2 s segments of a 6 s ring.
class ReplayedFile : public IngestSupervisorTest {
 protected:
  ReplayedFile() {
    settings_.segment_seconds = 2;
    settings_.ring_seconds = 6;
    corvane::testing::make_media({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10", "-t", "4", "-c:v", "libx264",
                                  "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", input_.string()});
    source_.id = "cam-replay";
    source_.adapter_code = "file_replay";
    source_.source_ref = input_.string();
  }
  ~ReplayedFile() override { stop_all(); }

  static IngestTiming timing() {
    IngestTiming t = quick_timing();
    t.watch_tick = 100ms;
    t.trim_every = 500ms;
    return t;
  }

  // The newest segment holds a readable duration: ffmpeg closed it.
  static double duration_of(const fs::path& file) {
    const std::string out = corvane::testing::ffprobe(
        {"-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1"}, file);
    return out.empty() ? 0.0 : std::atof(out.c_str());
  }

  fs::path input_ = dir_ / "replay.mp4";
  VisionSourceEntry source_;
  corvane::testing::ScopedEnv ffmpeg_env_{"QUILLORY_FFMPEG", "/usr/bin/ffmpeg"};
};

}  // namespace

TEST_F(ReplayedFile, TheRingIsRecordedTrimmedAndClosedOnStop) {
  const SupervisorRun run = start(source_, timing());
  const fs::path folder = camera_dir("cam-replay");
  ASSERT_TRUE(eventually([&] {
    const IngestStatus now = run.read();
    return now.state == IngestState::kRunning && now.newest_segment.has_value();
  }));
  EXPECT_EQ(run.read().status_text, "正在拉流入环");
  const auto first = corvane::testing::segment_files(folder);
  ASSERT_FALSE(first.empty());

  // The oldest segment leaves the ring once it ended more than 6 s ago; the newest stays.
  ASSERT_TRUE(eventually([&] { return !fs::exists(first.front()); }));
  const auto later = corvane::testing::segment_files(folder);
  ASSERT_FALSE(later.empty());
  EXPECT_TRUE(fs::exists(later.back()));
  const auto first_start = corvane::lumetra::parse_segment_time(first.front().filename().string());
  ASSERT_TRUE(first_start.has_value());
  EXPECT_TRUE(eventually([&] { return run.read().newest_segment > first_start; }));

  ASSERT_TRUE(run.stop_and_wait());
  EXPECT_TRUE(run.shows(IngestState::kStopped, "已停止"));
  const auto last = corvane::testing::segment_files(folder);
  ASSERT_FALSE(last.empty());
  EXPECT_GT(duration_of(last.back()), 0.0) << last.back();
}

// A writer that died with the machine left its open segment without an index: the next start
// rebuilds it from its frames before a new writer records beside it.
TEST_F(ReplayedFile, ASegmentAPowerCutLeftIsRebuiltBeforeTheRingGoesOn) {
  settings_.ring_seconds = 600;  // the planted segments are well inside the ring
  const fs::path folder = camera_dir("cam-replay");
  fs::create_directories(folder);
  // Named a little in the past, as the writer names its segments.
  const auto stamp = [](std::chrono::seconds ago) {
    return corvane::testing::segment_name_at(std::chrono::system_clock::now() - ago);
  };
  corvane::testing::TempDir made;
  const corvane::testing::PowerCutSegment power_cut = corvane::testing::make_power_cut_segment(made.path());
  fs::copy_file(power_cut.closed, folder / stamp(130s));
  const fs::path planted = folder / stamp(120s);
  corvane::testing::write_file(planted, power_cut.cut);
  ASSERT_TRUE(corvane::testing::probe_streams(planted).empty());
  LogCapture log;

  const SupervisorRun run = start(source_, timing());
  ASSERT_TRUE(eventually([&] { return run.read().state == IngestState::kRunning; }));

  const std::vector<corvane::testing::ProbedStream> streams = corvane::testing::probe_streams(planted);
  ASSERT_EQ(streams.size(), 1u) << fs::file_size(planted);
  EXPECT_EQ(streams[0].codec, "h264");
  const std::string frames =
      corvane::testing::ffprobe({"-count_frames", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0"}, planted);
  ASSERT_FALSE(frames.empty());
  EXPECT_GE(std::stoi(frames), 35);  // 40 were written; the decoder may hold back the last few
  bool reported = false;
  for (const std::string& line : log.messages("WARN")) {
    reported = reported || contains(line, planted.filename().string() + " 已由其中的画面重建索引");
  }
  EXPECT_TRUE(reported);
  ASSERT_TRUE(run.stop_and_wait());
}

// A writer killed mid-segment (an OOM kill) leaves that segment without an index: before the
// restarted writer records on, it is rebuilt, kept aside or (without a frame) removed, never left
// unreadable under its segment name.
TEST_F(ReplayedFile, AWriterKilledMidSegmentLeavesNoUnreadableSegment) {
  settings_.ring_seconds = 600;
  // The real restart wait (at least a second), so the next writer's first segment is named after a
  // later second than the killed one and cannot take its name.
  IngestTiming restart = timing();
  restart.backoff_second = 1s;
  const SupervisorRun run = start(source_, restart);
  const fs::path folder = camera_dir("cam-replay");
  ASSERT_TRUE(eventually([&] { return corvane::testing::segment_files(folder).size() >= 2; }));
  const auto pid = corvane::testing::child_writing_into(folder);
  ASSERT_TRUE(pid.has_value());
  const fs::path killed = corvane::testing::segment_files(folder).back();
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);

  // The next writer starts only after the killed one's segment was settled.
  ASSERT_TRUE(eventually([&] {
    const auto files = corvane::testing::segment_files(folder);
    return !files.empty() && files.back().filename() > killed.filename();
  }));
  if (fs::exists(killed)) {
    EXPECT_FALSE(corvane::testing::probe_streams(killed).empty()) << killed << " left unreadable";
  }
  fs::path aside = killed;
  aside += ".unfinished";
  EXPECT_FALSE(fs::exists(aside)) << "a closed segment before it gives the parameter sets";
  ASSERT_TRUE(run.stop_and_wait());
}

// ffmpeg names a segment after the second it begins in and opens it without looking: a writer
// restarted at once, in the second the ring's newest segment began in, must not write over it.
TEST_F(ReplayedFile, AWriterRestartedAtOnceLeavesTheNewestSegmentAsItWas) {
  settings_.segment_seconds = 60;  // the running writer begins no second segment during the test
  settings_.ring_seconds = 600;
  const SupervisorRun run = start(source_, timing());  // a back-off second of 1 ms: the restart is at once
  const fs::path folder = camera_dir("cam-replay");
  ASSERT_TRUE(eventually([&] { return !corvane::testing::segment_files(folder).empty(); }));
  const auto pid = corvane::testing::child_writing_into(folder);
  ASSERT_TRUE(pid.has_value());
  const fs::path first = corvane::testing::segment_files(folder).front();

  const corvane::testing::PlantedSegment planted = corvane::testing::plant_segment_of_this_second(folder, input_);
  const auto size_now = [&] {
    std::error_code ec;
    const auto size = fs::file_size(planted.path, ec);
    return ec ? 0 : size;
  };
  ASSERT_EQ(::kill(*pid, SIGINT), 0);
  ASSERT_TRUE(eventually([&] {
    return corvane::testing::segment_files(folder).size() >= 3 || size_now() != planted.size;
  })) << run.read().status_text;

  EXPECT_EQ(size_now(), planted.size);
  EXPECT_EQ(corvane::testing::decoded_frames(planted.path), planted.frames);
  const auto files = corvane::testing::segment_files(folder);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], first);
  EXPECT_EQ(files[1], planted.path);
  EXPECT_GT(files[2].filename(), planted.path.filename());
  EXPECT_GT(corvane::testing::decoded_frames(first), 0);
  ASSERT_TRUE(run.stop_and_wait());
}

TEST_F(ReplayedFile, CancellingTheTaskLeavesNoProcessBehind) {
  const SupervisorRun run = start(source_, timing());
  const fs::path folder = camera_dir("cam-replay");
  // A second segment has begun: the open one holds at least the frame that began it.
  ASSERT_TRUE(eventually([&] { return corvane::testing::segment_files(folder).size() >= 2; }));
  const auto pid = corvane::testing::child_writing_into(folder);
  ASSERT_TRUE(pid.has_value());
  // The running writer is one of the capture children the program's exit asks to finish.
  const auto registered = [&] {
    const std::vector<pid_t> pids = corvane::platform::registered_capture_processes();
    return std::find(pids.begin(), pids.end(), *pid) != pids.end();
  };
  EXPECT_TRUE(registered());

  run.task.abort();
  ASSERT_TRUE(eventually([&] { return run.task.finished(); }));
  EXPECT_FALSE(registered());
  // Reaped: neither running nor left as a zombie.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(*pid)); }));
  // It was asked to end, not killed: its open segment was closed readable.
  const auto last = corvane::testing::segment_files(folder);
  ASSERT_FALSE(last.empty());
  EXPECT_GT(duration_of(last.back()), 0.0) << last.back();
  // A cancelled supervisor leaves its status as it was.
  EXPECT_EQ(run.read().state, IngestState::kRunning);
}

namespace {

// The loopback ONVIF device whose profiles point at the loopback RTSP camera.
class OnvifCamera : public IngestSupervisorTest {
 protected:
  OnvifCamera() {
    const std::string uri = "rtsp://" + camera_.address();
    device_.control({{"accounts", {{{"user", "viewer"}, {"password", "pw"}}}},
                     {"profiles",
                      {{{"token", "p_main"},
                        {"name", "Main"},
                        {"encoding", "JPEG"},
                        {"width", 320},
                        {"height", 240},
                        {"source_token", "VS1"},
                        {"uri", uri}},
                       {{"token", "p_sub"},
                        {"name", "Sub"},
                        {"encoding", "JPEG"},
                        {"width", 160},
                        {"height", 120},
                        {"source_token", "VS1"},
                        {"uri", uri}}}}});
    source_.id = "cam-onvif";
    source_.adapter_code = "generic_onvif_rtsp";
    source_.nvr_host = device_.base();
    source_.credentials = RtspCredentials{"viewer", "pw"};
  }
  ~OnvifCamera() override { stop_all(); }

  std::shared_ptr<VisionRingState> state_with_cache_file() {
    auto cache = load_onvif_cache(dir_.path());
    return std::make_shared<VisionRingState>(settings_, true, false, std::make_shared<OnvifRtspAdapter>(cache));
  }

  bool has_segment(std::string_view id) const {
    for (const auto& file : corvane::testing::segment_files(camera_dir(id))) {
      std::error_code ec;
      if (fs::file_size(file, ec) > 0 && !ec) return true;
    }
    return false;
  }

  corvane::testing::FakeRtspCamera camera_{"viewer", "pw"};
  corvane::testing::FakeOnvifDevice device_;
  VisionSourceEntry source_;
  corvane::testing::ScopedEnv ffmpeg_env_{"QUILLORY_FFMPEG", "/usr/bin/ffmpeg"};
};

}  // namespace

TEST_F(OnvifCamera, StreamsAreEnumeratedCachedAndRecorded) {
  const LogCapture log = LogCapture::of_target(kTarget);
  state_ = state_with_cache_file();
  const SupervisorRun run = start(source_);
  ASSERT_TRUE(eventually([&] { return has_segment("cam-onvif"); }));
  EXPECT_EQ(run.read().state, IngestState::kRunning);
  EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"vision ingest: 源 cam-onvif ONVIF 枚举到 2 条通道"});

  const auto cached = nlohmann::json::parse(corvane::testing::read_file(dir_ / "vision-resolved-cache.json"));
  EXPECT_EQ(cached["cam-onvif|main"]["uri"], "rtsp://" + camera_.address());
  EXPECT_EQ(cached["cam-onvif|sub"]["width"], 160);

  // The camera's clock task runs beside the writer.
  EXPECT_TRUE(eventually([&] {
    return state_->with_registry([](const IngestRegistry& r) { return r.clock_samples.contains("cam-onvif"); });
  }));
  ASSERT_TRUE(run.stop_and_wait());
  EXPECT_TRUE(run.shows(IngestState::kStopped, "已停止"));
}

TEST_F(OnvifCamera, ARefusedLoginFallsBackOnlyForAPlainCameraWithAnAddress) {
  const LogCapture log = LogCapture::of_target(kTarget);
  device_.control({{"accounts", {{{"user", "viewer"}, {"password", "another"}}}}});
  const std::string refused = "ONVIF 设备拒绝了凭证（认证失败）——请核对账号密码";

  // A registered main stream and no channel: recorded from the registered address.
  VisionSourceEntry plain = source_;
  plain.stream_main = camera_.address();
  const SupervisorRun fallback = start(plain);
  ASSERT_TRUE(eventually([&] { return has_segment("cam-onvif"); }));
  EXPECT_EQ(fallback.read().state, IngestState::kRunning);
  EXPECT_EQ(log.messages("WARN").front(), "vision ingest: 源 cam-onvif ONVIF 枚举失败（回落登记地址拉流）：" + refused);
  ASSERT_TRUE(fallback.stop_and_wait());

  // With a channel number the camera waits for the device instead.
  VisionSourceEntry channel = plain;
  channel.id = "cam-channel";
  channel.channel_no = 1;
  IngestTiming timing = quick_timing();
  timing.backoff_second = 1h;
  const SupervisorRun waiting = start(channel, timing);
  ASSERT_TRUE(eventually([&] { return waiting.read().state == IngestState::kFailed; }));
  EXPECT_EQ(waiting.read().status_text, refused + "，将自动重试");
  EXPECT_TRUE(eventually([&] {
    const auto warnings = log.messages("WARN");
    return std::find(warnings.begin(), warnings.end(),
                     "vision ingest: 源 cam-channel ONVIF 枚举/选流失败（连续失败 1），1s 后重试：" + refused) !=
           warnings.end();
  }));
  ASSERT_TRUE(waiting.stop_and_wait());
  EXPECT_TRUE(waiting.shows(IngestState::kStopped, "已停止"));
  EXPECT_FALSE(has_segment("cam-channel"));
}
