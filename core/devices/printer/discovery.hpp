#pragma once
// Finding printers this station could use: USB printers attached here, then network printers that
// announce themselves over mDNS/DNS-SD. Never fails: a source that cannot be read adds nothing.
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/records/device_records.hpp"

namespace corvane::devices {

// How the window commands and local API actions reach discovery (start-up passes
// discover_printers; tests pass a scripted one).
using DiscoverPrintersFn = std::function<boost::asio::awaitable<std::vector<records::DiscoveredPrinter>>()>;

boost::asio::awaitable<std::vector<records::DiscoveredPrinter>> discover_printers();

}  // namespace corvane::devices
