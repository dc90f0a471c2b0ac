/*
 * Turns a JSON reply into device rows, then picks out the rows of one type whose names are not in
 * a given set. The scale and printer variants share one filter and differ only in the type they
 * pass, so both follow the same matching rule.
 */
#include "core/records/cloud_rows.hpp"

#include <nlohmann/json.hpp>

#include "core/records/row_fields.hpp"

namespace corvane::records {
namespace {

std::vector<std::pair<std::string, std::string>> leftovers(const std::vector<DeviceRow>& rows,
                                                           std::string_view type,
                                                           const std::set<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& row : rows) {
    // Type and name are compared exactly, case included, so a row whose type reads as "" matches
    // neither variant. Rows sharing a name each give their own pair.
    if (row.device_type == type && !names.contains(row.name)) out.emplace_back(row.id, row.name);
  }
  return out;
}

}  // namespace

std::vector<DeviceRow> device_rows(const nlohmann::json& reply) {
  std::vector<DeviceRow> out;
  if (!reply.is_array()) return out;
  for (const auto& row : reply) {
    auto id = row_text(row, "id");
    auto name = row_text(row, "name");
    // One unusable row is skipped without losing the rest.
    if (!id || !name) continue;
    out.push_back(DeviceRow{std::move(*id), std::move(*name), row_text_or(row, "device_type", "")});
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> leftover_scale_rows(const std::vector<DeviceRow>& rows,
                                                                     const std::set<std::string>& scale_names) {
  return leftovers(rows, "scale", scale_names);
}

std::vector<std::pair<std::string, std::string>> leftover_printer_rows(const std::vector<DeviceRow>& rows,
                                                                       const std::set<std::string>& printer_names) {
  return leftovers(rows, "printer", printer_names);
}

}  // namespace corvane::records
