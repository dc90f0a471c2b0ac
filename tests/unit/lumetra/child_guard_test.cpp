// A recording child held in the guard: dropped or stopped, ffmpeg gets SIGINT and time to write its
// MP4 index (the file stays readable); a child that ignores SIGINT is killed after the grace and
// reaped, never left as a zombie. These run beside the recorder tests: the guard starts the blocking
// pool, and the platform executable forks children that exit through static destructors.
#include "core/platform/child_guard.hpp"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/platform/capture_registry.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool reaped(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

boost::asio::awaitable<void> wait_with_limit(std::shared_ptr<Child> child, std::shared_ptr<std::atomic<bool>> waiting) {
  waiting->store(true);
  (void)co_await await_exit(*child, std::chrono::hours(1));
}

class ChildGuard : public ::testing::Test {
 protected:
  // ffmpeg recording a lavfi picture into one MP4, once it has written a good part of it.
  Child recording_ffmpeg() {
    Command command;
    command.program = "ffmpeg";
    command.args = {
        "-hide_banner", "-loglevel", "error", "-f",      "lavfi",   "-i",        "testsrc=size=320x240:rate=25",
        "-t",           "600",       "-c:v",  "libx264", "-preset", "ultrafast", "-y",
        movie_.string()};
    command.std_err = Output::discard();
    auto child = spawn(command);
    EXPECT_TRUE(child) << child.error().text;
    EXPECT_TRUE(testing::eventually([&] {
      std::error_code ec;
      return fs::file_size(movie_, ec) > 200'000 && !ec;
    }));
    return std::move(*child);
  }

  // A shell that ignores SIGINT and waits for ever, once its trap is in place.
  Child stubborn_child() {
    Command command;
    command.program = "/bin/sh";
    command.args = {"-c", "trap '' INT; : > \"$0\"; exec sleep 600", ready_.string()};
    auto child = spawn(command);
    EXPECT_TRUE(child) << child.error().text;
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(ready_); }));
    return std::move(*child);
  }

  // ffmpeg as the recorder runs it with the live tap: segments into `out_`, and a second output
  // through the fifo muxer to a TCP listener nobody connects to. Once it has written a good part.
  std::vector<std::string> recorder_with_tap_args() {
    fs::create_directories(out_);
    return {"-hide_banner",
            "-loglevel",
            "error",
            "-re",
            "-f",
            "lavfi",
            "-i",
            "testsrc=size=320x240:rate=25",
            "-t",
            "600",
            "-map",
            "0:v",
            "-c:v",
            "libx264",
            "-preset",
            "ultrafast",
            "-g",
            "1",
            "-f",
            "segment",
            "-segment_time",
            "600",
            "-segment_format",
            "mp4",
            (out_ / "seg-%03d.mp4").string(),
            "-map",
            "0:v",
            "-c:v",
            "libx264",
            "-preset",
            "ultrafast",
            "-f",
            "fifo",
            "-fifo_format",
            "mpegts",
            "-attempt_recovery",
            "1",
            "-drop_pkts_on_overflow",
            "1",
            fmt::format("tcp://127.0.0.1:{}?listen", testing::free_port())};
  }
  bool segment_written() const {
    std::error_code ec;
    return fs::file_size(out_ / "seg-000.mp4", ec) > 50'000 && !ec;
  }

  testing::TempDir dir_;
  fs::path out_ = dir_.path() / "out";
  fs::path movie_ = dir_.path() / "movie.mp4";
  fs::path ready_ = dir_.path() / "ready";
};

TEST_F(ChildGuard, DroppedFfmpegFinishesItsFile) {
  pid_t pid = 0;
  {
    GracefulChild guard(recording_ffmpeg(), 20s);
    pid = guard.child().pid();
  }
  ASSERT_TRUE(testing::eventually([&] { return reaped(pid); }));
  const auto streams = testing::probe_streams(movie_);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].width, 320);
}

TEST_F(ChildGuard, DroppedStubbornChildIsKilledAfterTheGraceAndReaped) {
  GracefulChild guard(stubborn_child(), 300ms);
  const pid_t pid = guard.child().pid();
  guard = GracefulChild();  // replacing it lets go of the child the same way
  EXPECT_TRUE(testing::eventually([&] { return reaped(pid); }));
}

TEST_F(ChildGuard, StopWaitsForACleanEnd) {
  GracefulChild guard(recording_ffmpeg(), 20s);
  const auto status = testing::run_coro(guard.stop());
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_FALSE(status->signal) << status->describe();
  EXPECT_FALSE(guard.holds());
  EXPECT_EQ(testing::probe_streams(movie_).size(), 1u);
}

TEST_F(ChildGuard, StopKillsAChildThatIgnoresTheRequest) {
  GracefulChild guard(stubborn_child(), 300ms);
  const pid_t pid = guard.child().pid();
  const auto status = testing::run_coro(guard.stop());
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(reaped(pid));
}

// The live tap's listener waits for a reader for ever and ffmpeg honours one SIGINT only between
// two reads or writes: it closes the segment, then hangs. Once its files are closed, the second
// SIGINT ends it at once; without the folder to watch it is killed after the grace.
TEST_F(ChildGuard, AnOutputThatWaitsForAReaderDoesNotHoldTheStop) {
  for (const bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "folder watched" : "folder not watched");
    fs::remove_all(out_);
    Command command;
    command.program = "ffmpeg";
    command.args = recorder_with_tap_args();
    command.std_err = Output::discard();
    auto child = spawn(command);
    ASSERT_TRUE(child) << child.error().text;
    ASSERT_TRUE(testing::eventually([&] { return segment_written(); }));
    GracefulChild guard(std::move(*child), watched ? 60s : 3s, "相机 t",
                        watched ? std::optional<fs::path>(out_) : std::nullopt);
    const auto status = testing::run_coro(guard.stop());
    ASSERT_TRUE(status) << status.error().text;
    if (watched) {
      EXPECT_NE(status->signal, SIGKILL) << status->describe();
    } else {
      EXPECT_EQ(status->signal, SIGKILL) << status->describe();
    }
    // Either way the segment was closed before anything was killed.
    EXPECT_EQ(testing::probe_streams(out_ / "seg-000.mp4").size(), 1u);
  }
}

// A recorder child left by a run of the hub that died (no child of this process): found by its pid
// and its command line, given the time to close its segment, then ended.
TEST_F(ChildGuard, ALeftoverCaptureChildIsEndedOnlyWhenItNamesTheFolder) {
  std::vector<std::string> argv = recorder_with_tap_args();
  argv.insert(argv.begin(), "/usr/bin/ffmpeg");
  ASSERT_TRUE(spawn_detached(argv));
  std::optional<pid_t> leftover;
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (!fs::exists(entry.path() / "cmdline", ec)) continue;
      const std::string cmdline = testing::read_file(entry.path() / "cmdline");
      if (cmdline.find(out_.string()) != std::string::npos) leftover = static_cast<pid_t>(std::stol(name));
    }
    return leftover.has_value() && segment_written();
  }));
  const std::string pattern = (out_ / "seg-%03d.mp4").string();

  // Another folder's pattern, or this process's own child: not touched.
  EXPECT_FALSE(end_leftover_capture_process(*leftover, dir_.path() / "other",
                                            (dir_.path() / "other" / "seg-%03d.mp4").string()));
  Child own = stubborn_child();
  EXPECT_FALSE(end_leftover_capture_process(own.pid(), out_, pattern));
  EXPECT_TRUE(own.running());
  EXPECT_FALSE(reaped(*leftover));

  // As the hub's death left it: asked to finish (the death signal), segment closed, still waiting.
  ASSERT_EQ(::kill(*leftover, SIGINT), 0);
  EXPECT_TRUE(end_leftover_capture_process(*leftover, out_, pattern, 60s));
  EXPECT_TRUE(testing::eventually([&] { return reaped(*leftover); }));
  EXPECT_EQ(testing::probe_streams(out_ / "seg-000.mp4").size(), 1u);
}

TEST_F(ChildGuard, CancelledTimedWaitKillsTheChildAndEndsAsACancellation) {
  runtime::TaskRuntime rt{1, "await-exit"};
  auto child = std::make_shared<Child>(stubborn_child());
  const pid_t pid = child->pid();
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  const auto task = runtime::TaskHandle::spawn(rt.executor(), wait_with_limit(child, waiting));
  ASSERT_TRUE(testing::eventually([&] { return waiting->load(); }));
  task.abort();
  ASSERT_TRUE(rt.block_on(task.wait_ended(60s)));
  const auto outcome = task.outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->end, runtime::TaskEnd::kCancelled) << outcome->text;
  EXPECT_TRUE(reaped(pid));  // before the cancellation went on, not by the Child's destructor
}

}  // namespace
}  // namespace corvane::platform
