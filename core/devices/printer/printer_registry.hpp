#pragma once
// The configured printer list as both registration roads change it (window commands and local
// API): device id forms, lookup, insert-or-replace with unique default flags, and the private
// folder where print jobs keep their temporary PDF files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/config/printer_scale_entries.hpp"

namespace corvane::devices {

// `connection` and `address` taken from a device id's prefix.
struct PrinterIdParts {
  std::string connection;
  std::string address;

  bool operator==(const PrinterIdParts&) const = default;
};

// "usb:" -> usb, "net:" -> network, "spooler:" -> spooler and, when `allow_cups`, "cups:" -> cups;
// the address is the rest (may be empty). Exact, case-sensitive prefixes; none for any other id.
std::optional<PrinterIdParts> split_printer_device_id(std::string_view device_id, bool allow_cups);

// The first entry whose device id equals `device_id` byte for byte; null when none does.
const config::PrinterEntry* find_printer(const std::vector<config::PrinterEntry>& printers, std::string_view device_id);
config::PrinterEntry* find_printer(std::vector<config::PrinterEntry>& printers, std::string_view device_id);

// Replaces the entry with the same device id in its place, or appends it; afterwards only the
// first entry (list order) flagged `is_default` keeps that flag, and likewise `is_default_document`.
void upsert_printer(std::vector<config::PrinterEntry>& printers, config::PrinterEntry entry);

// The process's private folder for temporary print files ("quillory-hub-print-XXXXXX", mode 0700,
// under the system's temporary folder): made on first use, then reused; removed when the process
// ends (platform::ProcessTempFolder).
Result<std::filesystem::path> private_print_dir();

// Writes `bytes` to a new file `file_name` (a plain name, no folder part) in the private folder:
// exclusive create, mode 0600. Errors carry the system's text.
Result<std::filesystem::path> write_private_print_file(std::string_view file_name, std::string_view bytes);

}  // namespace corvane::devices
