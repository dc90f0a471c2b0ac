#pragma once
// Whether the station's camera calibrations may be used, the early warning before one runs out, the
// calibration facts the cloud is told about, the upload API base and the support baseline id.
// Pure functions of a configuration copy and a given time; nothing is stored or locked here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/config/dimensioning_section.hpp"
#include "core/config/hub_config.hpp"
#include "core/records/dim_station_state.hpp"

namespace corvane::dimensioning {

// Shared by the camera calibrations and the dual alignment.
enum class Validity : std::uint8_t { kValid = 0, kDue = 1, kInvalid = 2 };

// "valid", "due", "invalid".
std::string_view validity_word(Validity validity);
// The two-outcome form: "valid", or "stale" for due and invalid.
std::string_view stale_word(Validity validity);

// Whole days from `from` to `to`: the signed difference in whole seconds (truncated) divided by
// 86 400, truncated towards zero. Never overflows.
std::int64_t whole_days_between(WallTime from, WallTime to);

// Camera A (`calibration`) and camera B (`calibration_b`), judged on `last_check_err_mm` against
// `drift_tolerance_mm` and on the age of `calibrated_at` against `valid_days`. Invalid: scale at or
// below 0, check error above the tolerance, `calibrated_at` missing or unreadable. Due: older than
// `valid_days` whole days.
Validity calibration_validity(const config::DimensioningSection& section, WallTime now);
Validity calibration_validity_b(const config::DimensioningSection& section, WallTime now);
Validity calibration_validity_of(const config::CalibrationSection& calibration,
                                 const config::DimensioningSection& section, WallTime now);

// Camera A only: valid, and older than `valid_days` − `due_warn_days` whole days.
bool calibration_due_warn(const config::DimensioningSection& section, WallTime now);

// {due_at, last_calibrated_at, report_ref: null, status} of one camera, its times written with
// `calibrated_at`'s own offset ("Z" becomes "+00:00"). Status "invalid" for a scale at or below 0 or
// a check error above the tolerance, else "valid" (age does not count). None when `calibrated_at`
// does not read, or when the due time cannot be represented.
std::optional<nlohmann::json> calibration_fact(const config::CalibrationSection& calibration,
                                               const config::DimensioningSection& section);

// JSON equality for stored facts: same kind, strings byte for byte, numbers classed by value as
// non-negative integer, negative integer or floating point (so 1 and 1.0 differ, while 1 held as
// unsigned or signed is the same), arrays in order, objects by member names and values.
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

struct SideFacts {
  std::string side;      // "a" or "b"
  nlohmann::json facts;  // the calibration fact with `device_id` added
};
// The camera facts that differ from what the cloud last acknowledged, "a" before "b". A side counts
// only with a device id that is not blank (kept as stored) and a fact; a stored null never matches.
std::vector<SideFacts> unreported_calibration_facts(const config::DimensioningSection& section,
                                                    const records::dim::DimSyncState& reported);

// The `dimensioning` API base when not blank, else the `cloud` one when not blank, else none; the
// chosen text is returned untrimmed.
std::optional<std::string> resolve_dim_api_base(const config::HubConfig& config);

// "pad:<label>:<pad_calibrated_at>" for a station on a usable pad with a calibration time; the label
// trimmed, "pad" when absent or blank. None otherwise.
std::optional<std::string> support_baseline_id(const config::DimensioningSection& section);

}  // namespace corvane::dimensioning
