// Cutting JPEGs off an MJPEG byte stream, decoding them into detector frames, keyframe encoding, the
// frame slot and the saturation monitor (on a TestClock).
#include "core/vision/detectors/vision_frames.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/base/jpeg.hpp"
#include "tests/fakes/test_clock.hpp"

namespace corvane::vision {
namespace {

using namespace std::chrono_literals;

std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Fills width × height × 3 bytes row by row, red rising with x and green with y. The slow change
// between neighbours keeps JPEG losses small. Integer division stops short of 255: at width 64 the
// last column has 63 * 255 / 64 = 251.
DetectorFrame gradient_frame(std::uint32_t w, std::uint32_t h) {
  DetectorFrame frame;
  frame.width = w;
  frame.height = h;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      frame.rgb.push_back(static_cast<std::uint8_t>(x * 255 / w));
      frame.rgb.push_back(static_cast<std::uint8_t>(y * 255 / h));
      frame.rgb.push_back(200);
    }
  }
  return frame;
}

TEST(MjpegCutter, CutsTheFirstCompletePictureOffTheBuffer) {
  struct Case {
    std::string label;
    std::string buffer;
    std::vector<std::string> cuts;  // what successive calls give until the first none
    std::string rest;               // the pending bytes after the last call
  };
  const std::string first = bytes({0xFF, 0xD8, 0x01, 0xFF, 0xD9});
  const std::string second = bytes({0xFF, 0xD8, 0x02, 0x03, 0xFF, 0xD9});
  // A picture runs from FF D8 through the next FF D9. Bytes before a start are dropped once that
  // start is found, even when the picture has no end yet; without a start they all stay. FF D8 D9
  // holds no end, because the FF of the start marker does not serve the end marker too.
  const std::vector<Case> cases{
      {"garbage before, a byte after",
       bytes({0x00, 0x11, 0xFF, 0xD8, 0xAA, 0xFF, 0xD9, 0xBB}),
       {bytes({0xFF, 0xD8, 0xAA, 0xFF, 0xD9})},
       bytes({0xBB})},
      {"an empty picture", bytes({0xFF, 0xD8, 0xFF, 0xD9}), {bytes({0xFF, 0xD8, 0xFF, 0xD9})}, ""},
      {"no end yet", bytes({0xFF, 0xD8, 0xAA}), {}, bytes({0xFF, 0xD8, 0xAA})},
      {"no start: garbage stays", bytes({0xAA, 0xBB, 0xCC}), {}, bytes({0xAA, 0xBB, 0xCC})},
      {"two pictures in order", first + second, {first, second}, ""},
      {"garbage before an unfinished picture is dropped",
       bytes({0x01, 0xFF, 0xD8, 0x05, 0x06}),
       {},
       bytes({0xFF, 0xD8, 0x05, 0x06})},
      {"one byte", bytes({0xFF}), {}, bytes({0xFF})},
      {"the start marker is never the end", bytes({0xFF, 0xD8, 0xD9}), {}, bytes({0xFF, 0xD8, 0xD9})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MjpegCutter cutter;
    cutter.append(c.buffer);
    // Holds copies, since next() gives a view into the cutter's own buffer.
    std::vector<std::string> cuts;
    while (auto jpeg = cutter.next()) cuts.emplace_back(*jpeg);
    EXPECT_EQ(cuts, c.cuts);
    EXPECT_EQ(cutter.pending(), c.rest);
  }
}

TEST(MjpegCutter, PicturesSpanReadsAndEarlierCutsGoOnTheNextRead) {
  const std::string first = bytes({0xFF, 0xD8, 0x01, 0xFF, 0xD9});
  const std::string second = bytes({0xFF, 0xD8, 0x02, 0x03, 0xFF, 0xD9});
  MjpegCutter cutter(64);
  // A read ends between the two bytes of the second picture's start marker.
  cutter.append(bytes({0x00}) + first + bytes({0x11, 0xFF}));
  // Must be compared before the next append: it is a view, and a read may move or drop the bytes
  // it points to.
  const auto one = cutter.next();
  ASSERT_TRUE(one);
  EXPECT_FALSE(cutter.next());
  EXPECT_EQ(*one, first);  // still whole: nothing moves before the next read
  EXPECT_EQ(cutter.pending(), bytes({0x11, 0xFF}));

  // Delivers D8 02 03, whose first byte joins the pending FF to form the start marker, so the
  // search has to look across the border between two reads.
  cutter.append(second.substr(1, 3));
  EXPECT_FALSE(cutter.next());
  EXPECT_EQ(cutter.pending(), second.substr(0, 4));  // the 0x11 before the start is gone
  cutter.append(second.substr(4));
  const auto two = cutter.next();
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, second);
  EXPECT_TRUE(cutter.pending().empty());

  cutter.append(bytes({0xAA, 0xFF, 0xD8}));
  // Had the unfinished start survived, the next cut would begin there and hold FF D8 twice.
  cutter.clear();
  EXPECT_TRUE(cutter.pending().empty());
  cutter.append(first);
  EXPECT_EQ(cutter.next(), std::optional<std::string_view>(first));
}

TEST(DecodeJpegFrame, GivesRgbOfThePictureWithTheCaptureTime) {
  const DetectorFrame source = gradient_frame(64, 48);
  const auto jpeg = encode_keyframe_jpeg(source);
  ASSERT_TRUE(jpeg);
  const WallTime captured{std::chrono::seconds{1'800'000'000}};
  const auto frame = decode_jpeg_frame(*jpeg, captured);
  ASSERT_TRUE(frame) << frame.error().text;
  EXPECT_EQ(frame->width, 64u);
  EXPECT_EQ(frame->height, 48u);
  EXPECT_EQ(frame->captured_at, captured);
  ASSERT_EQ(frame->rgb.size(), source.rgb.size());
  int most = 0;
  for (std::size_t i = 0; i < source.rgb.size(); ++i)
    most = std::max(most, std::abs(int(frame->rgb[i]) - int(source.rgb[i])));
  // JPEG is lossy, so the worst byte may differ by up to 24 of 255. Swapped colour channels would
  // go far beyond that: in the top left corner red is 0 and blue is 200.
  EXPECT_LE(most, 24);
}

TEST(DecodeJpegFrame, FailuresCarryTheDecodersText) {
  // An 8 × 8 picture whose header claims 60000 × 60000 pixels.
  std::string forged = encode_keyframe_jpeg(gradient_frame(8, 8)).value();
  // FF C0 opens the frame header of a baseline JPEG. Two marker bytes, two length bytes and one
  // precision byte come before height and width, hence the offset of 5 and the 4 bytes replaced
  // below; 0xEA60 is 60000.
  const std::size_t sof = forged.find(bytes({0xFF, 0xC0}));
  ASSERT_NE(sof, std::string::npos);
  forged.replace(sof + 5, 4, bytes({0xEA, 0x60, 0xEA, 0x60}));

  // One decoder serves all three failing inputs, so a failure must leave it usable and must not
  // carry its text over to the next input.
  JpegDecoder decoder;
  for (const std::string& jpeg : {bytes({0xFF, 0xD8, 0xFF, 0xD9}), forged, std::string("plain text")}) {
    const auto frame = decode_jpeg_frame(jpeg, WallTime{});
    ASSERT_FALSE(frame);
    // The prefix says that JPEG decoding failed; the size check below requires the decoder's own
    // reason after it.
    const std::string prefix = "JPEG 解码失败：";
    EXPECT_TRUE(frame.error().text.starts_with(prefix)) << frame.error().text;
    EXPECT_GT(frame.error().text.size(), prefix.size()) << frame.error().text;
    // A kept decoder says the same.
    const auto again = decode_jpeg_frame(decoder, jpeg, WallTime{});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, frame.error().text);
  }
}

TEST(EncodeKeyframeJpeg, NeedsEveryPixelByte) {
  const DetectorFrame good = gradient_frame(40, 30);
  const auto jpeg = encode_keyframe_jpeg(good);
  ASSERT_TRUE(jpeg);
  const auto back = decode_jpeg_rgb(*jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 40u);
  EXPECT_EQ(back->height, 30u);

  DetectorFrame longer = good;  // bytes past width × height × 3 are not part of the picture
  longer.rgb.push_back(7);
  EXPECT_EQ(encode_keyframe_jpeg(longer), jpeg);

  DetectorFrame short_one = good;
  // One byte less than 40 × 30 × 3 = 3600 has to be refused, or encoding would read past the end
  // of the pixels.
  short_one.rgb.pop_back();
  EXPECT_FALSE(encode_keyframe_jpeg(short_one));

  DetectorFrame huge;
  huge.width = std::numeric_limits<std::uint32_t>::max();
  huge.height = std::numeric_limits<std::uint32_t>::max();  // × 3 overflows 64 bits
  // In 32 bits the product would wrap to 1 × 3 = 3, which these 16 bytes satisfy, so the size
  // check has to notice the overflow instead of comparing a wrapped product.
  huge.rgb.resize(16, 0);
  EXPECT_FALSE(encode_keyframe_jpeg(huge));
}

TEST(FrameSlot, KeepsTheNewestFrameAndCountsPublications) {
  TestClock clock;
  FrameSlot slot;
  EXPECT_FALSE(slot.latest());
  EXPECT_EQ(slot.published(), 0u);

  auto first = std::make_shared<const DetectorFrame>(gradient_frame(2, 2));
  slot.publish(first, clock);
  // Equals the time stored by publish, since the test clock does not move until it is advanced.
  const MonoTime first_at = clock.mono_now();
  clock.advance(125ms);
  const auto held = slot.latest();  // a reader's copy keeps its frame alive
  slot.publish(std::make_shared<const DetectorFrame>(gradient_frame(3, 1)), clock);

  EXPECT_EQ(slot.published(), 2u);
  const auto latest = slot.latest();
  ASSERT_TRUE(latest && latest->frame);
  EXPECT_EQ(latest->frame->width, 3u);
  EXPECT_EQ(latest->published, clock.mono_now());
  ASSERT_TRUE(held);
  // Compares pointers: the reader gets the published frame itself, not a copy of its pixels. The
  // time beside it must also survive the second publication.
  EXPECT_EQ(held->frame, first);
  EXPECT_EQ(held->published, first_at);
}

// One evaluation step of the monitor: five seconds pass, `frames` more frames were delivered, the
// total is recorded and the rules run. Readings are five seconds apart, so from the third step on
// the rate is the frames of the last three steps over 15 s.
struct Step {
  std::uint64_t frames;
  std::uint8_t level;
  bool advised;
  // Slow and fast evaluations in a row, as they stand after this step; a level change sets both
  // back to 0.
  std::uint8_t low;
  std::uint8_t high;
  // True also when the advice alone changes: in the level 3 case the tenth step sets the advice
  // while the level stays 3.
  bool changed;
};

// Two slow evaluations in a row raise the level, three fast ones lower it. In the recovery from
// level 3, the first step of 40 frames still gives (5 + 5 + 40) / 15 = 3.3 per second, which is
// slow; the next gives 85 / 15 = 5.7 and resets the streaks; the third gives 120 / 15 = 8, the
// first fast one. Two more bring level 2 and clear the advice.
TEST(SaturationMonitor, LevelAndAdviceFollowTheDeliveredRate) {
  struct Case {
    std::string label;
    std::vector<Step> steps;
  };
  // At target 8: slow below 4 per second (60 frames in 15 s), fast above 7.2 (108 frames).
  const std::vector<Case> cases{
      {"a steady 3 per second raises the level after the second evaluation with history",
       {{15, 0, false, 0, 0, false},
        {15, 0, false, 0, 0, false},
        {15, 0, false, 1, 0, false},
        {15, 1, false, 0, 0, true},
        {15, 1, false, 1, 0, false}}},
      {"exactly 4 per second is not slow: both streaks reset",
       {{15, 0, false, 0, 0, false},
        {15, 0, false, 0, 0, false},
        {15, 0, false, 1, 0, false},
        {30, 0, false, 0, 0, false},
        {15, 0, false, 0, 0, false}}},
      {"no reading 15 s old in the first 15 s: nothing changes, however slow",
       {{0, 0, false, 0, 0, false}, {0, 0, false, 0, 0, false}}},
      {"at level 3 two slow evaluations advise; three fast ones lower the level and clear it",
       {{5, 0, false, 0, 0, false},
        {5, 0, false, 0, 0, false},
        {5, 0, false, 1, 0, false},
        {5, 1, false, 0, 0, true},
        {5, 1, false, 1, 0, false},
        {5, 2, false, 0, 0, true},
        {5, 2, false, 1, 0, false},
        {5, 3, false, 0, 0, true},
        {5, 3, false, 1, 0, false},
        {5, 3, true, 0, 0, true},
        {40, 3, true, 1, 0, false},
        {40, 3, true, 0, 0, false},
        {40, 3, true, 0, 1, false},
        {40, 3, true, 0, 2, false},
        {40, 2, false, 0, 0, true},
        {40, 2, false, 0, 1, false}}},
      {"three fast evaluations at level 0 change nothing",
       {{40, 0, false, 0, 0, false},
        {40, 0, false, 0, 0, false},
        {40, 0, false, 0, 1, false},
        {40, 0, false, 0, 2, false},
        {40, 0, false, 0, 0, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestClock clock;
    SaturationMonitor monitor(8.0f, clock.mono_now());
    std::uint64_t total = 0;
    // This zero reading at the start gives the third step its 15 s span; without it there would be
    // no rate before the fourth.
    monitor.record(total, clock.mono_now());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const Step& s = c.steps[i];
      clock.advance(5s);
      // The monitor takes running totals, so a rate comes from the difference between two
      // readings.
      total += s.frames;
      monitor.record(total, clock.mono_now());
      const SaturationChange change = monitor.evaluate(clock.mono_now());
      EXPECT_EQ(change, (SaturationChange{s.changed, s.level}));
      EXPECT_EQ(monitor.advised(), s.advised);
      EXPECT_EQ(monitor.low_streak_for_tests(), s.low);
      EXPECT_EQ(monitor.high_streak_for_tests(), s.high);
    }
  }
}

TEST(SaturationMonitor, TimeEdges) {
  struct Case {
    std::string label;
    std::chrono::nanoseconds reading_age;  // of the only older reading when the rules run
    std::chrono::nanoseconds since_last_eval;
    std::uint8_t low;  // after one evaluation of a rate of 0
  };
  // Both readings carry the same total, so the rate is 0 and low becomes 1 whenever the rules run
  // with a usable older reading. The 15 s and 5 s limits need that many whole seconds, so 14.999 s
  // and 4.999 s fall short, while the 40 s limit is exact to the nanosecond.
  const std::vector<Case> cases{
      {"a reading exactly 40.0 s old stays", 40s, 40s, 1},
      {"a reading just over 40 s old is dropped", 40s + 1ns, 40s + 1ns, 0},
      {"15 whole seconds count", 15s + 999ms, 15s + 999ms, 1},
      {"14.999 s is not 15 whole seconds", 15s - 1ms, 15s - 1ms, 0},
      {"4.999 s after the last evaluation the rules do not run", 20s, 5s - 1ms, 0},
      {"5 whole seconds after it they do", 20s, 5s, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestClock clock;
    const MonoTime start = clock.mono_now();
    // Created so that `since_last_eval` has passed when the rules run.
    SaturationMonitor monitor(8.0f, start + c.reading_age - c.since_last_eval);
    monitor.record(100, start);
    clock.advance(c.reading_age);
    monitor.record(100, clock.mono_now());
    monitor.evaluate(clock.mono_now());
    EXPECT_EQ(monitor.low_streak_for_tests(), c.low);
  }
}

}  // namespace
}  // namespace corvane::vision
