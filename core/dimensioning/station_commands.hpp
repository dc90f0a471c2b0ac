#pragma once
// The station window's status and settings commands and the helpers they share with the history
// and dispatch commands: the station binding and label, the dispatch view, the history filter, the
// retention sweep and today's local date.
//
// Threading: the commands are coroutines on the window task runtime. They copy the configuration
// and the roster under short read locks (never both at once) and read station files through
// run_blocking; the setters hold the configuration write lock until config.toml is saved.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/config/hub_config.hpp"
#include "core/dimensioning/history/station_history.hpp"
#include "core/ws/bindings.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::dimensioning {

// ---- Helpers ----

// The first roster entry whose brand is exactly "varnello"; null when there is none.
const ws::BindingEntry* station_binding(const std::vector<ws::BindingEntry>& entries);

// The binding's display name when it has one (an empty text counts), else the hub's, else null.
nlohmann::json station_label(const ws::BindingEntry* binding, const config::HubConfig& config);

// Today's local calendar date at `now` (TZ applies; UTC when the local zone cannot be read).
std::chrono::year_month_day retention_cutoff_date(WallTime now);

// Four optional texts from the string members `from_date`, `to_date`, `state`, `keyword`, trimmed
// and kept when not empty. A `params` that is not an object gives an empty filter.
HistoryFilter history_filter_from_params(const nlohmann::json& params);

// {dispatch, csv_columns_known, api} in that order, over the station files of `config_folder`.
nlohmann::ordered_json dispatch_config_view(const config::HubConfig& config, const std::filesystem::path& config_folder,
                                            const Clock& clock);

// Applies the stored retention (90 days by default) to the history and calibration log of the
// folder at `today`. Logs what it removed, or one warning on failure; never fails its caller.
void sweep_history_retention(const std::filesystem::path& config_folder, std::chrono::year_month_day today);

// Saves the configuration the caller holds under the write lock (kept until this returns) on the
// blocking pool; a save that throws fails with "写入配置失败: …". Memory keeps any change either way.
boost::asio::awaitable<Status> save_locked_config(hub::HubState& hub, const config::HubConfig& live);

// ---- Status ----

struct StatusSummary {
  std::vector<nlohmann::json> recent;  // newest first
  nlohmann::json today;                // {"measured", "queued", "rejected"}
  std::uint64_t total = 0;
};
// The history file summarised for the home panel: read from its tail when it holds at most 2000
// rows within 2 MiB, else read whole (zero result when that read fails).
StatusSummary station_status_summary(const std::filesystem::path& history_path, std::string_view today,
                                     std::size_t recent_rows);

// The home panel's status at the clock's time, over the station files of `config_folder`.
nlohmann::json station_status_view(const config::HubConfig& config, const std::vector<ws::BindingEntry>& roster,
                                   const std::filesystem::path& config_folder, const Clock& clock);

boost::asio::awaitable<nlohmann::json> cmd_dimensioning_status(std::shared_ptr<hub::HubState> hub, const Clock& clock);

// ---- Settings ----

nlohmann::json station_settings_view(const config::HubConfig& config, const std::vector<ws::BindingEntry>& roster,
                                     const std::filesystem::path& config_folder, const Clock& clock);

boost::asio::awaitable<nlohmann::json> cmd_station_settings(std::shared_ptr<hub::HubState> hub, const Clock& clock);
boost::asio::awaitable<Result<nlohmann::json>> cmd_station_set_scene_type(std::shared_ptr<hub::HubState> hub,
                                                                          nlohmann::json params);
boost::asio::awaitable<Result<nlohmann::json>> cmd_station_set_support_mode(std::shared_ptr<hub::HubState> hub,
                                                                            nlohmann::json params, const Clock& clock);
boost::asio::awaitable<Result<nlohmann::json>> cmd_station_set_retention(nlohmann::json params, const Clock& clock);

}  // namespace corvane::dimensioning
