#include "core/runtime/rw_lock.hpp"

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/notify.hpp"
#include "core/runtime/task_runtime.hpp"
#include "unit/runtime/runtime_test_util.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::runtime::Notify;
using corvane::runtime::RwLock;
using corvane::runtime::RwValue;
using corvane::runtime::TaskRuntime;
using corvane::testing::eventually;
using corvane::testing::yield_now;

namespace {

// Who got the lock, in order.
class Log {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t size() const { return entries().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

}  // namespace

TEST(RwLock, WaitingWriterGoesBeforeReadersThatCameLater) {
  RwLock lock;
  TaskRuntime rt(4);
  Log log;
  auto held = lock.read_blocking();
  rt.spawn([&]() -> asio::awaitable<void> {
    auto guard = co_await lock.write();
    log.add("writer");
    co_await yield_now();
  });
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  // Readers keep arriving while the writer waits; none of them may join the held read lock.
  for (int i = 0; i < 6; ++i) {
    rt.spawn([&]() -> asio::awaitable<void> {
      auto guard = co_await lock.read();
      log.add("reader");
    });
    ASSERT_TRUE(eventually([&] { return lock.waiting() == static_cast<std::size_t>(i + 2); }));
  }
  EXPECT_FALSE(lock.try_read().owns_lock());
  EXPECT_EQ(log.size(), 0u);
  held.unlock();
  ASSERT_TRUE(eventually([&] { return log.size() == 7; }));
  EXPECT_EQ(log.entries().front(), "writer");
}

TEST(RwLock, WriterGetsInDuringAStreamOfOverlappingReaders) {
  RwLock lock;
  // One thread, two readers that each release and at once take the lock again while the other
  // holds it: the lock is never free, so only the queue lets the writer in.
  TaskRuntime rt(1);
  std::atomic<bool> written{false};
  std::atomic<long> reads{0};
  std::latch readers_done(2);
  for (int i = 0; i < 2; ++i) {
    rt.spawn([&]() -> asio::awaitable<void> {
      while (!written) {
        auto guard = co_await lock.read();
        ++reads;
        co_await yield_now();
        co_await yield_now();
      }
      readers_done.count_down();
    });
  }
  ASSERT_TRUE(eventually([&] { return reads > 100; }));
  rt.spawn([&]() -> asio::awaitable<void> {
    auto guard = co_await lock.write();
    written = true;
  });
  EXPECT_TRUE(eventually([&] { return written.load(); }));
  written = true;
  readers_done.wait();
}

TEST(RwLock, ReadersHoldTheLockTogether) {
  RwLock lock;
  Notify release;
  TaskRuntime rt(1);  // one thread: readers only overlap if the lock lets them
  constexpr int kReaders = 5;
  std::atomic<int> holding{0};
  std::latch done(kReaders);
  for (int i = 0; i < kReaders; ++i) {
    rt.spawn([&]() -> asio::awaitable<void> {
      auto guard = co_await lock.read();
      ++holding;
      co_await release.notified();
      done.count_down();
    });
  }
  ASSERT_TRUE(eventually([&] { return release.waiting() == kReaders; }));
  EXPECT_EQ(holding, kReaders);
  EXPECT_FALSE(lock.try_write().owns_lock());
  release.notify_all();
  done.wait();
  ASSERT_TRUE(eventually([&] { return lock.try_write().owns_lock(); }));
}

TEST(RwLock, ReadersQueuedBehindAWriterGetInTogetherAfterIt) {
  RwLock lock;
  Notify release;
  TaskRuntime rt(4);
  Log log;
  std::atomic<int> holding{0};
  auto writing = lock.write_blocking();
  for (int i = 0; i < 3; ++i) {
    rt.spawn([&]() -> asio::awaitable<void> {
      auto guard = co_await lock.read();
      ++holding;
      log.add("reader");
      co_await release.notified();
    });
    ASSERT_TRUE(eventually([&] { return lock.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  rt.spawn([&]() -> asio::awaitable<void> {
    auto guard = co_await lock.write();
    log.add("writer");
  });
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 4; }));
  writing.unlock();
  ASSERT_TRUE(eventually([&] { return release.waiting() == 3; }));
  EXPECT_EQ(holding, 3);
  EXPECT_EQ(lock.waiting(), 1u) << "the second writer waits for the readers";
  release.notify_all();
  ASSERT_TRUE(eventually([&] { return log.size() == 4; }));
  EXPECT_EQ(log.entries().back(), "writer");
}

TEST(RwLock, ExcludesWritersUnderLoadFromTasksAndThreads) {
  RwLock lock;
  TaskRuntime rt(4);
  constexpr int kTasks = 8;
  constexpr int kThreads = 2;
  constexpr int kRounds = 200;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  long counter = 0;  // written only under the write lock
  auto enter_write = [&] {
    if (writers.fetch_add(1) != 0 || readers.load() != 0) ++violations;
  };
  auto enter_read = [&] {
    readers.fetch_add(1);
    if (writers.load() != 0) ++violations;
  };
  std::latch done(kTasks + kThreads);
  for (int t = 0; t < kTasks; ++t) {
    rt.spawn([&, t]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 3 == 0) {
          auto guard = co_await lock.write();
          enter_write();
          const long seen = counter;
          co_await yield_now();
          counter = seen + 1;
          writers.fetch_sub(1);
        } else {
          auto guard = co_await lock.read();
          enter_read();
          co_await yield_now();
          readers.fetch_sub(1);
        }
      }
      done.count_down();
    });
  }
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 2 == 0) {
          auto guard = lock.write_blocking();
          enter_write();
          const long seen = counter;
          std::this_thread::yield();
          counter = seen + 1;
          writers.fetch_sub(1);
        } else {
          auto guard = lock.read_blocking();
          enter_read();
          std::this_thread::yield();
          readers.fetch_sub(1);
        }
      }
      done.count_down();
    });
  }
  done.wait();
  long expected = 0;
  for (int t = 0; t < kTasks; ++t)
    for (int i = 0; i < kRounds; ++i) expected += (i + t) % 3 == 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRounds; ++i) expected += (i + t) % 2 == 0;
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(counter, expected);
  EXPECT_EQ(lock.waiting(), 0u);
}

TEST(RwLock, WaiterOfADestroyedRuntimeIsDropped) {
  RwLock lock;
  auto writing = lock.write_blocking();
  {
    TaskRuntime gone;
    gone.spawn([&]() -> asio::awaitable<void> { auto guard = co_await lock.write(); });
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  }
  EXPECT_EQ(lock.waiting(), 0u);
  writing.unlock();
  EXPECT_TRUE(lock.try_write().owns_lock());
}

TEST(RwLock, GrantToAStoppedRuntimeIsGivenBack) {
  RwLock lock;
  auto stopped = std::make_unique<TaskRuntime>();
  std::atomic<bool> resumed{false};
  auto writing = lock.write_blocking();
  stopped->spawn([&]() -> asio::awaitable<void> {
    auto guard = co_await lock.read();
    resumed = true;
  });
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  stopped->stop();
  stopped->join();
  writing.unlock();  // the read lock goes to the waiter, which can no longer run
  EXPECT_FALSE(lock.try_write().owns_lock());
  stopped.reset();
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(lock.try_write().owns_lock());
}

TEST(RwValue, GivesGuardedAccessAndCopies) {
  RwValue<std::vector<int>> value(2, 7);
  TaskRuntime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto w = co_await value.write();
    w->push_back(9);
  }());
  const auto copy = rt.block_on(value.copy());
  EXPECT_EQ(copy, (std::vector<int>{7, 7, 9}));
  {
    auto r = value.read_blocking();
    EXPECT_EQ(r->size(), 3u);
  }
  value.write_blocking()->clear();
  EXPECT_TRUE(rt.block_on(value.copy()).empty());
}
