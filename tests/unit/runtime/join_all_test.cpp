// Waiting for a list of tasks at once: every member's end comes back in the members' order, and a
// member that ends on another thread before the group has started the rest harms nothing. The
// hand-off executor makes that schedule certain: each member is finished on another thread before
// the thread that started it goes on (AddressSanitizer reports a list read after it was freed if
// the group's start outlives its caller).
#include "core/runtime/join_all.hpp"

#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/runtime/race.hpp"
#include "tests/support/hand_off_executor.hpp"

namespace asio = boost::asio;
using corvane::runtime::join_all;
using corvane::runtime::Joined;
using corvane::runtime::JoinMembers;
using corvane::testing::HandOffExecutor;

namespace {

asio::awaitable<int> ends_at_once(int value, std::vector<std::thread::id>& threads, std::size_t slot) {
  threads[slot] = std::this_thread::get_id();
  co_return value;
}

asio::awaitable<int> throws_at_once() {
  throw std::runtime_error("member failed");
  co_return 0;
}

// Runs `task` from the hand-off executor and returns what it produced.
template <class T>
T run_handed_off(asio::awaitable<T> task) {
  asio::io_context identity;
  std::promise<T> out;
  asio::co_spawn(asio::any_io_executor(HandOffExecutor(identity)), std::move(task),
                 [&out](std::exception_ptr error, T value) {
                   if (error) {
                     out.set_exception(error);
                   } else {
                     out.set_value(std::move(value));
                   }
                 });
  return out.get_future().get();
}

}  // namespace

TEST(JoinAll, MembersThatEndElsewhereBeforeTheStartIsOverComeBackInOrder) {
  for (const JoinMembers placement : {JoinMembers::own_strands, JoinMembers::shared_strand}) {
    SCOPED_TRACE(placement == JoinMembers::own_strands ? "own strands" : "shared strand");
    constexpr std::size_t kMembers = 6;
    std::vector<std::thread::id> threads(kMembers);
    const std::thread::id caller_thread = std::this_thread::get_id();
    const Joined<int> joined = run_handed_off([&]() -> asio::awaitable<Joined<int>> {
      std::vector<asio::awaitable<int>> members;
      for (std::size_t i = 0; i < kMembers; ++i) {
        members.push_back(i == 3 ? throws_at_once() : ends_at_once(static_cast<int>(i) * 10, threads, i));
      }
      co_return co_await join_all(std::move(members), placement);
    }());
    ASSERT_EQ(joined.errors.size(), kMembers);
    ASSERT_EQ(joined.values.size(), kMembers);
    for (std::size_t i = 0; i < kMembers; ++i) {
      if (i == 3) {
        ASSERT_TRUE(joined.errors[i]);
        EXPECT_THROW(std::rethrow_exception(joined.errors[i]), std::runtime_error);
        continue;
      }
      EXPECT_FALSE(joined.errors[i]) << i;
      EXPECT_EQ(joined.values[i], static_cast<int>(i) * 10);
      EXPECT_NE(threads[i], caller_thread) << "member " << i << " ran on the test's own thread";
    }
  }
}

// asio's ranged group never ends over no members at all.
TEST(JoinAll, AnEmptyListEndsAtOnce) {
  const Joined<int> joined = run_handed_off([]() -> asio::awaitable<Joined<int>> {
    co_return co_await join_all(std::vector<asio::awaitable<int>>{}, JoinMembers::own_strands);
  }());
  EXPECT_TRUE(joined.errors.empty());
  EXPECT_TRUE(joined.values.empty());
}
