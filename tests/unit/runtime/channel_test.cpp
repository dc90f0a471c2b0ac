// The point-to-point channels between a plain thread and its owner: ends seen from both sides,
// waiting senders and receivers on threads and on a runtime.
#include "core/runtime/channel.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/run_coro.hpp"

namespace asio = boost::asio;
using corvane::runtime::bounded_channel;
using corvane::runtime::ChannelError;
using corvane::runtime::unbounded_channel;
using namespace std::chrono_literals;

TEST(UnboundedChannel, KeepsOrderTimesOutEmptyAndSeesEitherEnd) {
  auto [tx, rx] = unbounded_channel<std::string>();
  EXPECT_EQ(rx.try_recv().error(), ChannelError::kEmpty);
  EXPECT_EQ(rx.recv_for(5ms).error(), ChannelError::kEmpty);
  // No limit holds these sends back: all 100 succeed with nobody reading.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(tx.send(std::to_string(i)));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(*rx.recv_for(1s), std::to_string(i));

  // What was sent before the sender went is still read, then Closed, without waiting out the time.
  EXPECT_TRUE(tx.send("last"));
  {
    // Moving the end into a local drops it at the closing brace, while the name `tx` itself stays
    // in scope to the end of the test.
    auto gone = std::move(tx);
  }
  EXPECT_EQ(*rx.recv_for(60s), "last");
  EXPECT_EQ(rx.recv_for(60s).error(), ChannelError::kClosed);

  auto [tx2, rx2] = unbounded_channel<int>();
  EXPECT_FALSE(tx2.receiver_gone());
  {
    auto gone = std::move(rx2);
  }
  EXPECT_TRUE(tx2.receiver_gone());
  EXPECT_FALSE(tx2.send(1));
}

// Either event may come before the other thread begins to wait or after; the result must be the
// same.
TEST(UnboundedChannel, AWaitingReceiverWakesForASendAndForTheSenderLeaving) {
  auto [tx, rx] = unbounded_channel<int>();
  auto got = std::async(std::launch::async, [&rx] { return rx.recv_for(60s); });
  EXPECT_TRUE(tx.send(7));
  EXPECT_EQ(*got.get(), 7);

  // The first future has already been collected, so two threads never use `rx` at once.
  auto closed = std::async(std::launch::async, [&rx] { return rx.recv_for(60s); });
  {
    auto gone = std::move(tx);
  }
  EXPECT_EQ(closed.get().error(), ChannelError::kClosed);
}

TEST(BoundedChannel, AFullChannelHoldsTheSenderUntilThereIsRoom) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_TRUE(tx.send_blocking(1));
  EXPECT_TRUE(tx.send_blocking(2));
  // Runs on its own thread because with both places taken this send would block the test, which is
  // also the reader.
  auto third = std::async(std::launch::async, [&tx] { return tx.send_blocking(3); });
  // The third value cannot be in the channel before a place is free.
  EXPECT_EQ(*rx.recv_blocking_for(60s), 1);
  // Taking out 1 frees the one place the waiting send needs, so it can finish before 2 and 3 are
  // read.
  EXPECT_TRUE(third.get());
  EXPECT_EQ(*rx.recv_blocking_for(60s), 2);
  EXPECT_EQ(*rx.recv_blocking_for(60s), 3);
  EXPECT_EQ(rx.try_recv().error(), ChannelError::kEmpty);
}

TEST(BoundedChannel, ASenderWaitingOnAFullChannelIsReleasedWhenTheReceiverGoes) {
  auto [tx, rx] = bounded_channel<int>(1);
  EXPECT_TRUE(tx.send_blocking(1));
  // Whether this send is already waiting when the receiver goes or starts afterwards, it must
  // return false rather than block.
  auto blocked = std::async(std::launch::async, [&tx] { return tx.send_blocking(2); });
  {
    auto gone = std::move(rx);
  }
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(tx.send_blocking(3));
}

TEST(BoundedChannel, TheOwnerAwaitsValuesOnItsRuntimeUntilTheSenderEnds) {
  auto [tx, rx] = bounded_channel<int>(64);
  // The closure owns the sending end, so the end goes away when the thread finishes. That is what
  // turns the owner's last recv into kClosed after the 500 values; with 64 places, the sender may
  // have to wait for the owner on the way.
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 500; ++i) {
      if (!tx.send_blocking(i)) return;
    }
  });
  const auto seen = corvane::testing::run_coro([&rx]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> values;
    for (;;) {
      auto got = co_await rx.recv();
      if (!got) {
        EXPECT_EQ(got.error(), ChannelError::kClosed);
        co_return values;
      }
      values.push_back(*got);
    }
  }());
  sender.join();
  ASSERT_EQ(seen.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[i], i);

  auto [tx2, rx2] = bounded_channel<int>(1);
  // `tx2` is still alive here, so the time limit gives kEmpty and not kClosed.
  const auto waited = corvane::testing::run_coro(
      [&rx2]() -> asio::awaitable<std::expected<int, ChannelError>> { co_return co_await rx2.recv_for(5ms); }());
  EXPECT_EQ(waited.error(), ChannelError::kEmpty);
}

TEST(BoundedChannel, AReceiverParkedOnAStoppedRuntimeReleasesItsEnd) {
  auto [tx, rx] = bounded_channel<int>(1);
  std::promise<void> parked;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [rx = std::move(rx), &parked]() mutable -> asio::awaitable<void> {
          // Moves the receiver into the coroutine's frame. Destroying the context destroys the
          // suspended frame, and `own` with it, which is how the sender learns that nobody will
          // read.
          auto own = std::move(rx);
          parked.set_value();
          (void)co_await own.recv();
        },
        asio::detached);
    io.run_one();  // starts the task, which parks on the empty channel
    parked.get_future().get();
  }  // the runtime goes away with the parked task
  EXPECT_TRUE(tx.receiver_gone());
  // The channel is empty and has a free place, so the refusal comes from the missing receiver and
  // not from a lack of room.
  EXPECT_FALSE(tx.send_blocking(1));
}
