#pragma once
// A configured printer for tests, its connection and address taken from the device id.
#include <optional>
#include <string>

#include "core/config/printer_scale_entries.hpp"
#include "core/devices/printer/printer_registry.hpp"

namespace corvane::testing {

inline config::PrinterEntry printer_entry(std::string id, std::string name, std::string kind,
                                          std::optional<config::PaperSize> paper = std::nullopt) {
  auto parts = devices::split_printer_device_id(id, true);
  config::PrinterEntry p;
  p.device_id = std::move(id);
  p.name = std::move(name);
  p.connection = parts ? parts->connection : "";
  p.address = parts ? parts->address : "";
  p.kind = std::move(kind);
  p.paper = std::move(paper);
  return p;
}

}  // namespace corvane::testing
