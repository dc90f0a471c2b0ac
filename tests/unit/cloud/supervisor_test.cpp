// The task supervisor on a two-thread runtime with a short pause: restarts, their count, the ERROR
// line and the diagnostic event of each end.
#include "core/cloud/supervisor.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/cloud/cloud_part.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::cloud {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Starts of instances and submitted events, with waits on them.
class Recorder {
 public:
  // Called on a runtime thread while the test thread may sit in wait(), so the change is made
  // under the lock and then announced.
  void started(std::uint64_t count_now) {
    std::lock_guard lock(mutex_);
    counts_at_start_.push_back(count_now);
    changed_.notify_all();
  }
  void submitted(records::DiagEvent report) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(report));
    changed_.notify_all();
  }
  std::size_t starts() {
    std::lock_guard lock(mutex_);
    return counts_at_start_.size();
  }
  // True once `done` holds; false when 60 s pass first.
  bool wait(const std::function<bool(std::size_t starts, std::size_t events)>& done) {
    // `done` runs with the mutex held, and std::mutex is not recursive: it must judge by the two
    // numbers it gets and not call back into the Recorder. It is also tested before the first
    // sleep, so a state already reached returns at once.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return done(counts_at_start_.size(), events_.size()); });
  }
  std::vector<std::uint64_t> counts_at_start() {
    std::lock_guard lock(mutex_);
    return counts_at_start_;
  }
  std::vector<records::DiagEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> counts_at_start_;
  std::vector<records::DiagEvent> events_;
};

// Keeps an instance alive for the rest of the test (the runtime drops it at the end).
asio::awaitable<void> park() {
  // One hour outlasts the 60 s limit of wait(), so a parked instance does not end and add a
  // restart during the checks.
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() {
    hub_ = ws::create_hub_state(config::HubConfig{});
    hub_->cloud.set(std::make_shared<CloudPart>([this](records::DiagEvent report) -> asio::awaitable<void> {
      recorder_.submitted(std::move(report));
      co_return;
    }));
  }

  // A loop whose instance `n` (from 1) ends as `ending(n)` says; each start is recorded with the
  // name's restart count at that moment.
  void supervise(const std::string& name, std::function<asio::awaitable<void>(int)> ending,
                 std::chrono::milliseconds pause = 50ms) {
    // `runs` is shared so that copies of the lambda count on together: whichever copy the
    // supervisor calls, the second start gives `ending` 2 and not 1 again.
    auto loop = [this, name, ending, runs = std::make_shared<int>(0)](std::shared_ptr<hub::HubState> hub) {
      EXPECT_EQ(hub, hub_);
      // Recorded before `ending` makes the coroutine, so the count is on record even for an
      // instance that returns or throws at once.
      recorder_.started(supervised_restart_count_for_tests(*hub_, name));
      return ending(++*runs);
    };
    spawn_supervised(runtime_.executor(), hub_, name, loop, SupervisorOptions{.pause = pause});
  }
  std::vector<std::string> error_lines_of(const std::string& name) const {
    std::vector<std::string> out;
    for (std::string& line : log_.messages("ERROR")) {
      // The blank after the name keeps "x" from matching the lines of a longer name such as "x2".
      if (line.find("受监督任务 " + name + " ") != std::string::npos) out.push_back(std::move(line));
    }
    return out;
  }

  testing::TempDir dir_;
  // Initialised from `dir_`, so it has to stay declared after it.
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  testing::LogCapture log_;
  Recorder recorder_;
  std::shared_ptr<hub::HubState> hub_;
  runtime::TaskRuntime runtime_{2};  // last: it ends before what its tasks use
};

// Instances 1 to 3 return and instance 4 parks. Waiting for the fourth start is enough to check
// three ends, because the test counts on an end being fully reported before the next instance
// starts.
TEST_F(SupervisorTest, ALoopThatReturnsIsRestartedEachTimeWithOneLineOneEventAndOneCount) {
  const std::uint64_t before = supervised_restart_count_for_tests(*hub_, "x");
  supervise("x", [](int n) -> asio::awaitable<void> {
    if (n > 3) co_await park();
  });
  ASSERT_TRUE(recorder_.wait([](std::size_t starts, std::size_t) { return starts >= 4; }));
  // With `before` at 0 the list is 0, 1, 2, 3: start n sees the n - 1 ends ahead of it.
  EXPECT_EQ(recorder_.counts_at_start(), (std::vector<std::uint64_t>{before, before + 1, before + 2, before + 3}));
  EXPECT_EQ(supervised_restart_count_for_tests(*hub_, "x"), before + 3);
  // The text says 5s although the fixture pauses for 50 ms: the wording does not follow
  // SupervisorOptions::pause.
  EXPECT_EQ(error_lines_of("x"), std::vector<std::string>(3, "受监督任务 x 已退出（TASK_EXITED），5s 后自拉起"));
  const auto events = recorder_.events();
  ASSERT_EQ(events.size(), 3u);
  for (const records::DiagEvent& event : events) {
    EXPECT_EQ(event.level, "error");
    EXPECT_EQ(event.step, "supervisor");
    EXPECT_EQ(event.error_code.value_or(""), "TASK_EXITED");
    EXPECT_EQ(event.message, "受监督任务 x 退出（TASK_EXITED），已计数并将在 5s 后自拉起");
  }
}

TEST_F(SupervisorTest, TheFirstInstanceStartsAtOnceAndThePauseFollowsAnEnd) {
  const std::uint64_t before = supervised_restart_count_for_tests(*hub_, "y");
  // The hour-long pause holds the state after the first end: instance 1 returns at once and
  // instance 2 is not due while the test runs.
  supervise("y", [](int) -> asio::awaitable<void> { co_return; }, 1h);
  // The end is reported in full (count, line, event) and no second instance starts in the pause.
  ASSERT_TRUE(recorder_.wait([](std::size_t starts, std::size_t events) { return starts >= 1 && events >= 1; }));
  // The count rises when an instance ends, not when the next one starts: one more here after a
  // single start.
  EXPECT_EQ(supervised_restart_count_for_tests(*hub_, "y"), before + 1);
  EXPECT_EQ(error_lines_of("y").size(), 1u);
  EXPECT_EQ(recorder_.starts(), 1u);
}

TEST_F(SupervisorTest, AnExceptionIsAPanic) {
  const std::uint64_t before = supervised_restart_count_for_tests(*hub_, "z");
  // The throw is inside a coroutine, and asio awaitables start suspended, so it surfaces when the
  // instance runs and not when the loop function is called.
  supervise("z", [](int n) -> asio::awaitable<void> {
    if (n == 1) throw std::runtime_error("loop failed");
    co_await park();
  });
  ASSERT_TRUE(recorder_.wait([](std::size_t starts, std::size_t) { return starts >= 2; }));
  EXPECT_EQ(supervised_restart_count_for_tests(*hub_, "z"), before + 1);
  EXPECT_EQ(error_lines_of("z"), std::vector<std::string>{"受监督任务 z 已退出（TASK_PANICKED），5s 后自拉起"});
  const auto events = recorder_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].error_code.value_or(""), "TASK_PANICKED");
  EXPECT_EQ(events[0].message, "受监督任务 z 退出（TASK_PANICKED），已计数并将在 5s 后自拉起");
  // The panic's own text stays out of the report.
  EXPECT_EQ(log_.text().find("loop failed"), std::string::npos);
}

TEST_F(SupervisorTest, WithoutASubmitFunctionOnlyTheLineIsWritten) {
  // Takes away the part set by the fixture. It must happen before supervise(), as the first
  // instance can end right away on another thread.
  hub_->cloud.set(nullptr);
  const std::uint64_t before = supervised_restart_count_for_tests(*hub_, "w");
  supervise("w", [](int n) -> asio::awaitable<void> {
    if (n > 2) co_await park();
  });
  // No event will come to wait for, so the third start serves as the sign that two ends have been
  // handled.
  ASSERT_TRUE(recorder_.wait([](std::size_t starts, std::size_t) { return starts >= 3; }));
  EXPECT_EQ(supervised_restart_count_for_tests(*hub_, "w"), before + 2);
  EXPECT_EQ(error_lines_of("w").size(), 2u);
  EXPECT_TRUE(recorder_.events().empty());
}

TEST_F(SupervisorTest, EachHubStateCountsOnlyItsOwnRestarts) {
  const auto other = ws::create_hub_state(config::HubConfig{});
  supervise("u", [](int n) -> asio::awaitable<void> {
    if (n > 2) co_await park();
  });
  ASSERT_TRUE(recorder_.wait([](std::size_t starts, std::size_t) { return starts >= 3; }));
  EXPECT_EQ(supervised_restart_count_for_tests(*hub_, "u"), 2u);
  EXPECT_EQ(supervised_restart_count_for_tests(*other, "u"), 0u);
  // The name is not even entered with a zero, which the count above could not tell apart.
  EXPECT_FALSE(supervised_restart_counts_for_tests(*other).contains("u"));
}

TEST_F(SupervisorTest, NamesNeverRestartedReadZero) {
  EXPECT_EQ(supervised_restart_count_for_tests(*hub_, "never-supervised"), 0u);
  EXPECT_FALSE(supervised_restart_counts_for_tests(*hub_).contains("never-supervised"));
  supervise("v", [](int) -> asio::awaitable<void> { co_await park(); });
  ASSERT_TRUE(recorder_.wait([](std::size_t starts, std::size_t) { return starts >= 1; }));
  EXPECT_EQ(supervised_restart_count_for_tests(*hub_, "v"), 0u);
  // at() throws for an unknown name, so a running loop is entered with 0 before its first restart,
  // unlike a name that was never supervised.
  EXPECT_EQ(supervised_restart_counts_for_tests(*hub_).at("v"), 0u);
}

}  // namespace
}  // namespace corvane::cloud
