#pragma once
// The per-device checks of a self-check run: the pack camera (an RTSP source by a TCP connection to
// its host, a local one in the gathered capture list), each configured printer (a network printer
// by a TCP connection, the others in the gathered printer list) and each configured scale (in the
// gathered HID or serial list). A missing list is never a missing device: "warn" "enum_unavailable".
#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/config/hub_config.hpp"
#include "core/records/selfcheck_report.hpp"
#include "core/selfcheck/selfcheck_registry.hpp"

namespace corvane::selfcheck {

inline constexpr std::chrono::seconds kDeviceConnectLimit{3};

// "host:port" of an RTSP camera's `device` text: the scheme, any credentials and the path dropped,
// ":554" added when no port is given (also after a bracketed IPv6 literal). Credentials never leave
// this function.
std::string rtsp_reach_target(std::string_view device);
// A network printer's address, with ":9100" when it has no port.
std::string printer_reach_target(std::string_view address);

boost::asio::awaitable<records::SelfCheckItem> check_camera(
    const config::HubConfig& config, const SelfCheckDevices& devices,
    std::chrono::milliseconds connect_limit = kDeviceConnectLimit);
boost::asio::awaitable<records::SelfCheckItem> check_printer(
    const config::PrinterEntry& printer, const SelfCheckDevices& devices,
    std::chrono::milliseconds connect_limit = kDeviceConnectLimit);
// Looks a serial scale's device path up with stat (a quick local call).
records::SelfCheckItem check_scale(const config::ScaleEntry& scale, const SelfCheckDevices& devices);

}  // namespace corvane::selfcheck
