/*
 * Turns print errors, printer states and paper sizes into the strings used by replies, log lines
 * and users. Nothing here keeps state; each routine works from its arguments or from the error
 * object alone. An error has three readings: a coarse code for programs, a variant name for
 * diagnostics and a sentence for people. Paper labels are built from two inch values that share
 * one number formatter.
 */
#include "core/devices/printer/print_error.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace corvane::devices {

// Several kinds share PRINT_FAILED, so the code alone cannot tell a timeout from a bad address;
// the text or variant name does.
std::string_view PrintError::code() const {
  switch (kind_) {
    case Kind::Offline: return "PRINTER_OFFLINE";
    case Kind::WinUsbDriverRequired: return "USB_DRIVER_WINUSB_REQUIRED";
    case Kind::UsbFailed:
    case Kind::Io:
    case Kind::Timeout:
    case Kind::BadAddress: return "PRINT_FAILED";
    case Kind::DocTooLarge: return "DOC_TOO_LARGE";
    case Kind::DocKindMismatch: return "DOC_PRINTER_KIND_MISMATCH";
    case Kind::DocInvalidPdf: return "DOC_INVALID_PDF";
    case Kind::DocEngineMissing: return "DOC_ENGINE_MISSING";
    case Kind::DocFailed: return "DOC_PRINT_FAILED";
    case Kind::PaperTooSmall: return "PAPER_TOO_SMALL";
  }
  // Reached only when kind_ holds a value outside the enumerators. With no default case, a
  // compiler's switch warning can point out a newly added Kind.
  return "PRINT_FAILED";
}

std::string_view PrintError::variant_name() const {
  switch (kind_) {
    case Kind::Offline: return "Offline";
    case Kind::WinUsbDriverRequired: return "WinUsbDriverRequired";
    case Kind::UsbFailed: return "UsbFailed";
    case Kind::Io: return "Io";
    case Kind::Timeout: return "Timeout";
    case Kind::BadAddress: return "BadAddress";
    case Kind::DocTooLarge: return "DocTooLarge";
    case Kind::DocKindMismatch: return "DocKindMismatch";
    case Kind::DocInvalidPdf: return "DocInvalidPdf";
    case Kind::DocEngineMissing: return "DocEngineMissing";
    case Kind::DocFailed: return "DocFailed";
    case Kind::PaperTooSmall: return "PaperTooSmall";
  }
  return "Unknown";
}

std::string PrintError::debug_text() const {
  if (kind_ == Kind::Timeout) return std::string(variant_name());
  return fmt::format("{}({})", variant_name(), text_);
}

// Timeout carries an empty text, so without this branch the user would get a blank message.
std::string describe_print_error(const PrintError& error) {
  if (error.kind() == PrintError::Kind::Timeout) return std::string(kPrintTimeoutMessage);
  return error.text();
}

std::string_view printer_status_text(PrinterStatus status) {
  switch (status) {
    case PrinterStatus::Ready: return "ready";
    case PrinterStatus::OutOfPaper: return "out_of_paper";
    case PrinterStatus::RibbonOut: return "ribbon_out";
    case PrinterStatus::HeadOpen: return "head_open";
    case PrinterStatus::Paused: return "paused";
    case PrinterStatus::Offline: return "offline";
    case PrinterStatus::Unknown: return "unknown";
  }
  return "unknown";
}

std::string printer_log_tag(const config::PrinterEntry& printer) {
  return fmt::format("[{}|{}]", printer.name, printer.device_id);
}

// Matches substrings anywhere in the name, so "Old-LABELS-2" gives "label", while an empty name
// gives "document".
std::string printer_kind_check(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  for (std::string_view word : {"zebra", "label", "thermal", "zpl", "barcode"}) {
    if (lower.find(word) != std::string::npos) return "label";
  }
  return "document";
}

std::string format_inches(float value) {
  const double x = value;
  const double whole = std::trunc(x);
  if (std::isnan(x)) return "0";
  // Only values just past a whole number, seen toward zero, land here: 4.0004 gives "4". 3.9995
  // truncates to 3 and misses, but rounds to "4.00" below and still ends as "4".
  if (std::fabs(x - whole) < 0.001) {
    // Saturate like a float-to-integer cast does.
    if (whole >= 9223372036854775807.0) return fmt::format("{}", std::numeric_limits<std::int64_t>::max());
    // Casting a double outside the int64 range is undefined behaviour, so both ends are caught
    // before the cast.
    if (whole <= -9223372036854775808.0) return fmt::format("{}", std::numeric_limits<std::int64_t>::min());
    return fmt::format("{}", static_cast<std::int64_t>(whole));
  }
  // 2.5 becomes "2.50", then "2.5"; 0.004 becomes "0.00", then "0." and finally "0". Infinity also
  // arrives here, because its difference from itself is NaN.
  std::string text = fmt::format("{:.2f}", x);
  while (!text.empty() && text.back() == '0') text.pop_back();
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string paper_size_label(const config::PaperSize& size) {
  return fmt::format("{}x{}", format_inches(size.w_in), format_inches(size.h_in));
}

config::PaperSize paper_size_manual(float w_in, float h_in) {
  config::PaperSize size;
  size.w_in = w_in;
  size.h_in = h_in;
  size.source = config::default_paper_source();
  return size;
}

}  // namespace corvane::devices
