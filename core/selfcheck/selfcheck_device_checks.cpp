/*
 * Answers whether each configured camera, printer and scale can be reached or is present. Network
 * devices are judged by a TCP connection alone and never looked up in the gathered lists; the
 * others are matched against the list in SelfCheckDevices. The camera and printer checks are
 * coroutines because of that connection, and they build the row key and capability as locals
 * first, so those stay valid after the wait. An absent list gives "warn", whereas a list that is
 * present but empty is a real answer and can give "fail".
 */
#include "core/selfcheck/selfcheck_device_checks.hpp"

#include <algorithm>
#include <string_view>

#include <sys/stat.h>

#include "core/base/text.hpp"
#include "core/net/tcp_reach.hpp"

namespace corvane::selfcheck {

namespace {

using records::selfcheck_result;
using records::SelfCheckItem;

// Takes the item by value so that a freshly built row can be given its detail within one return
// expression.
SelfCheckItem with_detail(SelfCheckItem item, std::string detail) {
  item.detail = std::move(detail);
  return item;
}

// A ':' names a port, except inside a bracketed IPv6 literal ("[fd00::5]" has none).
std::string with_default_port(std::string_view hostport, std::string_view port) {
  // For a bracketed literal the search for ':' starts at the ']', so "[fd00::5]" becomes
  // "[fd00::5]:554" for a camera while "[fd00::5]:8554" stays as it is.
  const bool bracketed = hostport.starts_with('[') && hostport.find(']') != std::string_view::npos;
  const bool has_port = bracketed ? hostport.find(':', hostport.find(']')) != std::string_view::npos
                                  : hostport.find(':') != std::string_view::npos;
  return has_port ? std::string(hostport) : std::string(hostport) + ":" + std::string(port);
}

}  // namespace

std::string rtsp_reach_target(std::string_view device) {
  std::string_view text = text::trim_white(device);
  constexpr std::string_view kScheme = "rtsp://";
  while (text.starts_with(kScheme)) text.remove_prefix(kScheme.size());
  // The path is cut before '@' is looked for, so an '@' in the path cannot be taken for the end of
  // the credentials. Without a '/', find gives npos and the whole text is kept.
  const std::string_view hostpart = text.substr(0, text.find('/'));
  // The last '@' ends the credentials, since a password may contain one: "u:p@q@cam/live" after
  // the scheme gives "cam", then "cam:554".
  const auto at = hostpart.rfind('@');
  const std::string_view hostport = at == std::string_view::npos ? hostpart : hostpart.substr(at + 1);
  return with_default_port(hostport, "554");
}

std::string printer_reach_target(std::string_view address) { return with_default_port(address, "9100"); }

boost::asio::awaitable<SelfCheckItem> check_camera(const config::HubConfig& config, const SelfCheckDevices& devices,
                                                   std::chrono::milliseconds connect_limit) {
  const std::string key = camera_row_key(config);
  const std::string capability(kCameraCapability);
  // An RTSP source returns from this branch, so an absent capture list cannot turn its row into
  // "enum_unavailable".
  if (config.lumetra.source_type == "rtsp") {
    const bool reached = co_await net::tcp_reachable(rtsp_reach_target(config.lumetra.device), connect_limit);
    co_return selfcheck_result(key, reached ? "pass" : "fail", true, capability);
  }
  if (!devices.capture_devices)
    co_return with_detail(selfcheck_result(key, "warn", true, capability), "enum_unavailable");
  const std::string_view name = text::trim_white(config.lumetra.device);
  const auto& list = *devices.capture_devices;
  // A blank device name means any capture device will do, so it passes on a non-empty list.
  // Otherwise the trimmed name must equal an id or a label exactly.
  const bool found = name.empty() ? !list.empty() : std::any_of(list.begin(), list.end(), [&](const auto& d) {
    return d.id == name || d.label == name;
  });
  if (found) co_return selfcheck_result(key, "pass", true, capability);
  co_return with_detail(selfcheck_result(key, "fail", true, capability), "not_found");
}

boost::asio::awaitable<SelfCheckItem> check_printer(const config::PrinterEntry& printer,
                                                    const SelfCheckDevices& devices,
                                                    std::chrono::milliseconds connect_limit) {
  const std::string key = printer_row_key(printer);
  const std::string capability(kPrinterCapability);
  if (printer.connection == "network") {
    const bool reached = co_await net::tcp_reachable(printer_reach_target(printer.address), connect_limit);
    co_return selfcheck_result(key, reached ? "pass" : "fail", true, capability);
  }
  if (!devices.printers) co_return with_detail(selfcheck_result(key, "warn", true, capability), "enum_unavailable");
  const auto& list = *devices.printers;
  // The list is searched before the queue case below, so a spooler or cups printer that is in the
  // list still passes.
  if (std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.device_id == printer.device_id; })) {
    co_return selfcheck_result(key, "pass", true, capability);
  }
  // Print queues are not in the list: the check cannot tell, and the page keys on this text.
  if (printer.connection == "spooler" || printer.connection == "cups") {
    co_return with_detail(selfcheck_result(key, "warn", true, capability), "enum_unavailable:spooler_windows");
  }
  co_return with_detail(selfcheck_result(key, "fail", true, capability), "not_found");
}

SelfCheckItem check_scale(const config::ScaleEntry& scale, const SelfCheckDevices& devices) {
  const std::string key = scale_row_key(scale);
  const std::string capability(kScaleCapability);
  // Any family other than "hid" is handled as a serial scale.
  if (scale.family == "hid") {
    if (!devices.hid_scales) return with_detail(selfcheck_result(key, "warn", true, capability), "enum_unavailable");
    const auto& list = *devices.hid_scales;
    if (std::any_of(list.begin(), list.end(), [&](const auto& s) { return s.device_id == scale.device_id; })) {
      return selfcheck_result(key, "pass", true, capability);
    }
    return with_detail(selfcheck_result(key, "fail", true, capability), "not_found");
  }
  struct stat info{};
  // Only a port written as an absolute path is looked up; a name such as "COM3" goes straight to
  // the list. This comes before the list test, so a path that is gone gives "fail" even when no
  // serial list was gathered.
  if (scale.port.starts_with('/') && ::stat(scale.port.c_str(), &info) != 0) {
    return with_detail(selfcheck_result(key, "fail", true, capability), "port_missing");
  }
  if (!devices.serial_scales) return with_detail(selfcheck_result(key, "warn", true, capability), "enum_unavailable");
  const auto& list = *devices.serial_scales;
  if (std::any_of(list.begin(), list.end(), [&](const auto& s) {
        // The port is a second way to match, for a scale whose device id differs from the stored
        // one. The emptiness test keeps a scale without a port from matching a listed device with
        // an empty address.
        return s.device_id == scale.device_id || (!scale.port.empty() && s.address == scale.port);
      })) {
    return selfcheck_result(key, "pass", true, capability);
  }
  return with_detail(selfcheck_result(key, "fail", true, capability), "not_found");
}

}  // namespace corvane::selfcheck
