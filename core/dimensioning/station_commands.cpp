#include "core/dimensioning/station_commands.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/base/atomic_file.hpp"
#include "core/base/exception_text.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/text.hpp"
#include "core/config/config_store.hpp"
#include "core/dimensioning/dispatch/dim_dispatch.hpp"
#include "core/dimensioning/history/station_files.hpp"
#include "core/dimensioning/history/station_log_lines.hpp"
#include "core/dimensioning/history/station_log_sweep.hpp"
#include "core/dimensioning/rules/calibration_state.hpp"
#include "core/dimensioning/rules/result_fields.hpp"
#include "core/dimensioning/status_snapshot.hpp"
#include "core/hub/hub_state.hpp"
#include "core/logging/local_time.hpp"
#include "core/logging/logging.hpp"
#include "core/records/dim_queue.hpp"
#include "core/records/dim_station_state.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/ws/bindings_store.hpp"

namespace corvane::dimensioning {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace dim = records::dim;
using nlohmann::json;

namespace {

const logging::Logger kLog{"corvane_core::dimensioning::station_commands"};

constexpr std::uint64_t kSummaryTailRows = 2000;
constexpr std::uint64_t kCalibrationTailRows = 20;
constexpr std::size_t kRecentHistoryRows = 10;
constexpr std::size_t kRecentCalibrationRows = 5;
constexpr std::int64_t kRetentionChoices[] = {30, 90, 180, 365};
constexpr const char* kSceneTypes[] = {"packing_station", "dock", "wrapping"};

// The member of an object, or null when either is missing.
// A member of `params`; a `params` that is not an object has none.
const json* param(const json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  const auto found = params.find(key);
  return found == params.end() ? nullptr : &*found;
}

// The trimmed text of a string member; none when missing, not a string or blank.
std::optional<std::string> trimmed_param(const json& params, std::string_view key) {
  const json* value = param(params, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim_white(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string_view binding_state_text(ws::BindingState state) {
  switch (state) {
    case ws::BindingState::kPending: return "pending";
    case ws::BindingState::kActive: return "active";
    case ws::BindingState::kRevoking: return "revoking";
  }
  return "pending";
}

std::string date_text(std::chrono::year_month_day day) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

// Every line of the whole file that parses as JSON; none when the file cannot be read as UTF-8.
std::optional<std::vector<json>> read_whole_rows(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  std::vector<json> rows;
  std::string_view rest(*text);
  while (true) {
    const auto end = rest.find('\n');
    const std::string_view piece = rest.substr(0, end);
    if (auto row = codec::parse_json(piece)) rows.push_back(std::move(*row));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return rows;
}

std::vector<json> newest_first(const std::vector<json>& rows, std::size_t count) {
  const std::size_t take = std::min(count, rows.size());
  return std::vector<json>(rows.rbegin(), rows.rbegin() + static_cast<std::ptrdiff_t>(take));
}

}  // namespace

// ---- Helpers ----

const ws::BindingEntry* station_binding(const std::vector<ws::BindingEntry>& entries) {
  for (const auto& entry : entries) {
    if (entry.brand == "varnello") return &entry;
  }
  return nullptr;
}

json station_label(const ws::BindingEntry* binding, const config::HubConfig& config) {
  if (binding != nullptr && binding->display_name) return *binding->display_name;
  return value_or_null(config.hub.display_name);
}

std::chrono::year_month_day retention_cutoff_date(WallTime now) { return logging::local_time::date_of(now); }

HistoryFilter history_filter_from_params(const json& params) {
  return HistoryFilter{
      .from_date = trimmed_param(params, "from_date"),
      .to_date = trimmed_param(params, "to_date"),
      .state = trimmed_param(params, "state"),
      .keyword = trimmed_param(params, "keyword"),
  };
}

nlohmann::ordered_json dispatch_config_view(const config::HubConfig& config, const fs::path& config_folder,
                                            const Clock& clock) {
  const json snapshot = dimensioning_status_snapshot(config, config_folder, clock);
  dim::DimSyncState sync;
  if (!config_folder.empty()) {
    sync = dim::read_dim_sync_state_file(dim::sync_state_path(dim::dimensioning_queue_path(config_folder)));
  }
  nlohmann::ordered_json api = nlohmann::ordered_json::object();
  api["api_base"] = value_or_null(resolve_dim_api_base(config));
  for (const char* key : {"device_token_set", "queued_uploads", "dead_letter_uploads", "evidence_pending_uploads"}) {
    api[key] = member_or_null(snapshot, key);
  }
  api["last_upload_success_at"] = value_or_null(sync.last_upload_success_at);
  api["last_flush_at"] = value_or_null(sync.last_flush_at);

  nlohmann::ordered_json view = nlohmann::ordered_json::object();
  view["dispatch"] = dim::dispatch_settings_value(config.dimensioning.dispatch);
  view["csv_columns_known"] = known_csv_columns();
  view["api"] = std::move(api);
  return view;
}

void sweep_history_retention(const fs::path& config_folder, std::chrono::year_month_day today) {
  const std::int64_t days =
      dim::effective_retention_days(dim::load_station_settings(dim::station_settings_path(config_folder)));
  auto swept = sweep_station_history(config_folder, days, today);
  if (!swept) {
    kLog.warn("Station 保留期 sweep 失败（不阻断页面）: {}", swept.error().text);
    return;
  }
  if (swept->history.removed == 0 && swept->calibration.removed == 0) return;
  kLog.info("Station 保留期 sweep：记录删 {} 条、标定日志删 {} 条（保留期 {} 天）", swept->history.removed,
            swept->calibration.removed, days);
}

// ---- Status ----

StatusSummary station_status_summary(const fs::path& history_path, std::string_view today, std::size_t recent_rows) {
  JsonlTail tail = read_jsonl_tail(history_path, kSummaryTailRows);
  std::vector<json> rows;
  if (!tail.truncated) {
    rows = std::move(tail.rows);
  } else {
    auto whole = read_whole_rows(history_path);
    // Display only: an unreadable whole file shows nothing rather than a partial count.
    if (!whole) return StatusSummary{{}, tally_day({}, today), 0};
    rows = std::move(*whole);
  }
  return StatusSummary{newest_first(rows, recent_rows), tally_day(rows, today), rows.size()};
}

json station_status_view(const config::HubConfig& config, const std::vector<ws::BindingEntry>& roster,
                         const fs::path& config_folder, const Clock& clock) {
  json out = json::object();
  out["snapshot"] = dimensioning_status_snapshot(config, config_folder, clock);
  const std::string today = date_text(retention_cutoff_date(clock.wall_now()));

  StatusSummary summary;
  summary.today = tally_day({}, today);
  std::vector<json> calibration;
  if (!config_folder.empty()) {
    summary = station_status_summary(history_file_path(config_folder), today, kRecentHistoryRows);
    calibration = read_jsonl_tail(calibration_log_path(config_folder), kCalibrationTailRows).rows;
  }
  out["today"] = std::move(summary.today);
  out["total_count"] = summary.total;
  out["recent_history"] = std::move(summary.recent);
  out["last_calibration_log"] = calibration.empty() ? json(nullptr) : calibration.back();
  out["calibration_log_recent"] = newest_first(calibration, kRecentCalibrationRows);

  const ws::BindingEntry* binding = station_binding(roster);
  out["station_label"] = station_label(binding, config);
  out["organization_name"] = value_or_null(config.cloud.org_name);
  out["binding_state"] = binding != nullptr ? json(binding_state_text(binding->state)) : json(nullptr);
  return out;
}

asio::awaitable<json> cmd_dimensioning_status(std::shared_ptr<hub::HubState> hub, const Clock& clock) {
  config::HubConfig config = co_await hub->config.copy();
  std::vector<ws::BindingEntry> roster;
  {
    auto file = co_await hub->roster().file().read();
    roster = file->entries;
  }
  auto folder = config::config_dir();
  co_return co_await runtime::run_blocking(
      [&] { return station_status_view(config, roster, folder ? *folder : fs::path(), clock); });
}

// ---- Settings ----

json station_settings_view(const config::HubConfig& config, const std::vector<ws::BindingEntry>& roster,
                           const fs::path& config_folder, const Clock& clock) {
  const json snapshot = dimensioning_status_snapshot(config, config_folder, clock);
  const auto& section = config.dimensioning;

  json storage = json::array();
  std::uint64_t total = 0;
  if (!config_folder.empty()) {
    for (const auto& entry : station_file_sizes(config_folder)) {
      storage.push_back(json{{"name", entry.name}, {"bytes", entry.bytes}});
      total += entry.bytes;
    }
  }
  const std::int64_t retention =
      config_folder.empty()
          ? dim::effective_retention_days({})
          : dim::effective_retention_days(dim::load_station_settings(dim::station_settings_path(config_folder)));

  json out = json::object();
  out["station_label"] = station_label(station_binding(roster), config);
  out["organization_name"] = value_or_null(config.cloud.org_name);
  out["scene_type"] = value_or_null(section.scene_type);
  out["scene_types"] = kSceneTypes;
  out["station_code"] = value_or_null(section.station_code);
  out["camera_mode"] = section.camera_mode;
  out["support"] = member_or_null(snapshot, "support");
  out["capture_serial_set"] = member_or_null(member_or_null(snapshot, "capture"), "serial_set");
  out["calibration_state"] = member_or_null(snapshot, "calibration_state");
  out["sidecar_found"] = member_or_null(snapshot, "sidecar_found");
  out["scales_count"] = config.scales.size();
  out["printers_count"] = config.printers.size();
  out["retention_days"] = retention;
  out["retention_choices"] = kRetentionChoices;
  out["storage"] = std::move(storage);
  out["storage_total"] = total;
  out["queued_uploads"] = member_or_null(snapshot, "queued_uploads");
  return out;
}

asio::awaitable<json> cmd_station_settings(std::shared_ptr<hub::HubState> hub, const Clock& clock) {
  config::HubConfig config = co_await hub->config.copy();
  std::vector<ws::BindingEntry> roster;
  {
    auto file = co_await hub->roster().file().read();
    roster = file->entries;
  }
  auto folder = config::config_dir();
  co_return co_await runtime::run_blocking([&] {
    const fs::path place = folder ? *folder : fs::path();
    if (!place.empty()) sweep_history_retention(place, retention_cutoff_date(clock.wall_now()));
    return station_settings_view(config, roster, place, clock);
  });
}

asio::awaitable<Status> save_locked_config(hub::HubState& hub, const config::HubConfig& live) {
  std::exception_ptr crashed;
  Status saved;
  try {
    saved = co_await runtime::run_blocking([&] { return config::save_config(live, hub.sealer()); });
  } catch (...) {
    crashed = std::current_exception();
  }
  if (crashed) co_return fail("写入配置失败: " + exception_text(crashed));
  co_return saved;
}

asio::awaitable<Result<json>> cmd_station_set_scene_type(std::shared_ptr<hub::HubState> hub, json params) {
  const std::optional<std::string> scene = trimmed_param(params, "scene_type");
  if (scene && std::ranges::find(kSceneTypes, *scene) == std::end(kSceneTypes)) co_return fail("scene_type_invalid");

  auto live = co_await hub->config.write();
  live->dimensioning.scene_type = scene;
  // A failed save leaves the change in memory; the next successful save writes it.
  Status saved = co_await save_locked_config(*hub, *live);
  if (!saved) co_return fail("保存场景类型失败：" + saved.error().text);
  co_return json{{"scene_type", value_or_null(scene)}};
}

asio::awaitable<Result<json>> cmd_station_set_support_mode(std::shared_ptr<hub::HubState> hub, json params,
                                                           const Clock& clock) {
  const std::optional<std::string> mode = trimmed_param(params, "mode");
  if (!mode || (*mode != "plane" && *mode != "pad")) co_return fail("support_mode_invalid");

  auto live = co_await hub->config.write();
  auto& support = live->dimensioning.support;
  support.mode = *mode;
  if (*mode == "plane") {
    support.pad_height_mm.reset();
    support.pad_tilt_deg.reset();
    support.pad_calibrated_at.reset();
    support.pad_label.reset();
  }
  Status saved = co_await save_locked_config(*hub, *live);
  if (!saved) co_return fail("保存支撑模式失败：" + saved.error().text);
  auto folder = config::config_dir();
  const config::HubConfig& view = *live;
  json snapshot = co_await runtime::run_blocking(
      [&] { return dimensioning_status_snapshot(view, folder ? *folder : fs::path(), clock); });
  co_return json{{"support", member_or_null(snapshot, "support")}};
}

asio::awaitable<Result<json>> cmd_station_set_retention(json params, const Clock& clock) {
  const json* days_value = param(params, "days");
  // Only a JSON integer; 90.0 and "90" are refused.
  if (days_value == nullptr || !days_value->is_number_integer()) co_return fail("retention_days_invalid");
  const std::int64_t days =
      days_value->is_number_unsigned()
          ? static_cast<std::int64_t>(std::min<std::uint64_t>(days_value->get<std::uint64_t>(), 1000))
          : days_value->get<std::int64_t>();
  if (std::ranges::find(kRetentionChoices, days) == std::end(kRetentionChoices))
    co_return fail("retention_days_invalid");

  auto folder = config::config_dir();
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  const auto today = retention_cutoff_date(clock.wall_now());
  co_return co_await runtime::run_blocking([&]() -> Result<json> {
    Status written = dim::write_station_settings(dim::station_settings_path(*folder),
                                                 dim::StationLocalSettings{.history_retention_days = days});
    if (!written) return std::unexpected(std::move(written.error()));
    auto swept = sweep_station_history(*folder, days, today);
    if (!swept) return std::unexpected(std::move(swept.error()));
    return json{{"retention_days", days},
                {"removed_history", swept->history.removed},
                {"removed_calibration", swept->calibration.removed}};
  });
}

}  // namespace corvane::dimensioning
