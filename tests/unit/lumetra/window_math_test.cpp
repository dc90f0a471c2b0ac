// The time rules of pack video: download ranges, ffmpeg durations, cut spans, segment items, the
// ring's retention plan and the local stamp of file names.
#include "core/lumetra/segments/window_math.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/instant.hpp"
#include "core/base/record_codec.hpp"
#include "core/lumetra/segments/retention.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/lumetra/segment_support.hpp"

namespace corvane::lumetra {
namespace {

using namespace std::chrono_literals;
using testing_support::at;

constexpr const char* kEventRangeMissing = "事件时间范围缺失，这次下载组不了包，请重新发起。";
constexpr const char* kWindowIncomplete = "窗口时间不完整（可能还没结束），这次下载组不了包，请稍后再试。";
constexpr const char* kRecordingGone = "这段时间的录像已经不在了（可能已被清理），下载组不了包。";
constexpr const char* kNoContent = "这段时间没有可用的录像内容，下载组不了包。";

SegmentFile file(const std::string& name, WallTime start, std::uint64_t size, WallTime modified) {
  return SegmentFile{name, "/seg/" + name, size, start, modified};
}

// Either the range as RFC 3339 texts or the error text.
std::string outcome(const Result<TimeRange>& r) {
  if (!r) return r.error().text;
  return format_rfc3339(r->start) + " " + format_rfc3339(r->end);
}

TEST(WindowMath, DownloadTimeRange) {
  struct Case {
    const char* what;
    std::string kind;
    std::optional<WallTime> range_start, range_end, opened, closed;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"event range kept without a window", "event", at("10:01:00.5"), at("10:02:00"), std::nullopt, std::nullopt,
       "2024-05-01T10:01:00.500Z 2024-05-01T10:02:00Z"},
      {"event with an equal range fails even with a window", "event", at("10:01:00"), at("10:01:00"), at("10:00:00"),
       at("10:05:00"), kEventRangeMissing},
      {"event with a reversed range fails", "event", at("10:02:00"), at("10:01:00"), at("10:00:00"), at("10:05:00"),
       kEventRangeMissing},
      {"event without a range fails", "event", std::nullopt, std::nullopt, at("10:00:00"), at("10:05:00"),
       kEventRangeMissing},
      {"window widened by 10 s", "window", std::nullopt, std::nullopt, at("10:00:00"), at("10:05:00"),
       "2024-05-01T09:59:50Z 2024-05-01T10:05:10Z"},
      {"a valid range wins for a window too", "window", at("10:01:00"), at("10:02:00"), at("10:00:00"), at("10:05:00"),
       "2024-05-01T10:01:00Z 2024-05-01T10:02:00Z"},
      {"evidence with a half range takes the window", "evidence", at("10:01:00"), std::nullopt, at("10:00:00"),
       at("10:05:00"), "2024-05-01T09:59:50Z 2024-05-01T10:05:10Z"},
      {"only the exact kind event is apart", "Event", std::nullopt, std::nullopt, at("10:00:00"), at("10:05:00"),
       "2024-05-01T09:59:50Z 2024-05-01T10:05:10Z"},
      {"a window closed before it opened is not refused", "window", std::nullopt, std::nullopt, at("10:05:00"),
       at("10:00:00"), "2024-05-01T10:04:50Z 2024-05-01T10:00:10Z"},
      {"window without a close", "window", std::nullopt, std::nullopt, at("10:00:00"), std::nullopt, kWindowIncomplete},
      {"window without an open", "window", std::nullopt, std::nullopt, std::nullopt, at("10:05:00"), kWindowIncomplete},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(download_time_range(c.kind, c.range_start, c.range_end, c.opened, c.closed)), c.expected)
        << c.what;
  }
}

TEST(WindowMath, DownloadTimeRangeSaturatesAtTheEndsOfTime) {
  const WallTime earliest = WallTime::min();
  const WallTime latest = WallTime::max();
  const auto range = download_time_range("window", std::nullopt, std::nullopt, earliest, latest);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->start, earliest);
  EXPECT_EQ(range->end, latest);
}

TEST(WindowMath, ParseFfmpegDuration) {
  struct Case {
    std::string output;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"  Duration: 00:01:02.50, start: 0.000000, bitrate: 900 kb/s\n", 62.5},
      {"Input #0, mov\n  Duration: 01:00:00.00\n  Stream #0", 3600.0},
      {"Duration:\t 00:00:07.25 start", 7.25},
      {"Duration: 00:00:07.", 7.0},
      {"Duration: 1:2:3:4, start", 3723.0},  // anything after a third ':' is ignored
      {"Duration: N/A, start: 0.000000, bitrate: N/A", std::nullopt},
      {"Duration: 00:01, start", std::nullopt},
      {"Duration: 00:01:xx, start", std::nullopt},
      {"Duration: -1:00:00, start", std::nullopt},
      {"Duration: 00:00:1e3, start", std::nullopt},
      {"Duration: 00:00:., start", std::nullopt},
      {"Duration: 00:00:01.5.5, start", std::nullopt},
      {"Duration: ", std::nullopt},
      {"no length here", std::nullopt},
      // only the first occurrence counts
      {"Duration: N/A\nDuration: 00:00:05.00", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_ffmpeg_duration(c.output), c.expected) << c.output;
  }
}

TEST(WindowMath, ConcatCutSpan) {
  const std::vector<TimedSegment> adjacent = {{at("10:00:00"), 60}, {at("10:01:00"), 60}};
  const std::vector<TimedSegment> with_gap = {{at("10:00:00"), 60}, {at("10:05:00"), 60}};
  struct Case {
    const char* what;
    std::vector<TimedSegment> segments;
    WallTime start, end;
    std::optional<CutSpan> expected;  // none: `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {"across two segments", adjacent, at("10:00:30"), at("10:01:30"), CutSpan{30, 60}, ""},
      {"start clamped to the first segment", adjacent, at("09:59:00"), at("10:00:20"), CutSpan{0, 20}, ""},
      {"end clamped to the total", adjacent, at("10:01:30"), at("10:30:00"), CutSpan{90, 30}, ""},
      {"gap counts no wall-clock time", with_gap, at("10:00:30"), at("10:05:30"), CutSpan{30, 60}, ""},
      {"range inside the gap", with_gap, at("10:02:00"), at("10:03:00"), std::nullopt, kNoContent},
      {"range before the recording", adjacent, at("09:00:00"), at("09:30:00"), std::nullopt, kRecordingGone},
      {"range after the recording", adjacent, at("10:02:00"), at("10:03:00"), std::nullopt, kRecordingGone},
      {"no segments", {}, at("10:00:00"), at("10:01:00"), std::nullopt, kRecordingGone},
      {"0.04 s is too short", adjacent, at("10:00:00"), at("10:00:00.04"), std::nullopt, kNoContent},
      {"0.05 s is enough", adjacent, at("10:00:00"), at("10:00:00.05"), CutSpan{0, 0.05}, ""},
      // the end of a segment keeps whole milliseconds of its length
      {"a segment's end truncates to milliseconds",
       {{at("10:00:00"), 10.0009}},
       at("10:00:10.0005"),
       at("10:00:20"),
       std::nullopt,
       kRecordingGone},
  };
  for (const Case& c : cases) {
    const auto span = concat_cut_span(c.segments, c.start, c.end);
    if (c.expected) {
      ASSERT_TRUE(span) << c.what << ": " << span.error().text;
      EXPECT_DOUBLE_EQ(span->offset_sec, c.expected->offset_sec) << c.what;
      EXPECT_DOUBLE_EQ(span->length_sec, c.expected->length_sec) << c.what;
    } else {
      ASSERT_FALSE(span) << c.what;
      EXPECT_EQ(span.error().text, c.error) << c.what;
    }
  }
}

TEST(WindowMath, BuildSegmentItems) {
  const WallTime start = at("10:00:00");
  struct Case {
    const char* what;
    std::vector<SegmentFile> files;
    std::vector<double> durations;
  };
  const std::vector<Case> cases = {
      {"growing file last written 20 s after its start", {file("a.mp4", start, 10, start + 20s)}, {20}},
      {"last write after the segment length", {file("a.mp4", start, 10, start + 70s)}, {60}},
      {"last write before the start", {file("a.mp4", start, 10, start - 5s)}, {60}},
      {"next start 500 s later: twice the segment length",
       {file("a.mp4", start, 10, start + 60s), file("b.mp4", start + 500s, 10, start + 530s)},
       {120, 30}},
      {"next start 45.5 s later",
       {file("a.mp4", start, 10, start + 60s), file("b.mp4", start + 45500ms, 10, start + 90s)},
       {45.5, 44.5}},
  };
  for (const Case& c : cases) {
    const auto items = build_segment_items(c.files, 60);
    ASSERT_EQ(items.size(), c.durations.size()) << c.what;
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_DOUBLE_EQ(items[i].duration_sec, c.durations[i]) << c.what << " #" << i;
      EXPECT_EQ(items[i].file_name, c.files[i].name) << c.what;
    }
  }
}

TEST(WindowMath, SegmentItemsAsJson) {
  const std::vector<SegmentFile> files = {
      file("cam1/seg-20240501T100000.mp4", at("10:00:00"), 4096, at("10:01:00")),
      file("cam1/seg-20240501T100100.mp4", at("10:01:00.25"), 123456789012, at("10:01:20.5")),
  };
  const auto items = build_segment_items(files, 60);
  EXPECT_EQ(codec::write_json(items),
            R"([{"file_name":"cam1/seg-20240501T100000.mp4","start_at":"2024-05-01T10:00:00+00:00",)"
            R"("duration_sec":60.25,"bytes":4096},)"
            R"({"file_name":"cam1/seg-20240501T100100.mp4","start_at":"2024-05-01T10:01:00.250+00:00",)"
            R"("duration_sec":20.25,"bytes":123456789012}])");
}

TEST(WindowMath, SegmentWindowBounds) {
  const WallTime now = at("12:00:00");
  // one file per hour from 08:00, 100 bytes each
  std::vector<SegmentFile> ring;
  for (int h = 8; h <= 11; ++h) {
    const WallTime start = at(fmt::format("{:02}:00:00", h));
    ring.push_back(file(fmt::format("h{}", h), start, 100, start + 1h));
  }
  constexpr std::uint64_t kNoCap = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::set<std::string> protected_names;
    std::uint64_t ring_hours;
    std::uint64_t cap;
    RetentionPlan expected;
  };
  const std::vector<Case> cases = {
      {"a file exactly at the cutoff stays", {}, 3, kNoCap, {{"h8"}, 400, 0, false}},
      {"age pass skips protected files", {"h8"}, 2, kNoCap, {{"h9"}, 400, 100, false}},
      {"size pass from the oldest after the age pass", {}, 3, 150, {{"h8", "h9", "h10"}, 400, 0, false}},
      {"cap equal to the remainder deletes nothing more", {}, 3, 300, {{"h8"}, 400, 0, false}},
      {"size pass passes over protected files", {"h8", "h10"}, 24, 250, {{"h9", "h11"}, 400, 200, false}},
      {"all protected over the cap", {"h8", "h9", "h10", "h11"}, 0, 399, {{}, 400, 400, true}},
      {"protected bytes equal to the cap are not over it", {"h8", "h9"}, 24, 200, {{"h10", "h11"}, 400, 200, false}},
      {"ring of 0 hours ages every unprotected file", {"h10"}, 0, kNoCap, {{"h8", "h9", "h11"}, 400, 100, false}},
      {"a ring beyond the time range ages nothing",
       {},
       std::numeric_limits<std::uint64_t>::max(),
       kNoCap,
       {{}, 400, 0, false}},
      {"a ring just beyond the time range ages nothing", {}, 2'562'048, kNoCap, {{}, 400, 0, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ring_deletion_plan(ring, c.protected_names, now, c.ring_hours, c.cap), c.expected) << c.what;
  }
}

TEST(WindowMath, SegmentsMaybeInWriting) {
  const WallTime now = at("12:00:00");
  const std::vector<SegmentFile> files = {
      file("seg-a.mp4", at("10:00:00"), 10, at("10:01:00")),
      file("cam1/seg-a.mp4", at("10:00:00"), 10, at("10:01:00")),
      file("cam1/seg-b.mp4", at("11:57:00"), 10, now - 60s),        // exactly one segment ago
      file("cam1/seg-c.mp4", at("11:57:30"), 10, now - 60s - 1ms),  // quiet, not the newest
      file("cam2/seg-a.mp4", at("10:30:00"), 10, at("10:31:00")),   // quiet, but its camera's newest
      file("cam2/seg-0.mp4", at("09:00:00"), 10, now + 5s),         // written "after" now
      file("cam1/seg-d.mp4", at("11:58:00"), 10, at("11:58:59")),   // cam1's newest
      file("seg-b.mp4", at("10:00:00"), 10, at("10:01:00")),        // equal start: the later listed is newest
  };
  EXPECT_EQ(
      segments_maybe_in_writing(files, now, 60),
      (std::set<std::string>{"cam1/seg-b.mp4", "cam2/seg-a.mp4", "cam2/seg-0.mp4", "cam1/seg-d.mp4", "seg-b.mp4"}));
  EXPECT_TRUE(segments_maybe_in_writing({}, now, 60).empty());
}

TEST(WindowMath, LocalFileTimeText) {
  const WallTime instant = at("00:30:00.75");
  struct Case {
    const char* zone;
    std::string expected;
  };
  for (const Case& c : {Case{"Asia/Shanghai", "20240501-083000"}, Case{"UTC", "20240501-003000"},
                        Case{"America/New_York", "20240430-203000"}}) {
    testing::ScopedEnv tz("TZ", c.zone);
    EXPECT_EQ(local_file_time_text(instant), c.expected) << c.zone;
  }
}

}  // namespace
}  // namespace corvane::lumetra
