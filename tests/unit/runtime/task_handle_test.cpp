#include "core/runtime/task_handle.hpp"

#include <atomic>
#include <stdexcept>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/runtime/notify.hpp"
#include "core/runtime/task_runtime.hpp"
#include "unit/runtime/runtime_test_util.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::runtime::Notify;
using corvane::runtime::TaskHandle;
using corvane::runtime::TaskRuntime;
using corvane::testing::eventually;
using corvane::testing::sleep_long;

namespace {

// Notify waits do not react to cancellation: a task that ignores an abort until released.
asio::awaitable<void> wait_for_release(Notify& release) { co_await release.notified(); }

// A channel wait ends its cancellation with channel_cancelled, not operation_aborted.
asio::awaitable<void> receive_on_idle_channel() {
  asio::experimental::channel<void(boost::system::error_code, int)> channel(co_await asio::this_coro::executor);
  (void)co_await channel.async_receive(asio::use_awaitable);
}

}  // namespace

TEST(TaskHandle, EveryKindOfEndCountsAsEnded) {
  TaskRuntime rt(2);
  using corvane::runtime::TaskEnd;
  struct Case {
    const char* name;
    TaskHandle task;
    bool abort;
    TaskEnd end;
    const char* text;  // null: any non-empty text
  };
  Case cases[] = {
      {"returned", TaskHandle::spawn(rt.executor(), []() -> asio::awaitable<void> { co_return; }()), false,
       TaskEnd::kReturned, ""},
      {"threw",
       TaskHandle::spawn(rt.executor(),
                         []() -> asio::awaitable<void> {
                           throw std::runtime_error("boom");
                           co_return;
                         }()),
       false, TaskEnd::kThrew, "boom"},
      {"aborted", TaskHandle::spawn(rt.executor(), sleep_long()), true, TaskEnd::kCancelled, nullptr},
      {"aborted in a channel wait", TaskHandle::spawn(rt.executor(), receive_on_idle_channel()), true,
       TaskEnd::kCancelled, nullptr},
  };
  for (auto& c : cases) {
    if (c.abort) c.task.abort();
    EXPECT_TRUE(rt.block_on(c.task.wait_ended(60s))) << c.name;
    EXPECT_TRUE(c.task.finished()) << c.name;
    const auto outcome = c.task.outcome();
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(outcome->end, c.end) << c.name;
    if (c.text) {
      EXPECT_EQ(outcome->text, c.text) << c.name;
    } else {
      EXPECT_FALSE(outcome->text.empty()) << c.name;
    }
  }
  EXPECT_TRUE(rt.block_on(TaskHandle().wait_ended(0s))) << "an empty handle has nothing to wait for";
}

TEST(TaskHandle, WaitTimesOutWhileTheTaskRunsAndWakesEveryWaiterAtItsEnd) {
  TaskRuntime rt(2);
  Notify release;
  TaskHandle task = TaskHandle::spawn(rt.executor(), wait_for_release(release));
  task.abort();
  EXPECT_FALSE(rt.block_on(task.wait_ended(50ms)));
  EXPECT_FALSE(task.finished());
  EXPECT_EQ(task.outcome(), std::nullopt) << "no outcome while it runs";

  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) {
    rt.spawn([&]() -> asio::awaitable<void> {
      if (co_await task.wait_ended(10min)) ++woken;
    });
  }
  // Parked, not polling: nothing wakes them before the end.
  EXPECT_FALSE(rt.block_on(task.wait_ended(20ms)));
  EXPECT_EQ(woken.load(), 0);
  release.notify_one();
  EXPECT_TRUE(eventually([&] { return woken.load() == 3; }));
}

TEST(TaskHandle, AbortedTaskMayCleanUpBeforeItEnds) {
  TaskRuntime rt(2);
  std::atomic<bool> cleaned{false};
  std::atomic<bool> started{false};
  TaskHandle task = TaskHandle::spawn(
      rt.executor(), [](std::atomic<bool>& started, std::atomic<bool>& cleaned) -> asio::awaitable<void> {
        started = true;
        bool aborted = false;
        try {
          co_await sleep_long();
        } catch (const boost::system::system_error&) {
          aborted = true;
        }
        if (!aborted) co_return;
        // Further waits of an aborted task throw unless it resets its cancellation state.
        co_await asio::this_coro::reset_cancellation_state();
        asio::steady_timer step(co_await asio::this_coro::executor, 1ms);
        co_await step.async_wait(asio::use_awaitable);
        cleaned = true;
      }(started, cleaned));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  task.abort();
  EXPECT_TRUE(rt.block_on(task.wait_ended(60s)));
  EXPECT_TRUE(cleaned.load());
}
