#pragma once
// The measurement upload record: the JSON object that the station posts to the hub API for every
// accepted measurement and keeps in the upload queue until it is delivered. Members are written in
// ascending order of their names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/dimensioning_section.hpp"
#include "core/dimensioning/rules/measure_subject.hpp"
#include "core/records/sidecar_reply.hpp"

namespace corvane::dimensioning {

// Sizes rounded to whole millimetres (null unless above 0), the volume to whole cm³ (null below 1);
// the confidence capped at `confidence_threshold` when `stale` and rounded to 3 places;
// `calibration_state` "valid" or "stale"; flags: the helper's, then "overhang" (pallets beyond
// `overhang_threshold_mm`), "over_height" (above `height_limit_mm`) and the extra flags, each added
// only when not yet present; `measure_mode` "pad" with `pad_height_mm` and `support_baseline_id` on
// a usable pad, else "plane"; `evidence_upload_kinds` only when not empty.
nlohmann::json measurement_payload(const config::DimensioningSection& section,
                                   const records::dim::SidecarMeasurement& result, const MeasureSubject& subject,
                                   bool stale, std::string_view client_ref, std::string_view measured_at, bool delayed,
                                   std::string_view method, const std::optional<std::string>& device_id,
                                   const std::vector<std::string>& evidence_upload_kinds,
                                   const std::vector<std::string>& extra_flags);

// measurement_payload with the section's `method` and `device_id` and no extra flags.
nlohmann::json measurement_payload_from_config(const config::DimensioningSection& section,
                                               const records::dim::SidecarMeasurement& result,
                                               const MeasureSubject& subject, bool stale, std::string_view client_ref,
                                               std::string_view measured_at, bool delayed,
                                               const std::vector<std::string>& evidence_upload_kinds);

}  // namespace corvane::dimensioning
