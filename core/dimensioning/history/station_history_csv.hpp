#pragma once
// CSV texts of the station's history and calibration-log exports: a header line, then one line per
// row, each line ended by a line feed, no byte-order mark. Cells are quoted only where the text
// needs it (comma, double quote, line feed, carriage return); no formula prefixing, since other
// software reads the exports as data.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::dimensioning {

// One CSV field: quoted only when the text holds a comma, a double quote, a line feed or a carriage
// return, with every inner double quote doubled; any other text (empty, tabs, semicolons, leading
// blanks) is copied as it is.
std::string csv_escape_field(std::string_view text);

// Missing or null: empty; booleans "true"/"false"; numbers as the JSON writer writes them; strings
// as they are; arrays and objects as compact JSON. Then quoted when needed.
std::string csv_cell(const nlohmann::json* value);
std::string csv_cell(const nlohmann::json& value);

// 14 columns: at, subject_code, subject_ref, length_mm, width_mm, height_mm, true_volume_cm3,
// dim_volume_cm3, dim_weight_g (always empty), weight_g, confidence, state, reject_reason, client_ref.
std::string build_records_csv(const std::vector<nlohmann::json>& rows);
// 8 columns: at, route, known_mm, max_err_after_mm, calibrated, reject_reason, simulated,
// scale_persisted.
std::string build_calibration_csv(const std::vector<nlohmann::json>& rows);

}  // namespace corvane::dimensioning
