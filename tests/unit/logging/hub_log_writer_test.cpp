/*
 * Tests that the writer from open_hub_log_writer appends to hub.log and moves its content to a
 * file named after its day before a write that falls on a new local day or would pass the size
 * limit. The fixture's open() and write() drive the writer inside a temporary folder, and the
 * tests read the resulting files back. Time comes from clock_, while the day of content already
 * present comes from the file's mtime, so a test that needs another time sets the clock before
 * open(). The last test stands apart and checks how the home folder follows from environment
 * variables.
 */
#include <algorithm>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core/logging/hub_log.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/logging/log_test_util.hpp"

using namespace corvane;
using namespace corvane::logging;
using namespace corvane::logging::test;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using namespace std::chrono_literals;

namespace {

// Members are built in declaration order: dir_ is made from tmp_, so tmp_ has to stay above it.
class HubLogWriterTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so tzset picks up the TZ value that tz_ has set.
  void SetUp() override { tzset(); }

  // Opens the writer on a hub.log last written at the clock's time (or at `mtime`).
  std::shared_ptr<HubLogWriter> open(std::uint64_t max_bytes, std::optional<WallTime> mtime = std::nullopt) {
    std::filesystem::create_directories(dir_);
    // Created only when absent, so that text a test wrote beforehand survives.
    if (!std::filesystem::exists(dir_ / "hub.log")) write_file(dir_ / "hub.log", "");
    // Has to come after the file is written and before the writer opens it. With the real time of
    // the run as mtime, the file would belong to another day than the fake clock's and the first
    // write could rotate it.
    set_mtime(dir_ / "hub.log", mtime.value_or(clock_->wall_now()));
    auto writer = open_hub_log_writer(dir_, max_bytes, clock_);
    EXPECT_TRUE(writer.has_value()) << (writer ? "" : writer.error().text);
    return writer ? *writer : nullptr;
  }

  // Expects the full size back even when the write had to rotate first. A failed ASSERT_TRUE
  // leaves only this helper, not the calling test.
  void write(HubLogWriter& w, const std::string& text) {
    auto n = w.write(text);
    ASSERT_TRUE(n.has_value()) << n.error().text;
    EXPECT_EQ(*n, text.size());
  }

  std::string file(const std::string& name) { return read_file(dir_ / name); }

  ScopedEnv tz_{"TZ", "UTC"};
  TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path() / "home" / ".quillory-hub";
  // Ten seconds before midnight, so a short advance changes the day. The size tests move the clock
  // to noon, or to another day, to keep the date out of play.
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(utc(2025, 3, 14, 23, 59, 50));
};

TEST_F(HubLogWriterTest, OpenCreatesFolderAndAppendsToExistingFile) {
  std::filesystem::create_directories(dir_);
  write_file(dir_ / "hub.log", "kept\n");
  auto w = open(kHubLogMaxBytes);
  write(*w, "more\n");
  EXPECT_EQ(file("hub.log"), "kept\nmore\n");
}

TEST_F(HubLogWriterTest, FirstWriteAfterLocalMidnightMovesSmallFileToPreviousDay) {
  auto w = open(kHubLogMaxBytes);
  write(*w, "before\n");
  clock_->advance(20s);  // 2025-03-15 00:00:10
  write(*w, "after\n");
  // The name carries the day the content was written, not the day of the write that triggers the
  // move.
  EXPECT_EQ(file("hub-2025-03-14.log"), "before\n");
  EXPECT_EQ(file("hub.log"), "after\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".hub-log-rotate.tmp"));
}

TEST_F(HubLogWriterTest, MidnightFollowsLocalZoneNotUtc) {
  ScopedEnv tz("TZ", "Asia/Tokyo");  // UTC+9: 15:00 UTC is local midnight
  // This is 23:59:59 in Tokyo. Two seconds later the local date is the 15th while UTC is still on
  // the 14th, so rotation by UTC date would leave both lines in hub.log.
  clock_->set_wall(utc(2025, 3, 14, 14, 59, 59));
  auto w = open(kHubLogMaxBytes);
  write(*w, "a\n");
  clock_->advance(2s);
  write(*w, "b\n");
  EXPECT_EQ(file("hub-2025-03-14.log"), "a\n");
  EXPECT_EQ(file("hub.log"), "b\n");
}

TEST_F(HubLogWriterTest, FileLeftFromEarlierDayIsRotatedUnderThatDay) {
  std::filesystem::create_directories(dir_);
  write_file(dir_ / "hub.log", "old\n");
  // The clock stands at 14 March, so the name must come from the mtime and not simply be
  // yesterday's date.
  auto w = open(kHubLogMaxBytes, utc(2025, 3, 11, 8, 0, 0));
  write(*w, "new\n");
  EXPECT_EQ(file("hub-2025-03-11.log"), "old\n");
  EXPECT_EQ(file("hub.log"), "new\n");
}

TEST_F(HubLogWriterTest, SizeRotationNumbersFilesAndReusesFreeBaseName) {
  clock_->set_wall(utc(2025, 3, 14, 12, 0, 0));
  auto w = open(10);
  write(*w, "aaaaa\n");
  write(*w, "bbbbb\n");  // 6 + 6 > 10
  write(*w, "ccccc\n");
  write(*w, "ddddd\n");
  // The first file of a day has no number and the second gets -2; there is no -1.
  EXPECT_EQ(file("hub-2025-03-14.log"), "aaaaa\n");
  EXPECT_EQ(file("hub-2025-03-14-2.log"), "bbbbb\n");
  EXPECT_EQ(file("hub-2025-03-14-3.log"), "ccccc\n");
  EXPECT_EQ(file("hub.log"), "ddddd\n");

  std::filesystem::remove(dir_ / "hub-2025-03-14.log");
  // The free base name is taken although -2 and -3 exist, so after a deletion the order of names
  // is no longer the order of writing.
  write(*w, "eeeee\n");
  EXPECT_EQ(file("hub-2025-03-14.log"), "ddddd\n");
  EXPECT_EQ(file("hub.log"), "eeeee\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "hub-2025-03-14-4.log"));
}

TEST_F(HubLogWriterTest, WriteThatExactlyFillsTheLimitDoesNotRotate) {
  clock_->set_wall(utc(2025, 3, 14, 12, 0, 0));
  auto w = open(10);
  write(*w, "aaaaa\n");
  // Rotation needs the sum to exceed the limit; 6 + 4 = 10 still fits.
  write(*w, "bbb\n");  // 10 bytes in all
  EXPECT_EQ(file("hub.log"), "aaaaa\nbbb\n");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"hub.log"});
}

TEST_F(HubLogWriterTest, RecordLargerThanLimitGoesWholeIntoEmptyFileAndNextWriteRotates) {
  clock_->set_wall(utc(2025, 3, 14, 12, 0, 0));
  auto w = open(10);
  const std::string big(50, 'x');
  // 0 + 50 is over 10, but rotating an empty file would gain no room. The next write finds 50 + 1
  // > 10 and rotates.
  write(*w, big);
  EXPECT_EQ(file("hub.log"), big);
  write(*w, "y");
  EXPECT_EQ(file("hub-2025-03-14.log"), big);
  EXPECT_EQ(file("hub.log"), "y");
}

TEST_F(HubLogWriterTest, ExistingFileSizeCountsTowardsTheLimit) {
  clock_->set_wall(utc(2025, 3, 14, 12, 0, 0));
  std::filesystem::create_directories(dir_);
  write_file(dir_ / "hub.log", "123456789\n");
  auto w = open(12);
  // 10 bytes on disk + 4 = 14 > 12, while 4 alone would fit, so the count must start from the size
  // found at opening.
  write(*w, "abc\n");
  EXPECT_EQ(file("hub-2025-03-14.log"), "123456789\n");
  EXPECT_EQ(file("hub.log"), "abc\n");
}

TEST_F(HubLogWriterTest, RotationRunsCleanUp) {
  clock_->set_wall(utc(2025, 3, 20, 12, 0, 0));
  std::filesystem::create_directories(dir_);
  write_file(dir_ / "hub-2025-03-01.log", "ancient\n");
  auto w = open(4);
  write(*w, "aaaa");
  // 4 + 1 > 4 rotates, after which the file from 19 days earlier must be gone and the new one
  // kept.
  write(*w, "b");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "hub-2025-03-01.log"));
  EXPECT_EQ(file("hub-2025-03-20.log"), "aaaa");
}

TEST_F(HubLogWriterTest, NoBytesLostAcrossRotationsFromManyThreads) {
  clock_->set_wall(utc(2025, 3, 14, 23, 59, 0));
  // Lines are 20 to 36 bytes long, over 33,000 bytes in all, so this limit forces dozens of
  // rotations while the threads compete.
  auto w = open(700);
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        (void)w->write(
            fmt::format("thread {} line {:04} {}\n", t, i, std::string(static_cast<std::size_t>(i % 17), 'z')));
        if (t == 0 && i == kLines / 2) clock_->advance(2min);  // crosses midnight meanwhile
      }
    });
  }
  for (auto& th : threads) th.join();

  std::map<std::string, int> seen;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    ++files;
    const std::string text = read_file(entry.path());
    // A file that ends in the middle of a line would mean a record was split by a rotation.
    EXPECT_TRUE(text.empty() || text.back() == '\n') << entry.path();
    std::size_t start = 0;
    while (start < text.size()) {
      const auto nl = text.find('\n', start);
      ++seen[text.substr(start, nl - start)];
      start = nl + 1;
    }
  }
  EXPECT_GT(files, 5u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "hub-2025-03-14.log"));
  // Thread 0 alone writes 149 more lines after midnight, at least 2980 bytes, so a rotation on the
  // 15th is certain.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "hub-2025-03-15.log"));
  std::size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      const auto line =
          fmt::format("thread {} line {:04} {}", t, i, std::string(static_cast<std::size_t>(i % 17), 'z'));
      // A lost line gets a zero entry here and a repeated one counts above 1.
      EXPECT_EQ(seen[line], 1) << line;
    }
  }
  for (const auto& [line, count] : seen) total += static_cast<std::size_t>(count);
  // With each expected line seen once, a higher total would reveal torn or foreign lines.
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kLines));
}

TEST(HubHomeDir, FollowsHomeThenUserProfileThenCurrentFolder) {
  // A null pointer stands for an unset variable, which differs from an empty one.
  struct Case {
    const char* home;
    const char* profile;
    std::string expected;
  };
  const Case cases[] = {
      {"/home/station", "/profile", "/home/station/.quillory-hub"},
      {"", "/profile", ".quillory-hub"},  // empty HOME counts as set
      {nullptr, "/profile", "/profile/.quillory-hub"},
      {"/home/\xff\xfe", "/profile", "/profile/.quillory-hub"},  // not UTF-8
      {nullptr, nullptr, "./.quillory-hub"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv profile("USERPROFILE", c.profile);
    EXPECT_EQ(hub_home_dir().string(), c.expected) << (c.home ? c.home : "(unset)");
    EXPECT_EQ(hub_log_path(), hub_home_dir() / "hub.log");
  }
}

}  // namespace
