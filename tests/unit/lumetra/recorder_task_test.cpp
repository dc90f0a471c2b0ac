// The recorder task with Debian's ffmpeg recording a lavfi test pattern: what it publishes while it
// records, its stop through the supervisor's stop sequence, and its live fork into a listening
// RTSP sink on loopback.
#include "core/lumetra/recorder/recorder_task.hpp"

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/capture/recorder_args.hpp"
#include "core/lumetra/recorder/recorder_disk.hpp"
#include "core/lumetra/recorder/recorder_stop.hpp"
#include "core/lumetra/segments/capture_record.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/platform/port_owner.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::lumetra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

// Processes whose program is ffmpeg and whose command line names `needle`.
std::vector<int> ffmpeg_processes_naming(const std::string& needle) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = testing::read_file(entry.path() / "cmdline");
    const std::string program = cmdline.substr(0, cmdline.find('\0'));
    if (fs::path(program).filename() == "ffmpeg" && cmdline.find(needle) != std::string::npos) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

bool listening_on(std::uint16_t port) {
  const std::string text = testing::read_file("/proc/net/tcp");
  return platform::pick_listen_row(platform::parse_proc_net_tcp(text, false), port).has_value();
}

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

class RecorderTaskLavfi : public ::testing::Test {
 protected:
  // The hub makes its configuration folder at start-up; the baseline file goes there.
  void SetUp() override { fs::create_directories(dir_.path() / "appdata" / "QuilloryHub"); }

  void TearDown() override {
    if (!task_.finished()) {
      task_.abort();
      EXPECT_TRUE(rt_.block_on(task_.wait_ended(60s)));
    }
  }

  config::LumetraSection settings() const {
    config::LumetraSection s;
    s.enabled = true;
    s.source_type = "lavfi";
    s.width = 320;
    s.height = 240;
    s.fps = 10;
    s.segment_seconds = 2;
    s.live_enabled = false;
    s.segments_dir = folder_.string();
    return s;
  }

  static RecorderTiming timing() {
    RecorderTiming t;
    t.watch_round = 200ms;
    t.snapshot_cadence = 1s;
    t.stop_grace = 20s;  // ffmpeg closes its segment well within it, even under load
    return t;
  }

  void start(config::LumetraSection s, RecorderTiming timing = RecorderTaskLavfi::timing()) {
    RecorderTaskInputs inputs;
    inputs.settings = std::move(s);
    inputs.runtime = lumetra_;
    inputs.timing = timing;
    task_ = runtime::TaskHandle::spawn(rt_.executor(), run_lumetra_recorder(std::move(inputs)));
  }

  RecorderStatus status() { return rt_.block_on(lumetra_->recorder_status()); }

  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").c_str()};
  testing::ScopedEnv ffmpeg_{"QUILLORY_FFMPEG", "/usr/bin/ffmpeg"};
  fs::path folder_ = dir_.path() / "segments";
  std::shared_ptr<LumetraRuntime> lumetra_ = LumetraRuntime::create(nullptr);
  runtime::TaskRuntime rt_{2, "recorder-test"};
  runtime::TaskHandle task_;
};

TEST_F(RecorderTaskLavfi, RecordsPublishesAndStopsCleanlyThroughTheStopSequence) {
  start(settings());

  ASSERT_TRUE(eventually([&] { return testing::segment_files(folder_).size() >= 3; })) << status().detail;
  // The folder it made is this account's only.
  EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(eventually([&] {
    const auto s = status();
    return s.last_segment_at.has_value() && s.disk_used_bytes > 0;
  }));
  const auto s = status();
  EXPECT_EQ(s.state, RecorderState::kRecording);
  EXPECT_EQ(s.detail, "正在录像（320x240@10）");
  EXPECT_EQ(rt_.block_on(lumetra_->data_dir()), folder_);

  // The baseline file follows the newest recorded start.
  const auto baseline = recorder_baseline_path();
  ASSERT_TRUE(baseline);
  ASSERT_TRUE(eventually([&] {
    const auto at = read_recorder_baseline(*baseline);
    return at && at == status().last_segment_at;
  }));

  // A decodable preview, 480 wide.
  ASSERT_TRUE(eventually([&] { return rt_.block_on(lumetra_->snapshot_info()).last_snapshot_at.has_value(); }));
  const auto picture = testing::probe_streams(folder_ / "snapshot.jpg");
  ASSERT_EQ(picture.size(), 1u);
  EXPECT_EQ(picture[0].width, 480);

  // The pid record and the runtime name the child.
  const auto pid = rt_.block_on(lumetra_->recorder_pid());
  ASSERT_TRUE(pid.has_value());
  const auto record = read_capture_pid_record(folder_);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->pid, *pid);
  EXPECT_EQ(record->segments_dir, folder_.string());
  const std::string capture_pattern = capture::segment_output_pattern(folder_);
  EXPECT_EQ(ffmpeg_processes_naming(capture_pattern), std::vector<int>{static_cast<int>(*pid)});

  ReleaseOptions options;
  options.task_wait = 30s;
  EXPECT_TRUE(rt_.block_on(stop_recorder(folder_, "test", task_, lumetra_, logging::new_chain_context(), options)));
  EXPECT_TRUE(task_.finished());
  EXPECT_TRUE(ffmpeg_processes_naming(capture_pattern).empty());
  // A preview extraction under way at the stop ends by itself.
  EXPECT_TRUE(eventually([&] { return ffmpeg_processes_naming(folder_.string()).empty(); }));
  EXPECT_EQ(rt_.block_on(lumetra_->recorder_pid()), std::nullopt);
  EXPECT_FALSE(read_capture_pid_record(folder_).has_value());
  EXPECT_EQ(rt_.block_on(lumetra_->release_failure()), std::nullopt);

  // ffmpeg closed its last segment: it has its index and plays.
  const auto segments = testing::segment_files(folder_);
  ASSERT_FALSE(segments.empty());
  const auto streams = testing::probe_streams(segments.back());
  ASSERT_EQ(streams.size(), 1u) << segments.back();
  EXPECT_EQ(streams[0].codec, "h264");
  EXPECT_EQ(streams[0].width, 320);
}

TEST_F(RecorderTaskLavfi, TheLiveForkPushesToTheRegisteredTargetWhileSegmentsGoOn) {
  const std::uint16_t port = testing::free_port();
  const std::string target = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
  const fs::path received = dir_.path() / "received.ts";
  auto sink = testing::start_ffmpeg({"-hide_banner", "-loglevel", "warning", "-nostdin", "-y", "-rtsp_flags", "listen",
                                     "-i", target, "-c", "copy", received.string()});
  ASSERT_TRUE(eventually([&] { return listening_on(port) || !sink.running(); })) << "sink never listened";
  ASSERT_TRUE(listening_on(port)) << testing::stop_with_sigint(sink).std_err;

  auto s = settings();
  s.camera_id = "cam-7";
  {
    auto registry = rt_.block_on(lumetra_->live_forks()->write());
    registry->session_forks["cam-7"] = LiveFork{"session-7", target};
  }
  start(s);

  ASSERT_TRUE(eventually([&] { return size_or_zero(received) >= 64 * 1024 || !sink.running(); })) << status().detail;
  ASSERT_GE(size_or_zero(received), 64u * 1024) << testing::stop_with_sigint(sink).std_err;
  const std::size_t segments_then = testing::segment_files(folder_).size();
  EXPECT_TRUE(eventually([&] { return testing::segment_files(folder_).size() > segments_then; }));
  EXPECT_EQ(status().state, RecorderState::kRecording);

  // The recorder's command line carries the push to the target.
  const auto pid = rt_.block_on(lumetra_->recorder_pid());
  ASSERT_TRUE(pid.has_value());
  const std::string cmdline = testing::read_file("/proc/" + std::to_string(*pid) + "/cmdline");
  EXPECT_NE(cmdline.find(target), std::string::npos);

  task_.abort();
  ASSERT_TRUE(rt_.block_on(task_.wait_ended(60s)));
  testing::stop_with_sigint(sink);
}

// ffmpeg names a segment after the second it begins in and opens it without looking: a child
// restarted at once, in the second the newest segment began in, must not write over that segment.
TEST_F(RecorderTaskLavfi, AChildRestartedAtOnceLeavesTheNewestSegmentAsItWas) {
  const fs::path closed = dir_.path() / "closed.mp4";
  testing::make_media({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10", "-t", "2", "-c:v", "libx264", "-pix_fmt",
                       "yuv420p", closed.string()});
  auto s = settings();
  s.segment_seconds = 60;  // the running child begins no second segment during the test
  RecorderTiming quick = timing();
  quick.watch_round = 20ms;
  quick.backoff_second = 1ms;  // the restart follows the child's end at once
  start(s, quick);
  ASSERT_TRUE(eventually([&] { return !testing::segment_files(folder_).empty(); })) << status().detail;
  // The recorder's child, not a preview extraction that reads the folder too.
  ASSERT_TRUE(eventually([&] { return rt_.block_on(lumetra_->recorder_pid()).has_value(); }));
  const auto pid = rt_.block_on(lumetra_->recorder_pid());
  const fs::path first = testing::segment_files(folder_).front();

  const testing::PlantedSegment planted = testing::plant_segment_of_this_second(folder_, closed);
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGINT), 0);
  ASSERT_TRUE(eventually([&] {
    const auto files = testing::segment_files(folder_);
    return files.size() >= 3 || size_or_zero(planted.path) != planted.size;
  })) << status().detail;

  EXPECT_EQ(size_or_zero(planted.path), planted.size);
  EXPECT_EQ(testing::decoded_frames(planted.path), planted.frames);
  const auto files = testing::segment_files(folder_);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], first);
  EXPECT_EQ(files[1], planted.path);
  EXPECT_GT(files[2].filename(), planted.path.filename());
  // The ended child closed its segment.
  EXPECT_GT(testing::decoded_frames(first), 0);
}

}  // namespace
}  // namespace corvane::lumetra
