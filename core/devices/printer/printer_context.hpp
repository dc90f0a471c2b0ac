#pragma once
// What printer operations take from their surroundings: time limits, the USB layer, the clock, the
// spooler transport and where log lines go. A default-built context gives the real ones except the
// spooler transport, which app/feature_wiring.cpp puts in; tests replace single members.
//
// Threading: a context is a value copied into each operation; its members may be called from the
// blocking pool and the runtimes at once, so the USB backend, clock and log function must be
// thread-safe (the real ones are).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/clock.hpp"
#include "core/config/printer_scale_entries.hpp"
#include "core/devices/printer/print_error.hpp"
#include "core/devices/printer/usb_backend.hpp"

namespace corvane::devices {

struct PrinterLimits {
  std::chrono::milliseconds network_connect{8000};
  std::chrono::milliseconds network_write_per_copy{15000};
  std::chrono::milliseconds usb_write_per_copy{15000};
  std::chrono::milliseconds status_connect{3000};
  std::chrono::milliseconds status_usb_write{5000};
  std::chrono::milliseconds status_read{5000};
};

// Prints a PDF file through the system's print spooler; blocking, run on the blocking pool. The
// flag is raised when the waiting side stops waiting; the transport checks it before each page.
using SpoolerTransport =
    std::function<PrintResult(const config::PrinterEntry& printer, const std::string& path,
                              const DocPrintOptions& options, std::shared_ptr<std::atomic<bool>> cancel)>;

// Receives one finished diagnostic log line.
using PrinterLogFn = std::function<void(std::string_view line)>;

struct PrinterContext {
  PrinterLimits limits;
  std::shared_ptr<UsbBackend> usb;     // empty: libusb_backend()
  std::shared_ptr<const Clock> clock;  // empty: the system clock
  SpoolerTransport spooler;            // empty: no spooler; the program's wiring sets the real one
  PrinterLogFn log;                    // empty: the hub's diagnostic log
};

namespace detail {
// The context's members with the defaults filled in.
UsbBackend& usb_of(const PrinterContext& context);
const Clock& clock_of(const PrinterContext& context);
SpoolerTransport spooler_of(const PrinterContext& context);
void log_line(const PrinterContext& context, std::string_view line);
}  // namespace detail

}  // namespace corvane::devices
