/*
 * Maps the printers and scales lists to their keys and supplies the default texts their structs
 * start from. The two records take opposite approaches: printer keys are required unless flagged
 * kDefault, scale keys are optional unless flagged kRequired.
 */
#include "core/config/printer_scale_entries.hpp"

namespace corvane::config {

std::string default_printer_kind() { return "label"; }
std::string default_scale_family() { return "serial"; }
std::string default_scale_parity() { return "none"; }

// A new printer key needs kDefault, or files written before it existed stop reading. paper adds
// kOmitAbsent, so it is left out when absent, where model shows null in JSON.
const codec::RecordInfo& describe(codec::Tag<PrinterEntry>) {
  static const codec::RecordInfo info =
      codec::record<PrinterEntry>("PrinterEntry")
          .field("device_id", &PrinterEntry::device_id)
          .field("name", &PrinterEntry::name)
          .field("model", &PrinterEntry::model, codec::kDefault)  // JSON lists show null; TOML leaves it out
          .field("connection", &PrinterEntry::connection)
          .field("address", &PrinterEntry::address)
          .field("is_default", &PrinterEntry::is_default, codec::kDefault)
          .field("paper", &PrinterEntry::paper, codec::kDefault | codec::kOmitAbsent)
          .field("is_default_document", &PrinterEntry::is_default_document, codec::kDefault)
          .field("kind", &PrinterEntry::kind, codec::kDefault);
  return info;
}

// An entry with just device_id, name and port reads as 9600 baud, 8 data bits, parity none and 1
// stop bit. A HID scale must still write port, even if blank, since a missing key is an error and
// an empty text is not.
const codec::RecordInfo& describe(codec::Tag<ScaleEntry>) {
  static const codec::RecordInfo info = codec::record<ScaleEntry>("ScaleEntry", codec::kDefault)
                                            .field("device_id", &ScaleEntry::device_id, codec::kRequired)
                                            .field("name", &ScaleEntry::name, codec::kRequired)
                                            .field("port", &ScaleEntry::port, codec::kRequired)
                                            .field("baud", &ScaleEntry::baud)
                                            .field("protocol", &ScaleEntry::protocol)
                                            .field("family", &ScaleEntry::family)
                                            .field("data_bits", &ScaleEntry::data_bits)
                                            .field("parity", &ScaleEntry::parity)
                                            .field("stop_bits", &ScaleEntry::stop_bits)
                                            .field("is_default", &ScaleEntry::is_default)
                                            .field("unit_hint", &ScaleEntry::unit_hint, codec::kOmitAbsent);
  return info;
}

}  // namespace corvane::config
