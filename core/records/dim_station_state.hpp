#pragma once
// Small state files of the dimensioning station in the configuration folder:
// "dimensioning-sync-state.json" (upload bookkeeping, compact) and
// "dimensioning-station-settings.json" (local settings, indented). Each file has its own
// process-wide lock (file_path_mutex); the record_* functions hold it across their
// load-change-store. Missing, unreadable or invalid files read as the empty record.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"
#include "core/config/dimensioning_subsections.hpp"

namespace corvane::records::dim {

inline constexpr std::string_view kSyncStateFileName = "dimensioning-sync-state.json";
inline constexpr std::string_view kStationSettingsFileName = "dimensioning-station-settings.json";
inline constexpr std::int64_t kDefaultRetentionDays = 90;

struct DimSyncState {
  std::optional<std::string> last_upload_success_at;
  std::optional<std::string> last_flush_at;
  std::optional<nlohmann::json> calibration_reported_a;  // the facts the cloud last acknowledged
  std::optional<nlohmann::json> calibration_reported_b;

  bool operator==(const DimSyncState&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<DimSyncState>);

struct StationLocalSettings {
  std::optional<std::int64_t> history_retention_days;

  bool operator==(const StationLocalSettings&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<StationLocalSettings>);

// Beside the measurement queue file.
std::filesystem::path sync_state_path(const std::filesystem::path& measurement_queue_path);
// Beside the measurement queue in the hub's configuration folder (config::config_dir()'s error is
// returned).
Result<std::filesystem::path> sync_state_path();
std::filesystem::path station_settings_path(const std::filesystem::path& config_folder);

// The file's record, or all four members absent.
DimSyncState read_dim_sync_state_file(const std::filesystem::path& path);
// The hub's sync-state file; fails only when there is no configuration folder.
Result<DimSyncState> load_dim_sync_state_for_tests();
// Compact text, every key written (absent: null). Failures "写入量方同步状态失败：…" /
// "替换量方同步状态失败：…", the old file kept.
Status write_dim_sync_state_for_tests(const std::filesystem::path& path, const DimSyncState& state);
// Sets `last_upload_success_at` (and `last_flush_at` too when `flush`) to the time text.
Status record_upload_success(const std::filesystem::path& path, std::string_view time_text, bool flush);
// Stamps an accepted upload in the hub's sync-state file: the clock's time as RFC 3339 UTC with
// "+00:00" through record_upload_success, so it holds the file's lock against the other writers.
// Failures are logged ("量方同步状态打点失败：…"), never returned.
void stamp_sync_state_for_tests(bool flush, const Clock& clock = system_clock());
// Replaces both calibration members (absent: null).
Status record_calibration_reported(const std::filesystem::path& path, std::optional<nlohmann::json> facts_a,
                                   std::optional<nlohmann::json> facts_b);

StationLocalSettings load_station_settings(const std::filesystem::path& path);
// Indented text; failures "创建配置目录失败: …", "写入设置失败: …", "替换设置失败: …".
Status write_station_settings(const std::filesystem::path& path, const StationLocalSettings& settings);
// The stored retention when it is above 0, else 90 days.
std::int64_t effective_retention_days(const StationLocalSettings& settings);

// The dispatch settings of config.toml as the window sees them: all nine members in name order,
// unset folder and port as null.
nlohmann::json dispatch_settings_value(const config::DimDispatchSection& dispatch);

}  // namespace corvane::records::dim
