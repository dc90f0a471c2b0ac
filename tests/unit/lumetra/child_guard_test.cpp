// A recording child held in the guard: dropped or stopped, ffmpeg gets SIGINT and time to write its
// MP4 index (the file stays readable); a child that ignores SIGINT is killed after the grace and
// reaped, never left as a zombie. These run beside the recorder tests: the guard starts the blocking
// pool, and the platform executable forks children that exit through static destructors.
#include "core/platform/child_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <filesystem>
#include <string>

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
    command.args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                    "-t", "600", "-c:v", "libx264", "-preset", "ultrafast", "-y", movie_.string()};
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

  testing::TempDir dir_;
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
