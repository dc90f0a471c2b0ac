#include "core/runtime/race.hpp"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>
#include <variant>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "core/runtime/task_runtime.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "unit/runtime/runtime_test_util.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::runtime::race;
using corvane::testing::LogCapture;
using corvane::testing::run_coro;
using corvane::testing::sleep_long;
using corvane::testing::yield_now;

namespace {

asio::awaitable<int> value_after_turns(int value, int turns) {
  for (int i = 0; i < turns; ++i) co_await yield_now();
  co_return value;
}

asio::awaitable<int> throws_after_turns(std::string text, int turns) {
  for (int i = 0; i < turns; ++i) co_await yield_now();
  throw std::runtime_error(text);
}

// A side that answers its cancellation with a fault of its own.
asio::awaitable<int> fails_when_cancelled() {
  try {
    co_await sleep_long();
  } catch (const boost::system::system_error&) {
    throw std::runtime_error("cleanup after the cancellation failed");
  }
  co_return 0;
}

std::string panic_lines(const LogCapture& log) {
  std::string out;
  for (const auto& line : log.messages("ERROR")) {
    if (line.starts_with("panic: ")) out += line + "\n";
  }
  return out;
}

}  // namespace

// The first side to finish decides, also when it throws: a later success of the other side does
// not hide the exception.
TEST(Race, AnExceptionOfTheFirstSideToFinishIsRethrown) {
  auto raced = []() -> asio::awaitable<int> {
    auto first = co_await race(throws_after_turns("boom", 0), value_after_turns(7, 20));
    co_return first.index() == 1 ? std::get<1>(first) : -1;
  };
  try {
    const int got = run_coro(raced());
    FAIL() << "the race returned " << got << " and dropped the exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

// A side that loses and then throws something other than its cancellation is still seen: the
// winner's result stands and the exception is logged as a panic with the race's place.
TEST(Race, AnExceptionOfALosingSideIsLoggedAsAPanic) {
  auto log = LogCapture::of_target("corvane_core::runtime");
  auto raced = []() -> asio::awaitable<int> {
    auto first = co_await race(value_after_turns(5, 1), fails_when_cancelled());
    co_return first.index() == 0 ? std::get<0>(first) : -1;
  };
  EXPECT_EQ(run_coro(raced()), 5);
  const std::string panics = panic_lines(log);
  EXPECT_NE(panics.find("panic: cleanup after the cancellation failed（位置 "), std::string::npos) << panics;
  EXPECT_NE(panics.find("race_test.cpp:"), std::string::npos) << panics;
}

// Ordinary outcomes: the first side's value in its own alternative (void sides as monostate), and
// a side cancelled by the race with its usual operation_aborted is no panic.
TEST(Race, TheFirstSideWinsAndOrdinaryCancellationsAreQuiet) {
  auto log = LogCapture::of_target("corvane_core::runtime");
  auto two = []() -> asio::awaitable<std::size_t> {
    auto first = co_await race(sleep_long(), value_after_turns(3, 2));
    EXPECT_EQ(std::get<1>(first), 3);
    co_return first.index();
  };
  EXPECT_EQ(run_coro(two()), 1u);
  auto three = []() -> asio::awaitable<std::size_t> {
    auto first = co_await race(value_after_turns(1, 30), sleep_long(), yield_now());
    co_return first.index();
  };
  EXPECT_EQ(run_coro(three()), 2u);
  // A race that is itself cancelled: its sides end by the cancellation, which goes on as itself.
  auto outer = []() -> asio::awaitable<std::size_t> {
    auto inner = []() -> asio::awaitable<void> { co_await race(sleep_long(), sleep_long()); };
    auto first = co_await race(inner(), value_after_turns(9, 3));
    co_return first.index();
  };
  EXPECT_EQ(run_coro(outer()), 1u);
  // A side waiting on a channel ends with the channel's own cancellation code.
  auto channel = []() -> asio::awaitable<std::size_t> {
    asio::experimental::channel<void(boost::system::error_code, int)> values(co_await asio::this_coro::executor, 1);
    auto first = co_await race(values.async_receive(asio::use_awaitable), value_after_turns(4, 3));
    co_return first.index();
  };
  EXPECT_EQ(run_coro(channel()), 1u);
  EXPECT_EQ(panic_lines(log), "");
}

// On an executor of several threads, the sides take turns: a side that ends cancels the others,
// which must not be running on another thread at that moment. The losing sides would end by
// themselves long after the winner, so a cancellation that never reached them shows as a side that
// was not cancelled, not as a hang.
TEST(Race, SidesOnAnExecutorOfSeveralThreadsNeverRunAtOnce) {
  corvane::runtime::TaskRuntime runtime(4);
  constexpr int kLosersTurns = 20000;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> cancelled{0};
  // Each turn holds its thread a little, so that a side running beside it would be seen.
  auto turns = [&](int count) -> asio::awaitable<int> {
    try {
      for (int i = 0; i < count; ++i) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        for (int spin = 0; spin < 2000 && !overlapped; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
        inside.fetch_sub(1);
        co_await yield_now();
      }
    } catch (...) {
      if (corvane::runtime::is_cancellation(std::current_exception())) ++cancelled;
      throw;
    }
    co_return count;
  };
  for (int round = 0; round < 20 && !overlapped; ++round) {
    cancelled = 0;
    const auto first = runtime.block_on(race(turns(500), turns(kLosersTurns), turns(kLosersTurns)));
    EXPECT_EQ(first.index(), 0u);
    EXPECT_EQ(cancelled.load(), 2) << "round " << round << ": the losing sides ran on to their own end";
  }
  EXPECT_FALSE(overlapped.load()) << "two sides of one race ran at the same time";
  // A race cancelled from outside, from the thread of the outer race's winner, while its sides run.
  auto endless = [&]() -> asio::awaitable<void> { co_await race(turns(kLosersTurns), turns(kLosersTurns)); };
  for (int round = 0; round < 20; ++round) {
    cancelled = 0;
    const auto first = runtime.block_on(race(endless(), value_after_turns(round, 50 + round)));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_EQ(cancelled.load(), 2) << "round " << round << ": the cancelled race's sides ran on to their own end";
  }
}
