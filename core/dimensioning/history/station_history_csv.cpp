/*
 * Turns JSON rows into CSV text through one shared builder that walks a table of column names. The
 * two exports differ in the table they pass and in whether a column is held blank. Each cell is
 * found by its column name, made into text by csv_cell and quoted by csv_escape_field where
 * needed.
 */
#include "core/dimensioning/history/station_history_csv.hpp"

#include <array>
#include <span>
#include <string_view>

#include "core/base/json_writer.hpp"

namespace corvane::dimensioning {

namespace {

// Each name is both the header text and the key looked up in the row, so renaming one changes
// both.
constexpr std::array<std::string_view, 14> kRecordColumns = {
    "at",         "subject_code",    "subject_ref",    "length_mm",    "width_mm",
    "height_mm",  "true_volume_cm3", "dim_volume_cm3", "dim_weight_g", "weight_g",
    "confidence", "state",           "reject_reason",  "client_ref"};
constexpr std::array<std::string_view, 8> kCalibrationColumns = {
    "at", "route", "known_mm", "max_err_after_mm", "calibrated", "reject_reason", "simulated", "scale_persisted"};

std::string csv_text(std::span<const std::string_view> columns, const std::vector<nlohmann::json>& rows,
                     std::string_view always_empty) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(columns[i]);
  }
  out.push_back('\n');
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out.push_back(',');
      // The comma is already written, so a skipped cell keeps its place: a record row that is not
      // an object still gives a line of 13 commas.
      if (!row.is_object() || columns[i] == always_empty) continue;
      const auto it = row.find(columns[i]);
      out.append(csv_cell(it == row.end() ? nullptr : &*it));
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace

std::string csv_escape_field(std::string_view text) {
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    // The text a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string csv_cell(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  // Strings bypass the JSON writer, which would wrap them in quotes of its own.
  if (value->is_string()) return csv_escape_field(value->get_ref<const std::string&>());
  // The object {"a":1} contains double quotes, so its cell reads "{""a"":1}".
  return csv_escape_field(codec::json_text(*value));
}

std::string csv_cell(const nlohmann::json& value) { return csv_cell(&value); }

std::string build_records_csv(const std::vector<nlohmann::json>& rows) {
  return csv_text(kRecordColumns, rows, "dim_weight_g");
}

std::string build_calibration_csv(const std::vector<nlohmann::json>& rows) {
  return csv_text(kCalibrationColumns, rows, {});
}

}  // namespace corvane::dimensioning
