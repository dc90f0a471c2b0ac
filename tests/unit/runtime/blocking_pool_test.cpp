#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/runtime/blocking_pool.hpp"

namespace asio = boost::asio;
using corvane::runtime::run_blocking;

TEST(RunBlocking, RunsOffTheRuntimeThreadAndResumesOnIt) {
  asio::io_context io;
  const auto runtime_thread = std::this_thread::get_id();
  std::thread::id worker, resumed;
  int value = 0;
  bool void_ran = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    value = co_await run_blocking([&] { worker = std::this_thread::get_id(); return 42; });
    co_await run_blocking([&] { void_ran = true; });
    resumed = std::this_thread::get_id();
  }, asio::detached);
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(void_ran);
  EXPECT_NE(worker, runtime_thread);
  EXPECT_EQ(resumed, runtime_thread);
}

TEST(RunBlocking, ExceptionReachesTheAwaitingCoroutine) {
  asio::io_context io;
  std::string caught;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::exception& e) {
      caught = e.what();
    }
  }, asio::detached);
  io.run();
  EXPECT_EQ(caught, "boom");
}

TEST(RunBlocking, DestroysNonTrivialCapturesOnce) {
  asio::io_context io;
  auto token = std::make_shared<int>(7);
  std::size_t length = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::string text(100, 'x');
    // Named: with g++ 12 a capturing lambda must not be a temporary inside co_await.
    auto job = [text, token] { return text.size() + static_cast<std::size_t>(*token); };
    length = co_await run_blocking(std::move(job));
  }, asio::detached);
  io.run();
  EXPECT_EQ(length, 107u);
  EXPECT_EQ(token.use_count(), 1);
}
