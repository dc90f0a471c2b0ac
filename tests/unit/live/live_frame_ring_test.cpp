// The camera's frame ring: numbering, the 120-unit bound, readers at their own pace, the wake-up of
// a reader that waits in poll(). Built a second time under ThreadSanitizer (test_live_ring_tsan), so
// it uses nothing but the ring (and its IDR scan).
#include "core/live/live_frame_ring.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

using corvane::live::LiveFrameRing;

namespace {

corvane::live::AccessUnit unit_for(std::uint64_t n) {
  return {0, 0, 0, 1, 0x65, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>((n >> 8) & 0xFF)};
}

void push_n(LiveFrameRing& ring, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) ring.push_frame(unit_for(i));
}

}  // namespace

TEST(LiveFrameRing, NumbersUnitsAndHoldsTheNewest120) {
  LiveFrameRing fresh;
  EXPECT_EQ(fresh.oldest_frame_seq_for_tests(), 0u);
  EXPECT_FALSE(fresh.next_frame_after_for_tests(0));

  LiveFrameRing five;
  push_n(five, 5);
  EXPECT_EQ(five.oldest_frame_seq_for_tests(), 0u);
  const auto second = five.next_frame_after_for_tests(0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->seq, 1u);
  EXPECT_EQ(*second->unit, unit_for(1));
  EXPECT_EQ(five.next_frame_after_for_tests(3)->seq, 4u);
  EXPECT_FALSE(five.next_frame_after_for_tests(4));
  EXPECT_FALSE(five.next_frame_after_for_tests(1000));

  LiveFrameRing full;
  push_n(full, 121);
  EXPECT_EQ(full.oldest_frame_seq_for_tests(), 1u);
  EXPECT_EQ(full.next_frame_after_for_tests(0)->seq, 1u);
  EXPECT_EQ(*full.next_frame_after_for_tests(0)->unit, unit_for(1));
  EXPECT_EQ(full.next_frame_after_for_tests(119)->seq, 120u);
  EXPECT_FALSE(full.next_frame_after_for_tests(120));

  // A reader far behind continues with the oldest unit still held.
  push_n(full, 300);
  EXPECT_EQ(full.oldest_frame_seq_for_tests(), 421u - 120u);
  EXPECT_EQ(full.next_frame_after_for_tests(5)->seq, 301u);
}

TEST(LiveFrameRing, AReaderFromASequenceGetsThatFrameItself) {
  LiveFrameRing ring;
  EXPECT_FALSE(ring.first_frame_from(0));
  push_n(ring, 3);
  EXPECT_EQ(ring.first_frame_from(0)->seq, 0u);  // a fresh ring's first unit is not skipped
  EXPECT_EQ(ring.first_frame_from(2)->seq, 2u);
  EXPECT_FALSE(ring.first_frame_from(3));
  push_n(ring, 200);
  EXPECT_EQ(ring.first_frame_from(1)->seq, ring.oldest_frame_seq_for_tests());
}

TEST(LiveFrameRing, KnowsItsNewestFrameItsNewestIdrAndWhenEachArrived) {
  LiveFrameRing ring;
  EXPECT_FALSE(ring.newest_frame());
  EXPECT_FALSE(ring.newest_idr_frame());
  EXPECT_EQ(ring.next_push_seq(), 0u);
  const auto base = std::chrono::steady_clock::now();
  const corvane::live::AccessUnit p_slice{0, 0, 0, 1, 0x41, 0x9a};
  ring.push_frame(p_slice, base);
  EXPECT_FALSE(ring.newest_idr_frame());  // a P slice is no place to start decoding
  ring.push_frame(unit_for(1), base + std::chrono::milliseconds(100));
  ring.push_frame(unit_for(2), base + std::chrono::milliseconds(200));
  ring.push_frame(p_slice, base + std::chrono::milliseconds(300));
  const auto idr = ring.newest_idr_frame();
  ASSERT_TRUE(idr);
  EXPECT_EQ(idr->seq, 2u);
  EXPECT_TRUE(idr->idr);
  EXPECT_EQ(idr->arrival, base + std::chrono::milliseconds(200));
  const auto newest = ring.newest_frame();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->seq, 3u);
  EXPECT_FALSE(newest->idr);
  EXPECT_EQ(newest->arrival, base + std::chrono::milliseconds(300));
  EXPECT_EQ(ring.next_push_seq(), 4u);
  // An IDR dropped from the ring is no longer offered.
  for (int i = 0; i < 120; ++i) ring.push_frame(p_slice);
  EXPECT_FALSE(ring.newest_idr_frame());
}

TEST(LiveFrameRing, AUnitHandedOutOutlivesItsPlaceInTheRing) {
  LiveFrameRing ring;
  push_n(ring, 2);
  const auto held = ring.next_frame_after_for_tests(0);
  ASSERT_TRUE(held);
  push_n(ring, 500);
  EXPECT_EQ(*held->unit, unit_for(1));
  EXPECT_EQ(held->unit.use_count(), 1);  // the ring let go of it; the reader's copy remains
}

TEST(LiveFrameRing, OneWriterAndFourReadersEachSeeStrictlyIncreasingSequences) {
  constexpr std::uint64_t kUnits = 20'000;
  LiveFrameRing ring;
  std::atomic<bool> done{false};
  struct Seen {
    std::uint64_t count = 0;
    std::uint64_t last = 0;
    bool increasing = true;
    bool intact = true;
  };
  std::vector<Seen> seen(4);
  std::vector<std::thread> readers;
  for (std::size_t r = 0; r < seen.size(); ++r) {
    readers.emplace_back([&ring, &done, &s = seen[r]] {
      std::uint64_t last = 0;
      bool first = true;
      for (;;) {
        const bool finished = done.load();
        auto frame = ring.next_frame_after_for_tests(last);
        if (!frame) {
          if (finished) break;
          std::this_thread::yield();
          continue;
        }
        if (!first && frame->seq <= last) s.increasing = false;
        if (*frame->unit != unit_for(frame->seq)) s.intact = false;
        first = false;
        last = frame->seq;
        ++s.count;
      }
      s.last = last;
    });
  }
  for (std::uint64_t i = 0; i < kUnits; ++i) ring.push_frame(unit_for(i));
  done.store(true);
  for (auto& t : readers) t.join();
  for (const Seen& s : seen) {
    EXPECT_TRUE(s.increasing);
    EXPECT_TRUE(s.intact);
    EXPECT_GE(s.count, 1u);
    EXPECT_EQ(s.last, kUnits - 1);  // every reader caught up with the last unit
  }
}

TEST(LiveFrameRing, APushWakesEveryWakeupUntilItIsCleared) {
  auto ring = std::make_shared<LiveFrameRing>();
  const auto readable = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  corvane::live::RingPushWakeup first(ring);
  corvane::live::RingPushWakeup second(ring);
  ASSERT_GE(first.fd(), 0);
  EXPECT_FALSE(readable(first.fd()));
  push_n(*ring, 3);
  EXPECT_TRUE(readable(first.fd()));
  EXPECT_TRUE(readable(second.fd()));
  first.clear();
  EXPECT_FALSE(readable(first.fd()));
  EXPECT_TRUE(readable(second.fd())) << "each reader clears only its own";

  // A dropped wakeup is off the ring before its fd closes: the next file on that number gets nothing.
  int number = -1;
  {
    corvane::live::RingPushWakeup gone(ring);
    number = gone.fd();
  }
  // The lowest free number: the one just closed.
  const int reused = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_EQ(reused, number);
  ring->push_frame(unit_for(9));
  EXPECT_FALSE(readable(reused)) << "the ring wrote to a file it no longer owns";
  ::close(reused);
}

TEST(LiveFrameRing, AReaderWaitingOnItsWakeupMissesNoPush) {
  constexpr std::uint64_t kFrames = 2000;
  auto ring = std::make_shared<LiveFrameRing>();
  corvane::live::RingPushWakeup wakeup(ring);
  ASSERT_GE(wakeup.fd(), 0);
  std::uint64_t seen = 0;
  bool stalled = false;
  std::thread reader([&] {
    while (seen < kFrames) {
      pollfd p{wakeup.fd(), POLLIN, 0};
      if (::poll(&p, 1, 60'000) != 1) {
        stalled = true;  // a push whose wake-up was lost
        return;
      }
      wakeup.clear();
      // Cleared before looking: a push after this look wakes the next poll.
      while (auto frame = ring->first_frame_from(seen)) seen = frame->seq + 1;
    }
  });
  for (std::uint64_t i = 0; i < kFrames; ++i) ring->push_frame(unit_for(i));
  reader.join();
  EXPECT_FALSE(stalled);
  EXPECT_EQ(seen, kFrames);
}
