#include "core/dimensioning/cloud_api/dim_commands.hpp"

#include <chrono>

#include <fmt/core.h>

#include "core/base/instant.hpp"
#include "core/base/text.hpp"
#include "core/dimensioning/rules/measure_prep.hpp"

namespace corvane::dimensioning {

namespace {

using nlohmann::json;

constexpr std::chrono::seconds kClaimLimit{60};

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The trimmed text of a string member; none when missing or not a string.
std::optional<std::string> trimmed_string(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(text::trim_white(value->get_ref<const std::string&>()));
}

// The trimmed text when it is not empty.
std::optional<std::string> present(const json& object, std::string_view key) {
  std::optional<std::string> text = trimmed_string(object, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

bool is_true(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<std::string> string_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

json copy_or_null(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value == nullptr ? json(nullptr) : *value;
}

// An unparsable time counts as none.
std::optional<WallTime> instant_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  Result<WallTime> parsed = parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

std::optional<MeasureRequest> read_measure_request(const json& row) {
  if (!row.is_object()) return std::nullopt;
  MeasureRequest request;
  auto id = present(row, "id");
  auto hub_id = present(row, "hub_id");
  auto iot_device_id = present(row, "iot_device_id");
  auto status = present(row, "status");
  if (!id || !hub_id || !iot_device_id || !status) return std::nullopt;
  request.id = std::move(*id);
  request.organization_id = trimmed_string(row, "organization_id").value_or(std::string());
  request.hub_id = std::move(*hub_id);
  request.iot_device_id = std::move(*iot_device_id);
  request.station_id = present(row, "station_id");
  request.subject_type = present(row, "subject_type").value_or("item");
  request.subject_ref = present(row, "subject_ref");
  request.subject_code = present(row, "subject_code");
  request.scale_hint = present(row, "scale_hint");
  request.status = std::move(*status);
  request.claimed_at = present(row, "claimed_at");
  request.expires_at = present(row, "expires_at");
  return request;
}

bool request_claimable(const MeasureRequest& request, std::string_view hub_id, WallTime now) {
  if (request.status != "pending" || request.hub_id != hub_id) return false;
  const std::optional<WallTime> expires = instant_of(request.expires_at);
  return !expires || *expires > now;
}

bool claim_timed_out(const MeasureRequest& request, std::string_view hub_id, WallTime now) {
  if (request.status != "claimed" || request.hub_id != hub_id) return false;
  const std::optional<WallTime> claimed = instant_of(request.claimed_at);
  if (!claimed) return true;
  // duration_cast truncates toward zero: a claim stamped in the future has age 0 or less.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *claimed) > kClaimLimit;
}

StationAccessories parse_station_accessories(const json& rows) {
  StationAccessories out;
  if (!rows.is_array()) return out;
  for (const json& row : rows) {
    const std::optional<std::string> kind = present(row, "kind");
    std::optional<std::string> key = present(row, "ref_match_key");
    if (!kind || !key) continue;
    if (*kind == "scale") {
      if (!out.scale_ref) out.scale_ref = std::move(*key);
    } else if (*kind == "evidence_camera") {
      if (!out.evidence_camera) {
        out.evidence_camera =
            EvidenceCamera{std::move(*key), trimmed_string(row, "ref_source").value_or(std::string())};
      }
    }
  }
  return out;
}

const config::ScaleEntry* pick_request_scale(std::span<const config::ScaleEntry> scales,
                                             const std::optional<std::string>& scale_hint,
                                             const std::optional<std::string>& accessory_scale) {
  const auto named = [&](const std::string& name) -> const config::ScaleEntry* {
    for (const config::ScaleEntry& scale : scales) {
      if (scale.name == name) return &scale;
    }
    return nullptr;
  };
  if (scale_hint) return *scale_hint == "none" ? nullptr : named(*scale_hint);
  if (accessory_scale) return named(*accessory_scale);
  for (const config::ScaleEntry& scale : scales) {
    if (scale.is_default) return &scale;
  }
  return scales.size() == 1 ? &scales.front() : nullptr;
}

std::optional<json> measure_result_detail(const json& result, const std::optional<std::string>& scale_name) {
  if (!is_true(result, "measured")) return std::nullopt;
  json detail = json::object();
  detail["scale_name"] = scale_name ? json(*scale_name) : json(nullptr);
  detail["dispatch"] = copy_or_null(result, "dispatch");
  detail["evidence"] = copy_or_null(result, "evidence");
  return detail;
}

MeasureRequestOutcome measure_outcome(const json& result, std::optional<std::int64_t> weight_g,
                                      const std::optional<std::string>& scale_name) {
  if (!is_true(result, "measured")) {
    RejectedOutcome rejected;
    rejected.reject_code = string_member(result, "reject_reason").value_or(std::string());
    std::optional<std::string> message = string_member(result, "reject_message");
    if (message && !text::trim_white(*message).empty()) {
      rejected.reject_message = std::move(*message);
    } else {
      rejected.reject_message = reject_reason_message(rejected.reject_code);
    }
    return rejected;
  }
  if (is_true(result, "cloud_rejected")) {
    const std::string error = string_member(result, "error").value_or("云端拒收");
    return FailedOutcome{
        fmt::format("测量已出数但云端拒收、记录未保存：{}，请按提示检查工位配置后重新发起测量", error)};
  }
  MeasuredOutcome measured;
  measured.weight_g = weight_g;
  measured.client_ref = string_member(result, "client_ref").value_or(std::string());
  if (const json* record = member(result, "record")) measured.measurement_id = string_member(*record, "id");
  measured.result_detail = measure_result_detail(result, scale_name);
  return measured;
}

std::pair<std::string, json> completion_body(const MeasureRequestOutcome& outcome, std::string_view completed_at) {
  json body = json::object();
  std::string status;
  if (const auto* measured = std::get_if<MeasuredOutcome>(&outcome)) {
    status = "measured";
    body["measurement_id"] = measured->measurement_id ? json(*measured->measurement_id) : json(nullptr);
    body["client_ref"] = measured->client_ref;
    body["weight_g"] = measured->weight_g ? json(*measured->weight_g) : json(nullptr);
    if (measured->result_detail) body["result_detail"] = *measured->result_detail;
  } else if (const auto* rejected = std::get_if<RejectedOutcome>(&outcome)) {
    status = "rejected";
    body["reject_code"] = rejected->reject_code;
    body["reject_message"] = rejected->reject_message;
  } else {
    status = "failed";
    body["failure_reason"] = std::get<FailedOutcome>(outcome).failure_reason;
  }
  body["status"] = status;
  body["completed_at"] = std::string(completed_at);
  return {std::move(status), std::move(body)};
}

json timeout_completion_body(std::string_view completed_at) {
  return json{
      {"status", "failed"}, {"failure_reason", "hub_execution_timeout"}, {"completed_at", std::string(completed_at)}};
}

}  // namespace corvane::dimensioning
