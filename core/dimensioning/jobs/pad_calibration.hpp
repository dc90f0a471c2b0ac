#pragma once
// The pad height calibration: the handlers of "dimensioning.pad_calibrate" (a point-cloud file of
// the empty pad) and "dimensioning.pad_calibrate_live" (a capture now) and the job both run. An
// accepted pad from 5 to 500 mm is stored in the `support` table and saved (support mode "pad");
// a pad measured from a simulated scene never is. No calibration log row and no cloud report.
//
// The helper runs on a configuration copy; the store works as store_and_save does (a failed save
// leaves memory as it was).
//
// Threading: coroutines on any task runtime.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/ws/frames.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::dimensioning {

// Runs "measure-pad --cloud <file> --scale <camera A's scale>" and gives the pad result (members in
// byte order): accepted {calibrated true, pad_height_mm, pad_tilt_deg (null when absent),
// pad_label (as sent, or null), diagnostics}, refused {calibrated false, reject_reason,
// reject_message, diagnostics}; always pad_persisted; a simulated run adds calibration_source and
// note. Errors: the cloud path's refusal, the runner's text, "垫高标定结果形状不符：…",
// "垫高标定结果保存失败：" + the save's text.
boost::asio::awaitable<Result<nlohmann::json>> dimensioning_pad_calibration_job(std::shared_ptr<hub::HubState> state,
                                                                                std::string cloud_path,
                                                                                std::optional<std::string> pad_label,
                                                                                bool persist, bool simulated);

// Handlers of the method table; failures are "BAD_REQUEST" replies.
boost::asio::awaitable<ws::WsReply> parse_pad_calibrate_params(std::shared_ptr<hub::HubState> state,
                                                               ws::WsRequest request);
boost::asio::awaitable<ws::WsReply> parse_pad_calibrate_live_params(std::shared_ptr<hub::HubState> state,
                                                                    ws::WsRequest request);

}  // namespace corvane::dimensioning
