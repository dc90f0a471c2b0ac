/*
 * Checks a wake-up primitive for coroutines: notify_one wakes the oldest waiter or, with none
 * queued, stores a single permit for the next one, while notify_all wakes those queued and stores
 * nothing. wait_for gives true for a notification and false for a time-out. Tests that need a
 * queued waiter first poll waiting(), because an earlier notify_one would leave a permit and take
 * the other path. The last two tests cover waiters whose runtime is destroyed or stopped.
 */
#include "core/runtime/notify.hpp"

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/task_runtime.hpp"
#include "unit/runtime/runtime_test_util.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::runtime::Notify;
using corvane::runtime::TaskRuntime;
using corvane::testing::eventually;

TEST(Notify, NotifyOneBeforeAnyWaiterIsKept) {
  Notify notify;
  TaskRuntime rt;
  notify.notify_one();
  std::atomic<bool> returned{false};
  rt.spawn([&]() -> asio::awaitable<void> {
    co_await notify.notified();  // takes the stored permit without waiting
    returned = true;
  });
  EXPECT_TRUE(eventually([&] { return returned.load(); }));
  // A zero time limit serves as a probe: it succeeds only if a permit is already there.
  EXPECT_FALSE(rt.block_on(notify.wait_for(0ms))) << "the permit was consumed";

  notify.notify_one();
  EXPECT_TRUE(rt.block_on(notify.wait_for(0ms))) << "wait_for takes a stored permit as well";
}

// Permits do not add up: three notifications satisfy the first wait and leave the second to time
// out.
TEST(Notify, AtMostOnePermitIsStored) {
  Notify notify;
  TaskRuntime rt;
  notify.notify_one();
  notify.notify_one();
  notify.notify_one();
  EXPECT_TRUE(rt.block_on(notify.wait_for(0ms)));
  EXPECT_FALSE(rt.block_on(notify.wait_for(20ms)));
}

TEST(Notify, SecondWaiterDoesNotGetAConsumedPermit) {
  Notify notify;
  TaskRuntime rt(2);
  notify.notify_one();
  EXPECT_TRUE(rt.block_on(notify.wait_for(10s)));
  EXPECT_FALSE(rt.block_on(notify.wait_for(50ms)));
  EXPECT_EQ(notify.waiting(), 0u) << "a timed-out waiter leaves the queue";
}

TEST(Notify, NotifyOneWakesTheOldestWaiterOnly) {
  Notify notify;
  TaskRuntime rt(2);
  std::mutex mutex;
  std::vector<int> woken;
  for (int id : {1, 2}) {
    rt.spawn([&, id]() -> asio::awaitable<void> {
      co_await notify.notified();
      std::lock_guard lock(mutex);
      woken.push_back(id);
    });
    // Starts the second waiter only once the first is queued, which fixes their order; otherwise
    // the runtime's two threads could queue them either way round.
    ASSERT_TRUE(eventually([&] { return notify.waiting() == static_cast<std::size_t>(id); }));
  }
  auto woken_count = [&] {
    // The coroutines append from the runtime's threads, so the count is read under the same lock.
    std::lock_guard lock(mutex);
    return woken.size();
  };
  notify.notify_one();
  ASSERT_TRUE(eventually([&] { return woken_count() == 1; }));
  EXPECT_EQ(notify.waiting(), 1u);
  notify.notify_one();
  ASSERT_TRUE(eventually([&] { return woken_count() == 2; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(woken, (std::vector<int>{1, 2}));
}

TEST(Notify, NotifyAllWakesEveryWaiterAndStoresNothing) {
  Notify notify;
  TaskRuntime rt(4);
  constexpr int kWaiters = 5;
  std::latch done(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    rt.spawn([&]() -> asio::awaitable<void> {
      co_await notify.notified();
      done.count_down();
    });
  }
  // All five must be queued first: notify_all leaves no permit, so a late waiter would sleep on
  // and the latch would never open.
  ASSERT_TRUE(eventually([&] { return notify.waiting() == kWaiters; }));
  notify.notify_all();
  done.wait();
  EXPECT_FALSE(rt.block_on(notify.wait_for(20ms)));
}

TEST(Notify, WaitForReportsNotificationOrTimeOut) {
  Notify notify;
  TaskRuntime rt(2);
  EXPECT_FALSE(rt.block_on(notify.wait_for(30ms)));

  // -1 stands for "not finished yet", which keeps a time-out, stored as 0, apart from a wait still
  // in progress.
  std::atomic<int> result{-1};
  rt.spawn([&]() -> asio::awaitable<void> { result = co_await notify.wait_for(60s) ? 1 : 0; });
  ASSERT_TRUE(eventually([&] { return notify.waiting() == 1; }));
  notify.notify_one();
  ASSERT_TRUE(eventually([&] { return result != -1; }));
  EXPECT_EQ(result, 1);
}

TEST(Notify, NoWakeUpIsLostBetweenThreads) {
  // Ping-pong between two runtimes: a lost wake-up would leave one side waiting forever.
  Notify ping;
  // The client sends its next ping only after the pong, so each direction has at most one
  // notification outstanding and a single stored permit is enough.
  Notify pong;
  TaskRuntime server(4);
  TaskRuntime client(2);
  constexpr int kRounds = 2000;
  server.spawn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      co_await ping.notified();
      pong.notify_one();
    }
  });
  const int rounds = client.block_on([&]() -> asio::awaitable<int> {
    int i = 0;
    for (; i < kRounds; ++i) {
      ping.notify_one();
      // The limit turns a lost wake-up into a round count below 2000 on the client's side.
      if (!co_await pong.wait_for(20s)) break;
    }
    co_return i;
  }());
  EXPECT_EQ(rounds, kRounds);
}

TEST(Notify, WaiterOfADestroyedRuntimeIsDropped) {
  Notify notify;
  {
    TaskRuntime gone;
    gone.spawn(notify.notified());
    ASSERT_TRUE(eventually([&] { return notify.waiting() == 1; }));
  }
  // Destroying the runtime destroys the suspended coroutine, which must take its entry out of the
  // queue. A stale entry would swallow the next notification.
  EXPECT_EQ(notify.waiting(), 0u);
  notify.notify_one();  // nobody to wake: kept as the permit
  TaskRuntime rt;
  EXPECT_TRUE(rt.block_on(notify.wait_for(0ms)));
}

TEST(Notify, NotificationToAStoppedRuntimeIsHandedOn) {
  Notify notify;
  // Held by pointer so that the test chooses when the runtime is destroyed, separately from
  // stopping it.
  auto stopped = std::make_unique<TaskRuntime>();
  std::atomic<bool> resumed{false};
  stopped->spawn([&]() -> asio::awaitable<void> {
    co_await notify.notified();
    resumed = true;
  });
  ASSERT_TRUE(eventually([&] { return notify.waiting() == 1; }));
  stopped->stop();
  stopped->join();
  notify.notify_one();  // reaches the waiter, which can no longer run
  // Stop and join leave the waiter queued, so it has taken the notification without being able to
  // act on it. Destroying it here must give the notification back, or the wake-up would be lost to
  // later waiters.
  stopped.reset();
  EXPECT_FALSE(resumed);
  TaskRuntime rt;
  EXPECT_TRUE(rt.block_on(notify.wait_for(0ms))) << "the notification came back as the permit";
}
