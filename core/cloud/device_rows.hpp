#pragma once
// The hub's rows of the backend table `devices`, one per configured printer and scale, matched to
// the local devices by name: reading their identity, indexing printer and scale rows by name,
// building a scale row's `config`, and finding rows whose device is gone (residue). Pure functions:
// no network, no shared state.
//
// Rows whose `id` or `name` is not a text are ignored everywhere. A row without a text
// `device_type` (or with the empty text) predates the type column: it is matched and updated as a
// printer but never deleted as residue; any other type ("Printer", "camera", ...) is left alone.
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/printer_scale_entries.hpp"

namespace corvane::cloud {

// A row's identity as the residue check reads it.
struct DeviceRow {
  std::string id;
  std::string name;
  std::string device_type;  // "" when missing or not a text

  bool operator==(const DeviceRow&) const = default;
};

struct CloudPrinterRow {
  std::string id;
  std::optional<std::string> warehouse_id;           // none when absent or not a text
  nlohmann::json config = nlohmann::json::object();  // as stored; an empty object when absent

  bool operator==(const CloudPrinterRow&) const = default;
};

struct CloudScaleRow {
  std::string id;
  nlohmann::json config = nlohmann::json::object();

  bool operator==(const CloudScaleRow&) const = default;
};

// Keyed by the exact name; of two rows with one name the later in the reply is kept.
using PrinterRowIndex = std::unordered_map<std::string, CloudPrinterRow>;
using ScaleRowIndex = std::unordered_map<std::string, CloudScaleRow>;

// The rows of a reply with a text `id` and a text `name`, in order; any other reply gives none.
std::vector<DeviceRow> device_rows(const nlohmann::json& reply);

// Rows of type exactly "scale" (respectively "printer") whose name is not configured, in row order,
// as (`id`, `name`). No configured names: every row of the type.
std::vector<std::pair<std::string, std::string>> leftover_scale_rows(const std::vector<DeviceRow>& rows,
                                                                     const std::set<std::string>& scale_names);
std::vector<std::pair<std::string, std::string>> leftover_printer_rows(const std::vector<DeviceRow>& rows,
                                                                       const std::set<std::string>& printer_names);

// Printer rows (type missing, not a text, empty or "printer") and scale rows (type exactly
// "scale") of a reply by name; a reply that is not an array gives an empty index.
PrinterRowIndex index_printer_rows(const nlohmann::json& rows);
ScaleRowIndex index_scale_rows(const nlohmann::json& rows);

// The `config` of a scale's row: the existing config when it is an object (members the hub does not
// own stay), else a fresh object, with family, protocol, port and is_default set; baud, data_bits,
// parity and stop_bits from the entry, or null for a "hid" scale.
nlohmann::json scale_cloud_config(const nlohmann::json& existing, const config::ScaleEntry& scale);

}  // namespace corvane::cloud
