#include "core/devices/printer/discovery.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>

#include <fmt/core.h>

#include "core/base/text.hpp"
#include "core/devices/printer/usb_printer.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::devices {
namespace {

const logging::Logger kLog{"corvane_core::devices::discovery"};

// Browsing order: a printer announcing both types keeps the datastream record.
constexpr std::array<const char*, 2> kBrowsedTypes{kPdlDatastreamType, kPrinterType};

void log_info(const DiscoveryOptions& options, const std::string& line) {
  if (options.log) {
    options.log(line);
  } else {
    kLog.info("{}", line);
  }
}

// TXT keys compare without regard to ASCII case (DNS-SD).
bool same_key(std::string_view a, std::string_view b) { return text::ascii_iequal(a, b); }

// Resolutions of one service (one full name) within a type's window merge into the first one: its
// port and TXT, with the addresses of all of them in order of first arrival.
void merge_resolution(std::vector<MdnsResolvedService>& services, const MdnsResolvedService& resolved) {
  auto same_service = [&](const MdnsResolvedService& merged) { return merged.full_name == resolved.full_name; };
  auto found = std::find_if(services.begin(), services.end(), same_service);
  if (found == services.end()) {
    services.push_back(resolved);
    services.back().addresses.clear();
    found = std::prev(services.end());
  }
  if (found->host_name.empty()) found->host_name = resolved.host_name;
  for (const auto& address : resolved.addresses) {
    if (std::find(found->addresses.begin(), found->addresses.end(), address) == found->addresses.end()) {
      found->addresses.push_back(address);
    }
  }
}

// Browses one type for at most the window and returns its services in order of first resolution.
boost::asio::awaitable<std::vector<MdnsResolvedService>> browse_type(MdnsBrowser& browser,
                                                                     const std::string& service_type,
                                                                     const DiscoveryOptions& options,
                                                                     const Clock& clock) {
  std::vector<MdnsResolvedService> services;
  // Starting and stopping are round trips to the mDNS daemon: off the caller's runtime.
  auto start = [&browser, service_type] { return browser.browse(service_type); };
  Result<std::unique_ptr<MdnsStream>> stream = co_await runtime::run_blocking(std::move(start));
  if (!stream) co_return services;
  const MonoTime deadline = clock.mono_now() + options.window_per_type;
  for (;;) {
    const MonoTime now = clock.mono_now();
    if (now >= deadline) break;
    const std::chrono::nanoseconds left = deadline - now;
    std::optional<MdnsEvent> event = co_await (*stream)->next(left);
    if (!event) break;
    if (event->kind == MdnsEvent::Kind::service_resolved) merge_resolution(services, event->resolved);
  }
  auto stop = [stopping = std::move(*stream)]() mutable {
    (void)stopping->stop();
    stopping.reset();
  };
  co_await runtime::run_blocking(std::move(stop));
  co_return services;
}

// Host names compare without regard to ASCII case (DNS).
std::string host_key(std::string_view host) {
  std::string key = text::ascii_lower(host);
  while (!key.empty() && key.back() == '.') key.pop_back();
  return key;
}

// One printer is one host: every service of a host (both types, every resolution) takes all the
// addresses the host resolved to, in order of first arrival, so that both types of a dual-stack
// printer pick the same (IPv4) address and merge into one record.
void share_host_addresses(std::vector<std::vector<MdnsResolvedService>>& per_type) {
  std::map<std::string, std::vector<MdnsAddress>> by_host;
  for (const auto& services : per_type) {
    for (const auto& service : services) {
      if (service.host_name.empty()) continue;
      auto& addresses = by_host[host_key(service.host_name)];
      for (const auto& address : service.addresses) {
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
      }
    }
  }
  for (auto& services : per_type) {
    for (auto& service : services) {
      if (!service.host_name.empty()) service.addresses = by_host[host_key(service.host_name)];
    }
  }
}

}  // namespace

std::optional<records::DiscoveredPrinter> network_printer_record(const std::string& service_type,
                                                                 const MdnsResolvedService& service) {
  if (service.addresses.empty()) return std::nullopt;
  auto ipv4 = std::find_if(service.addresses.begin(), service.addresses.end(),
                           [](const MdnsAddress& a) { return a.family == MdnsAddress::Family::ipv4; });
  const MdnsAddress& address = ipv4 != service.addresses.end() ? *ipv4 : service.addresses.front();
  const std::uint16_t port = service_type == kPrinterType ? std::uint16_t{9100} : service.port;

  records::DiscoveredPrinter record;
  record.device_id = fmt::format("net:{}:{}", address.text, port);
  auto ty = std::find_if(service.txt.begin(), service.txt.end(),
                         [](const auto& property) { return same_key(property.first, "ty"); });
  if (ty != service.txt.end()) {
    record.name = ty->second;
  } else {
    std::string_view name = service.full_name;
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    record.name = std::string(name);
  }
  record.connection = "network";
  record.address = fmt::format("{}:{}", address.text, port);
  record.state = "unknown";
  record.kind = "label";
  return record;
}

boost::asio::awaitable<std::vector<records::DiscoveredPrinter>> discover_printers_with(DiscoveryOptions options) {
  std::vector<records::DiscoveredPrinter> result;
  std::set<std::string> seen;
  const Clock& clock = options.clock ? *options.clock : system_clock();

  // Enumeration touches the USB stack, so it stays off the caller's runtime.
  auto list_usb = [usb = options.usb] {
    PrinterContext context;
    context.usb = usb;
    return list_usb_printers(context);
  };
  std::vector<records::DiscoveredPrinter> usb = co_await runtime::run_blocking(std::move(list_usb));
  log_info(options, fmt::format("打印机发现：USB 找到 {} 台", usb.size()));
  for (auto& printer : usb) {
    if (seen.insert(printer.device_id).second) result.push_back(std::move(printer));
  }

  // System print queues are configured by name, never discovered.
  log_info(options, fmt::format("打印机发现：系统打印队列找到 {} 台", 0));

  std::vector<records::DiscoveredPrinter> network;
  auto create = [factory = options.browser] { return factory ? factory() : make_avahi_browser(); };
  Result<std::unique_ptr<MdnsBrowser>> browser = co_await runtime::run_blocking(std::move(create));
  if (browser) {
    std::vector<std::vector<MdnsResolvedService>> per_type;
    for (const char* type : kBrowsedTypes) {
      per_type.push_back(co_await browse_type(**browser, std::string(type), options, clock));
    }
    auto release = [releasing = std::move(*browser)]() mutable { releasing.reset(); };
    co_await runtime::run_blocking(std::move(release));
    share_host_addresses(per_type);
    for (std::size_t i = 0; i < kBrowsedTypes.size(); ++i) {
      for (const auto& service : per_type[i]) {
        if (auto record = network_printer_record(kBrowsedTypes[i], service)) network.push_back(std::move(*record));
      }
    }
  }
  log_info(options, fmt::format("打印机发现：mDNS 找到 {} 台", network.size()));
  for (auto& printer : network) {
    if (seen.insert(printer.device_id).second) result.push_back(std::move(printer));
  }

  log_info(options, fmt::format("打印机发现完成：去重后共 {} 台", result.size()));
  co_return result;
}

boost::asio::awaitable<std::vector<records::DiscoveredPrinter>> discover_printers() {
  DiscoveryOptions defaults;
  co_return co_await discover_printers_with(std::move(defaults));
}

}  // namespace corvane::devices
