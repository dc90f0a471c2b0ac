#pragma once
// The station panels' records and output commands: a filtered page of the measurement history, the
// CSV export of the history or the calibration log, sending one history row again to the desk
// outputs, and the view, change and channel test of the output settings.
//
// Threading: coroutines on the window task runtime; file work and every channel run go to the
// blocking pool (each channel driver is bounded by the limits of `DimRecordsDeps::dispatch`), so a
// held serial line or a stuck typing program never holds a runtime thread. Read locks are held only
// to copy the configuration; the settings change holds the write lock through the save and the view.
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/dimensioning/dispatch/dim_dispatch.hpp"
#include "core/hub/hub_state.hpp"

namespace corvane::app {

struct DimRecordsDeps {
  // The time of the history page's retention sweep and of the export's file name (those two commands
  // take no hub state). The others use the hub state's clock.
  std::shared_ptr<const Clock> clock = system_clock_ptr();
  // The channel limits of the re-dispatch and the channel test; its clock is replaced by the hub's.
  dimensioning::DispatchEnv dispatch;
};

inline constexpr const char* kExportFolderName = "varnello-exports";

// {matched, page, page_size, rows, total_lines} of the history in `config_folder`, after the
// retention sweep at the local date of `now`. `page` and `page_size` are non-negative JSON integers
// (else 1 and 20); the answer gives them as applied (0 as 1, a size above 200 as 200).
Result<nlohmann::json> history_page(const std::filesystem::path& config_folder, const nlohmann::json& params,
                                    WallTime now);

// Writes the filtered history (or, for `kind` exactly "calibration", the calibration log) as a new
// file "varnello-records-<local %Y%m%d-%H%M%S>.csv" ("varnello-calibration-…") in "varnello-exports";
// an existing name is never overwritten: "-2", "-3" … go before ".csv". The file is created 0600;
// a write that fails removes it. Answers {bytes, path, rows}. The rows are read before the folder
// is made, so a failed read creates nothing.
Result<nlohmann::json> export_csv(const std::filesystem::path& config_folder, const nlohmann::json& params,
                                  WallTime now);

boost::asio::awaitable<Result<nlohmann::json>> cmd_dimensioning_redispatch(std::shared_ptr<hub::HubState> hub,
                                                                           nlohmann::json params,
                                                                           dimensioning::DispatchEnv env);
boost::asio::awaitable<nlohmann::ordered_json> cmd_dimensioning_dispatch_config(std::shared_ptr<hub::HubState> hub);
boost::asio::awaitable<Result<nlohmann::ordered_json>> cmd_dimensioning_set_dispatch(std::shared_ptr<hub::HubState> hub,
                                                                                     nlohmann::json params);
boost::asio::awaitable<Result<nlohmann::json>> cmd_dimensioning_dispatch_test(std::shared_ptr<hub::HubState> hub,
                                                                              nlohmann::json params,
                                                                              dimensioning::DispatchEnv env);

// Binds the history page, export, re-dispatch and the three output settings commands.
void bind_dim_records_commands(CommandRouter& router, const DimRecordsDeps& deps = {});

}  // namespace corvane::app
