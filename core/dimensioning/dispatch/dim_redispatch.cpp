#include "core/dimensioning/dispatch/dim_redispatch.hpp"

#include <utility>

#include "core/dimensioning/history/station_log_lines.hpp"
#include "core/dimensioning/rules/result_fields.hpp"

namespace corvane::dimensioning {

using nlohmann::json;

namespace {

bool string_member_equals(const json& row, std::string_view key, std::string_view expected) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

bool eligible(const json& row) {
  return string_member_equals(row, "state", "queued") || string_member_equals(row, "state", "measured");
}

}  // namespace

Result<std::optional<json>> read_redispatch_row(const std::filesystem::path& history_path, std::string_view client_ref,
                                                std::string_view at) {
  auto reader = LogLineReader::open(history_path);
  if (!reader) return std::optional<json>();
  for (;;) {
    auto line = reader->next();
    if (!line) return fail("读取记录文件失败: " + line.error().text);
    if (!*line) return std::optional<json>();
    LogLine parsed = parse_log_line(**line);
    if (parsed.kind != LineKind::kRow || !parsed.value.is_object()) continue;
    if (string_member_equals(parsed.value, "client_ref", client_ref) && string_member_equals(parsed.value, "at", at)) {
      return std::optional<json>(std::move(parsed.value));
    }
  }
}

json redispatch_record(const json& row, const std::optional<std::string>& station_code) {
  const json empty = json::object();
  const json& r = row.is_object() ? row : empty;
  json volume = member_or_null(r, "dim_volume_cm3");
  if (volume.is_null()) volume = member_or_null(r, "true_volume_cm3");
  json record = json::object();
  for (const char* key : {"subject_type", "subject_ref", "subject_code", "length_mm", "width_mm", "height_mm",
                          "weight_g", "client_ref", "calibration_state"}) {
    record[key] = member_or_null(r, key);
  }
  record["dim_volume_cm3"] = std::move(volume);
  record["measured_at"] = member_or_null(r, "at");
  record["station_code"] = station_code ? json(*station_code) : json(nullptr);
  return record;
}

Result<json> redispatch_history_row(const config::DimensioningSection& section,
                                    const std::filesystem::path& config_folder, std::string_view client_ref,
                                    std::string_view at, const DispatchEnv& env) {
  if (client_ref.empty() || at.empty()) return fail("redispatch_row_key_required");
  auto row = read_redispatch_row(history_file_path(config_folder), client_ref, at);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("history_row_not_found");
  if (!eligible(**row)) return fail("redispatch_not_applicable");
  const json record = redispatch_record(**row, section.station_code);
  const auto folder = dispatch_csv_folder(section.dispatch, config_folder);
  return json{{"results", dispatch_channel_run(section.dispatch, record, folder, env)}};
}

}  // namespace corvane::dimensioning
