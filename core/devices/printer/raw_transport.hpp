#pragma once
// Raw transports to label printers: a TCP connection to a network printer's raw port and bulk
// transfers to a USB printer, and the host-status query ("~HS") over either.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/config/printer_scale_entries.hpp"
#include "core/devices/printer/print_error.hpp"
#include "core/devices/printer/printer_context.hpp"

namespace corvane::devices {

inline constexpr std::uint16_t kDefaultRawPort = 9100;
inline constexpr std::string_view kHostStatusCommand = "~HS\r\n";
inline constexpr std::size_t kStatusReadBytes = 4096;

struct PrinterAddress {
  std::string host;
  std::uint16_t port = kDefaultRawPort;
  bool operator==(const PrinterAddress&) const = default;
};

// "host" (port 9100) or "host:port" split at the last colon; the port may carry one leading "+".
PrintResultOf<PrinterAddress> parse_printer_address(std::string_view address);

// Sends `data` `copies` times over one TCP connection to the printer's address.
boost::asio::awaitable<PrintResult> send_raw_network(config::PrinterEntry printer, std::string data,
                                                     std::uint32_t copies, PrinterContext context = {});

// Opens the USB printer on the blocking pool and sends `data` `copies` times, one bulk transfer each.
boost::asio::awaitable<PrintResult> send_raw_usb(config::PrinterEntry printer, std::string data, std::uint32_t copies,
                                                 PrinterContext context = {});

// Asks a label printer for its state; never fails (errors become offline or unknown).
boost::asio::awaitable<PrinterStatus> usb_printer_status(config::PrinterEntry printer, PrinterContext context = {});

// The state in a "~HS" reply: the fields of every STX..ETX frame joined in order.
PrinterStatus parse_host_status_reply(std::span<const std::uint8_t> reply);
PrinterStatus parse_host_status_reply(std::string_view reply);

// Milliseconds on `clock`'s monotonic time since `since`, for a job's log lines.
std::int64_t elapsed_ms(const Clock& clock, MonoTime since);

}  // namespace corvane::devices
