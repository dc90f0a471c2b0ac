// Stopping a real recording: a stand-in recorder task runs Debian's ffmpeg into a segment folder the
// way the recorder does (registered, pid published, capture record written), and the stop sequence
// takes it off the air. The task wait is raised so that a loaded machine cannot turn a clean stop
// into a kill.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/lumetra/recorder/recorder_stop.hpp"
#include "core/lumetra/segments/capture_record.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/platform/capture_registry.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "unit/lumetra/log_lines.hpp"

namespace corvane::lumetra {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecorderReleaseTest : public ::testing::Test {
 protected:
  RecorderReleaseTest() : appdata_("APPDATA", dir_.path().c_str()) {
    fs::create_directories(dir_.path() / "QuilloryHub");
    fs::create_directories(folder_);
    chain_.trace = "trace-real";
    options_.task_wait = 30s;
  }
  ~RecorderReleaseTest() override {
    if (left_behind_) platform::unregister_capture_process(left_behind_->pid());
  }

  // The recorder's part of a recording: start ffmpeg, register it, publish its pid, write its record;
  // then record until aborted. On abort it closes the child the way the recorder does (SIGINT, a
  // short grace, then SIGKILL), or, with `leave_child`, walks away and leaves it running.
  asio::awaitable<void> stand_in_recorder(bool leave_child) {
    platform::Command command;
    command.program = "ffmpeg";
    command.args = {"-hide_banner",
                    "-nostdin",
                    "-loglevel",
                    "error",
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc2=size=320x240:rate=10",
                    "-c:v",
                    "libx264",
                    "-preset",
                    "ultrafast",
                    "-g",
                    "10",
                    "-f",
                    "segment",
                    "-segment_time",
                    "1",
                    "-segment_format",
                    "mp4",
                    "-reset_timestamps",
                    "1",
                    "-strftime",
                    "1",
                    (folder_ / "seg-%Y%m%dT%H%M%S.mp4").string()};
    command.std_err = platform::Output::discard();
    auto child = platform::spawn(command);
    if (!child) throw std::runtime_error(child.error().text);
    platform::register_capture_process(*child);
    platform::assign_async_child_to_job(*child);
    const auto pid = static_cast<std::uint32_t>(child->pid());
    co_await runtime_->set_recorder_pid(pid);
    write_capture_pid_record(folder_, {.pid = pid, .segments_dir = folder_.string(), .spawned_at = WallTime{}});
    recording_ = true;
    try {
      asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
      co_await forever.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
    }
    co_await asio::this_coro::reset_cancellation_state();
    if (leave_child) {
      left_behind_.emplace(std::move(*child));
      co_return;
    }
    (void)child->signal(SIGINT);
    auto ended = co_await child->async_wait_for(2s);
    if (!ended || !*ended) {
      (void)child->kill_tree(SIGKILL);
      // Only reaps the stand-in; how it ended is no part of what the tests check.
      (void)co_await child->async_wait_for(60s);
    }
  }

  // Starts the stand-in and waits until ffmpeg has written a segment.
  runtime::TaskHandle start_recording(bool leave_child) {
    auto task = runtime::TaskHandle::spawn(rt_.executor(), stand_in_recorder(leave_child));
    EXPECT_TRUE(testing::eventually([&] { return recording_.load() || task.finished(); }));
    EXPECT_TRUE(testing::eventually([&] { return !testing::segment_files(folder_).empty() || task.finished(); }));
    EXPECT_FALSE(task.finished()) << "the stand-in recorder ended by itself";
    EXPECT_EQ(testing::own_ffmpeg_children().size(), 1u);
    return task;
  }

  testing::TempDir dir_;
  testing::ScopedEnv appdata_;
  fs::path folder_ = dir_.path() / "recordings";
  runtime::TaskRuntime rt_{2};
  std::shared_ptr<LumetraRuntime> runtime_ = LumetraRuntime::create(nullptr);
  logging::ChainContext chain_;
  ReleaseOptions options_;
  std::atomic<bool> recording_{false};
  std::optional<platform::Child> left_behind_;
};

TEST_F(RecorderReleaseTest, RecorderThatClosesItsChildIsReleasedCleanly) {
  auto task = start_recording(/*leave_child=*/false);
  const auto pid = rt_.block_on(runtime_->recorder_pid());
  ASSERT_TRUE(pid);
  ASSERT_TRUE(read_capture_pid_record(folder_));

  testing::LogCapture log;
  EXPECT_TRUE(rt_.block_on(stop_recorder(folder_, "gate_off", task, runtime_, chain_, options_)));
  log.stop();

  EXPECT_TRUE(testing::own_ffmpeg_children().empty());
  const auto registered = platform::registered_capture_processes();
  EXPECT_EQ(std::count(registered.begin(), registered.end(), static_cast<pid_t>(*pid)), 0);
  EXPECT_EQ(rt_.block_on(runtime_->recorder_pid()), std::nullopt);
  EXPECT_FALSE(read_capture_pid_record(folder_));
  EXPECT_EQ(rt_.block_on(runtime_->release_failure()), std::nullopt);
  EXPECT_FALSE(log.contains("停机确证")) << log.messages();
  EXPECT_EQ(
      testing::logged(log, "INFO"),
      std::vector<std::string>{
          "[chain] step=camera_release org=- hub=- dev=- trace=trace-real dur_ms=- result=ok reason=- 停机释放已确证（ctx=gate_off）"});
}

TEST_F(RecorderReleaseTest, ChildLeftRunningByItsTaskIsKilledAndConfirmed) {
  auto task = start_recording(/*leave_child=*/true);
  const auto pid = rt_.block_on(runtime_->recorder_pid());
  ASSERT_TRUE(pid);
  // Generous checks: the kill must be confirmed however slow the machine is.
  options_.death_check_interval = 1s;

  testing::LogCapture log;
  EXPECT_TRUE(rt_.block_on(stop_recorder(folder_, "gate_off", task, runtime_, chain_, options_)));
  log.stop();

  ASSERT_TRUE(left_behind_);
  EXPECT_FALSE(left_behind_->running());
  auto status = left_behind_->wait_for(60s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGKILL);
  EXPECT_TRUE(testing::own_ffmpeg_children().empty());
  EXPECT_EQ(rt_.block_on(runtime_->recorder_pid()), std::nullopt);
  EXPECT_FALSE(read_capture_pid_record(folder_));
  EXPECT_EQ(testing::logged(log, "WARN"),
            std::vector<std::string>{fmt::format(
                "lumetra: 停机确证（gate_off）采集 pid {} 未随任务退出，直杀发出＝true，确证死亡＝true", *pid)});
  EXPECT_TRUE(log.contains("result=ok reason=- 停机释放已确证（ctx=gate_off）"));
}

TEST(CaptureContainment, KillAndAliveAnswerOnlyForRegisteredChildren) {
  platform::Command sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"600"};
  auto stranger = platform::spawn(sleeper);
  auto ours = platform::spawn(sleeper);
  ASSERT_TRUE(stranger && ours);

  // Not registered: not ours to probe or kill.
  EXPECT_FALSE(platform::process_alive(stranger->pid()));
  EXPECT_FALSE(platform::kill_process(stranger->pid()));
  EXPECT_FALSE(platform::process_alive(0));
  EXPECT_FALSE(platform::kill_process(0));
  EXPECT_TRUE(stranger->running());
  EXPECT_EQ(stranger->wait_for(50ms).value(), std::nullopt) << "the stranger survived";

  platform::register_capture_process(*ours);
  EXPECT_TRUE(platform::process_alive(ours->pid()));
  EXPECT_TRUE(platform::kill_process(ours->pid()));
  // Dead once it has exited, before anyone reaps it.
  EXPECT_TRUE(testing::eventually([&] { return !platform::process_alive(ours->pid()); }));
  EXPECT_FALSE(ours->running());
  auto status = ours->wait_for(60s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGKILL);
  platform::unregister_capture_process(ours->pid());
  EXPECT_FALSE(platform::process_alive(ours->pid()));
}

TEST(CaptureContainment, ChildWithoutAProcessIsReportedAsNotContained) {
  struct Case {
    const char* name;
    void (*assign)(const platform::Child&);
    const char* warn;
  };
  const Case cases[] = {
      {"plain", [](const platform::Child& c) { platform::assign_child_to_job_for_tests(c, "lumetra"); },
       "procutil: 进程级 Job 不可用，lumetra 子进程未登记（Hub 退出时可能残留孤儿进程）"},
      {"async", [](const platform::Child& c) { platform::assign_async_child_to_job(c); },
       "procutil: asio 子进程无系统句柄，未登记 Job（Hub 退出时该进程可能残留）"},
  };
  platform::Command sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"600"};
  auto live = platform::spawn(sleeper);
  ASSERT_TRUE(live);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    c.assign(platform::Child());
    c.assign(*live);  // spawned children are contained already: nothing to say
    log.stop();
    EXPECT_EQ(testing::logged(log, "WARN"), std::vector<std::string>{c.warn});
  }
}

}  // namespace
}  // namespace corvane::lumetra
