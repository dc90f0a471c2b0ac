// The segment rules over folders written with chosen sizes and last-write times, against an
// injected "now".
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/lumetra/segments/segment_files.hpp"
#include "core/lumetra/segments/segment_name_wait.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/lumetra/segment_support.hpp"

namespace corvane::lumetra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::at;
using testing_support::segment_name;
using testing_support::write_segment;

constexpr std::uint64_t kBig = 50'000;

// One segment written into the folder: its start, size and last write.
struct Seg {
  std::string start;
  std::uint64_t size;
  std::string modified;
};

class SegmentRules : public ::testing::Test {
 protected:
  // A folder of its own holding these segments, listed and sorted.
  std::vector<SegmentFile> folder(const std::vector<Seg>& segments) {
    const fs::path path = dir_.path() / std::to_string(folders_++);
    fs::create_directories(path);
    for (const Seg& s : segments) write_segment(path, at(s.start), s.size, at(s.modified));
    auto list = list_segments_sorted(path);
    EXPECT_EQ(list.size(), segments.size());
    return list;
  }

  static std::vector<std::string> starts_of(const std::vector<const SegmentFile*>& segments) {
    std::vector<std::string> out;
    for (const SegmentFile* s : segments) out.push_back(format_rfc3339(s->start).substr(11, 8));
    return out;
  }
  static std::vector<std::string> starts_of(const std::vector<SegmentFile>& segments) {
    std::vector<std::string> out;
    for (const SegmentFile& s : segments) out.push_back(format_rfc3339(s.start).substr(11, 8));
    return out;
  }

  corvane::testing::ScopedEnv tz_{"TZ", "UTC"};
  corvane::testing::TempDir dir_;
  int folders_ = 0;
};

TEST_F(SegmentRules, ClosedSegments) {
  struct Case {
    std::vector<Seg> segments;
    std::string now;
    std::vector<std::string> closed;
  };
  const std::vector<Case> cases = {
      // one segment: closed once its last write is more than one segment length old
      {{{"10:00:00", kBig, "10:01:00"}}, "10:01:30", {}},
      {{{"10:00:00", kBig, "10:01:00"}}, "10:02:00", {}},
      {{{"10:00:00", kBig, "10:01:00"}}, "10:02:01", {"10:00:00"}},
      // several: never the newest, and only those written at least 2 s ago
      {{{"10:00:00", kBig, "10:05:00"}, {"10:01:00", kBig, "10:09:59"}, {"10:02:00", kBig, "10:05:00"}},
       "10:10:00",
       {"10:00:00"}},
      {{{"10:00:00", kBig, "10:05:00"}, {"10:01:00", kBig, "10:09:58"}, {"10:02:00", kBig, "10:05:00"}},
       "10:10:00",
       {"10:00:00", "10:01:00"}},
      {{{"10:00:00", kBig, "10:01:00"}, {"10:01:00", kBig, "10:01:00"}}, "11:00:00", {"10:00:00"}},
      {{}, "10:00:00", {}},
  };
  for (const Case& c : cases) {
    const auto list = folder(c.segments);
    EXPECT_EQ(starts_of(closed_segments(list, at(c.now), 60)), c.closed) << "now " << c.now;
  }
}

TEST_F(SegmentRules, UsableSegmentsDropOnlySmallStaleFiles) {
  const auto list = folder({
      {"10:00:00", 3000, "10:09:50"},  // small, written 10 s ago: may still grow
      {"10:01:00", 3000, "10:08:30"},  // small, 90 s old
      {"10:02:00", 3000, "10:09:00"},  // small, exactly one segment length old
      {"10:03:00", 4095, "10:08:59"},  // small, 61 s old
      {"10:04:00", 4096, "10:08:30"},  // big enough
  });
  EXPECT_EQ(starts_of(usable_segments(list, at("10:10:00"), 60)),
            (std::vector<std::string>{"10:00:00", "10:02:00", "10:04:00"}));
}

TEST_F(SegmentRules, EndEstimate) {
  struct Case {
    Seg segment;
    std::optional<std::string> next_start;
    std::string end;
  };
  const std::vector<Case> cases = {
      {{"10:00:00", kBig, "10:00:30"}, std::nullopt, "10:00:30"},
      {{"10:00:00", kBig, "10:05:00"}, std::nullopt, "10:01:00"},
      {{"10:00:00", kBig, "10:01:00"}, std::nullopt, "10:01:00"},
      {{"10:00:00", kBig, "10:00:00"}, std::nullopt, "10:01:00"},
      {{"10:00:00", kBig, "09:00:00"}, std::nullopt, "10:01:00"},
      {{"10:00:00", kBig, "10:00:30"}, "10:03:00", "10:03:00"},
  };
  for (const Case& c : cases) {
    const auto list = folder({c.segment});
    std::optional<SegmentFile> next;
    if (c.next_start) next = SegmentFile{"n", "n", 0, at(*c.next_start), at(*c.next_start)};
    EXPECT_EQ(segment_end_estimate(list.at(0), next ? &*next : nullptr, 60), at(c.end)) << c.segment.modified;
  }
}

TEST_F(SegmentRules, PaddedWindowSelection) {
  struct Case {
    std::vector<Seg> segments;
    std::string from;
    std::string to;
    std::vector<std::string> selected;
  };
  const std::vector<Case> cases = {
      // window 10:00:00-10:00:30, padded to 09:59:50-10:00:40
      {{{"09:58:00", kBig, "09:59:10"},
        {"09:59:15", kBig, "10:00:10"},
        {"10:00:15", kBig, "10:00:35"},
        {"10:00:39", kBig, "10:00:39"},
        {"10:00:40", kBig, "10:01:00"}},
       "10:00:00",
       "10:00:30",
       {"09:59:15", "10:00:15", "10:00:39"}},
      // an end exactly on the lower bound does not overlap, one past it does
      {{{"09:58:50", kBig, "09:59:50"}}, "10:00:00", "10:00:30", {}},
      {{{"09:58:51", kBig, "09:59:51"}}, "10:00:00", "10:00:30", {"09:58:51"}},
      // three hours to the next segment: the span stops at twice the segment length (07:02:00)
      {{{"07:00:00", kBig, "07:01:00"}, {"10:00:00", kBig, "10:00:30"}}, "07:02:05", "07:03:00", {"07:00:00"}},
      {{{"07:00:00", kBig, "07:01:00"}, {"10:00:00", kBig, "10:00:30"}}, "07:02:15", "07:03:00", {}},
  };
  for (const Case& c : cases) {
    const auto list = folder(c.segments);
    EXPECT_EQ(starts_of(segments_in_padded_window(list, at(c.from), at(c.to), 60)), c.selected)
        << c.from << "-" << c.to;
  }
}

TEST_F(SegmentRules, LocateSegmentAt) {
  // two finished segments and one still written at 10:02:20
  const auto list =
      folder({{"10:00:00", kBig, "10:01:00"}, {"10:01:00", kBig, "10:02:00"}, {"10:02:00", kBig, "10:02:20"}});
  const auto in = [&](std::size_t i, double offset) { return SegmentLocation{InSegment{list[i].path, offset}}; };
  const auto newest_closed = [&](std::size_t i) { return SegmentLocation{NewestClosed{list[i].path}}; };
  struct Case {
    std::string instant;
    std::string now;
    std::optional<SegmentLocation> location;
  };
  const std::vector<Case> cases = {
      {"10:00:25.5", "10:02:20", in(0, 25.5)},
      {"10:00:00", "10:02:20", in(0, 0)},
      {"10:01:59.9996", "10:02:20", in(1, 59.999)},  // whole milliseconds
      {"10:02:10", "10:02:20", newest_closed(1)},    // the growing file is not read from
      {"09:59:59", "10:02:20", std::nullopt},
      // once the last file is more than one segment length old it is read from, up to its last write
      {"10:02:10", "10:03:21", in(2, 10)},
      {"10:02:20", "10:03:21", newest_closed(1)},
      {"10:02:10", "10:03:20", newest_closed(1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(locate_segment_at_for_tests(list, at(c.instant), at(c.now), 60), c.location)
        << c.instant << " at " << c.now;
  }

  // A lone segment still in writing has no closed fallback.
  const auto lone = folder({{"10:02:00", kBig, "10:02:20"}});
  EXPECT_EQ(locate_segment_at_for_tests(lone, at("10:02:10"), at("10:02:20"), 60), std::nullopt);
  EXPECT_EQ(locate_segment_at_for_tests({}, at("10:02:10"), at("10:02:20"), 60), std::nullopt);
}

TEST_F(SegmentRules, FindWindowSegment) {
  const auto all = folder({{"10:00:00", kBig, "10:01:00"},
                           {"10:01:00", kBig, "10:02:00"},
                           {"10:02:00", 3000, "10:02:30"},  // small and stale: not usable
                           {"10:03:00", kBig, "10:04:00"}});
  const auto now = at("10:10:00");
  const auto usable = usable_segments(all, now, 60);
  const auto window = segments_in_padded_window(usable, at("10:01:15"), at("10:01:30"), 60);
  ASSERT_EQ(starts_of(window), (std::vector<std::string>{"10:01:00"}));

  EXPECT_EQ(find_window_segment(usable, window, segment_name(at("10:01:00"))), WindowSegmentLookup{usable[1]});
  EXPECT_EQ(find_window_segment(usable, window, segment_name(at("10:00:00"))), WindowSegmentLookup{OutsideWindow{}});
  EXPECT_EQ(find_window_segment(usable, window, segment_name(at("10:02:00"))), WindowSegmentLookup{SegmentMissing{}});
  EXPECT_EQ(find_window_segment(usable, window, segment_name(at("09:00:00"))), WindowSegmentLookup{SegmentMissing{}});
  EXPECT_EQ(find_window_segment(usable, window, "../config.toml"), WindowSegmentLookup{OutsideWindow{}});
}

TEST_F(SegmentRules, ExpiredRingSegments) {
  struct Case {
    std::vector<Seg> segments;
    std::vector<std::string> expired;
  };
  // now 11:00:00, ring of one hour: cutoff 10:00:00
  const std::vector<Case> cases = {
      {{{"09:58:00", kBig, "09:59:00"},
        {"09:59:00", kBig, "10:00:00"},   // ends exactly one hour ago (next start)
        {"10:00:00", kBig, "10:00:01"},   // ends a second later
        {"10:00:01", kBig, "10:59:30"}},  // newest, still written: left out
       {"09:58:00", "09:59:00"}},
      {{{"09:59:00", kBig, "10:05:00"}}, {"09:59:00"}},  // own end 10:00:00, exactly one hour ago
      {{{"09:59:01", kBig, "10:05:00"}}, {}},
      {{{"09:59:30", kBig, "09:59:50"}}, {"09:59:30"}},  // own end: the last write, within the length
      {{{"09:00:00", kBig, "10:59:50"}}, {}},            // the newest stays while written
      {{{"09:00:00", kBig, "10:58:00"}}, {"09:00:00"}},
  };
  for (const Case& c : cases) {
    const auto list = folder(c.segments);
    std::vector<std::string> expected;
    for (const auto& start : c.expired) expected.push_back(segment_name(at(start)));
    EXPECT_EQ(expired_ring_segments(list, at("11:00:00"), 3600, 60), expected) << c.segments.front().start;
  }
}

TEST(SegmentOverdue, WholeSecondsBeyondTwoSegments) {
  const WallTime started = testing_support::at("10:00:00");
  EXPECT_FALSE(recording_overdue(started, started + 120s, 60));
  EXPECT_FALSE(recording_overdue(started, started + 120s + 999ms, 60));
  EXPECT_TRUE(recording_overdue(started, started + 121s, 60));
  EXPECT_FALSE(recording_overdue(started, started - 500s, 60));
}

TEST(SegmentSaturation, ExtremeTimesAndLengthsStayInRange) {
  const WallTime latest = WallTime::max();
  const WallTime earliest = WallTime::min();
  SegmentFile last{"seg", "seg", 1, latest - 10s, earliest};
  EXPECT_EQ(segment_end_estimate(last, nullptr, 0xFFFFFFFFu), latest);
  EXPECT_TRUE(recording_overdue(earliest, latest, 0xFFFFFFFFu));
  EXPECT_FALSE(recording_overdue(latest, earliest, 0));
  const std::vector<SegmentFile> list{last};
  EXPECT_EQ(closed_segments(list, latest, 60).size(), 1u);
  EXPECT_TRUE(usable_segments(list, latest, 60).empty());
  EXPECT_EQ(segments_in_padded_window(list, earliest, latest, 0xFFFFFFFFu).size(), 1u);
  EXPECT_TRUE(expired_ring_segments(list, earliest, std::numeric_limits<std::int64_t>::max(), 60).empty());
  EXPECT_EQ(expired_ring_segments(list, latest, std::numeric_limits<std::int64_t>::min(), 60).size(), 1u);
}

// Only the start and the name matter: the files need not exist.
TEST(SegmentNameWait, UntilTheSecondAfterTheNewestBeganAtMostTheCap) {
  const auto seg = [](const std::string& name_prefix, const std::string& start) {
    SegmentFile f;
    f.start = at(start);
    f.name = name_prefix + segment_name(f.start);
    return f;
  };
  struct Case {
    std::string label;
    std::vector<SegmentFile> segments;
    std::string now;
    std::chrono::nanoseconds wait;
    bool ahead;
    std::string newest;
  };
  const std::vector<Case> cases{
      {"empty folder", {}, "10:00:01.3", 0ns, false, ""},
      {"newest began in an earlier second", {seg("", "10:00:00")}, "10:00:01.2", 0ns, false, "seg-20240501T100000.mp4"},
      {"newest began in this second", {seg("", "10:00:01")}, "10:00:01.3", 700ms, false, "seg-20240501T100001.mp4"},
      {"the next second has just begun", {seg("", "10:00:01")}, "10:00:02", 0ns, false, "seg-20240501T100001.mp4"},
      {"the newest in any order",
       {seg("", "10:00:01"), seg("", "09:59:00")},
       "10:00:01.9",
       100ms,
       false,
       "seg-20240501T100001.mp4"},
      {"clock set back under a second", {seg("", "10:00:02")}, "10:00:01.5", 1500ms, true, "seg-20240501T100002.mp4"},
      {"clock set back minutes", {seg("", "10:05:00")}, "10:00:01", 2s, true, "seg-20240501T100500.mp4"},
      {"a subfolder's segment is no writer's",
       {seg("", "09:59:00"), seg("old/", "10:00:01")},
       "10:00:01.3",
       0ns,
       false,
       "seg-20240501T095900.mp4"},
  };
  for (const Case& c : cases) {
    const SegmentNameWait got = segment_name_wait(c.segments, at(c.now));
    EXPECT_EQ(got.wait, c.wait) << c.label;
    EXPECT_EQ(got.ahead_of_clock, c.ahead) << c.label;
    EXPECT_EQ(got.newest, c.newest) << c.label;
  }
}

// A folder whose newest name lies minutes ahead (the clock was set back): the writer waits the cap,
// not the minutes, and the log says why it waited.
TEST(SegmentNameWait, ANewestNameAheadOfTheClockIsLoggedAndWaitedForOnlyTheCap) {
  testing::TempDir dir;
  testing::write_file(dir.path() / testing::segment_name_at(std::chrono::system_clock::now() + 10min), "x");
  testing::write_file(dir.path() / testing::segment_name_at(std::chrono::system_clock::now() - 1h), "x");
  const testing::LogCapture log = testing::LogCapture::of_target("corvane_core::lumetra::segments");
  runtime::TaskRuntime rt{1, "name-wait-test"};
  EXPECT_EQ(rt.block_on(wait_before_segment_writer(dir.path(), "lumetra: 相机 cam-1")), kSegmentNameWaitCap);
  const std::vector<std::string> warnings = log.messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("lumetra: 相机 cam-1: 最新片段 seg-")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("晚于当前时间（时钟可能被回拨），启动前只等 2000ms")) << warnings[0];

  // An empty folder, or one whose newest began seconds ago, starts the writer at once.
  testing::TempDir quiet;
  EXPECT_EQ(rt.block_on(wait_before_segment_writer(quiet.path(), "w")), 0ns);
  testing::write_file(quiet.path() / testing::segment_name_at(std::chrono::system_clock::now() - 5s), "x");
  EXPECT_EQ(rt.block_on(wait_before_segment_writer(quiet.path(), "w")), 0ns);
  EXPECT_EQ(log.messages("WARN").size(), 1u);
}

}  // namespace
}  // namespace corvane::lumetra
