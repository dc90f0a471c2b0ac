#pragma once
// USB printers: listing the attached devices that look like printers, and opening the one that
// belongs to a configured printer (device, bulk endpoints, claimed interface). Both block.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/printer_scale_entries.hpp"
#include "core/devices/printer/print_error.hpp"
#include "core/devices/printer/printer_context.hpp"
#include "core/devices/printer/usb_backend.hpp"
#include "core/records/device_records.hpp"

namespace corvane::devices {

// A printer found by discovery (its JSON form leaves `model` out when unknown).
using records::DiscoveredPrinter;

// The attached printer-like USB devices in enumeration order; empty when USB cannot be listed.
std::vector<DiscoveredPrinter> list_usb_printers(const PrinterContext& context = {});

struct OpenedUsbPrinter {
  std::shared_ptr<UsbDevice> device;  // keeps the device open and the interface claimed
  std::uint8_t interface_number = 0;
  std::uint8_t out_endpoint = 0;
  std::optional<std::uint8_t> in_endpoint;
};

// Finds the configured printer's device (by serial, "vid:pid" or Zebra product name), opens it,
// picks its bulk endpoints and claims the OUT endpoint's interface.
PrintResultOf<OpenedUsbPrinter> open_usb_printer(const config::PrinterEntry& printer,
                                                 const PrinterContext& context = {});

// The text of an open or claim failure, with the Linux remedy.
std::string usb_access_denied_text(std::string_view system_error);

}  // namespace corvane::devices
