#include "core/dimensioning/cloud_api/upload_record.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/json_optional.hpp"
#include "core/dimensioning/rules/calibration_state.hpp"
#include "core/dimensioning/rules/measure_gates.hpp"
#include "core/dimensioning/rules/measure_prep.hpp"

namespace corvane::dimensioning {
namespace {

// The rounded size when above 0.
std::optional<std::int64_t> positive_mm(const std::optional<double>& value) {
  if (!value) return std::nullopt;
  const std::int64_t rounded = round_half_away(*value);
  if (rounded <= 0) return std::nullopt;
  return rounded;
}

// How far a rounded size lies beyond the pallet; 0 without a size.
std::int64_t beyond(const std::optional<std::int64_t>& size, std::int64_t pallet) {
  if (!size) return 0;
  std::int64_t out = 0;
  if (__builtin_sub_overflow(*size, pallet, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

void add_once(std::vector<std::string>& flags, const std::string& flag) {
  if (std::find(flags.begin(), flags.end(), flag) == flags.end()) flags.push_back(flag);
}

}  // namespace

nlohmann::json measurement_payload(const config::DimensioningSection& section,
                                   const records::dim::SidecarMeasurement& result, const MeasureSubject& subject,
                                   bool stale, std::string_view client_ref, std::string_view measured_at, bool delayed,
                                   std::string_view method, const std::optional<std::string>& device_id,
                                   const std::vector<std::string>& evidence_upload_kinds,
                                   const std::vector<std::string>& extra_flags) {
  const auto length = positive_mm(result.length_mm);
  const auto width = positive_mm(result.width_mm);
  const auto height = positive_mm(result.height_mm);
  const bool pallet = subject.subject_type == "pallet";

  std::optional<std::int64_t> volume;
  if (result.true_volume_cm3) {
    const std::int64_t rounded = round_half_away(*result.true_volume_cm3);
    if (rounded >= 1) volume = rounded;
  }

  // fmin keeps the confidence when the threshold is not a number.
  const double capped = stale ? std::fmin(result.confidence, section.confidence_threshold) : result.confidence;
  const double confidence = std::round(capped * 1000) / 1000;

  // The helper's list stays as it is, duplicates included; what is added here is added once.
  std::vector<std::string> flags = result.flags;
  if (pallet && std::max(beyond(length, section.pallet_length_mm), beyond(width, section.pallet_width_mm)) >
                    section.overhang_threshold_mm) {
    add_once(flags, "overhang");
  }
  if (height && section.height_limit_mm && *height > *section.height_limit_mm) add_once(flags, "over_height");
  for (const auto& flag : extra_flags) add_once(flags, flag);

  nlohmann::json record = nlohmann::json::object();
  record["client_ref"] = std::string(client_ref);
  record["subject_type"] = subject.subject_type;
  record["subject_ref"] = codec::value_or_null(subject.subject_ref);
  record["subject_code"] = codec::value_or_null(subject.subject_code);
  record["device_id"] = codec::value_or_null(device_id);
  record["station_code"] = codec::value_or_null(section.station_code);
  record["length_mm"] = codec::value_or_null(length);
  record["width_mm"] = codec::value_or_null(width);
  record["height_mm"] = codec::value_or_null(height);
  record["pallet_base_mm"] = pallet ? nlohmann::json(section.pallet_base_mm) : nlohmann::json(nullptr);
  record["true_volume_cm3"] = codec::value_or_null(volume);
  record["weight_g"] = codec::value_or_null(subject.weight_g);
  record["method"] = std::string(method);
  record["confidence"] = std::isfinite(confidence) ? nlohmann::json(confidence) : nlohmann::json(nullptr);
  record["calibration_state"] = stale ? "stale" : "valid";
  record["flags"] = flags;
  record["source"] = "station";
  record["measured_at"] = std::string(measured_at);
  record["delayed"] = delayed;
  if (pad_height_valid(section.support)) {
    record["measure_mode"] = "pad";
    record["pad_height_mm"] = round_half_away(*section.support.pad_height_mm);
    if (auto baseline = support_baseline_id(section)) record["support_baseline_id"] = *baseline;
  } else {
    record["measure_mode"] = "plane";
  }
  if (!evidence_upload_kinds.empty()) record["evidence_upload_kinds"] = evidence_upload_kinds;
  return record;
}

nlohmann::json measurement_payload_from_config(const config::DimensioningSection& section,
                                               const records::dim::SidecarMeasurement& result,
                                               const MeasureSubject& subject, bool stale, std::string_view client_ref,
                                               std::string_view measured_at, bool delayed,
                                               const std::vector<std::string>& evidence_upload_kinds) {
  return measurement_payload(section, result, subject, stale, client_ref, measured_at, delayed, section.method,
                             section.device_id, evidence_upload_kinds, {});
}

}  // namespace corvane::dimensioning
