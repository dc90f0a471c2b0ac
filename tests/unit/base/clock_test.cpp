/*
 * Pins the fake clock's contract: advance() moves both readings by the same amount, while
 * set_wall() changes the wall reading alone.
 */
#include "core/base/clock.hpp"

#include <gtest/gtest.h>

#include "tests/fakes/test_clock.hpp"

using namespace corvane;
using namespace std::chrono_literals;

TEST(TestClock, AdvanceMovesWallAndMonotonicTogether) {
  TestClock clock;
  const auto wall = clock.wall_now();
  const auto mono = clock.mono_now();
  clock.advance(1500ms);
  EXPECT_EQ(clock.wall_now() - wall, 1500ms);
  EXPECT_EQ(clock.mono_now() - mono, 1500ms);
  // The monotonic reading must stay 1500 ms past its start.
  clock.set_wall(WallTime{0s});
  EXPECT_EQ(clock.wall_now().time_since_epoch(), 0s);
  EXPECT_EQ(clock.mono_now() - mono, 1500ms);
}
