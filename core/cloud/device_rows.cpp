#include "core/cloud/device_rows.hpp"

#include <cstdint>

#include "core/records/row_fields.hpp"

namespace corvane::cloud {
namespace {

using nlohmann::json;

std::vector<std::pair<std::string, std::string>> leftovers(const std::vector<DeviceRow>& rows, std::string_view type,
                                                           const std::set<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& row : rows) {
    if (row.device_type == type && !names.contains(row.name)) out.emplace_back(row.id, row.name);
  }
  return out;
}

// Rows from before the type column have none; they are printers.
bool printer_typed(const json& row) {
  const json* type = records::row_member(row, "device_type");
  if (type == nullptr || !type->is_string()) return true;
  const auto& text = type->get_ref<const std::string&>();
  return text.empty() || text == "printer";
}

json config_of(const json& row) {
  const json* config = records::row_member(row, "config");
  return config != nullptr ? *config : json::object();
}

}  // namespace

std::vector<DeviceRow> device_rows(const json& reply) {
  std::vector<DeviceRow> out;
  if (!reply.is_array()) return out;
  for (const auto& row : reply) {
    auto id = records::row_text(row, "id");
    auto name = records::row_text(row, "name");
    if (!id || !name) continue;
    out.push_back(DeviceRow{std::move(*id), std::move(*name), records::row_text_or(row, "device_type", "")});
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

PrinterRowIndex index_printer_rows(const json& rows) {
  PrinterRowIndex index;
  if (!rows.is_array()) return index;
  for (const auto& row : rows) {
    if (!printer_typed(row)) continue;
    auto id = records::row_text(row, "id");
    auto name = records::row_text(row, "name");
    if (!id || !name) continue;
    index.insert_or_assign(std::move(*name),
                           CloudPrinterRow{std::move(*id), records::row_text(row, "warehouse_id"), config_of(row)});
  }
  return index;
}

ScaleRowIndex index_scale_rows(const json& rows) {
  ScaleRowIndex index;
  if (!rows.is_array()) return index;
  for (const auto& row : rows) {
    if (records::row_text_or(row, "device_type", "") != "scale") continue;
    auto id = records::row_text(row, "id");
    auto name = records::row_text(row, "name");
    if (!id || !name) continue;
    index.insert_or_assign(std::move(*name), CloudScaleRow{std::move(*id), config_of(row)});
  }
  return index;
}

json scale_cloud_config(const json& existing, const config::ScaleEntry& scale) {
  json config = existing.is_object() ? existing : json::object();
  config["family"] = scale.family;
  config["protocol"] = scale.protocol;
  config["port"] = scale.port;
  config["is_default"] = scale.is_default;
  if (scale.family == "hid") {
    // A HID scale has no serial line: the members stay, holding null.
    for (const char* key : {"baud", "data_bits", "parity", "stop_bits"}) config[key] = nullptr;
  } else {
    config["baud"] = static_cast<std::uint64_t>(scale.baud);
    config["data_bits"] = static_cast<std::uint64_t>(scale.data_bits);
    config["parity"] = scale.parity;
    config["stop_bits"] = static_cast<std::uint64_t>(scale.stop_bits);
  }
  return config;
}

}  // namespace corvane::cloud
