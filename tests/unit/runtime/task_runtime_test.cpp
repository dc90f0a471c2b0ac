#include "core/runtime/task_runtime.hpp"

#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/runtime/notify.hpp"
#include "unit/runtime/runtime_test_util.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::runtime::Notify;
using corvane::runtime::TaskRuntime;
using corvane::testing::eventually;

TEST(TaskRuntime, BlockOnGivesTheResultOfATaskRunOnTheRuntime) {
  TaskRuntime rt;
  const auto caller = std::this_thread::get_id();
  const auto ran_on = rt.block_on([]() -> asio::awaitable<std::thread::id> {
    co_await corvane::testing::yield_now();
    co_return std::this_thread::get_id();
  }());
  EXPECT_NE(ran_on, caller);

  auto owned = rt.block_on([]() -> asio::awaitable<std::unique_ptr<int>> { co_return std::make_unique<int>(7); }());
  ASSERT_TRUE(owned);
  EXPECT_EQ(*owned, 7);

  bool ran = false;
  rt.block_on([&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  }());
  EXPECT_TRUE(ran);
}

TEST(TaskRuntime, BlockOnRethrowsTheTaskException) {
  TaskRuntime rt(2);
  auto failing = []() -> asio::awaitable<int> {
    co_await corvane::testing::yield_now();
    throw std::runtime_error("root failed");
  };
  try {
    rt.block_on(failing());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "root failed");
  }
  // The runtime is still usable afterwards.
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 5; }()), 5);
}

TEST(TaskRuntime, SingleThreadedRunsEveryTaskOnItsOneThread) {
  TaskRuntime rt(1);
  std::mutex mutex;
  std::set<std::thread::id> seen;
  std::latch done(20);
  for (int i = 0; i < 20; ++i) {
    rt.spawn([&]() -> asio::awaitable<void> {
      for (int step = 0; step < 3; ++step) {
        {
          std::lock_guard lock(mutex);
          seen.insert(std::this_thread::get_id());
        }
        co_await corvane::testing::yield_now();
      }
      done.count_down();
    });
  }
  done.wait();
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
}

TEST(TaskRuntime, MultiThreadedRunsTasksAtTheSameTime) {
  constexpr int kThreads = 4;
  TaskRuntime rt(kThreads);
  EXPECT_EQ(rt.thread_count_for_tests(), 4u);
  // Every task blocks until all of them have arrived: only possible with four threads at work.
  std::latch all_in(kThreads);
  std::latch done(kThreads);
  std::mutex mutex;
  std::set<std::thread::id> seen;
  for (int i = 0; i < kThreads; ++i) {
    rt.spawn([&]() -> asio::awaitable<void> {
      {
        std::lock_guard lock(mutex);
        seen.insert(std::this_thread::get_id());
      }
      all_in.arrive_and_wait();
      done.count_down();
      co_return;
    });
  }
  done.wait();
  EXPECT_EQ(seen.size(), 4u);
}

// Threads are named after the runtime and numbered; a long name is cut to leave room for the number.
TEST(TaskRuntime, ThreadsCarryTheRuntimeNameAndANumber) {
  for (const auto& [name, expected] : std::vector<std::pair<std::string, std::set<std::string>>>{
           {"cloud", {"cloud-1", "cloud-2"}}, {"a-very-long-runtime", {"a-very-long-r-1", "a-very-long-r-2"}}}) {
    TaskRuntime rt(2, name);
    std::latch all_in(2);
    std::latch done(2);
    std::mutex mutex;
    std::set<std::string> names;
    for (int i = 0; i < 2; ++i) {
      rt.spawn([&]() -> asio::awaitable<void> {
        char text[16] = {};
        pthread_getname_np(pthread_self(), text, sizeof text);
        {
          std::lock_guard lock(mutex);
          names.insert(text);
        }
        all_in.arrive_and_wait();
        done.count_down();
        co_return;
      });
    }
    done.wait();
    EXPECT_EQ(names, expected);
  }
}

TEST(TaskRuntime, EscapingExceptionsGoToTheHookAndTheRuntimeGoesOn) {
  TaskRuntime rt(2);
  std::mutex mutex;
  std::vector<std::string> reported;
  rt.set_error_hook_for_tests([&](std::string_view message) {
    std::lock_guard lock(mutex);
    reported.emplace_back(message);
  });
  rt.spawn([]() -> asio::awaitable<void> {
    co_await corvane::testing::yield_now();
    throw std::runtime_error("task broke");
  });
  rt.spawn([]() -> asio::awaitable<void> {
    co_await corvane::testing::yield_now();
    throw 42;
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return reported.size() == 2;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::multiset<std::string>(reported.begin(), reported.end()),
              (std::multiset<std::string>{"task broke", "unknown exception"}));
  }
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 1; }()), 1);
}

TEST(TaskRuntime, SpawnedCallableOutlivesTheCall) {
  TaskRuntime rt;
  std::string out;
  std::latch done(1);
  {
    auto text = std::make_shared<std::string>("kept alive");
    rt.spawn([text, &out, &done]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
      co_await timer.async_wait(asio::use_awaitable);
      out = *text;
      done.count_down();
    });
  }
  done.wait();
  EXPECT_EQ(out, "kept alive");
}

TEST(TaskRuntime, StopReleasesAWaitingBlockOn) {
  Notify never;
  TaskRuntime rt(2);
  std::string error;
  std::thread caller([&] {
    try {
      rt.block_on(never.notified());
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  ASSERT_TRUE(eventually([&] { return never.waiting() == 1; }));
  rt.stop();
  caller.join();
  EXPECT_EQ(error, "task runtime stopped before the task finished");
  EXPECT_TRUE(rt.stopped());
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> { co_return; }()), std::runtime_error);
}

TEST(TaskRuntime, BlockOnFromItsOwnThreadIsRefused) {
  TaskRuntime rt;
  const bool refused = rt.block_on([&]() -> asio::awaitable<bool> {
    try {
      rt.block_on([]() -> asio::awaitable<void> { co_return; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(refused);
}
