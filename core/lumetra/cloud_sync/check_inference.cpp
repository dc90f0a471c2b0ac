#include "core/lumetra/cloud_sync/check_inference.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/text.hpp"
#include "core/ws/dispatcher.hpp"

namespace corvane::lumetra {

using nlohmann::json;

std::string check_context_json(const CheckPlan& plan) {
  nlohmann::ordered_json context;
  context["check"] = plan.check_kind;
  context["expected"] = nlohmann::ordered_json(plan.expected);
  context["trigger"] = plan.trigger_point;
  context["window_id"] = plan.window_id;
  return context.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<CheckVerdict> parse_check_verdict(const check_engines::InferenceOutcome& outcome) {
  if (outcome.status != "ok" || !outcome.raw || !outcome.raw->is_object()) return std::nullopt;
  const json& raw = *outcome.raw;
  const auto verdict = raw.find("verdict");
  if (verdict == raw.end() || !verdict->is_string()) return std::nullopt;
  const std::string& word = verdict->get_ref<const std::string&>();
  if (word != "pass" && word != "warn") return std::nullopt;

  CheckVerdict out{.verdict = word};
  if (const auto confidence = raw.find("confidence"); confidence != raw.end() && confidence->is_number()) {
    const double value = confidence->get<double>();
    out.confidence = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
  }
  const auto detail = raw.find("detail");
  if (detail != raw.end() && detail->is_string() && !text::trim_white(detail->get_ref<const std::string&>()).empty()) {
    out.detail = detail->get<std::string>();
  } else {
    out.detail = outcome.message;
  }
  return out;
}

bool is_simulated_result(std::string_view mode, const check_engines::InferenceOutcome& outcome) {
  if (ws::normalize_inference_mode(mode) == "local") return true;
  if (!outcome.raw || !outcome.raw->is_object()) return false;
  const auto simulation = outcome.raw->find("simulation");
  return simulation != outcome.raw->end() && simulation->is_boolean() && simulation->get<bool>();
}

}  // namespace corvane::lumetra
