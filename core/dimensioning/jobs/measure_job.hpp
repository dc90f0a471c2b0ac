#pragma once
// The single-camera measurement: the handlers of "dimensioning.measure" (a point-cloud file, the
// configured capture path or a simulated scene) and "dimensioning.measure_live" (a capture now),
// and the job both run, which the cloud's dimension requests call directly too.
//
// The handlers copy the configuration under a short read lock of the hub state and work on the
// copy: the capture, the helper (up to two minutes) and the cloud calls never hold the lock, so a
// settings save during a measurement proceeds and the measurement keeps the values it started
// with. Two measurements may run at once, each with its own helper.
//
// Threading: coroutines on any task runtime; files, the helper's wait and the desk outputs run on
// the blocking pool.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/config/hub_config.hpp"
#include "core/dimensioning/jobs/finishing.hpp"
#include "core/dimensioning/rules/measure_prep.hpp"
#include "core/dimensioning/rules/measure_subject.hpp"
#include "core/ws/frames.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::dimensioning {

// `subject_type` exactly "item", "carton" or "pallet" (also refused: `params` that is no object)
// → "subject_type 须为 item / carton / pallet 之一"; `weight_g` absent or null, else an integer from
// 1 to the 64-bit maximum → "weight_g 须为正整数（克）"; `subject_ref` and `subject_code` when texts.
Result<MeasureSubject> read_measure_subject(const nlohmann::json& params);

// A simulation seed: a JSON integer in the signed 64-bit range, anything else (absent included) 100.
std::int64_t read_simulation_seed(const nlohmann::json& params, std::string_view name);

struct MeasureJobInput {
  std::optional<std::string> station_image;  // JPEG bytes (cloud dimension requests only)
  config::HubConfig config;                  // a copy; no lock is held on the live one
  MeasureSubject subject;
  std::optional<std::string> cloud_path;
  std::optional<CaptureSimulation> simulation;
  bool capture_simulated = false;  // the capture behind `cloud_path` was simulated
};

// Refuses a disabled station, a configuration that fails its check, a high-precision station
// without acceptance and a pad station without a usable pad height, then measures. A parcel the
// helper refuses, or one whose pad reading drifted beyond the tolerance ("support_plane_drift"),
// is counted as "rejected" and answered with the reject object {measured: false, reject_reason,
// reject_message, confidence, flags, diagnostics, simulated}. An accepted one is recorded (flags
// "simulated", then "support_drift_warn" or "support_unverified"; method "hiprec_static" on a
// high-precision station) and finished; the base reply adds `simulated` true to a simulated run
// and the rounded `pad_height_mm` on a usable pad. An invalid calibration is still measured.
boost::asio::awaitable<Result<nlohmann::json>> measure_with_support_checks(MeasureJobInput input, MeasureEnv env);

// The environment of the hub's own jobs: its configuration folder and clock, default limits.
Result<MeasureEnv> hub_measure_env(const hub::HubState& state);

// A result (reject object or finished measurement) is appended to the history and answered as
// `data`; a failure becomes a "BAD_REQUEST" reply and writes no row.
boost::asio::awaitable<ws::WsReply> answer_measure_result(std::string id, Result<nlohmann::json> result,
                                                          const MeasureSubject& subject, const MeasureEnv& env);

// Handlers of the method table. Failures are "BAD_REQUEST" replies; a result (reject object or
// finished measurement) is appended to the history and answered as `data`.
boost::asio::awaitable<ws::WsReply> parse_measure_params(std::shared_ptr<hub::HubState> state, ws::WsRequest request);
boost::asio::awaitable<ws::WsReply> validate_measure_request(std::shared_ptr<hub::HubState> state,
                                                             ws::WsRequest request);

}  // namespace corvane::dimensioning
