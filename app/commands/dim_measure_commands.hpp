#pragma once
// The station panels' measuring, calibrating and flushing commands: each passes its own method name
// and the page's `params` (unchanged, whatever JSON it is) to the dimensioning methods, and answers
// their reply or error text unchanged. Measuring is refused while camera A's calibration is invalid
// (a calibration that is only due still measures); a live measurement first starts a background
// upload of the measurement queue.
//
// Threading: coroutines on the window task runtime. The configuration read lock is held only while
// the dimensioning section is copied; no lock is held while a method runs.
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "core/base/result.hpp"
#include "core/hub/hub_state.hpp"

namespace corvane::runtime {
class TaskRuntime;
}

namespace corvane::app {

// The refusal of the measuring commands while camera A's calibration is invalid.
inline constexpr std::string_view kCalibrationBlocked = "STATION_CALIBRATION_BLOCKED";

// Passes when camera A's calibration is valid or due at the hub clock's time; fails with
// kCalibrationBlocked when it is invalid.
boost::asio::awaitable<Status> measure_calibration_gate(hub::HubState& hub);

// One of the seven commands that take `params`: `method` is the dimensioning method it passes. The
// two measuring methods pass the gate first; "dimensioning.measure_live" then starts the background
// flush on `runtime` without waiting for it.
boost::asio::awaitable<Result<nlohmann::json>> run_station_method(std::shared_ptr<hub::HubState> hub,
                                                                  std::string_view method, nlohmann::json params,
                                                                  runtime::TaskRuntime& runtime);

// Binds the eight commands (cmd_dimensioning_measure_live … cmd_dimensioning_flush_queue).
void bind_dim_measure_commands(CommandRouter& router);

}  // namespace corvane::app
