/*
 * Checks a one-to-many channel with a fixed capacity. A receiver sees what is sent after its
 * subscription, keeps its own read position, and, once more than the capacity behind, gets one
 * Lagged error with the count it lost before reading on from the oldest message kept.
 * Single-threaded tests read with try_recv, while the waiting ones await recv or recv_for on a
 * TaskRuntime. When the sender is closed or destroyed, receivers drain what is left before they
 * see Closed.
 */
#include "core/runtime/broadcast.hpp"

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/task_runtime.hpp"

namespace asio = boost::asio;
using corvane::runtime::BroadcastReceiver;
using corvane::runtime::BroadcastSender;
using corvane::runtime::Closed;
using corvane::runtime::Empty;
using corvane::runtime::Lagged;
using corvane::runtime::RecvError;
using corvane::runtime::TaskRuntime;
using corvane::runtime::TryRecvError;

// 65 sends into 64 places push out message 0, so each receiver first gets Lagged{1} and then reads
// 1 to 64. One reads through recv and the other through try_recv, which must report the same
// history.
TEST(Broadcast, StalledReceiverLearnsHowManyItMissedThenReadsTheRestInOrder) {
  BroadcastSender<int> tx(64);
  auto awaiting = tx.subscribe();
  auto polling = tx.subscribe();
  for (int i = 0; i < 65; ++i) EXPECT_EQ(tx.send(i), 2u);

  TaskRuntime rt;
  const auto first = rt.block_on(awaiting.recv());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), RecvError{Lagged{1}});
  std::vector<int> got = rt.block_on([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> values;
    // Exactly 64 reads: the sender is still open, so one more recv would wait forever instead of
    // reporting an empty channel.
    for (int i = 0; i < 64; ++i) {
      auto r = co_await awaiting.recv();
      if (!r) break;
      values.push_back(*r);
    }
    co_return values;
  }());
  std::vector<int> expected;
  for (int i = 1; i <= 64; ++i) expected.push_back(i);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(awaiting.try_recv().error(), TryRecvError{Empty{}});

  EXPECT_EQ(polling.try_recv().error(), TryRecvError{Lagged{1}});
  for (int i = 1; i <= 64; ++i) ASSERT_EQ(polling.try_recv(), i);
  EXPECT_EQ(polling.try_recv().error(), TryRecvError{Empty{}});
}

TEST(Broadcast, TryRecvStates) {
  struct Case {
    const char* name;
    // These sends use up the first numbers: with 2 before and 2 after subscribing, the receiver
    // reads 2 and 3.
    int sent_before_subscribe;
    int sent_after;
    bool close;
    std::vector<std::expected<int, TryRecvError>> reads;
  };
  // Expected reads follow from the capacity of 4 below. Nine sends, 0 to 8, leave 5 to 8 and a lag
  // of five; six sends, 0 to 5, leave 2 to 5 and a lag of two.
  const std::vector<Case> cases = {
      {"nothing yet", 3, 0, false, {std::unexpected(TryRecvError{Empty{}})}},
      {"only what came after subscribing", 2, 2, false, {2, 3, std::unexpected(TryRecvError{Empty{}})}},
      {"lagged by five", 0, 9, false, {std::unexpected(TryRecvError{Lagged{5}}), 5, 6, 7, 8}},
      {"drains before closed", 0, 2, true, {0, 1, std::unexpected(TryRecvError{Closed{}})}},
      {"lagged before closed",
       0,
       6,
       true,
       {std::unexpected(TryRecvError{Lagged{2}}), 2, 3, 4, 5, std::unexpected(TryRecvError{Closed{}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BroadcastSender<int> tx(4);
    int next = 0;
    for (int i = 0; i < c.sent_before_subscribe; ++i) tx.send(next++);
    auto rx = tx.subscribe();
    for (int i = 0; i < c.sent_after; ++i) tx.send(next++);
    if (c.close) tx.close();
    // Each read moves the receiver on, so the order of the expected results matters.
    for (const auto& want : c.reads) EXPECT_EQ(rx.try_recv(), want);
  }
}

// A message sent to nobody is not kept for later subscribers: the first thing `a` reads is "both",
// not "lost". The end of the inner scope destroys `b`, which brings the count back to one.
TEST(Broadcast, SendCountsReceiversAndIgnoresNobodyListening) {
  BroadcastSender<std::string> tx(8);
  EXPECT_EQ(tx.send("lost"), 0u);
  auto a = tx.subscribe();
  {
    auto b = tx.subscribe();
    EXPECT_EQ(tx.send("both"), 2u);
    EXPECT_EQ(tx.receiver_count_for_tests(), 2u);
  }
  EXPECT_EQ(tx.send("one"), 1u);
  EXPECT_EQ(a.try_recv(), "both");
  EXPECT_EQ(a.try_recv(), "one");
}

TEST(Broadcast, WaitingReceiverIsWokenWhenTheSenderGoes) {
  auto tx = std::make_unique<BroadcastSender<int>>(4);
  auto rx = tx->subscribe();
  TaskRuntime rt;
  std::atomic<bool> closed{false};
  std::latch done(1);
  rt.spawn([&]() -> asio::awaitable<void> {
    auto r = co_await rx.recv();
    closed = !r && r.error() == RecvError{Closed{}};
    done.count_down();
  });
  // This may run before the coroutine has started to wait or after; it must see Closed either way.
  tx.reset();
  done.wait();
  EXPECT_TRUE(closed);
}

TEST(Broadcast, RecvForTakesAMessageSentWhileWaitingOrGivesEmptyOrClosed) {
  auto tx = std::make_unique<BroadcastSender<int>>(4);
  auto rx = tx->subscribe();
  TaskRuntime rt;
  // Nothing sent: Empty once the time is up.
  auto quiet = [&]() -> asio::awaitable<std::expected<int, TryRecvError>> {
    co_return co_await rx.recv_for(std::chrono::milliseconds(20));
  };
  const auto empty = rt.block_on(quiet());
  EXPECT_EQ(empty, std::unexpected(TryRecvError{Empty{}}));

  // A message sent by another thread while the receiver waits reaches it.
  std::latch waiting(1);
  std::thread sender([&] {
    // Holds the send back until the receiving coroutine has started. The message may still arrive
    // just before recv_for begins to wait, and must be returned then too.
    waiting.wait();
    tx->send(7);
  });
  auto wait_long = [&]() -> asio::awaitable<std::expected<int, TryRecvError>> {
    waiting.count_down();
    co_return co_await rx.recv_for(std::chrono::hours(1));
  };
  EXPECT_EQ(rt.block_on(wait_long()), 7);
  sender.join();

  // The sender gone: Closed, without waiting out the time.
  tx.reset();
  auto after_close = [&]() -> asio::awaitable<std::expected<int, TryRecvError>> {
    co_return co_await rx.recv_for(std::chrono::hours(1));
  };
  EXPECT_EQ(rt.block_on(after_close()), std::unexpected(TryRecvError{Closed{}}));
}

TEST(Broadcast, EveryReceiverGetsEveryMessageAcrossThreads) {
  // Receivers on a pool read while the sender writes from this thread; a small capacity makes
  // them lag. Whatever they miss is reported, and nobody is left waiting at the end.
  for (std::size_t capacity : {std::size_t{4}, std::size_t{4096}}) {
    SCOPED_TRACE(capacity);
    constexpr int kMessages = 3000;
    constexpr int kReceivers = 4;
    auto tx = std::make_unique<BroadcastSender<int>>(capacity);
    TaskRuntime rt(4);
    // Each receiver's coroutine writes its own slot, and the test reads them after the latch
    // opens, so no lock is needed.
    struct Tally {
      std::uint64_t received = 0;
      std::uint64_t missed = 0;
      int last = -1;
      bool in_order = true;
    };
    std::vector<Tally> tallies(kReceivers);
    std::latch done(kReceivers);
    for (int r = 0; r < kReceivers; ++r) {
      // The capture subscribes on this thread, before the first send below. A subscription made
      // inside the coroutine could miss early messages without a Lagged report, and the totals
      // would not add up.
      rt.spawn([&, rx = tx->subscribe(), r]() mutable -> asio::awaitable<void> {
        auto& tally = tallies[r];
        for (;;) {
          auto got = co_await rx.recv();
          if (got) {
            // Gaps are allowed, since lagging skips numbers, but a repeat or a step back is not.
            tally.in_order = tally.in_order && *got > tally.last;
            tally.last = *got;
            ++tally.received;
          } else if (auto* lagged = std::get_if<Lagged>(&got.error())) {
            tally.missed += lagged->missed;
          } else {
            // What remains is Closed, which comes after the receiver has drained the kept
            // messages.
            break;
          }
        }
        done.count_down();
      });
    }
    for (int i = 0; i < kMessages; ++i) tx->send(i);
    tx.reset();
    done.wait();
    for (const auto& tally : tallies) {
      EXPECT_TRUE(tally.in_order);
      // The newest message is still kept when the sender goes, so even at capacity 4 each receiver
      // ends on 2999.
      EXPECT_EQ(tally.last, kMessages - 1);
      EXPECT_EQ(tally.received + tally.missed, static_cast<std::uint64_t>(kMessages));
      // With 4096 places, all 3000 messages fit and no receiver can lag. At capacity 4 the split
      // between received and missed depends on timing, so only the sum is checked.
      if (capacity >= kMessages) {
        EXPECT_EQ(tally.missed, 0u);
      }
    }
  }
}
