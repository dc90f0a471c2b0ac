/*
 * Tests collect_log_window, which gathers the log lines that fall between two instants, and
 * collect_mediamtx_lines, which does the same for the text of a relay log. The table writes small
 * files into a temporary folder and compares text, line count and flags; the separate tests cover
 * relay lines, the byte budget and time zones. Stamps in the files are local times while the
 * window bounds are UTC instants, so every test sets TZ before it collects. In hub logs a line
 * without a stamp shares the time of a neighbouring line; in the relay log it is dropped.
 */
#include <gtest/gtest.h>

#include "core/logging/hub_log.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/logging/log_test_util.hpp"

using namespace corvane;
using namespace corvane::logging;
using namespace corvane::logging::test;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;

namespace {

struct WindowCase {
  const char* name;
  // Written in this order, which need not be the order in which they are to be read.
  std::vector<std::pair<std::string, std::string>> files;  // name in the hub folder, text
  std::vector<std::string> expected;                       // lines
  bool incomplete = false;
};
// Makes gtest show the row's name instead of the raw bytes of the struct.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

// Window 10:00:00 to 10:30:00 UTC on 2025-03-14.
const WallTime kStart = utc(2025, 3, 14, 10, 0, 0);
// Both bounds belong to the window: a line at 10:30:00 is kept, one at 10:30:01 is not.
const WallTime kEnd = utc(2025, 3, 14, 10, 30, 0);

// gtest builds a new fixture for each row, so the files of one row cannot show up in another.
class LogWindowTest : public ::testing::TestWithParam<WindowCase> {
 protected:
  ScopedEnv tz_{"TZ", "UTC"};
  TempDir dir_;
};

TEST_P(LogWindowTest, CollectsWindowLines) {
  for (const auto& [name, text] : GetParam().files) {
    // The trailing slash marks a folder: with a directory called hub.log, reading it as a file
    // fails.
    if (name == "hub.log/")
      std::filesystem::create_directories(dir_ / "hub.log");
    else
      write_file(dir_ / name, text);
  }
  // The 1 MiB budget is far above the text of any row, so a missing line is never due to
  // truncation.
  const LogWindow w = collect_log_window(dir_.path(), kStart, kEnd, 1 << 20, {});
  std::string expected;
  // The separator goes before each line but the first, so the collected text must not end in a
  // newline.
  for (std::size_t i = 0; i < GetParam().expected.size(); ++i) expected += (i ? "\n" : "") + GetParam().expected[i];
  EXPECT_EQ(w.text, expected);
  EXPECT_EQ(w.line_count, GetParam().expected.size());
  EXPECT_EQ(w.empty, GetParam().expected.empty());
  // Independent of empty: a window can be empty because nothing matched, or empty and incomplete
  // because a file could not be read.
  EXPECT_EQ(w.incomplete, GetParam().incomplete);
  EXPECT_FALSE(w.truncated);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogWindowTest,
    ::testing::Values(
        WindowCase{"continuations_follow_their_line",
                   {{"hub.log",
                     "2025-03-14 09:59:00  INFO early\n"
                     "  early detail\n"
                     "2025-03-14 10:05:00  INFO in\r\n"
                     "  in detail\n"
                     "2025-03-14 10:40:00  INFO late\n"
                     "  late detail\n"}},
                   {"2025-03-14 10:05:00  INFO in", "  in detail"}},
        WindowCase{"leading_lines_take_the_next_timestamp_in",
                   {{"hub.log", "orphan 1\norphan 2\n2025-03-14 10:00:00  INFO first\n"}},
                   {"orphan 1", "orphan 2", "2025-03-14 10:00:00  INFO first"},
                   false},
        WindowCase{"leading_lines_take_the_next_timestamp_out",
                   {{"hub.log", "orphan\n2025-03-14 09:00:00  INFO before\n2025-03-14 10:10:00  INFO in\n"}},
                   {"2025-03-14 10:10:00  INFO in"}},
        WindowCase{"bounds_inclusive",
                   {{"hub.log",
                     "2025-03-14 09:59:59  INFO a\n2025-03-14 10:00:00  INFO b\n"
                     "2025-03-14 10:30:00  INFO c\n2025-03-14 10:30:01  INFO d\n"}},
                   {"2025-03-14 10:00:00  INFO b", "2025-03-14 10:30:00  INFO c"}},
        WindowCase{"files_in_order_and_continuation_across_files",
                   {{"hub.log.2", "2025-03-14 09:00:00  INFO legacy\n"},
                    {"hub-2025-03-14.log", "2025-03-14 10:01:00  INFO dated\n"},
                    {"hub.log", "  continued from dated\n2025-03-14 10:02:00  INFO current"}},
                   {"2025-03-14 10:01:00  INFO dated", "  continued from dated", "2025-03-14 10:02:00  INFO current"}},
        WindowCase{"a_days_files_in_the_order_they_were_written",
                   {{"hub-2025-03-14-10.log", "2025-03-14 10:10:00  INFO tenth\n"},
                    {"hub-2025-03-14-2.log", "2025-03-14 10:02:00  INFO second\n"},
                    {"hub-2025-03-14.log", "2025-03-14 10:00:00  INFO first\n  first detail\n"},
                    {"hub.log", "  continued from tenth\n2025-03-14 10:11:00  INFO current\n"}},
                   {"2025-03-14 10:00:00  INFO first", "  first detail", "2025-03-14 10:02:00  INFO second",
                    "2025-03-14 10:10:00  INFO tenth", "  continued from tenth", "2025-03-14 10:11:00  INFO current"}},
        WindowCase{"first_timestamp_after_window_start_is_incomplete",
                   {{"hub.log", "2025-03-14 10:05:00  INFO in\n"}},
                   {"2025-03-14 10:05:00  INFO in"},
                   true},
        WindowCase{"no_timestamp_at_all_is_empty_not_incomplete", {{"hub.log", "just\ntext\n"}}, {}, false},
        WindowCase{"unreadable_file_is_incomplete",
                   {{"hub-2025-03-14.log", "2025-03-14 09:00:00  INFO x\n"}, {"hub.log/", ""}},
                   {},
                   true},
        WindowCase{"invalid_utf8_is_read_but_incomplete",
                   {{"hub.log", "2025-03-14 09:00:00  INFO x\n2025-03-14 10:00:00  INFO \xff\n"}},
                   {"2025-03-14 10:00:00  INFO \xEF\xBF\xBD"},
                   true},
        WindowCase{"strict_timestamp_shape",
                   {{"hub.log",
                     "2025-03-14 09:00:00  INFO out\n"
                     " 2025-03-14 10:00:00  INFO leading blank\n"
                     "2025-3-14 10:00:00   INFO short month\n"
                     "2025-03-14T10:00:00  INFO T\n"
                     "2025-03-14 10:00:00\n"}},
                   {"2025-03-14 10:00:00"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogWindow, RelayLinesFollowHubLinesAndGapMakesIncomplete) {
  ScopedEnv tz("TZ", "UTC");
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().c_str());
  // HOME has to be set first, so that this path lies in the temporary folder. The relay log is
  // read only when the folder collected is this one.
  const auto hub = hub_home_dir();
  const auto relay = tmp.path() / "config" / "live";
  std::filesystem::create_directories(hub);
  std::filesystem::create_directories(relay);
  write_file(hub / "hub.log", "2025-03-14 09:00:00  INFO before\n2025-03-14 10:20:00  INFO hub\n");
  write_file(relay / "mediamtx.log",
             "2025/03/14 09:50:00 INF r0\n2025/03/14 10:10:00 INF r1\nno stamp\n2025/03/14 10:31:00 INF r2\n");

  LogWindow w = collect_log_window(hub, kStart, kEnd, 1 << 20, relay);
  // Relay lines come after all hub lines, not sorted in by time: 10:10 stands behind 10:20.
  // first_ts is still the earliest instant, here that of the relay line.
  EXPECT_EQ(w.text, "2025-03-14 10:20:00  INFO hub\n[mediamtx] 2025/03/14 10:10:00 INF r1");
  EXPECT_EQ(w.first_ts, utc(2025, 3, 14, 10, 10, 0));
  EXPECT_EQ(w.last_ts, utc(2025, 3, 14, 10, 20, 0));
  // Both logs have a stamp before 10:00 (09:00 and 09:50), so each covers the window start.
  EXPECT_FALSE(w.incomplete);

  // The relay log starts after the window start.
  write_file(relay / "mediamtx.log", "junk\n2025/03/14 10:10:00 INF r1\n");
  w = collect_log_window(hub, kStart, kEnd, 1 << 20, relay);
  // hub.log still reaches back to 09:00, so the relay log alone causes this.
  EXPECT_TRUE(w.incomplete);

  // Another folder: the relay log is not read.
  w = collect_log_window(tmp.path(), kStart, kEnd, 1 << 20, relay);
  // There is no hub log directly in this folder, so any line here would have come from the relay
  // log.
  EXPECT_TRUE(w.empty);
}

TEST(LogWindow, BudgetDropsOldestLinesFirst) {
  ScopedEnv tz("TZ", "UTC");
  TempDir dir;
  const std::string a = "2025-03-14 10:00:01  INFO aaaa";  // 30 bytes, cost 31
  const std::string b = "2025-03-14 10:00:02  INFO bbbb";
  const std::string c = "2025-03-14 10:00:03  INFO cccc";
  write_file(dir / "hub.log", a + "\n" + b + "\n" + c + "\n");
  // Each line costs its bytes plus a newline, so 62 pays for exactly two, and first_ts moves on to
  // the oldest line kept.
  const LogWindow w = collect_log_window(dir.path(), kStart, kEnd, 62, {});
  EXPECT_EQ(w.text, b + "\n" + c);
  EXPECT_TRUE(w.truncated);
  EXPECT_EQ(w.first_ts, utc(2025, 3, 14, 10, 0, 2));

  // 3 * 31 = 93 just fits. The last newline is charged too, although the text of 92 bytes does not
  // contain it.
  const LogWindow exact = collect_log_window(dir.path(), kStart, kEnd, 93, {});
  EXPECT_EQ(exact.line_count, 3u);
  EXPECT_FALSE(exact.truncated);
}

TEST(LogWindow, BudgetSmallerThanNewestLineCutsItsStartAtACharacterBoundary) {
  ScopedEnv tz("TZ", "UTC");
  TempDir dir;
  const std::string last = "2025-03-14 10:00:02  INFO 你好世界";  // 26 + 12 bytes
  write_file(dir / "hub.log", "2025-03-14 10:00:01  INFO older\n" + last + "\n");
  struct Case {
    std::uint64_t budget;
    std::string expected;
  };
  // Cost 39; budget b removes 39 - b bytes, moved forward to a character start (你 is bytes 26..28).
  const Case cases[] = {{10, "好世界"}, {11, "好世界"}, {13, "你好世界"}, {14, " 你好世界"}, {2, ""}, {0, ""}};
  // Budget 11 removes 28 bytes and lands inside 你, so the text starts at byte 29. Budget 2 removes
  // 37 and lands inside 界 (bytes 35..37), the last character, so nothing is left.
  for (const auto& c : cases) {
    const LogWindow w = collect_log_window(dir.path(), kStart, kEnd, c.budget, {});
    EXPECT_EQ(w.text, c.expected) << "budget " << c.budget;
    // The cut line still counts, even when its text has shrunk to nothing.
    EXPECT_EQ(w.line_count, 1u);
    EXPECT_TRUE(w.truncated);
  }
}

TEST(LogWindow, DaylightSavingGapIsOutsideAndOverlapTakesEarlierInstant) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  TempDir dir;
  write_file(dir / "hub.log",
             "2025-03-30 01:59:59  INFO before gap\n"
             "2025-03-30 02:30:00  INFO in gap\n"
             "2025-03-30 03:00:00  INFO after gap\n"
             "2025-10-26 02:30:00  INFO overlap\n");
  // Spring: 01:59:59 CET is 00:59:59Z, 03:00 CEST is 01:00Z; the skipped 02:30 matches no instant.
  LogWindow spring = collect_log_window(dir.path(), utc(2025, 3, 30, 0, 0, 0), utc(2025, 3, 30, 23, 0, 0), 1 << 20, {});
  // The line in the gap follows one that is inside the window, yet it is dropped: a well-formed
  // stamp without an instant does not turn it into a continuation.
  EXPECT_EQ(spring.text, "2025-03-30 01:59:59  INFO before gap\n2025-03-30 03:00:00  INFO after gap");
  EXPECT_EQ(spring.first_ts, utc(2025, 3, 30, 0, 59, 59));
  EXPECT_EQ(spring.last_ts, utc(2025, 3, 30, 1, 0, 0));

  // Autumn: 02:30 happens at 00:30Z (CEST) and 01:30Z (CET); the earlier one counts.
  const WallTime early = utc(2025, 10, 26, 0, 30, 0);
  const WallTime late = utc(2025, 10, 26, 1, 30, 0);
  // A window of a single instant, so the line is found only if its time converts to exactly this
  // one.
  LogWindow autumn = collect_log_window(dir.path(), early, early, 1 << 20, {});
  EXPECT_EQ(autumn.text, "2025-10-26 02:30:00  INFO overlap");
  EXPECT_EQ(autumn.first_ts, early);
  EXPECT_TRUE(collect_log_window(dir.path(), late, late, 1 << 20, {}).empty);
}

TEST(LogWindow, PosixRuleZoneWithoutDatabaseEntryStillConverts) {
  // The string itself holds the offsets and the changeover rules: one hour ahead of UTC, summer
  // time from the last Sunday of March to the last Sunday of October.
  ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  TempDir dir;
  write_file(dir / "hub.log",
             "2025-03-30 02:30:00  INFO gap\n2025-10-26 02:30:00  INFO overlap\n2025-07-01 12:00:00  INFO summer\n");
  LogWindow w = collect_log_window(dir.path(), utc(2025, 1, 1), utc(2025, 12, 31), 1 << 20, {});
  // The text keeps the order of the file, October before July, while first_ts and last_ts are the
  // earliest and latest instants.
  EXPECT_EQ(w.text, "2025-10-26 02:30:00  INFO overlap\n2025-07-01 12:00:00  INFO summer");
  EXPECT_EQ(w.first_ts, utc(2025, 7, 1, 10, 0, 0));
  EXPECT_EQ(w.last_ts, utc(2025, 10, 26, 0, 30, 0));
}

TEST(CollectMediamtxLines, KeepsStampedLinesInsideWindowWithPrefix) {
  ScopedEnv tz("TZ", "Asia/Tokyo");
  const std::string text =
      "2025/03/14 18:59:59 INF early\n"
      "2025/03/14 19:00:00 INF start\r\n"
      "untimed\n"
      "2025-03-14 19:10:00 INF dashes\n"
      "2025/03/14 19:30:00 INF end";
  // The line with dashes has no valid relay stamp and is dropped like the untimed one. The
  // carriage return is removed, and the last line counts without a newline.
  const auto lines = collect_mediamtx_lines(text, kStart, kEnd);  // 10:00Z is 19:00 in Tokyo
  ASSERT_EQ(lines.size(), 2u);
  // Each result pairs the UTC instant with the prefixed line, whose own stamp stays in local time.
  EXPECT_EQ(lines[0], std::make_pair(kStart, std::string("[mediamtx] 2025/03/14 19:00:00 INF start")));
  EXPECT_EQ(lines[1], std::make_pair(kEnd, std::string("[mediamtx] 2025/03/14 19:30:00 INF end")));
}

}  // namespace
