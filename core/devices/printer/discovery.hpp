#pragma once
// Finding printers this station could use: USB printers attached here, then network printers that
// announce themselves over mDNS/DNS-SD. Never fails: a source that cannot be read adds nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/devices/printer/printer_context.hpp"
#include "core/devices/printer/usb_backend.hpp"
#include "core/records/device_records.hpp"

namespace corvane::devices {

// How the window commands and local API actions reach discovery (start-up passes
// discover_printers; tests pass a scripted one).
using DiscoverPrintersFn = std::function<boost::asio::awaitable<std::vector<records::DiscoveredPrinter>>()>;

boost::asio::awaitable<std::vector<records::DiscoveredPrinter>> discover_printers();

// --- mDNS/DNS-SD browsing -------------------------------------------------------------------------

// The service types discovery browses, in browsing order.
inline constexpr const char* kPdlDatastreamType = "_pdl-datastream._tcp.local.";
inline constexpr const char* kPrinterType = "_printer._tcp.local.";

// An IP address of a resolved service, in its standard text form (IPv6 without brackets or zone).
struct MdnsAddress {
  enum class Family { ipv4, ipv6 };
  Family family = Family::ipv4;
  std::string text;

  bool operator==(const MdnsAddress&) const = default;
};

// One resolution of a service. A browser may report the same service more than once (per network
// interface, protocol and address family); discovery merges those, and the addresses of one host
// across both service types.
struct MdnsResolvedService {
  std::string full_name;  // instance, service type and domain joined by dots, ending in "."
  std::vector<MdnsAddress> addresses;
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // TXT properties in announcement order
  std::string host_name;                                 // the target host ("printer.local"); empty when not known

  bool operator==(const MdnsResolvedService&) const = default;
};

struct MdnsEvent {
  enum class Kind { search_started, service_found, service_resolved, service_removed, search_stopped };
  Kind kind = Kind::search_started;
  std::string full_name;         // found, resolved, removed: the service's full name
  MdnsResolvedService resolved;  // service_resolved only
};

// The events of browsing one service type.
class MdnsStream {
 public:
  virtual ~MdnsStream() = default;
  // The next event, waiting at most `timeout`; nullopt when none came in time or the stream ended.
  virtual boost::asio::awaitable<std::optional<MdnsEvent>> next(std::chrono::nanoseconds timeout) = 0;
  // Stops browsing the type; the stream yields nothing afterwards.
  virtual Status stop() = 0;
};

// A browser; destroying it releases it (its streams must be gone first). A found service is resolved
// once per address family, so that a dual-stack host reports its IPv4 and its IPv6 address.
class MdnsBrowser {
 public:
  virtual ~MdnsBrowser() = default;
  // Starts browsing a service type such as "_printer._tcp.local.".
  virtual Result<std::unique_ptr<MdnsStream>> browse(const std::string& service_type) = 0;
};

using MdnsBrowserFactory = std::function<Result<std::unique_ptr<MdnsBrowser>>()>;

// The Avahi client browser: fails when no avahi-daemon can be reached over the system bus
// (DBUS_SYSTEM_BUS_ADDRESS is honoured, as libdbus reads it at the process's first bus use).
Result<std::unique_ptr<MdnsBrowser>> make_avahi_browser();

// --- discovery with its surroundings replaceable -----------------------------------------------

struct DiscoveryOptions {
  std::shared_ptr<UsbBackend> usb;     // empty: libusb
  MdnsBrowserFactory browser;          // empty: make_avahi_browser
  std::shared_ptr<const Clock> clock;  // empty: the system clock
  std::chrono::nanoseconds window_per_type = std::chrono::seconds{4};
  PrinterLogFn log;  // empty: the hub log at info level
};

boost::asio::awaitable<std::vector<records::DiscoveredPrinter>> discover_printers_with(DiscoveryOptions options);

// The record for a service resolved while browsing `service_type`; none without an address.
std::optional<records::DiscoveredPrinter> network_printer_record(const std::string& service_type,
                                                                 const MdnsResolvedService& service);

}  // namespace corvane::devices
