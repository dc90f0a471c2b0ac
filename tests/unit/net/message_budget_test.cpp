// The message budget on a single-threaded runtime, so that "waits" is exact: a task that parked is
// still parked after the runtime ran everything that was ready.
#include "core/net/message_budget.hpp"

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/runtime/task_runtime.hpp"

using namespace corvane;
namespace asio = boost::asio;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kKiB = std::size_t{1} << 10;

// Lets every task that is ready run until it parks.
asio::awaitable<void> settle() {
  for (int i = 0; i < 8; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(MessageBudgetTest, TheOldestMessageGrowsToTheHardLimitWhileNewerOnesWait) {
  runtime::TaskRuntime rt(1, "budget-test");
  auto budget = net::MessageBudget::create(10 * kMiB, 20 * kMiB);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    net::MessageBudget::Lease oldest = budget->lease();
    net::MessageBudget::Lease newer = budget->lease();
    net::MessageBudget::Lease small = budget->lease();

    EXPECT_TRUE(co_await budget->grow(oldest, 8 * kMiB));
    EXPECT_TRUE(co_await budget->grow(newer, 4 * kKiB));
    // Past the soft limit and not the oldest: waits.
    std::optional<bool> newer_grown;
    asio::co_spawn(
        executor, [&]() -> asio::awaitable<void> { newer_grown = co_await budget->grow(newer, 4 * kMiB); },
        asio::detached);
    co_await settle();
    EXPECT_EQ(newer_grown, std::nullopt);

    // The oldest goes past the soft limit, up to the hard one.
    EXPECT_TRUE(co_await budget->grow(oldest, 10 * kMiB));
    // A small message still gets through.
    EXPECT_TRUE(co_await budget->grow(small, 4 * kKiB));
    EXPECT_EQ(budget->used(), 18 * kMiB + 8 * kKiB);
    // Past the hard limit the oldest is refused, and keeps what it had until it lets go.
    EXPECT_FALSE(co_await budget->grow(oldest, 4 * kMiB));
    EXPECT_EQ(oldest.held(), 18 * kMiB);
    co_await settle();
    EXPECT_EQ(newer_grown, std::nullopt);

    oldest.release();
    co_await settle();
    EXPECT_EQ(newer_grown, std::optional<bool>(true));
    EXPECT_EQ(newer.held(), 4 * kMiB + 4 * kKiB);
    newer.release();
    small.release();
    EXPECT_EQ(budget->used(), 0u);
  }());
}

TEST(MessageBudgetTest, AWaitingMessageBecomesTheOldestWhenTheOthersAreDone) {
  runtime::TaskRuntime rt(1, "budget-test");
  auto budget = net::MessageBudget::create(4 * kMiB, 8 * kMiB);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto first = std::make_unique<net::MessageBudget::Lease>(budget->lease());
    net::MessageBudget::Lease second = budget->lease();
    EXPECT_TRUE(co_await budget->grow(*first, 3 * kMiB));
    EXPECT_TRUE(co_await budget->grow(second, 1 * kMiB));
    // Needs more than the hard limit leaves beside the first message: waits, not refused.
    std::optional<bool> grown;
    asio::co_spawn(
        executor, [&]() -> asio::awaitable<void> { grown = co_await budget->grow(second, 6 * kMiB); }, asio::detached);
    co_await settle();
    EXPECT_EQ(grown, std::nullopt);
    first.reset();  // a lease that goes away gives its room back
    co_await settle();
    EXPECT_EQ(grown, std::optional<bool>(true));
    EXPECT_EQ(budget->used(), 7 * kMiB);
  }());
}

// Asks for `bytes` more for each lease, each in a task of its own; `granted` counts the grants.
void grow_each(const asio::any_io_executor& executor, net::MessageBudget& budget,
               std::vector<net::MessageBudget::Lease>& leases, std::size_t bytes, int& granted) {
  for (auto& lease : leases) {
    asio::co_spawn(
        executor,
        [&budget, &lease, bytes, &granted]() -> asio::awaitable<void> {
          if (co_await budget.grow(lease, bytes)) ++granted;
        },
        asio::detached);
  }
}

// No message holds more than the largest message, the oldest included; and however large and small
// messages fill the room past the soft limit, first parts still find some: up to the largest one,
// the rest of small messages to a quarter of the way to the hard limit, first parts to the limit.
TEST(MessageBudgetTest, NoMessageHoldsMoreThanTheLargestAndFirstPartsAlwaysFindRoom) {
  runtime::TaskRuntime rt(1, "budget-test");
  auto budget = net::MessageBudget::create(4 * kMiB, 8 * kMiB, 1 * kMiB);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<net::MessageBudget::Lease> large;
    for (int i = 0; i < 4; ++i) {
      large.push_back(budget->lease());
      EXPECT_TRUE(co_await budget->grow(large.back(), 1 * kMiB));  // exactly the largest
    }
    // The oldest may go past the soft limit, but never past the largest message.
    EXPECT_FALSE(co_await budget->grow(large.front(), 1));
    EXPECT_EQ(large.front().held(), 1 * kMiB);
    net::MessageBudget::Lease too_large = budget->lease();
    EXPECT_FALSE(co_await budget->grow(too_large, 1 * kMiB + 1));  // however much room there is
    EXPECT_EQ(too_large.held(), 0u);

    // Small messages of 64 KiB: each first part passes, the rest only up to 5 MiB in all.
    std::vector<net::MessageBudget::Lease> small(32);
    int rest_granted = 0;
    for (auto& lease : small) {
      lease = budget->lease();
      EXPECT_TRUE(co_await budget->grow(lease, 4 * kKiB));
    }
    grow_each(executor, *budget, small, 60 * kKiB, rest_granted);
    co_await settle();
    EXPECT_EQ(rest_granted, static_cast<int>((1 * kMiB - 32 * 4 * kKiB) / (60 * kKiB)));
    // A first part of every one of 512 connections still passes.
    std::vector<net::MessageBudget::Lease> firsts(512);
    int firsts_granted = 0;
    for (auto& lease : firsts) lease = budget->lease();
    grow_each(executor, *budget, firsts, 4 * kKiB, firsts_granted);
    co_await settle();
    EXPECT_EQ(firsts_granted, 512);

    // The room the large messages give back lets the waiting small ones finish.
    large.clear();
    co_await settle();
    EXPECT_EQ(rest_granted, 32);
    small.clear();
    firsts.clear();
    EXPECT_EQ(budget->used(), 0u);
  }());
}

}  // namespace
