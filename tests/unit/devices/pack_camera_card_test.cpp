/*
 * Checks the estimate of how long camera recordings can be kept, and the short tail cut from a
 * device identity. Each capacity test fills an input with segment sizes, or a picture size, plus
 * disk figures. The estimate first settles a rate in bytes per hour, and the ring length, the days
 * and the warnings follow from it. Most capacity tests use a rate of 1 GB an hour, so hours and
 * gigabytes read as the same number.
 */
#include "core/devices/pack_camera_card.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace corvane::devices;

namespace {

constexpr std::uint64_t kGB = 1'000'000'000;
constexpr std::uint64_t kGiB = 1ull << 30;

// Three one-hour segments of `per_hour` bytes: a measured rate of exactly `per_hour`.
RecordingCapacityInput measured(std::uint64_t per_hour) {
  RecordingCapacityInput in;
  // Three is the fewest sizes these tests see accepted as a measurement; with two the estimate
  // falls back to the picture size.
  in.segment_sizes = {per_hour, per_hour, per_hour};
  in.segment_seconds = 3600;
  return in;
}

RecordingCapacityInput picture(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  RecordingCapacityInput in;
  in.width = width;
  in.height = height;
  in.fps = fps;
  in.segment_seconds = 60;
  return in;
}

}  // namespace

TEST(RecordingCapacity, RateFromSegmentsOrPictureSize) {
  auto in = picture(1280, 720, 30);
  in.segment_sizes = {60'000'000, 62'000'000, 58'000'000};
  auto out = estimate_recording_capacity(in);
  // The sizes average 60 MB per 60 seconds, so 1 MB a second times 3600 gives 3.6e9.
  EXPECT_DOUBLE_EQ(out.bytes_per_hour, 3.6e9);
  EXPECT_TRUE(out.measured);

  in.segment_sizes = {60'000'000, 62'000'000};
  out = estimate_recording_capacity(in);
  // The picture rate is 1280 x 720 x 30 pixels a second at 0.07 bits each: 241,920 bytes a second,
  // times 3600.
  EXPECT_DOUBLE_EQ(out.bytes_per_hour, 870'912'000.0);
  EXPECT_FALSE(out.measured);

  in.segment_sizes = {0, 0, 0};
  EXPECT_FALSE(estimate_recording_capacity(in).measured);

  // Enough sizes again, but a segment length of zero gives no time to divide by, so they are not
  // used.
  in.segment_sizes = {60'000'000, 62'000'000, 58'000'000};
  in.segment_seconds = 0;
  EXPECT_FALSE(estimate_recording_capacity(in).measured);

  EXPECT_DOUBLE_EQ(estimate_recording_capacity(picture(1280, 720, 30)).bytes_per_hour, 870'912'000.0);
}

TEST(RecordingCapacity, OnlyTheFirstTwentySegmentsCount) {
  RecordingCapacityInput in;
  in.segment_seconds = 1;
  in.segment_sizes.assign(20, 1'000'000);
  // Counting even one of these five would lift the average far above 1 MB a second, so the
  // expected rate holds only if they are ignored.
  in.segment_sizes.insert(in.segment_sizes.end(), 5, 900'000'000'000);
  EXPECT_DOUBLE_EQ(estimate_recording_capacity(in).bytes_per_hour, 3.6e9);
}

// A ring fits when its bytes exceed neither half the free space nor the cap, equality included.
// When even 24 hours do not fit, 24 is still recommended and low_space is set.
TEST(RecordingCapacity, RecommendsTheLongestRingThatFits) {
  struct Case {
    std::uint64_t free_bytes;
    std::uint64_t cap_bytes;
    std::uint32_t hours;
    bool low_space;
  };
  const std::vector<Case> cases = {
      {500 * kGB, 100 * kGiB, 72, false},  // 72 GB fits, 168 GB exceeds the cap
      {20 * kGB, 100 * kGiB, 24, true},    // 24 GB exceed half of 20 GB
      {2000 * kGB, 1000 * kGB, 720, false},
      {700 * kGB, 1000 * kGB, 336, false},
      {400 * kGB, 1000 * kGB, 168, false},  // 336 GB exceed half of 400 GB
      {48 * kGB, 24 * kGB, 24, false},      // exactly 24 hours on both sides
      {500 * kGB, 0, 24, true},             // no cap holds nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.free_bytes << " free, cap " << c.cap_bytes);
    auto in = measured(kGB);
    in.free_bytes = c.free_bytes;
    in.cap_bytes = c.cap_bytes;
    const auto out = estimate_recording_capacity(in);
    EXPECT_EQ(out.recommended_ring_hours, c.hours);
    EXPECT_EQ(out.low_space, c.low_space);
    // Only half the free space counts here: 500 GB free gives 250 / 24, about 10.4 days.
    EXPECT_DOUBLE_EQ(out.days_by_space, static_cast<double>(c.free_bytes) / 2 / (24.0 * kGB));
    EXPECT_DOUBLE_EQ(out.days_by_cap, static_cast<double>(c.cap_bytes) / (24.0 * kGB));
  }
}

TEST(RecordingCapacity, CapAndRetentionWarnings) {
  auto in = measured(kGB);
  in.free_bytes = 100 * kGB;
  in.cap_bytes = 100 * kGiB;
  // Exactly 85% of the cap, 91,268,055,040 bytes, already warns; one byte less, below, does not.
  in.used_bytes = static_cast<std::uint64_t>(0.85 * static_cast<double>(100 * kGiB));
  in.ring_hours = 168;
  auto out = estimate_recording_capacity(in);
  EXPECT_TRUE(out.cap_nearly_full);
  // Used bytes are not added to the free ones: 100 GB plus the 91 GB used would hold 168 GB.
  EXPECT_TRUE(out.retention_unreachable_by_space);  // 100 GB < 168 GB
  EXPECT_TRUE(out.retention_unreachable_by_cap);    // 100 GiB < 168 GB

  in.used_bytes -= 1;
  in.ring_hours = 100;  // 100 GB: all the free bytes count, and the cap is larger
  out = estimate_recording_capacity(in);
  EXPECT_FALSE(out.cap_nearly_full);
  EXPECT_FALSE(out.retention_unreachable_by_space);
  EXPECT_FALSE(out.retention_unreachable_by_cap);

  // A ring of zero hours needs no bytes, so even a full disk raises no retention warning.
  in.ring_hours = 0;
  in.free_bytes = 0;
  out = estimate_recording_capacity(in);
  EXPECT_FALSE(out.retention_unreachable_by_space);
  EXPECT_FALSE(out.retention_unreachable_by_cap);
}

// With neither segments nor a picture size the rate is zero, and the days come out as 0 instead of
// a division by zero. The cap warning compares only used bytes with the cap, so it still shows.
TEST(RecordingCapacity, ZeroRateGivesTheQuietResult) {
  RecordingCapacityInput in;
  in.free_bytes = 1;
  in.cap_bytes = 10 * kGiB;
  in.used_bytes = 10 * kGiB;
  in.ring_hours = 72;
  const auto out = estimate_recording_capacity(in);
  EXPECT_EQ(out.bytes_per_hour, 0.0);
  EXPECT_FALSE(out.measured);
  EXPECT_EQ(out.recommended_ring_hours, 24u);
  EXPECT_EQ(out.days_by_space, 0.0);
  EXPECT_EQ(out.days_by_cap, 0.0);
  EXPECT_FALSE(out.low_space);
  EXPECT_FALSE(out.retention_unreachable_by_space);
  EXPECT_FALSE(out.retention_unreachable_by_cap);
  EXPECT_TRUE(out.cap_nearly_full);
}

// The text up to the first colon is dropped, then all up to the last #. Of the rest, ASCII letters
// and digits are kept, upper-cased and cut to the last six. Three characters are too few and give
// nothing, while four suffice: "ab:cd:efgh" leaves "cd:efgh", hence CDEFGH.
TEST(IdentityTail, LastLettersAndDigitsOfTheLastPart) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},     {"", std::nullopt},       {"#ABC12DEF", "C12DEF"},
      {"video:Cam #ab1", std::nullopt}, {"abcd", "ABCD"},         {"v4l:usb-0000:00:14.0-1/serial-ab12cd34", "12CD34"},
      {"dev:a#b#x-y-z9", "XYZ9"},       {"ab:cd:efgh", "CDEFGH"}, {"usb:#", std::nullopt},
      {"cam:净 A1-B2", "A1B2"},
  };
  for (const auto& [identity, tail] : cases) {
    SCOPED_TRACE(identity.value_or("<none>"));
    const auto in = identity ? std::optional<std::string_view>(*identity) : std::nullopt;
    EXPECT_EQ(identity_tail(in), tail);
  }
}
