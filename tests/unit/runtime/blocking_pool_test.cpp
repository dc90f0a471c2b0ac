#include "core/runtime/blocking_pool.hpp"

#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "core/runtime/stoppable_job.hpp"
#include "tests/support/eventually.hpp"

namespace asio = boost::asio;
using corvane::runtime::run_blocking;

TEST(RunBlocking, RunsOffTheRuntimeThreadAndResumesOnIt) {
  asio::io_context io;
  const auto runtime_thread = std::this_thread::get_id();
  std::thread::id worker, resumed;
  int value = 0;
  bool void_ran = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        value = co_await run_blocking([&] {
          worker = std::this_thread::get_id();
          return 42;
        });
        co_await run_blocking([&] { void_ran = true; });
        resumed = std::this_thread::get_id();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(void_ran);
  EXPECT_NE(worker, runtime_thread);
  EXPECT_EQ(resumed, runtime_thread);
}

TEST(RunBlocking, ExceptionReachesTheAwaitingCoroutine) {
  asio::io_context io;
  std::string caught;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::exception& e) {
          caught = e.what();
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(caught, "boom");
}

TEST(RunBlocking, DestroysNonTrivialCapturesOnce) {
  asio::io_context io;
  auto token = std::make_shared<int>(7);
  std::size_t length = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::string text(100, 'x');
        // Named: with g++ 12 a capturing lambda must not be a temporary inside co_await.
        auto job = [text, token] { return text.size() + static_cast<std::size_t>(*token); };
        length = co_await run_blocking(std::move(job));
      },
      asio::detached);
  io.run();
  EXPECT_EQ(length, 107u);
  EXPECT_EQ(token.use_count(), 1);
}

// A runtime torn down as soon as its last coroutine resumed from the pool: the pool thread must be
// done with the runtime (its post, its copy of the strand executor) before the runtime is gone.
// Without that, this loop corrupts the heap within a few thousand rounds.
TEST(RunBlocking, ARuntimeDestroyedRightAfterTheResumeIsNotTouchedAgain) {
  for (int round = 0; round < 3000; ++round) {
    auto io = std::make_unique<asio::io_context>();
    int value = 0;
    {
      auto strand = asio::make_strand(*io);
      asio::co_spawn(
          strand,
          [&value, round]() -> asio::awaitable<void> {
            value = co_await run_blocking([] { return 7; });
            if (round % 2 == 1) value += co_await corvane::runtime::run_stoppable([](std::stop_token) { return 1; });
          },
          asio::detached);
    }
    std::thread runner([&io] { io->run(); });
    runner.join();
    io.reset();
    ASSERT_EQ(value, round % 2 == 1 ? 8 : 7) << "round " << round;
  }
}

namespace {

asio::awaitable<void> wait_for_a_stop(std::shared_ptr<int> owned, std::promise<void>* started) {
  const std::shared_ptr<int> keep = std::move(owned);  // held by the frame that waits
  co_await corvane::runtime::run_stoppable([started](std::stop_token stop) {
    started->set_value();
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, stop, [] { return false; });
  });
}

}  // namespace

// A context destroyed while a job of its coroutine still runs: the job is asked to stop, and the
// frame waiting for it is destroyed with the context, so what the frame owns (a child process, a
// file) does not outlive its runtime.
TEST(RunStoppable, AContextDestroyedWhileTheJobRunsStopsItAndEndsTheWaitingFrame) {
  auto io = std::make_unique<asio::io_context>();
  auto owned = std::make_shared<int>(1);
  const std::weak_ptr<int> watch = owned;
  std::promise<void> started;
  asio::co_spawn(*io, wait_for_a_stop(std::move(owned), &started), asio::detached);
  std::thread runner([&io] { io->run(); });
  started.get_future().wait();
  io->stop();
  runner.join();
  io.reset();
  EXPECT_TRUE(watch.expired());
}

namespace {

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace

// The pool starts a thread for each job that finds none idle, up to its cap, names them
// "blocking-<n>", and lets them end once idle.
TEST(BlockingPool, GrowsWithTheWorkUpToItsCapAndShrinksWhenIdle) {
  using corvane::runtime::BlockingPool;
  BlockingPool pool(3, std::chrono::milliseconds(50));
  EXPECT_EQ(pool.thread_count_for_tests(), 0u);

  // Four jobs that wait for each other's start: three run at once (the cap), the fourth later.
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;
  int most = 0;
  bool release = false;
  std::set<std::string> names;
  std::latch all_done(4);
  for (int i = 0; i < 4; ++i) {
    asio::post(pool, [&] {
      {
        std::unique_lock lock(mutex);
        names.insert(thread_name());
        most = std::max(most, ++running);
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        --running;
      }
      all_done.count_down();
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return running == 3; }));
    EXPECT_EQ(pool.thread_count_for_tests(), 3u);
    release = true;
    cv.notify_all();
  }
  all_done.wait();
  EXPECT_EQ(most, 3);
  EXPECT_EQ(names, (std::set<std::string>{"blocking-1", "blocking-2", "blocking-3"}));
  EXPECT_TRUE(corvane::testing::eventually([&] { return pool.thread_count_for_tests() == 0; }));

  // A new job after that gets a thread again, and the lowest free name.
  std::promise<std::string> name;
  asio::post(pool, [&] { name.set_value(thread_name()); });
  EXPECT_EQ(name.get_future().get(), "blocking-1");
}

// After a burst, a light steady load (one short job at a time) is served by the thread that went
// idle last: the burst's other threads age out instead of taking turns and restarting their idle
// time with every job.
TEST(BlockingPool, ALightSteadyLoadAfterABurstLeavesAtMostTwoSpareThreads) {
  using corvane::runtime::BlockingPool;
  BlockingPool pool(16, std::chrono::milliseconds(500));
  constexpr int kBurst = 8;
  std::latch started(kBurst);
  std::latch release(1);
  std::latch burst_done(kBurst);
  for (int i = 0; i < kBurst; ++i) {
    asio::post(pool, [&] {
      started.count_down();
      release.wait();
      burst_done.count_down();
    });
  }
  started.wait();
  ASSERT_EQ(pool.thread_count_for_tests(), static_cast<std::size_t>(kBurst));
  release.count_down();
  burst_done.wait();

  // One job every few milliseconds, each awaited: one thread busy, the rest spare.
  const bool shrank = corvane::testing::eventually([&] {
    std::promise<void> ran;
    asio::post(pool, [&] { ran.set_value(); });
    ran.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the load's pace, not a wait
    return pool.thread_count_for_tests() <= 3;
  });
  EXPECT_TRUE(shrank) << pool.thread_count_for_tests() << " threads under a load of one job at a time";
}
