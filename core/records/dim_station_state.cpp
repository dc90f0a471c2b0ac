#include "core/records/dim_station_state.hpp"

#include <mutex>

#include "core/base/atomic_file.hpp"
#include "core/base/instant.hpp"
#include "core/base/jsonl_queue.hpp"
#include "core/logging/logging.hpp"
#include "core/records/dim_queue.hpp"

namespace corvane::records::dim {

using codec::kDefault;

const codec::RecordInfo& describe(codec::Tag<DimSyncState>) {
  static const codec::RecordInfo info = codec::record<DimSyncState>("DimSyncState", kDefault)
                                            .field("last_upload_success_at", &DimSyncState::last_upload_success_at)
                                            .field("last_flush_at", &DimSyncState::last_flush_at)
                                            .field("calibration_reported_a", &DimSyncState::calibration_reported_a)
                                            .field("calibration_reported_b", &DimSyncState::calibration_reported_b);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<StationLocalSettings>) {
  static const codec::RecordInfo info =
      codec::record<StationLocalSettings>("StationLocalSettings", kDefault)
          .field("history_retention_days", &StationLocalSettings::history_retention_days);
  return info;
}

std::filesystem::path sync_state_path(const std::filesystem::path& measurement_queue_path) {
  return path_beside(measurement_queue_path, kSyncStateFileName);
}

Result<std::filesystem::path> sync_state_path() {
  auto queue = dimensioning_queue_path();
  if (!queue) return std::unexpected(queue.error());
  return sync_state_path(*queue);
}

std::filesystem::path station_settings_path(const std::filesystem::path& config_folder) {
  return config_folder / kStationSettingsFileName;
}

namespace {

const logging::Logger kLog{"corvane_core::records::dim_station_state"};

template <class T>
T read_or_empty(const std::filesystem::path& path) {
  auto text = read_file_bytes(path);
  if (!text) return T{};
  auto record = codec::read_json<T>(*text);
  return record ? std::move(*record) : T{};
}

Status store_sync_state(const std::filesystem::path& path, const DimSyncState& state) {
  return replace_file(path, codec::write_json(state), "写入量方同步状态失败：", "替换量方同步状态失败：");
}

}  // namespace

DimSyncState read_dim_sync_state_file(const std::filesystem::path& path) { return read_or_empty<DimSyncState>(path); }

Result<DimSyncState> load_dim_sync_state_for_tests() {
  auto path = sync_state_path();
  if (!path) return std::unexpected(path.error());
  return read_dim_sync_state_file(*path);
}

Status write_dim_sync_state_for_tests(const std::filesystem::path& path, const DimSyncState& state) {
  std::lock_guard guard(file_path_mutex(path));
  return store_sync_state(path, state);
}

Status record_upload_success(const std::filesystem::path& path, std::string_view time_text, bool flush) {
  std::lock_guard guard(file_path_mutex(path));
  auto state = read_dim_sync_state_file(path);
  state.last_upload_success_at = std::string(time_text);
  if (flush) state.last_flush_at = std::string(time_text);
  return store_sync_state(path, state);
}

void stamp_sync_state_for_tests(bool flush, const Clock& clock) {
  const std::string now = format_rfc3339(clock.wall_now(), TimeForm::kOffset);
  auto path = sync_state_path();
  const Status stamped = path ? record_upload_success(*path, now, flush) : Status{std::unexpected(path.error())};
  if (!stamped) kLog.error("量方同步状态打点失败：{}", stamped.error().text);
}

Status record_calibration_reported(const std::filesystem::path& path, std::optional<nlohmann::json> facts_a,
                                   std::optional<nlohmann::json> facts_b) {
  std::lock_guard guard(file_path_mutex(path));
  auto state = read_dim_sync_state_file(path);
  // A null value is stored as absent, as it reads back.
  if (facts_a && facts_a->is_null()) facts_a.reset();
  if (facts_b && facts_b->is_null()) facts_b.reset();
  state.calibration_reported_a = std::move(facts_a);
  state.calibration_reported_b = std::move(facts_b);
  return store_sync_state(path, state);
}

StationLocalSettings load_station_settings(const std::filesystem::path& path) {
  return read_or_empty<StationLocalSettings>(path);
}

Status write_station_settings(const std::filesystem::path& path, const StationLocalSettings& settings) {
  std::lock_guard guard(file_path_mutex(path));
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail("创建配置目录失败: " + ec.message());
  }
  return replace_file(path, codec::write_json_indented(settings), "写入设置失败: ", "替换设置失败: ");
}

std::int64_t effective_retention_days(const StationLocalSettings& settings) {
  const auto days = settings.history_retention_days;
  return days && *days > 0 ? *days : kDefaultRetentionDays;
}

nlohmann::json dispatch_settings_value(const config::DimDispatchSection& dispatch) {
  return codec::to_json_value(dispatch);
}

}  // namespace corvane::records::dim
