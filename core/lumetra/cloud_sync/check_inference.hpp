#pragma once
// Between the cloud's check plans and the recognition engines (check_engines/inference_backend.hpp):
// the plan as the pass reads it, the context text sent with each picture, the verdict read out of
// an engine's outcome and whether that verdict was simulated. The engine itself is chosen by
// check_engines::make_inference_backend. Pure functions.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/check_engines/inference_backend.hpp"

namespace corvane::lumetra {

// One row of `pack_video_check_plans` (read_check_plan, check_plans.hpp). Texts as written.
struct CheckPlan {
  std::string id;
  std::string window_id;
  std::string organization_id;
  std::optional<std::string> station_id;
  std::optional<std::string> shipment_id;
  std::string check_kind;
  std::string trigger_point;
  nlohmann::json expected = nlohmann::json::object();
  std::optional<WallTime> created_at;

  bool operator==(const CheckPlan&) const = default;
};

struct CheckVerdict {
  std::string verdict;      // "pass" or "warn"
  double confidence = 0.0;  // in [0, 1]
  std::string detail;

  bool operator==(const CheckVerdict&) const = default;
};

// Compact JSON of {check, expected, trigger, window_id}, in that order.
std::string check_context_json(const CheckPlan& plan);

// A verdict only from status "ok" with a `raw` object whose `verdict` is exactly "pass" or "warn".
// `confidence` a JSON number clamped to [0, 1], else 0; `detail` when a string that is not blank,
// else the outcome's message.
std::optional<CheckVerdict> parse_check_verdict(const check_engines::InferenceOutcome& outcome);

// Local mode (every mode but "edge") is always simulated; the edge box's verdict is simulated when
// its `simulation` member says true.
bool is_simulated_result(std::string_view mode, const check_engines::InferenceOutcome& outcome);

}  // namespace corvane::lumetra
