/*
 * Resolves each optional context member to a usable dependency, falling back to the shared
 * defaults except for the spooler, which may stay empty.
 */
#include "core/devices/printer/printer_context.hpp"

#include "core/logging/logging.hpp"

namespace corvane::devices {
namespace detail {

UsbBackend& usb_of(const PrinterContext& context) { return context.usb ? *context.usb : *libusb_backend(); }

// The reference may point into the context, so it must not outlive it.
const Clock& clock_of(const PrinterContext& context) { return context.clock ? *context.clock : system_clock(); }

SpoolerTransport spooler_of(const PrinterContext& context) { return context.spooler; }

void log_line(const PrinterContext& context, std::string_view line) {
  if (context.log) {
    context.log(line);
  } else {
    logging::log_diag_info(std::string(line));
  }
}

}  // namespace detail
}  // namespace corvane::devices
