#pragma once
// The printers and weighing scales of a station: the `printers` and `scales` lists of config.toml.
// Their values are kept as written (an unknown `connection`, `protocol` or `parity` included); the
// printing and weighing code decides what it accepts.
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/record_codec.hpp"
#include "core/config/paper_size.hpp"

namespace corvane::config {

// "label": the kind of a printer entry that names none.
std::string default_printer_kind();
// "serial": a scale that is not a USB HID scale.
std::string default_scale_family();
// "none": the parity of a scale entry that names none.
std::string default_scale_parity();

struct PrinterEntry {
  std::string device_id;  // "usb:…", "net:host:port", "spooler:…" or "cups:…"; required
  std::string name;       // required
  std::optional<std::string> model;
  std::string connection;                     // "usb", "network", "spooler" or "cups"; required
  std::string address;                        // device_id after its prefix; required
  bool is_default = false;                    // default label printer
  std::optional<PaperSize> paper;             // written as the sub-table `paper`, after `kind`
  bool is_default_document = false;           // default document printer
  std::string kind = default_printer_kind();  // "label" or "document"

  bool operator==(const PrinterEntry&) const = default;
};

struct ScaleEntry {
  std::string device_id;  // required
  std::string name;       // required
  std::string port;       // serial port; required (may be empty for a HID scale)
  std::uint32_t baud = 9600;
  std::string protocol;                         // preset id; empty selects the generic ASCII preset
  std::string family = default_scale_family();  // "hid" or a serial scale
  std::uint8_t data_bits = 8;
  std::string parity = default_scale_parity();
  std::uint8_t stop_bits = 1;
  bool is_default = false;
  std::optional<std::string> unit_hint;

  bool operator==(const ScaleEntry&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<PrinterEntry>);
const codec::RecordInfo& describe(codec::Tag<ScaleEntry>);

}  // namespace corvane::config
