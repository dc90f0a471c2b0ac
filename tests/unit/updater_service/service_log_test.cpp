#include "updater-service/service_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tests/fakes/test_clock.hpp"

namespace corvane::update_service {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

mode_t log_mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(ServiceDataDir, MadePrivateAndRefusedWhenOthersCouldReachIt) {
  TempDir temp;
  const auto data = temp / "quillory-hub-updater";
  ASSERT_TRUE(prepare_data_dir(data, ::geteuid()).has_value());
  for (const auto& folder : {data, data / "logs", data / "packages"}) EXPECT_EQ(log_mode_of(folder), 0700u) << folder;
  ASSERT_TRUE(prepare_data_dir(data, ::geteuid()).has_value());  // again: nothing to do

  ::chmod((data / "packages").c_str(), 0755);
  auto refused = prepare_data_dir(data, ::geteuid());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text,
            fmt::format("data folder {}: mode 0755 grants others access", (data / "packages").string()));
  ::chmod((data / "packages").c_str(), 0700);

  // Another owner.
  refused = prepare_data_dir(data, ::geteuid() + 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text.find("owned by uid") != std::string::npos) << refused.error().text;

  // A symbolic link in place of a folder is not followed.
  fs::remove(data / "logs");
  fs::create_directory_symlink(temp.path(), data / "logs");
  refused = prepare_data_dir(data, ::geteuid());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, fmt::format("data folder {}: not a folder", (data / "logs").string()));
}

TEST(ServiceDataDir, FolderOfAnotherOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  TempDir temp;
  const auto data = temp / "data";
  ASSERT_TRUE(prepare_data_dir(data, 0).has_value());
  ASSERT_EQ(::chown(data.c_str(), 4242, 4242), 0);
  auto refused = prepare_data_dir(data, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, fmt::format("data folder {}: owned by uid 4242", data.string()));
}

TEST(ServiceLog, LinesCarryUnixSecondsAndTheFileRotatesPastTwoMiB) {
  TempDir temp;
  auto clock = std::make_shared<TestClock>(WallTime{std::chrono::milliseconds{1'700'000'000'900}});
  ServiceLog log(clock);
  const auto path = log_path_in(temp / "data");
  log.init(path);
  EXPECT_EQ(log_mode_of(path.parent_path()), 0700u);
  log.line("service started v=1");
  EXPECT_EQ(read_file(path), "[unix:1700000000] service started v=1\n");
  EXPECT_EQ(log_mode_of(path), 0600u);

  // Exactly at the limit: kept.
  write_file(path, std::string(kLogRotateBytes, 'a'));
  write_file(path.string() + ".old", "older");
  log.line("a");
  EXPECT_EQ(fs::file_size(path), kLogRotateBytes + std::string_view("[unix:1700000000] a\n").size());
  EXPECT_EQ(read_file(path.string() + ".old"), "older");
  // One byte more: moved aside, replacing the older one, before the line goes to a new file.
  write_file(path, std::string(kLogRotateBytes + 1, 'b'));
  log.line("b");
  EXPECT_EQ(read_file(path), "[unix:1700000000] b\n");
  EXPECT_EQ(fs::file_size(path.string() + ".old"), kLogRotateBytes + 1);

  clock->set_wall(WallTime{std::chrono::seconds{-5}});
  log.line("before 1970");
  EXPECT_TRUE(read_file(path).ends_with("[unix:0] before 1970\n"));
}

TEST(ServiceLog, WritesNothingBeforeInitAndNeverThroughALink) {
  TempDir temp;
  ServiceLog log;
  log.line("nobody opened the log");
  EXPECT_TRUE(fs::is_empty(temp.path()));

  const auto path = log_path_in(temp / "data");
  log.init(path);
  const auto target = temp / "elsewhere";
  write_file(target, "");
  fs::create_symlink(target, path);
  log.line("planted");
  EXPECT_EQ(read_file(target), "");
  // A large link target is not moved aside either.
  write_file(target, std::string(kLogRotateBytes + 1, 'c'));
  log.line("planted");
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_FALSE(fs::exists(path.string() + ".old"));
}

// What one key may write each minute is written whole and in order; what comes above that is counted
// and said once the key's next minute starts; another key and plain lines are never held back.
TEST(ServiceLog, ALimitedKeyWritesItsMinutesShareAndThenSaysHowManyWereLeftOut) {
  TempDir temp;
  auto clock = std::make_shared<TestClock>(WallTime{std::chrono::seconds{1'700'000'000}});
  ServiceLog log(clock);
  const auto path = log_path_in(temp / "data");
  log.init(path);
  std::string expected;
  for (unsigned i = 0; i < kLimitedLinesPerMinute + 25; ++i) {
    log.limited_line("refused uid=7", fmt::format("refusal {}", i));
    if (i < kLimitedLinesPerMinute) expected += fmt::format("[unix:1700000000] refusal {}\n", i);
    if (i == kLimitedLinesPerMinute + 3) {
      log.limited_line("refused uid=8", "other account");
      log.line("request accepted command=\"cmd-1\"");
      expected += "[unix:1700000000] other account\n[unix:1700000000] request accepted command=\"cmd-1\"\n";
    }
  }
  EXPECT_EQ(read_file(path), expected);

  // Still the same minute a second before its end; then the next minute opens with the count.
  clock->advance(std::chrono::seconds(59));
  log.limited_line("refused uid=7", "held back");
  EXPECT_EQ(read_file(path), expected);
  clock->advance(std::chrono::seconds(1));
  log.limited_line("refused uid=7", "next minute");
  expected += "[unix:1700000060] 26 lines of refused uid=7 not logged\n[unix:1700000060] next minute\n";
  EXPECT_EQ(read_file(path), expected);
  // A quiet key's next line is written as it is.
  clock->advance(std::chrono::minutes(5));
  log.limited_line("refused uid=8", "later");
  expected += "[unix:1700000360] later\n";
  EXPECT_EQ(read_file(path), expected);
}

TEST(ServiceLogValue, NoRequestValueCanForgeALine) {
  const struct {
    std::string value;
    const char* shown;
  } cases[] = {
      {"cmd-1", "\"cmd-1\""},
      {"cmd-1 ok=true\n[unix:1] request accepted command=x", "\"cmd-1 ok=true\\n[unix:1] request accepted command=x\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\r\t\x01\x7f", 4), "\"\\r\\t\\x01\\x7f\""},
      {"", "\"\""},
      {"版本", "\"版本\""},
  };
  for (const auto& c : cases) EXPECT_EQ(log_value(c.value), c.shown) << c.value;
}

}  // namespace
}  // namespace corvane::update_service
