/*
 * Checks how the sync state, the station settings and the dispatch settings turn into JSON and
 * back. The first fixture passes explicit paths inside a temporary folder; the second points
 * APPDATA at one, so that functions called without a path work there too. A recorder loads the
 * state, changes its own fields and writes the whole file again, so lost updates, damaged old
 * content and failed renames have tests of their own.
 */
#include "core/records/dim_station_state.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/instant.hpp"
#include "core/config/config_store.hpp"
#include "core/records/dim_evidence_queue.hpp"
#include "core/records/dim_queue.hpp"
#include "support/test_support.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"

using namespace corvane::records::dim;
using corvane::testing::LogCapture;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using nlohmann::json;
using ::testing::StartsWith;

namespace {

// The text written for an empty state: unset fields appear as null instead of being left out, in
// this fixed order.
const std::string kAllNull =
    R"({"last_upload_success_at":null,"last_flush_at":null,"calibration_reported_a":null,"calibration_reported_b":null})";

class DimSyncStateFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = sync_state_path(dimensioning_queue_path(dir.path()));
};

TEST_F(DimSyncStateFile, EmptyObjectAndGarbageLoadAsEmpty) {
  EXPECT_EQ(path.filename(), "dimensioning-sync-state.json");
  // The array is valid JSON but still gives the empty state, so a wrong shape is treated like a
  // syntax error or an empty file.
  for (const char* text : {"{}", "not json", "[1,2,3,4,5]", ""}) {
    write_file(path, text);
    EXPECT_EQ(read_dim_sync_state_file(path), DimSyncState{}) << text;
  }
  EXPECT_EQ(read_dim_sync_state_file(dir / "missing.json"), DimSyncState{});

  write_file(path, "{}");
  ASSERT_TRUE(write_dim_sync_state_for_tests(path, read_dim_sync_state_file(path)));
  EXPECT_EQ(read_file(path), kAllNull);
}

TEST_F(DimSyncStateFile, UploadSuccessStampsTimes) {
  // Unreadable old text does not block the stamp: recording starts from an empty state, so the
  // other three fields come out as null.
  write_file(path, "garbage");
  ASSERT_TRUE(record_upload_success(path, "2026-03-01T08:00:00.123+00:00", false));
  EXPECT_EQ(
      read_file(path),
      R"({"last_upload_success_at":"2026-03-01T08:00:00.123+00:00","last_flush_at":null,"calibration_reported_a":null,"calibration_reported_b":null})");
  // The last argument decides whether the flush time moves too: true sets both fields to the given
  // text, false leaves last_flush_at as it was.
  ASSERT_TRUE(record_upload_success(path, "2026-03-02T00:00:00+00:00", true));
  auto state = read_dim_sync_state_file(path);
  EXPECT_EQ(state.last_upload_success_at, "2026-03-02T00:00:00+00:00");
  EXPECT_EQ(state.last_flush_at, "2026-03-02T00:00:00+00:00");
}

TEST_F(DimSyncStateFile, CalibrationReportsReplaceBothSidesAndSortKeys) {
  // Keys are out of order at two depths, z before a and y before b. The report comes back sorted,
  // while the four outer members keep their own order.
  write_file(path, R"({"calibration_reported_a":{"z":1,"a":{"y":2,"b":3}},"calibration_reported_b":null})");
  ASSERT_TRUE(write_dim_sync_state_for_tests(path, read_dim_sync_state_file(path)));
  EXPECT_EQ(
      read_file(path),
      R"({"last_upload_success_at":null,"last_flush_at":null,"calibration_reported_a":{"a":{"b":3,"y":2},"z":1},"calibration_reported_b":null})");

  ASSERT_TRUE(record_calibration_reported(path, json{{"device_id", "b-1"}}, json{{"device_id", "b-2"}}));
  // b-2 is on file from the call before. Passing nullopt for the second side clears it, since a
  // report replaces the pair and does not merge.
  ASSERT_TRUE(record_calibration_reported(path, json{{"device_id", "a-2"}}, std::nullopt));
  auto state = read_dim_sync_state_file(path);
  EXPECT_EQ(state.calibration_reported_a, (json{{"device_id", "a-2"}}));
  EXPECT_FALSE(state.calibration_reported_b);
}

TEST_F(DimSyncStateFile, FailedRenameKeepsOldFile) {
  // A folder at the target path makes the final rename fail, because a regular file cannot replace
  // a directory. The file inside shows afterwards that the old content was left alone.
  std::filesystem::create_directory(path);
  write_file(path / "keep", "x");
  auto written = record_upload_success(path, "t", true);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().text, StartsWith("替换量方同步状态失败："));
  EXPECT_EQ(read_file(path / "keep"), "x");
}

// The hub's own station files: APPDATA points at a private folder.
class DimStationFolder : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv appdata{"APPDATA", dir.path().c_str()};
  std::filesystem::path folder = dir / "QuilloryHub";
  corvane::TestClock clock;  // 2023-11-14T22:13:20Z

  // Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns one. After a failure the test goes on with an empty path.
  std::filesystem::path sync_path() {
    auto path = sync_state_path();
    EXPECT_TRUE(path) << path.error().text;
    return path ? *path : std::filesystem::path();
  }
};

TEST_F(DimStationFolder, StationFilesLieBesideConfigToml) {
  auto config = corvane::config::config_path();
  ASSERT_TRUE(config) << config.error().text;
  EXPECT_EQ(*config, folder / "config.toml");
  const struct {
    corvane::Result<std::filesystem::path> path;
    const char* name;
  } cases[] = {
      {dimensioning_queue_path(), "dimensioning-queue.jsonl"},
      {evidence_queue_path(), "dimensioning-evidence-queue.jsonl"},
      {sync_state_path(), "dimensioning-sync-state.json"},
      {stats_file_path(), "dimensioning-stats.json"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.path) << c.name << ": " << c.path.error().text;
    EXPECT_EQ(*c.path, config->parent_path() / c.name);
  }
}

TEST_F(DimStationFolder, StampWritesTheClocksTime) {
  std::filesystem::create_directories(folder);
  write_file(sync_path(), "{}");
  auto loaded = load_dim_sync_state_for_tests();
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(*loaded, DimSyncState{});

  clock.advance(std::chrono::milliseconds(123));
  stamp_sync_state_for_tests(false, clock);
  EXPECT_EQ(read_file(sync_path()), R"({"last_upload_success_at":"2023-11-14T22:13:20.123+00:00","last_flush_at":null,)"
                                    R"("calibration_reported_a":null,"calibration_reported_b":null})");

  // 123 ms + 877 ms make a full second, so the time becomes 22:13:21 and the fraction is dropped,
  // not written as .000.
  clock.advance(std::chrono::milliseconds(877));
  stamp_sync_state_for_tests(true, clock);
  loaded = load_dim_sync_state_for_tests();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->last_upload_success_at, "2023-11-14T22:13:21+00:00");
  EXPECT_EQ(loaded->last_flush_at, "2023-11-14T22:13:21+00:00");

  // A later stamp without the flush moves only the upload time.
  clock.advance(std::chrono::microseconds(1'000'001));
  // The fraction widens to six digits here, because .000001 does not fit in milliseconds.
  stamp_sync_state_for_tests(false, clock);
  loaded = load_dim_sync_state_for_tests();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->last_upload_success_at, "2023-11-14T22:13:22.000001+00:00");
  EXPECT_EQ(loaded->last_flush_at, "2023-11-14T22:13:21+00:00");
}

TEST_F(DimStationFolder, StampCreatesTheFolderAndFile) {
  stamp_sync_state_for_tests(true, clock);
  const auto state = read_dim_sync_state_file(folder / "dimensioning-sync-state.json");
  EXPECT_EQ(state.last_upload_success_at, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(state.last_flush_at, "2023-11-14T22:13:20+00:00");
}

TEST_F(DimStationFolder, FailedStampIsLogged) {
  LogCapture log{"warn"};
  const auto path = sync_path();
  std::filesystem::create_directories(path);  // the file's place is taken by a folder
  write_file(path / "keep", "x");
  stamp_sync_state_for_tests(true, clock);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.messages();
  EXPECT_EQ(lines[0].level, "ERROR");
  // Two prefixes are joined, the stamp's own and then the one record_upload_success gives for a
  // failed rename, so the log shows which step broke.
  EXPECT_THAT(lines[0].message, StartsWith("量方同步状态打点失败：替换量方同步状态失败："));
  EXPECT_EQ(read_file(path / "keep"), "x");
}

TEST_F(DimStationFolder, StampAndCalibrationReportKeepEachOthersChanges) {
  constexpr int kRounds = 150;
  const auto path = sync_path();
  // Each side checks, before each of its writes, that its previous write is still in the file: only
  // the other side writes in between, and it must not put back an older copy.
  std::thread stamper([&] {
    std::optional<std::string> mine;
    for (int i = 0; i < kRounds; ++i) {
      // The other thread may be writing during this read. A half-written file would load as the
      // empty state and fail the comparison from the second round on, so readers must see either
      // the old or the new file. In round 0 the file is missing and mine is empty, which agree.
      EXPECT_EQ(read_dim_sync_state_file(path).last_upload_success_at, mine) << "round " << i;
      clock.advance(std::chrono::milliseconds(1));
      stamp_sync_state_for_tests(false, clock);
      // This thread alone advances the clock, so wall_now still gives the time that was just
      // stamped.
      mine = corvane::format_rfc3339(clock.wall_now(), corvane::TimeForm::kOffset);
    }
  });
  std::thread reporter([&] {
    std::optional<json> mine;
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(read_dim_sync_state_file(path).calibration_reported_a, mine) << "round " << i;
      mine = json{{"device_id", "cam-a"}, {"round", i}};
      EXPECT_TRUE(record_calibration_reported(path, mine, std::nullopt));
    }
  });
  stamper.join();
  reporter.join();
  const auto state = read_dim_sync_state_file(path);
  // 150 rounds of 1 ms give .150, while the reporter's last round is 149 because counting starts
  // at 0.
  EXPECT_EQ(state.last_upload_success_at, "2023-11-14T22:13:20.150+00:00");
  EXPECT_EQ(state.calibration_reported_a, (json{{"device_id", "cam-a"}, {"round", kRounds - 1}}));
}

TEST(DimStationSettings, EffectiveRetention) {
  TempDir dir;
  const auto path = station_settings_path(dir.path());
  // Zero, negative, null, missing and unparsable values fall back to 90 days. So does 30.0, since
  // a number written with a fraction is not taken as an integer. [365] is the array form, where
  // the first element stands for history_retention_days.
  const struct {
    const char* text;
    std::int64_t days;
  } cases[] = {
      {R"({"history_retention_days":0})", 90},
      {R"({"history_retention_days":-5})", 90},
      {R"({"history_retention_days":30.0})", 90},
      {R"({"history_retention_days":180})", 180},
      {R"({"history_retention_days":null})", 90},
      {"{}", 90},
      {"[365]", 365},
      {"nonsense", 90},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    EXPECT_EQ(effective_retention_days(load_station_settings(path)), c.days) << c.text;
  }
  EXPECT_EQ(effective_retention_days(load_station_settings(dir / "missing.json")), 90);
}

TEST(DimStationSettings, StoresIndentedText) {
  TempDir dir;
  const auto path = station_settings_path(dir / "new-folder");
  ASSERT_TRUE(write_station_settings(path, StationLocalSettings{.history_retention_days = 365}));
  EXPECT_EQ(read_file(path), "{\n  \"history_retention_days\": 365\n}");
  EXPECT_EQ(effective_retention_days(load_station_settings(path)), 365);
  ASSERT_TRUE(write_station_settings(path, StationLocalSettings{}));
  EXPECT_EQ(read_file(path), "{\n  \"history_retention_days\": null\n}");

  write_file(dir / "plain-file", "x");
  // The settings path runs through plain-file, a regular file, so creating the folder fails first
  // and the error carries that step's wording.
  auto failed = write_station_settings(station_settings_path(dir / "plain-file"), StationLocalSettings{});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text, StartsWith("创建配置目录失败: "));
}

TEST(DimDispatchValue, EveryMemberInNameOrder) {
  corvane::config::DimDispatchSection dispatch;
  dispatch.csv_columns = {"barcode", "length_mm"};
  dispatch.wedge_template = "{barcode}";
  const json value = dispatch_settings_value(dispatch);
  // Members come out sorted because nlohmann::json keeps objects in a sorted map. The default
  // serial_template is dumped from the struct, so a change of that default does not break the
  // comparison.
  EXPECT_EQ(value.dump(),
            R"({"csv_columns":["barcode","length_mm"],"csv_dir":null,"csv_enabled":false,"serial_enabled":false,)"
            R"("serial_path":null,"serial_template":)" +
                json(dispatch.serial_template).dump() +
                R"(,"wedge_enabled":false,"wedge_enter":true,"wedge_template":"{barcode}"})");

  dispatch.csv_dir = "/srv/csv";
  dispatch.serial_path = "/dev/ttyUSB0";
  const json set = dispatch_settings_value(dispatch);
  EXPECT_EQ(set.size(), 9u);
  EXPECT_EQ(set["csv_dir"], "/srv/csv");
  EXPECT_EQ(set["serial_path"], "/dev/ttyUSB0");
}

}  // namespace
