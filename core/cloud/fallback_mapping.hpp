#pragma once
// Routing of cloud print jobs to local printers (PrinterCloudMapping), the read-only way to rebuild
// it from the rows already in the cloud while the device sync fails, and the presence stamp of the
// hub's device rows.
//
// Runs on the calling cloud task; reads only the context it is given and the backend; writes
// nothing but `last_seen_at`.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/cloud/cloud_context.hpp"
#include "core/cloud/rest_client.hpp"
#include "core/config/printer_scale_entries.hpp"

namespace corvane::cloud {

// A `devices` row id and the local printer it stands for. A list of these, in the order of the
// configured printers, routes cloud print jobs.
struct PrinterCloudMapping {
  std::string cloud_device_id;
  std::string printer_name;

  bool operator==(const PrinterCloudMapping&) const = default;
};

struct FallbackPrintMapping {
  RestClient client;  // built from the context
  std::vector<PrinterCloudMapping> mappings;
  std::string hub_row_id;  // empty when it could not be resolved
};

// The pair of the first row (reply order) whose `name` text equals the printer's name exactly;
// none when there is no such row or that row's `id` is not a text.
std::optional<PrinterCloudMapping> match_printer_row(const nlohmann::json& rows, const config::PrinterEntry& printer);

// Never fails: every problem ends in an empty list, with a WARN line. The hub row id is the
// context's, else looked up by organisation and hub name; a name with anything but ASCII letters,
// digits, "-", "." and "_" is not looked up. Reads only (GET `corvanes`, GET `devices`).
boost::asio::awaitable<FallbackPrintMapping> resolve_fallback_print_mapping(CloudContext context);

// One PATCH stamping `last_seen_at` (now) on every `devices` row of the hub; nothing for an empty
// row id. A failure is a WARN line only: the next heartbeat tries again.
boost::asio::awaitable<void> touch_devices_last_seen(RestClient client, std::string hub_row_id);

}  // namespace corvane::cloud
