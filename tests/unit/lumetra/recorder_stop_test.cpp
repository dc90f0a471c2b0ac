// Stopping a camera's recorder and paying off its release debt, with process operations the test
// controls (a child that survives every check, a kill the system refuses) and shortened waits.
#include "core/lumetra/recorder/recorder_stop.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/base/instant.hpp"
#include "core/lumetra/segments/capture_record.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "unit/lumetra/log_lines.hpp"

namespace corvane::lumetra {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Processes by pid as the test declares them. A kill ends the process unless it is marked as one
// that survives kills; the kill's own result is set apart.
class FakeProcesses final : public ProcessOps {
 public:
  void start(std::uint32_t pid, bool survives_kill = false) {
    std::lock_guard lock(mutex_);
    alive_.insert(pid);
    if (survives_kill) stubborn_.insert(pid);
  }
  void end(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    alive_.erase(pid);
  }
  void refuse_kills() {
    std::lock_guard lock(mutex_);
    kill_result_ = false;
  }

  bool process_alive(std::uint32_t pid) const override {
    std::lock_guard lock(mutex_);
    ++alive_checks_[pid];
    return alive_.contains(pid);
  }
  bool kill_process(std::uint32_t pid) const override {
    std::lock_guard lock(mutex_);
    kills_.push_back(pid);
    if (!stubborn_.contains(pid)) alive_.erase(pid);
    return kill_result_;
  }
  void unregister_child_pid(std::uint32_t pid) const override {
    std::lock_guard lock(mutex_);
    unregistered_.push_back(pid);
  }

  std::vector<std::uint32_t> kills() const {
    std::lock_guard lock(mutex_);
    return kills_;
  }
  std::vector<std::uint32_t> unregistered() const {
    std::lock_guard lock(mutex_);
    return unregistered_;
  }
  int alive_checks(std::uint32_t pid) const {
    std::lock_guard lock(mutex_);
    return alive_checks_[pid];
  }

 private:
  mutable std::mutex mutex_;
  mutable std::set<std::uint32_t> alive_;
  std::set<std::uint32_t> stubborn_;
  bool kill_result_ = true;
  mutable std::map<std::uint32_t, int> alive_checks_;
  mutable std::vector<std::uint32_t> kills_;
  mutable std::vector<std::uint32_t> unregistered_;
};

class RecorderStopTest : public ::testing::Test {
 protected:
  RecorderStopTest() : appdata_("APPDATA", dir_.path().c_str()) {
    fs::create_directories(dir_.path() / "QuilloryHub");
    chain_.trace = "trace-1";
    chain_.org = "org-1";
    options_.process = &processes_;
    options_.task_wait = 50ms;
    options_.death_check_interval = 1ms;
  }
  ~RecorderStopTest() override { release_.notify_all(); }

  // A recorder task that has already ended.
  runtime::TaskHandle ended_task() {
    auto task = runtime::TaskHandle::spawn(rt_.executor(), []() -> asio::awaitable<void> { co_return; }());
    EXPECT_TRUE(rt_.block_on(task.wait_ended(60s)));
    return task;
  }
  // A recorder task that ignores the abort (Notify waits do not react to cancellation) until the
  // test ends.
  runtime::TaskHandle stuck_task() {
    return runtime::TaskHandle::spawn(rt_.executor(), [](runtime::Notify& release) -> asio::awaitable<void> {
      co_await release.notified();
    }(release_));
  }

  bool stop(runtime::TaskHandle task, std::string ctx = "gate_off") {
    return rt_.block_on(stop_recorder(folder_, std::move(ctx), std::move(task), runtime_, chain_, options_));
  }
  bool settle() { return rt_.block_on(settle_release_debt(runtime_, folder_, chain_, options_)); }

  std::optional<ReleaseFailure> debt() { return rt_.block_on(runtime_->release_failure()); }
  std::optional<std::uint32_t> recorder_pid() { return rt_.block_on(runtime_->recorder_pid()); }
  void set_pid(std::uint32_t pid) { rt_.block_on(runtime_->set_recorder_pid(pid)); }
  void write_record(std::uint32_t pid) {
    write_capture_pid_record(folder_, {.pid = pid, .segments_dir = folder_.string(), .spawned_at = clock_->wall_now()});
  }
  // What the chain lines of the step carry after "trace=trace-1 dur_ms=- ".
  std::string chain_line(std::string_view tail) const {
    return fmt::format("[chain] step=camera_release org=org-1 hub=- dev=- trace=trace-1 dur_ms=- {}", tail);
  }

  testing::TempDir dir_;
  testing::ScopedEnv appdata_;
  runtime::Notify release_;
  runtime::TaskRuntime rt_{2};
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<LumetraRuntime> runtime_ = LumetraRuntime::create(clock_);
  fs::path folder_ = dir_.path() / "segments";
  logging::ChainContext chain_;
  FakeProcesses processes_;
  ReleaseOptions options_;
};

TEST_F(RecorderStopTest, ChildAlreadyGoneIsReleasedWithoutAKill) {
  testing::LogCapture log;
  set_pid(501);
  write_record(501);
  EXPECT_TRUE(stop(ended_task()));
  EXPECT_TRUE(processes_.kills().empty());
  EXPECT_EQ(processes_.unregistered(), std::vector<std::uint32_t>{501});
  EXPECT_EQ(recorder_pid(), std::nullopt);
  EXPECT_FALSE(read_capture_pid_record(folder_));
  EXPECT_EQ(debt(), std::nullopt);
  log.stop();
  EXPECT_TRUE(testing::logged(log, "WARN").empty()) << log.messages();
  EXPECT_EQ(testing::logged(log, "INFO"),
            std::vector<std::string>{chain_line("result=ok reason=- 停机释放已确证（ctx=gate_off）")});
}

TEST_F(RecorderStopTest, SurvivingChildIsKilledAndConfirmedEvenWhenTheKillCallFails) {
  struct Case {
    const char* name;
    bool refuse;
    const char* warn;
  };
  const Case cases[] = {
      {"kill issued", false,
       "lumetra: 停机确证（fingerprint_restart）采集 pid 502 未随任务退出，直杀发出＝true，确证死亡＝true"},
      // The process ended on its own between the checks; only the alive checks decide.
      {"kill refused", true,
       "lumetra: 停机确证（fingerprint_restart）采集 pid 502 未随任务退出，直杀发出＝false，确证死亡＝true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    FakeProcesses processes;
    processes.start(502);
    if (c.refuse) processes.refuse_kills();
    options_.process = &processes;
    set_pid(502);
    write_record(502);
    EXPECT_TRUE(stop(ended_task(), "fingerprint_restart"));
    EXPECT_EQ(processes.kills(), std::vector<std::uint32_t>{502});
    EXPECT_EQ(processes.unregistered(), std::vector<std::uint32_t>{502});
    EXPECT_EQ(recorder_pid(), std::nullopt);
    EXPECT_FALSE(read_capture_pid_record(folder_));
    log.stop();
    EXPECT_EQ(testing::logged(log, "WARN"), std::vector<std::string>{c.warn});
  }
}

TEST_F(RecorderStopTest, TaskThatDoesNotEndWithoutAKnownChildLeavesATimeoutDebt) {
  testing::LogCapture log;
  EXPECT_FALSE(stop(stuck_task()));
  const auto recorded = debt();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded,
            (ReleaseFailure{
                .sub_reason = "task_stop_timeout", .pid = std::nullopt, .since = clock_->wall_now(), .count = 1}));
  log.stop();
  EXPECT_EQ(
      testing::logged(log, "WARN"),
      std::vector<std::string>{chain_line(
          "result=fail reason=camera_release_failed 停机释放未确证（ctx=gate_off，子因 task_stop_timeout，pid -），已落释放欠账")});
  EXPECT_EQ(
      testing::logged(log, "ERROR"),
      std::vector<std::string>{
          "lumetra: 停机释放未确证（gate_off，子因 task_stop_timeout，pid None），已落释放欠账——状态将如实上报 camera_release_failed，监督层持续补杀"});
  EXPECT_TRUE(testing::logged(log, "INFO").empty()) << "no ok chain line";
}

TEST_F(RecorderStopTest, ChildThatOutlivesEveryCheckLeavesAKillDebtAndAFurtherStopOnlyCountsUp) {
  testing::LogCapture log;
  // First stop: the task hangs and no child is known yet.
  EXPECT_FALSE(stop(stuck_task()));
  const WallTime first_since = clock_->wall_now();
  clock_->advance(5s);

  // Second stop: the task ended, its child survives every kill.
  processes_.start(503, /*survives_kill=*/true);
  set_pid(503);
  write_record(503);
  EXPECT_FALSE(stop(ended_task(), "child_gone"));
  EXPECT_EQ(processes_.alive_checks(503), 1 + static_cast<int>(kDeathChecks)) << "one check before the kill, 20 after";
  EXPECT_EQ(processes_.kills(), std::vector<std::uint32_t>{503});
  EXPECT_TRUE(processes_.unregistered().empty());
  EXPECT_EQ(recorder_pid(), 503u) << "an unconfirmed child keeps its pid";
  EXPECT_TRUE(read_capture_pid_record(folder_)) << "and its record";

  const auto recorded = debt();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded,
            (ReleaseFailure{.sub_reason = "task_stop_timeout", .pid = 503u, .since = first_since, .count = 2}));
  log.stop();
  EXPECT_TRUE(log.contains("停机确证（child_gone）采集 pid 503 未随任务退出，直杀发出＝true，确证死亡＝false"));
  EXPECT_TRUE(log.contains("停机释放未确证（ctx=child_gone，子因 kill_unconfirmed，pid 503），已落释放欠账"));
  EXPECT_TRUE(
      log.contains("lumetra: 停机释放未确证（child_gone，子因 kill_unconfirmed，pid Some(503)），已落释放欠账"));
}

TEST_F(RecorderStopTest, FirstUnconfirmedStopOfAKnownChildNamesKillUnconfirmed) {
  processes_.start(504, /*survives_kill=*/true);
  set_pid(504);
  EXPECT_FALSE(stop(ended_task()));
  ASSERT_TRUE(debt());
  EXPECT_EQ(debt()->sub_reason, "kill_unconfirmed");
  EXPECT_EQ(debt()->pid, 504u);

  // The same child, a task that also hangs: the time-out names the cause.
  rt_.block_on(runtime_->clear_release_failure());
  EXPECT_FALSE(stop(stuck_task()));
  EXPECT_EQ(debt()->sub_reason, "task_stop_timeout");
}

TEST_F(RecorderStopTest, ConfirmedStopClearsAnOlderDebtUnlessItsOwnProcessStillLives) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> debt_pid;  // none: a debt without a pid
    bool debt_process_alive;
    bool kept;
  };
  const Case cases[] = {
      {"debt without pid", std::nullopt, false, false},
      {"debt of this child", 600u, false, false},
      {"debt of a process that ended", 601u, false, false},
      {"debt of a process that still lives", 602u, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    FakeProcesses processes;
    options_.process = &processes;
    if (c.debt_pid && c.debt_process_alive) processes.start(*c.debt_pid);
    rt_.block_on(runtime_->clear_release_failure());
    rt_.block_on(runtime_->record_release_failure("kill_unconfirmed", c.debt_pid));
    set_pid(600);  // already ended
    EXPECT_TRUE(stop(ended_task()));
    EXPECT_EQ(debt().has_value(), c.kept);
    EXPECT_EQ(recorder_pid(), std::nullopt);
    log.stop();
    const auto warns = testing::logged(log, "WARN");
    if (c.kept) {
      EXPECT_EQ(
          warns,
          std::vector<std::string>{
              "lumetra: 本次停机释放已确证（ctx=gate_off），但账面遗留跨代释放欠账（pid Some(602)）仍存活，保留欠账待监督补杀续追，不随本次确证误清"});
    } else {
      EXPECT_TRUE(warns.empty()) << log.messages();
    }
    EXPECT_TRUE(log.contains("result=ok reason=- 停机释放已确证（ctx=gate_off）"));
  }
}

TEST_F(RecorderStopTest, ConfirmedStopLeavesANewerChildsPidAndRecord) {
  set_pid(700);
  write_record(700);
  // While being stopped, the task gets as far as starting a newer child (pid and record).
  auto task = runtime::TaskHandle::spawn(
      rt_.executor(), [](std::shared_ptr<LumetraRuntime> rt, fs::path folder) -> asio::awaitable<void> {
        try {
          asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
          co_await forever.async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
        }
        co_await asio::this_coro::reset_cancellation_state();
        co_await rt->set_recorder_pid(701);
        write_capture_pid_record(folder, {.pid = 701, .segments_dir = folder.string(), .spawned_at = WallTime{}});
      }(runtime_, folder_));
  processes_.start(701);
  EXPECT_TRUE(stop(task));
  EXPECT_EQ(processes_.unregistered(), std::vector<std::uint32_t>{700});
  EXPECT_EQ(recorder_pid(), 701u);
  ASSERT_TRUE(read_capture_pid_record(folder_));
  EXPECT_EQ(read_capture_pid_record(folder_)->pid, 701u);
}

TEST_F(RecorderStopTest, SettlingTheDebt) {
  struct Case {
    const char* name;
    std::optional<std::optional<std::uint32_t>> debt;  // outer none: no debt; inner none: without pid
    bool alive;
    std::optional<std::uint32_t> record_pid;  // the folder's capture record
    bool result;
  };
  const Case cases[] = {
      {"no debt", std::nullopt, false, std::nullopt, true},
      {"debt without pid", std::optional<std::uint32_t>{}, false, std::nullopt, false},
      {"process alive", 800u, true, 800u, false},
      {"process gone, record names it", 800u, false, 800u, true},
      {"process gone, record names another", 800u, false, 801u, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    FakeProcesses processes;
    options_.process = &processes;
    rt_.block_on(runtime_->clear_release_failure());
    remove_capture_pid_record(folder_);
    if (c.debt) rt_.block_on(runtime_->record_release_failure("task_stop_timeout", *c.debt));
    if (c.alive) processes.start(800, /*survives_kill=*/true);
    if (c.record_pid) write_record(*c.record_pid);
    const auto before = debt();

    EXPECT_EQ(settle(), c.result);
    log.stop();
    const auto record = read_capture_pid_record(folder_);
    if (!c.debt) {
      EXPECT_EQ(debt(), std::nullopt);
      EXPECT_TRUE(testing::logged(log).empty());
    } else if (!*c.debt) {
      EXPECT_EQ(debt(), before) << "unchanged";
      EXPECT_TRUE(processes.kills().empty());
      EXPECT_TRUE(testing::logged(log).empty());
    } else if (c.alive) {
      EXPECT_EQ(processes.kills(), std::vector<std::uint32_t>{800});
      ASSERT_TRUE(debt());
      EXPECT_EQ(debt()->count, 2u);
      EXPECT_EQ(debt()->sub_reason, "task_stop_timeout");
      EXPECT_EQ(testing::logged(log, "WARN"),
                std::vector<std::string>{"lumetra: 释放欠账补杀（pid 800，直杀发出＝true，第 2 次尝试）"});
      EXPECT_TRUE(processes.unregistered().empty());
      EXPECT_TRUE(record) << "the record of a live child stays";
    } else {
      EXPECT_TRUE(processes.kills().empty());
      EXPECT_EQ(processes.unregistered(), std::vector<std::uint32_t>{800});
      EXPECT_EQ(debt(), std::nullopt);
      EXPECT_EQ(record.has_value(), c.record_pid != 800u);
      EXPECT_EQ(testing::logged(log, "INFO"),
                (std::vector<std::string>{chain_line("result=ok reason=- 释放欠账补杀后确证销账（pid 800）"),
                                          "lumetra: 释放欠账已确证销账（pid 800 确认退出）"}));
    }
  }
}

}  // namespace
}  // namespace corvane::lumetra
