#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/records/dim_queue.hpp"
#include "core/records/dim_station_state.hpp"
#include "support/test_support.hpp"

using namespace corvane::records::dim;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using ::testing::StartsWith;
using nlohmann::json;

namespace {

const std::string kAllNull =
    R"({"last_upload_success_at":null,"last_flush_at":null,"calibration_reported_a":null,"calibration_reported_b":null})";

class DimSyncStateFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = sync_state_path(dimensioning_queue_path(dir.path()));
};

TEST_F(DimSyncStateFile, EmptyObjectAndGarbageLoadAsEmpty) {
  EXPECT_EQ(path.filename(), "dimensioning-sync-state.json");
  for (const char* text : {"{}", "not json", "[1,2,3,4,5]", ""}) {
    write_file(path, text);
    EXPECT_EQ(read_dim_sync_state_file(path), DimSyncState{}) << text;
  }
  EXPECT_EQ(read_dim_sync_state_file(dir / "missing.json"), DimSyncState{});

  write_file(path, "{}");
  ASSERT_TRUE(write_dim_sync_state(path, read_dim_sync_state_file(path)));
  EXPECT_EQ(read_file(path), kAllNull);
}

TEST_F(DimSyncStateFile, UploadSuccessStampsTimes) {
  write_file(path, "garbage");
  ASSERT_TRUE(record_upload_success(path, "2026-03-01T08:00:00.123+00:00", false));
  EXPECT_EQ(read_file(path),
            R"({"last_upload_success_at":"2026-03-01T08:00:00.123+00:00","last_flush_at":null,"calibration_reported_a":null,"calibration_reported_b":null})");
  ASSERT_TRUE(record_upload_success(path, "2026-03-02T00:00:00+00:00", true));
  auto state = read_dim_sync_state_file(path);
  EXPECT_EQ(state.last_upload_success_at, "2026-03-02T00:00:00+00:00");
  EXPECT_EQ(state.last_flush_at, "2026-03-02T00:00:00+00:00");
}

TEST_F(DimSyncStateFile, CalibrationReportsReplaceBothSidesAndSortKeys) {
  write_file(path, R"({"calibration_reported_a":{"z":1,"a":{"y":2,"b":3}},"calibration_reported_b":null})");
  ASSERT_TRUE(write_dim_sync_state(path, read_dim_sync_state_file(path)));
  EXPECT_EQ(read_file(path),
            R"({"last_upload_success_at":null,"last_flush_at":null,"calibration_reported_a":{"a":{"b":3,"y":2},"z":1},"calibration_reported_b":null})");

  ASSERT_TRUE(record_calibration_reported(path, json{{"device_id", "b-1"}}, json{{"device_id", "b-2"}}));
  ASSERT_TRUE(record_calibration_reported(path, json{{"device_id", "a-2"}}, std::nullopt));
  auto state = read_dim_sync_state_file(path);
  EXPECT_EQ(state.calibration_reported_a, (json{{"device_id", "a-2"}}));
  EXPECT_FALSE(state.calibration_reported_b);
}

TEST_F(DimSyncStateFile, FailedRenameKeepsOldFile) {
  std::filesystem::create_directory(path);
  write_file(path / "keep", "x");
  auto written = record_upload_success(path, "t", true);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().text, StartsWith("替换量方同步状态失败："));
  EXPECT_EQ(read_file(path / "keep"), "x");
}

TEST(DimStationSettings, EffectiveRetention) {
  TempDir dir;
  const auto path = station_settings_path(dir.path());
  const struct {
    const char* text;
    std::int64_t days;
  } cases[] = {
      {R"({"history_retention_days":0})", 90},     {R"({"history_retention_days":-5})", 90},
      {R"({"history_retention_days":30.0})", 90},  {R"({"history_retention_days":180})", 180},
      {R"({"history_retention_days":null})", 90},  {"{}", 90},
      {"[365]", 365},                              {"nonsense", 90},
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
  auto failed = write_station_settings(station_settings_path(dir / "plain-file"), StationLocalSettings{});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text, StartsWith("创建配置目录失败: "));
}

TEST(DimDispatchValue, EveryMemberInNameOrder) {
  corvane::config::DimDispatchSection dispatch;
  dispatch.csv_columns = {"barcode", "length_mm"};
  dispatch.wedge_template = "{barcode}";
  const json value = dispatch_settings_value(dispatch);
  EXPECT_EQ(value.dump(),
            R"({"csv_columns":["barcode","length_mm"],"csv_dir":null,"csv_enabled":false,"serial_enabled":false,)"
            R"("serial_path":null,"serial_template":)" + json(dispatch.serial_template).dump() +
                R"(,"wedge_enabled":false,"wedge_enter":true,"wedge_template":"{barcode}"})");

  dispatch.csv_dir = "/srv/csv";
  dispatch.serial_path = "/dev/ttyUSB0";
  const json set = dispatch_settings_value(dispatch);
  EXPECT_EQ(set.size(), 9u);
  EXPECT_EQ(set["csv_dir"], "/srv/csv");
  EXPECT_EQ(set["serial_path"], "/dev/ttyUSB0");
}

}  // namespace
