#pragma once
// Camera A's block calibration: the handlers of "dimensioning.calibrate" (a point-cloud file) and
// "dimensioning.calibrate_live" (a capture now), the job both run, and what it leaves behind: the
// `calibration` table stored and saved, a report of the calibration facts to the cloud, and one row
// of the calibration log per completed run.
//
// Measuring works on configuration copies taken under short read locks, so the helper (up to two
// minutes) never holds the lock. A store takes the write lock, applies its writer to a copy of the
// live configuration, saves the copy and only then puts it in place: a failed save leaves memory
// as it was, and the run answers with the failure and logs and reports nothing.
//
// Threading: coroutines on any task runtime; files and the helper's wait run on the blocking pool.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/config/hub_config.hpp"
#include "core/dimensioning/jobs/block_calibration.hpp"
#include "core/ws/frames.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::dimensioning {

inline constexpr std::string_view kKnownShapeText = "known_mm 须为标定块三边数组 [L, W, H]（毫米）";
inline constexpr std::string_view kKnownPositiveText = "known_mm 三边须为有限正数";

// `known_mm`: an array of exactly three (else kKnownShapeText), numbers read as doubles and anything
// else as 0, each finite and above 0 (else kKnownPositiveText). `params` that is no object has none.
Result<KnownEdges> parse_known_mm(const nlohmann::json& params);

// write_calibration_section on camera A's `calibration` table; whether it wrote.
bool store_calibration_a(config::DimensioningSection& section, const nlohmann::json& result,
                         std::string_view time_text);

// Under the configuration's write lock: `writer` changes a copy of the live configuration; when it
// reports a change the copy is saved and then put in place. Whether it saved; a failed save is the
// save's error with the live configuration untouched.
boost::asio::awaitable<Result<bool>> store_and_save(hub::HubState& state,
                                                    const std::function<bool(config::HubConfig&)>& writer);

// Starts one report of the calibration facts as a detached task that holds its own reference to
// the state, and returns at once.
boost::asio::awaitable<void> spawn_dimensioning_sync(std::shared_ptr<hub::HubState> state);

// One calibration log row {at, route, calibrated, check_only, scale, max_err_before_mm,
// max_err_after_mm, err_after_by_side_mm, known_mm, reject_reason, simulated, scale_persisted}: the
// result's members copied (null when absent), `known_mm` as given.
nlohmann::json calibration_log_row(const nlohmann::json& result, std::string_view route, const KnownEdges& known,
                                   bool simulated, bool saved, std::string_view at);

struct CalibrationRun {
  bool check_only = false;
  bool persist = true;      // the result may be stored (not for a simulated capture)
  bool station_ui = false;  // the station window asks for the per-side errors
  bool simulated = false;
};

// Runs the block calibration for camera A, stores and saves it (when `persist`), starts the facts
// report after a save, adds `err_after_by_side_mm` for the station window (measured with the scale
// now stored), and logs the row. Errors: the run's text, "标定结果保存失败：" + the save's text.
boost::asio::awaitable<Result<nlohmann::json>> dimensioning_calibration_job(std::shared_ptr<hub::HubState> state,
                                                                            std::string cloud_path, KnownEdges known,
                                                                            CalibrationRun run);

// A result as the success reply with it as `data`; an error as a "BAD_REQUEST" reply with its text.
ws::WsReply method_reply(std::string id, Result<nlohmann::json> result);

// Handlers of the method table; failures are "BAD_REQUEST" replies.
boost::asio::awaitable<ws::WsReply> parse_calibrate_params(std::shared_ptr<hub::HubState> state, ws::WsRequest request);
boost::asio::awaitable<ws::WsReply> parse_calibrate_live_params(std::shared_ptr<hub::HubState> state,
                                                                ws::WsRequest request);

}  // namespace corvane::dimensioning
