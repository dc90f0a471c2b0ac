#pragma once
// JSON forms of the device records the window's scale and printer commands answer with (each list
// written as compact text, fields in declaration order). The configured printer and scale entries
// are configuration records; their JSON forms sit beside them.
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/record_codec.hpp"

namespace corvane::records {

// One serial scale protocol offered to the user: the preset's code and its serial values.
struct ScaleProtocolPreset {
  std::string code;
  std::string name_key;  // "scale.proto." + code
  std::uint32_t baud = 9600;
  std::uint8_t data_bits = 8;
  std::string parity;  // "none" or "even"
  std::uint8_t stop_bits = 1;
  bool poll = false;  // true: each reading is asked for with a request

  bool operator==(const ScaleProtocolPreset&) const = default;
};

// A scale found by discovery; serial ports are "scale-ser:<port>", HID scales "scale:<usb ids>".
struct DiscoveredScale {
  std::string device_id;
  std::string name;
  std::string connection;
  std::string address;
  std::string state;
  std::string family;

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

const codec::RecordInfo& describe(codec::Tag<ScaleProtocolPreset>);
const codec::RecordInfo& describe(codec::Tag<DiscoveredScale>);
const codec::RecordInfo& describe(codec::Tag<DiscoveredPrinter>);

}  // namespace corvane::records

namespace corvane::devices {

// A scale reading (the scale module's record) as the window sees it: weight_g, unit, stable;
// a weight that is not finite is written as null.
struct ScaleReading;
const codec::RecordInfo& describe(codec::Tag<ScaleReading>);

}  // namespace corvane::devices
