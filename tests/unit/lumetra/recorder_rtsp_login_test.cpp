// The recorder task with Debian's ffmpeg recording a loopback RTSP camera that asks for a login:
// the login stays off the child's command line, which another local account can read; the
// segments keep their clock; a camera that hangs ends the child within the read time-out and the
// recording comes back with the camera.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/lumetra/recorder/recorder_task.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/local_account.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::lumetra {
namespace {
namespace rtsp_login {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

constexpr const char* kUser = "viewer";
constexpr const char* kPassword = "Desk'Pa55\\word";
constexpr std::uint32_t kSegmentSeconds = 2;

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// What `argv` prints on its standard output, run to its end; none when it cannot start.
std::optional<platform::RunResult> run_argv(const std::vector<std::string>& argv) {
  platform::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  command.std_err = platform::Output::capture();
  auto ran = platform::run(command, 60s);
  if (!ran) return std::nullopt;
  return std::move(*ran);
}

// The start time a segment's name gives ("seg-YYYYMMDDTHHMMSS.mp4", local time).
std::optional<std::time_t> named_start(const fs::path& segment) {
  std::tm parts{};
  if (::strptime(segment.filename().c_str(), "seg-%Y%m%dT%H%M%S.mp4", &parts) == nullptr) return std::nullopt;
  parts.tm_isdst = -1;
  return std::mktime(&parts);
}

double probed(const fs::path& file, const std::string& entry) {
  const std::string text = testing::ffprobe({"-show_entries", entry, "-of", "default=nw=1:nk=1"}, file);
  try {
    return std::stod(text);
  } catch (const std::exception&) {
    ADD_FAILURE() << file << " " << entry << ": " << text;
    return -1;
  }
}

class RecorderFromACameraWithALogin : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_.path() / "appdata" / "QuilloryHub"); }

  void TearDown() override {
    if (!task_.finished()) {
      task_.abort();
      EXPECT_TRUE(rt_.block_on(task_.wait_ended(60s)));
    }
  }

  void start() {
    config::LumetraSection s;
    s.enabled = true;
    s.source_type = "rtsp";
    s.device = camera_.address();
    s.width = 320;
    s.height = 240;
    s.fps = 10;
    s.segment_seconds = kSegmentSeconds;
    s.live_enabled = false;
    s.segments_dir = folder_.string();
    RecorderTaskInputs inputs;
    inputs.settings = std::move(s);
    inputs.credentials = capture::RtspCredentials{kUser, kPassword};
    inputs.runtime = lumetra_;
    inputs.timing.watch_round = 200ms;
    inputs.timing.snapshot_cadence = 1s;
    inputs.timing.stop_grace = 20s;
    task_ = runtime::TaskHandle::spawn(rt_.executor(), run_lumetra_recorder(std::move(inputs)));
  }

  std::optional<pid_t> child_pid() { return rt_.block_on(lumetra_->recorder_pid()); }

  // Segments the recorder finished (all but the newest, which is still being written).
  std::vector<fs::path> finished_segments() const {
    auto all = testing::segment_files(folder_);
    if (!all.empty()) all.pop_back();
    return all;
  }

  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").c_str()};
  testing::ScopedEnv ffmpeg_{"QUILLORY_FFMPEG", "/usr/bin/ffmpeg"};
  fs::path folder_ = dir_.path() / "segments";
  testing::FakeRtspCamera camera_{kUser, kPassword};
  std::shared_ptr<LumetraRuntime> lumetra_ = LumetraRuntime::create(nullptr);
  runtime::TaskRuntime rt_{2, "recorder-login-test"};
  runtime::TaskHandle task_;
};

TEST_F(RecorderFromACameraWithALogin, AnotherAccountFindsNoLoginOnTheCommandLineAndSegmentsKeepTheirClock) {
  const std::time_t started = std::time(nullptr);
  start();
  ASSERT_TRUE(eventually([&] { return finished_segments().size() >= 3; }, 120s))
      << rt_.block_on(lumetra_->recorder_status()).detail;
  const auto pid = child_pid();
  ASSERT_TRUE(pid.has_value());

  const std::string cmdline = testing::read_file(fs::path("/proc") / std::to_string(*pid) / "cmdline");
  const std::vector<std::string> argv = split_nul(cmdline);
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(fs::path(argv[0]).filename(), "ffmpeg");
  for (const std::string& secret : {std::string(kPassword), std::string("Pa55"), std::string("Desk%27Pa55")}) {
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << "the command line holds the password";
  }
  // The input comes from a list only the hub's account can read, held while the child runs.
  const auto list =
      std::find_if(argv.begin(), argv.end(), [](const std::string& a) { return a.ends_with(".ffconcat"); });
  ASSERT_NE(list, argv.end()) << cmdline;
  struct stat info{};
  ASSERT_EQ(::stat(list->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());

  if (::geteuid() == 0) {
    testing::LocalAccount attacker("corvane-cmdline");
    const auto seen = run_argv(attacker.as({"/bin/cat", "/proc/" + std::to_string(*pid) + "/cmdline"}));
    ASSERT_TRUE(seen.has_value());
    ASSERT_TRUE(seen->success()) << seen->std_err;
    EXPECT_FALSE(seen->std_out.empty()) << "the other account reads the command line";
    EXPECT_EQ(seen->std_out.find("Pa55"), std::string::npos);
    const auto listed = run_argv(attacker.as({"/bin/cat", *list}));
    ASSERT_TRUE(listed.has_value());
    EXPECT_FALSE(listed->success()) << "the other account read the list";
    EXPECT_EQ(listed->std_out.find("Pa55"), std::string::npos);
  }

  // The segment clock as before: each file starts at 0 and lasts one segment, named when it began.
  const auto segments = finished_segments();
  std::optional<std::time_t> previous;
  for (const auto& segment : segments) {
    EXPECT_NEAR(probed(segment, "stream=start_time"), 0.0, 0.25) << segment;
    EXPECT_NEAR(probed(segment, "format=duration"), kSegmentSeconds, 0.35) << segment;
    const auto at = named_start(segment);
    ASSERT_TRUE(at.has_value()) << segment;
    EXPECT_GE(*at, started - 1) << segment;
    if (previous) EXPECT_NEAR(static_cast<double>(*at - *previous), kSegmentSeconds, 1.0) << segment;
    previous = at;
  }

  task_.abort();
  ASSERT_TRUE(rt_.block_on(task_.wait_ended(60s)));
  EXPECT_FALSE(fs::exists(*list)) << "the list went with the child";
}

TEST_F(RecorderFromACameraWithALogin, AHangingCameraEndsTheChildWithinTheReadTimeoutAndRecordingComesBack) {
  start();
  ASSERT_TRUE(eventually([&] { return !finished_segments().empty(); }, 120s))
      << rt_.block_on(lumetra_->recorder_status()).detail;
  const auto first = child_pid();
  ASSERT_TRUE(first.has_value());

  // The camera keeps the connection and sends nothing: only the read time-out ends the child.
  camera_.freeze();
  ASSERT_TRUE(eventually([&] { return !fs::exists(fs::path("/proc") / std::to_string(*first)); }, 120s))
      << "ffmpeg still waits on a camera that sends nothing";
  const std::size_t before = testing::segment_files(folder_).size();

  camera_.thaw();
  ASSERT_TRUE(eventually([&] { return testing::segment_files(folder_).size() >= before + 2; }, 120s))
      << rt_.block_on(lumetra_->recorder_status()).detail;
  const auto again = child_pid();
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *first);
  EXPECT_TRUE(eventually([&] { return rt_.block_on(lumetra_->recorder_status()).state == RecorderState::kRecording; }));
}

}  // namespace rtsp_login
}  // namespace
}  // namespace corvane::lumetra
