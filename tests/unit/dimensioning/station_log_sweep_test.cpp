#include "core/dimensioning/history/station_log_sweep.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/dimensioning/history/station_log_lines.hpp"
#include "core/records/dim_station_state.hpp"
#include "support/file_size_limit.hpp"
#include "support/test_support.hpp"

using namespace corvane::dimensioning;
using namespace std::chrono;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using nlohmann::json;
using ::testing::StartsWith;

namespace {

using corvane::testing::FileSizeLimit;

constexpr year_month_day kToday{year{2024} / March / 2};

std::string dated(std::string_view date) { return fmt::format(R"({{"local_date":"{}","v":1}})", date); }

// One row for each of the 40 days up to kToday, oldest first.
std::string forty_days() {
  std::string text;
  for (int back = 39; back >= 0; --back) {
    const year_month_day day{sys_days{kToday} - days{back}};
    text += dated(fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                              static_cast<unsigned>(day.day()))) +
            "\n";
  }
  return text;
}

std::string oldest_date_left(const std::filesystem::path& path) {
  const std::string text = read_file(path);
  return json::parse(text.substr(0, text.find('\n')))["local_date"].get<std::string>();
}

TEST(StationSweep, RetentionKeepsTodayAndTheDaysBefore) {
  const struct {
    std::int64_t days;
    std::string oldest;
    std::uint64_t kept;
  } cases[] = {
      {1, "2024-03-02", 1},   {0, "2024-03-02", 1},     {-3, "2024-03-02", 1},
      {2, "2024-03-01", 2},   {30, "2024-02-02", 30},  // 2024 is a leap year
      {40, "2024-01-23", 40}, {1000, "2024-01-23", 40},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(history_file_path(dir.path()), forty_days());
    write_file(calibration_log_path(dir.path()), dated("2024-03-01") + "\n" + dated("2024-03-02") + "\n");
    auto swept = sweep_station_history(dir.path(), c.days, kToday);
    ASSERT_TRUE(swept) << swept.error().text;
    EXPECT_EQ(swept->history.kept, c.kept) << c.days;
    EXPECT_EQ(swept->history.removed, 40 - c.kept) << c.days;
    EXPECT_EQ(oldest_date_left(history_file_path(dir.path())), c.oldest) << c.days;
    EXPECT_EQ(swept->calibration.removed, c.days >= 2 ? 0u : 1u) << c.days;
  }
}

TEST(StationSweep, CutoffOutsideTheCalendarKeepsEverything) {
  EXPECT_EQ(retention_cutoff(1, kToday), "2024-03-02");
  EXPECT_EQ(retention_cutoff(739'313, kToday), "0000-01-01");
  EXPECT_EQ(retention_cutoff(739'314, kToday), "");
  EXPECT_EQ(retention_cutoff(INT64_MAX, kToday), "");
  EXPECT_EQ(retention_cutoff(INT64_MIN, kToday), "2024-03-02");

  TempDir dir;
  write_file(history_file_path(dir.path()), dated("0000-01-01") + "\n" + dated("-001-01-01") + "\n");
  auto swept = sweep_station_history(dir.path(), INT64_MAX, kToday);
  ASSERT_TRUE(swept) << swept.error().text;
  EXPECT_EQ(swept->history.kept, 2u);
  EXPECT_EQ(swept->history.removed, 0u);
}

TEST(StationSweep, NothingRemovedLeavesTheFileByteForByte) {
  TempDir dir;
  const auto path = dir / "log.jsonl";
  const std::string text = "\n" + dated("2024-03-02") + "\r\n   \n{broken\n" + dated("2024-03-01");
  write_file(path, text);
  auto swept = sweep_jsonl_file(path, "2024-03-01");
  ASSERT_TRUE(swept) << swept.error().text;
  EXPECT_EQ(swept->kept, 3u);
  EXPECT_EQ(swept->removed, 0u);
  EXPECT_EQ(read_file(path), text);
}

TEST(StationSweep, RewriteKeepsLinesAsReadAndDropsBlankOnes) {
  TempDir dir;
  const auto path = dir / "log.jsonl";
  write_file(path, "\n" + dated("2024-02-01") + "\n  {\"local_date\" : \"2024-03-02\"}\r\n\n{broken\n" +
                       "{\"at\":\"2024-02-28T23:59:59+00:00\"}\n{\"at\":\"2024-03-01T00:00:00+00:00\"}\n" +
                       "{\"s\":\"\xff\",\"local_date\":\"2000-01-01\"}\n{\"no\":\"day\"}\n[1]\n" +
                       "{\"local_date\":5,\"at\":\"2024-01-01T00:00:00Z\"}\n{\"local_date\":\"2024-03-01\"}");
  auto swept = sweep_jsonl_file(path, "2024-03-01");
  ASSERT_TRUE(swept) << swept.error().text;
  EXPECT_EQ(swept->removed, 3u);
  EXPECT_EQ(swept->kept, 7u);
  EXPECT_EQ(read_file(path),
            "  {\"local_date\" : \"2024-03-02\"}\n{broken\n{\"at\":\"2024-03-01T00:00:00+00:00\"}\n"
            "{\"s\":\"\xff\",\"local_date\":\"2000-01-01\"}\n{\"no\":\"day\"}\n[1]\n"
            "{\"local_date\":\"2024-03-01\"}\n");

  auto missing = sweep_jsonl_file(dir / "none.jsonl", "2024-03-01");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kept, 0u);
  EXPECT_EQ(missing->removed, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "none.jsonl"));
}

TEST(StationSweep, FailuresKeepTheOldLog) {
  TempDir dir;
  const std::string text = dated("2024-01-01") + "\n" + dated("2024-03-02") + "\n";

  // The temporary sibling's name is longer than a file name may be.
  const auto long_name = dir / (std::string(245, 'h') + ".jsonl");
  write_file(long_name, text);
  auto create = sweep_jsonl_file(long_name, "2024-03-01");
  ASSERT_FALSE(create);
  EXPECT_THAT(create.error().text, StartsWith("创建 sweep 临时文件失败: "));
  EXPECT_EQ(read_file(long_name), text);

  const auto path = dir / "log.jsonl";
  write_file(path, text);
  corvane::Result<SweepCounts> write;
  {
    FileSizeLimit limit(8);
    write = sweep_jsonl_file(path, "2024-03-01");
  }
  ASSERT_FALSE(write);
  EXPECT_THAT(write.error().text, StartsWith("写入 sweep 临时文件失败: "));
  EXPECT_EQ(read_file(path), text);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);  // no temporary file left

  std::filesystem::create_directory(dir / "folder.jsonl");
  auto read = sweep_jsonl_file(dir / "folder.jsonl", "2024-03-01");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, "读取日志失败: Is a directory");
}

TEST(StationSweep, FailedHistorySweepLeavesTheCalibrationLog) {
  TempDir dir;
  std::filesystem::create_directory(history_file_path(dir.path()));
  const std::string calibration = dated("2020-01-01") + "\n";
  write_file(calibration_log_path(dir.path()), calibration);
  auto swept = sweep_station_history(dir.path(), 1, kToday);
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().text, "读取日志失败: Is a directory");
  EXPECT_EQ(read_file(calibration_log_path(dir.path())), calibration);
}

TEST(StationSweep, AppendsDuringSweepsAreNeverLost) {
  TempDir dir;
  const auto path = history_file_path(dir.path());
  constexpr int kThreads = 4;
  constexpr int kRowsEach = 250;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> appenders;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    appenders.emplace_back([&, t] {
      for (int i = 0; i < kRowsEach; ++i) {
        // Every kept row has an old twin, so each sweep has something to remove and rewrites the file.
        if (!append_jsonl_line(path, json{{"local_date", "2024-03-02"}, {"id", t * kRowsEach + i}})) ++failures;
        if (!append_jsonl_line(path, json{{"local_date", "2000-01-01"}, {"old", true}})) ++failures;
      }
      --running;
    });
  }
  std::uint64_t removed = 0;
  int rewrites = 0;
  while (running.load() > 0) {
    auto swept = sweep_jsonl_file(path, "2024-03-01");
    if (!swept) {
      ADD_FAILURE() << swept.error().text;
      break;
    }
    removed += swept->removed;
    if (swept->removed > 0) ++rewrites;
  }
  for (auto& thread : appenders) thread.join();
  auto last = sweep_jsonl_file(path, "2024-03-01");
  ASSERT_TRUE(last);
  removed += last->removed;
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(removed, static_cast<std::uint64_t>(kThreads * kRowsEach));
  EXPECT_EQ(last->kept, static_cast<std::uint64_t>(kThreads * kRowsEach));
  std::set<int> ids;
  const std::string text = read_file(path);
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    ids.insert(json::parse(text.substr(at, end - at))["id"].get<int>());
    at = end + 1;
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kRowsEach));
  RecordProperty("rewrites_during_appends", rewrites);
}

TEST(StationSweep, RetentionDaysComeFromTheSettingsFile) {
  TempDir dir;
  EXPECT_EQ(read_retention_days_for_tests(dir.path()), std::nullopt);
  ASSERT_TRUE(corvane::records::dim::write_station_settings(corvane::records::dim::station_settings_path(dir.path()),
                                                            {.history_retention_days = 14}));
  EXPECT_EQ(read_retention_days_for_tests(dir.path()), 14);
  const struct {
    std::string text;
    std::optional<std::int64_t> days;
  } cases[] = {
      {R"({"history_retention_days": -2, "other": 1})", -2},
      {R"({"history_retention_days": null})", std::nullopt},
      {R"({"history_retention_days": 1.5})", std::nullopt},
      {R"({})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(corvane::records::dim::station_settings_path(dir.path()), c.text);
    EXPECT_EQ(read_retention_days_for_tests(dir.path()), c.days) << c.text;
  }
}

}  // namespace
