#pragma once
// Puts the result objects of the calibration jobs (single camera, dual alignment, pad height) into
// the `dimensioning` section. Each operation changes the section it is given and answers whether it
// changed it; a result that lacks what it needs leaves the section as it was. Nothing is saved
// here: the calling job holds the configuration's write lock and saves when one answered true.
// Numbers are taken as given (integers as the double of the same value), never rounded.
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/dimensioning_section.hpp"

namespace corvane::dimensioning {

// Stores the check (`last_check_at`, `last_check_err_mm` from `max_err_after_mm`) of every result
// with a finite `max_err_after_mm`; with `calibrated` true and a finite scale above 0 also `scale`,
// `calibrated_at`, `last_calibration_err_mm` and, from a three-element `known_mm`, `block_known_mm`
// (an element that is not a number as 0). Camera B goes through the same call on `calibration_b`.
bool write_calibration_section(config::CalibrationSection& calibration, const nlohmann::json& result,
                               std::string_view time_text);

// Nine finite numbers under `key`, in their order; none for any other value.
std::optional<std::array<double, 9>> read_flat_matrix(const nlohmann::json& result, std::string_view key);

// Stores an alignment with `aligned` true, a finite residual within `dual_residual_tolerance_mm`,
// nine finite numbers in each of `rotation_ba_flat` and `rotation_station_flat` (rows one after
// another) and three in each of `translation_ba` and `translation_station`; `board_height_m` only
// when finite (removed otherwise).
bool write_dual_alignment(config::DimensioningSection& section, const nlohmann::json& result,
                          std::string_view time_text);

// Stores a pad result with `calibrated` true and a finite `pad_height_mm` from 5 to 500: mode "pad",
// the height, the tilt when finite (else removed), the time, the label trimmed when not blank (else
// removed). The deviation tolerance is never touched.
bool write_pad_calibration(config::DimensioningSection& section, const nlohmann::json& result,
                           std::string_view time_text);

// Whether the fused per-side errors are no more than 2 mm worse than the better single camera,
// side by side. A side without any camera value passes; a NaN of camera B counts as absent; a
// comparison with a NaN fails.
bool fusion_not_worse(const std::vector<double>& fused, const std::optional<std::vector<double>>& errors_a,
                      const std::optional<std::vector<double>>& errors_b);

}  // namespace corvane::dimensioning
