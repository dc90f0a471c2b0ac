#pragma once
// The dual-camera calibration behind "dimensioning.calibrate_dual": optional block calibrations of
// both cameras, the alignment of camera B to camera A from three board positions, an optional fused
// trial on the known block that must not be worse than each camera alone, then what passed stored
// and saved, the calibration facts reported and one calibration log row.
//
// Every cloud path of the request is checked before the first helper run. The helper runs (block
// A, block B, alignment, fused, single A, single B; strictly one after another) all measure with
// the configuration as it was when the run started; the store works as store_and_save does.
//
// Threading: a coroutine on any task runtime.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/ws/frames.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::dimensioning {

// The alignment text of a residual above the tolerance, both with one decimal.
std::string residual_message(double residual_mm, double tolerance_mm);

// The handler of the method table: success with {calibration_a, calibration_b, alignment, trial},
// every failure a "BAD_REQUEST" reply.
boost::asio::awaitable<ws::WsReply> dimensioning_dual_calibration_job(std::shared_ptr<hub::HubState> state,
                                                                      ws::WsRequest request);

}  // namespace corvane::dimensioning
