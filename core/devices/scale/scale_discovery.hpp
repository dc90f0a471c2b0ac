#pragma once
// The two scale discovery passes: USB HID scales (Scale usage page) and every serial port. Each pass
// logs its own failure and then yields an empty list.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"
#include "core/devices/scale/scale.hpp"
#include "core/records/device_records.hpp"

namespace corvane::devices {

inline constexpr std::string_view kFallbackHidScaleName = "USB 电子秤";

using records::DiscoveredScale;

// One serial port as the system lists it.
struct SerialPortInfo {
  std::string port_name;  // the device node, e.g. /dev/ttyUSB0
  struct Usb {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::string serial_number;
    std::string manufacturer;
    std::string product;
  };
  std::optional<Usb> usb;  // set for a USB serial adapter
};

// The tty devices with a hardware parent, in the system's order (libudev).
Result<std::vector<SerialPortInfo>> list_serial_ports();

// HID scales in enumeration order; empty (and an error line in the log) when HID access fails.
std::vector<DiscoveredScale> discover_hid_scales(HidBackend& backend);
std::vector<DiscoveredScale> discover_hid_scales();

// Every serial port becomes a candidate; empty (and an error line in the log) when listing fails.
std::vector<DiscoveredScale> discover_serial_scales(const Result<std::vector<SerialPortInfo>>& ports);
std::vector<DiscoveredScale> discover_serial_scales();

}  // namespace corvane::devices
