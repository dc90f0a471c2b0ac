// Every child that takes a camera address, started with its real arguments and its spawn site's
// hiding against a loopback camera that holds the connection (frozen), shows another local account
// a command line without the camera's login.
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/capture/capture_backend.hpp"
#include "core/capture/input_list.hpp"
#include "core/capture/recorder_args.hpp"
#include "core/capture/rtsp_url.hpp"
#include "core/config/lumetra_section.hpp"
#include "core/frame_pipe/frame_capture.hpp"
#include "core/live/relay_push.hpp"
#include "core/platform/process.hpp"
#include "core/vision/discovery/stream_check.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/local_account.hpp"
#include "tests/support/proc_tree.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr const char* kUser = "viewer";
constexpr const char* kPassword = "Pw9x-secret";

// /proc/PID/cmdline as `reader` reads it, NULs as spaces; nullopt when the read failed.
std::optional<std::string> cmdline_as(const testing::LocalAccount& reader, pid_t pid) {
  const Args argv = reader.as({"/bin/cat", "/proc/" + std::to_string(pid) + "/cmdline"});
  platform::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  command.std_err = platform::Output::discard();
  auto ran = platform::run(command, 60s);
  if (!ran || !ran->success() || ran->std_out.empty()) return std::nullopt;
  std::string line = ran->std_out;
  for (char& c : line) c = c == '\0' ? ' ' : c;
  return line;
}

class CommandLineLogins : public ::testing::Test {
 protected:
  CommandLineLogins() : camera_(kUser, kPassword) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to add the other account";
    spy_.emplace("cmdspy");
  }

  std::string url() const {
    return *capture::build_rtsp_url(camera_.address(), capture::RtspCredentials{kUser, kPassword});
  }

  void expect_hidden(pid_t pid, const std::string& what) {
    const auto seen = cmdline_as(*spy_, pid);
    ASSERT_TRUE(seen) << what << ": the other account read no command line";
    EXPECT_EQ(seen->find(kPassword), std::string::npos) << what << ": " << *seen;
    EXPECT_EQ(seen->find(std::string(kUser) + ":"), std::string::npos) << what << ": " << *seen;
  }

  testing::TempDir dir_;
  testing::FakeRtspCamera camera_;
  std::optional<testing::LocalAccount> spy_;  // made once the test knows it may
};

// The channel check's ffprobe, through the prober itself: the camera holds it while the other
// account looks, then answers, and the check still reads the stream.
TEST_F(CommandLineLogins, TheStreamChecksFfprobe) {
  camera_.freeze();
  const vision::discovery::FfprobeStreamProber prober;
  auto verdict =
      std::async(std::launch::async, [&] { return testing::run_coro(prober.probe_rtsp_stream(url(), 120s)); });
  std::optional<pid_t> ffprobe;
  ASSERT_TRUE(testing::eventually([&] {
    for (const pid_t pid : testing::process_tree(::getpid())) {
      if (testing::process_name(pid) == "ffprobe") ffprobe = pid;
    }
    return ffprobe.has_value();
  }));
  expect_hidden(*ffprobe, "ffprobe");
  camera_.thaw();
  const auto answer = verdict.get();
  EXPECT_EQ(answer.kind, vision::discovery::StreamVerdict::Kind::kUsable);
}

// The ffmpeg and ffprobe command lines of the other children and the argument forms a camera
// input can take, each spawned for real as its spawn site does it.
TEST_F(CommandLineLogins, EveryChildThatTakesACameraAddress) {
  camera_.freeze();
  const std::string out = (dir_ / "out.jpg").string();
  config::LumetraSection recorder;
  recorder.source_type = "rtsp";
  recorder.segment_seconds = 4;
  capture::CaptureInputConfig recorder_input;
  recorder_input.device = camera_.address();
  recorder_input.rtsp_credentials = capture::RtspCredentials{kUser, kPassword};
  auto recorder_args = capture::build_recorder_ffmpeg_args(recorder, dir_.path(), recorder_input);
  ASSERT_TRUE(recorder_args) << recorder_args.error().text;
  Args pump = capture::with_live_decoding(capture::rtsp_url_input_args(url()));
  pump.insert(pump.end(), {"-f", "rawvideo", "-pix_fmt", "gray", "-"});

  struct Case {
    const char* what;
    const char* program;
    Args args;
  };
  const std::vector<Case> cases = {
      {"frame grab", "ffmpeg", frame_pipe::frame_grab_args(url(), out)},
      {"recorder", "ffmpeg", *recorder_args},
      {"ring writer and detection pump input", "ffmpeg", pump},
      {"ffprobe, the address last without -i",
       "ffprobe",
       {"-v", "error", "-rtsp_transport", "tcp", "-of", "json", "-protocol_whitelist",
        std::string(capture::kRtspProtocolWhitelist), url()}},
      {"ffprobe, -i after the options", "ffprobe", vision::discovery::ffprobe_arguments(url())},
      {"ffprobe, -i first and options after it",
       "ffprobe",
       {"-i", url(), "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name"}},
      {"ffmpeg, options away from -i",
       "ffmpeg",
       {"-rtsp_transport", "tcp", "-hide_banner", "-loglevel", "error", "-i", url(), "-f", "null", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::Command command;
    command.program = c.program;
    command.args = c.args;
    command.std_out = platform::Output::discard();
    command.std_err = platform::Output::discard();
    ASSERT_TRUE(capture::hide_input_logins(command));
    auto child = platform::spawn(command);
    ASSERT_TRUE(child) << child.error().text;
    expect_hidden(child->pid(), c.what);
    // The Child kills and reaps it as it goes.
  }
}

}  // namespace
}  // namespace corvane
