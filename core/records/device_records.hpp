#pragma once
// JSON forms of the device records the window's scale and printer commands answer with (each list
// written as compact text, fields in declaration order). The configured printer and scale entries
// are configuration records: their one descriptor gives their JSON form too (write_json). The scale
// module's own records (presets, readings) are described beside it, in devices/scale/scale_protocols.hpp.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"
#include "core/config/printer_scale_entries.hpp"

namespace corvane::records {

// A scale found by discovery; serial ports are "scale-ser:<port>", HID scales "scale:<usb ids>".
struct DiscoveredScale {
  std::string device_id;
  std::string name;
  std::string connection;
  std::string address;
  std::string state;
  std::string family;
  // Set when the hub made the name up (the device gave none): "serial_port" for "串口秤（port）",
  // "usb_serial_port" for "USB 串口秤（port）", "usb_scale" for "USB 电子秤". A page names the
  // scale from it in its own language; `name` stays the hub's text for its log and the cloud.
  std::optional<std::string> name_code;

  bool operator==(const DiscoveredScale&) const = default;
};

// A printer found by discovery; `model` is left out when unknown.
struct DiscoveredPrinter {
  std::string device_id;
  std::string name;
  std::optional<std::string> model;
  std::string connection;
  std::string address;
  std::string state;
  std::string kind;

  bool operator==(const DiscoveredPrinter&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<DiscoveredScale>);
const codec::RecordInfo& describe(codec::Tag<DiscoveredPrinter>);

// A scale entry given by the window (an already parsed argument): object or array form, absent
// fields at their defaults, `device_id`, `name` and `port` required, at most eleven elements.
Result<config::ScaleEntry> read_scale_entry_argument(const nlohmann::json& argument);

}  // namespace corvane::records
