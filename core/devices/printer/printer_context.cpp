#include "core/devices/printer/printer_context.hpp"

#include <mutex>

#include "core/logging/logging.hpp"

namespace corvane::devices {
namespace {

std::mutex& spooler_mutex() {
  static std::mutex mutex;
  return mutex;
}

SpoolerTransport& registered_spooler() {
  static SpoolerTransport transport;
  return transport;
}

}  // namespace

void set_spooler_transport(SpoolerTransport transport) {
  std::lock_guard lock(spooler_mutex());
  registered_spooler() = std::move(transport);
}

namespace detail {

UsbBackend& usb_of(const PrinterContext& context) { return context.usb ? *context.usb : *libusb_backend(); }

std::shared_ptr<UsbBackend> usb_ptr_of(const PrinterContext& context) {
  return context.usb ? context.usb : libusb_backend();
}

const Clock& clock_of(const PrinterContext& context) { return context.clock ? *context.clock : system_clock(); }

SpoolerTransport spooler_of(const PrinterContext& context) {
  if (context.spooler) return context.spooler;
  std::lock_guard lock(spooler_mutex());
  return registered_spooler();
}

void log_line(const PrinterContext& context, std::string_view line) {
  if (context.log) {
    context.log(line);
  } else {
    logging::log_diag_info(std::string(line));
  }
}

}  // namespace detail
}  // namespace corvane::devices
