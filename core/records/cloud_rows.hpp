#pragma once
// Builder for the `devices` rows the cloud sends (the vision roster's rows:
// core/vision/vision_camera_row; the recorder's `pack_cameras` rows: core/lumetra/pack_camera_row).
// Rows without a text `id` and `name` are left out; a missing or mistyped type reads as "".
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::records {

// A `devices` row as the device sync holds it.
struct DeviceRow {
  std::string id;
  std::string name;
  std::string device_type;  // "" when missing

  bool operator==(const DeviceRow&) const = default;
};

// The rows with a text `id` and a text `name`, in order; any other reply gives none.
std::vector<DeviceRow> device_rows(const nlohmann::json& reply);

// Rows of type exactly "scale" (respectively "printer") whose name is not configured, in row order,
// as (`id`, `name`).
std::vector<std::pair<std::string, std::string>> leftover_scale_rows(const std::vector<DeviceRow>& rows,
                                                                     const std::set<std::string>& scale_names);
std::vector<std::pair<std::string, std::string>> leftover_printer_rows(const std::vector<DeviceRow>& rows,
                                                                       const std::set<std::string>& printer_names);

}  // namespace corvane::records
