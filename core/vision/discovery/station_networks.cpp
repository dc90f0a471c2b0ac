#include "core/vision/discovery/station_networks.hpp"

#include <bit>
#include <cstring>
#include <string>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace corvane::vision::discovery {
namespace {

unsigned one_bits(const std::uint8_t* bytes, std::size_t size) {
  unsigned count = 0;
  for (std::size_t i = 0; i < size; ++i) count += static_cast<unsigned>(std::popcount(bytes[i]));
  return count;
}

// An IPv4 label such as "eth0:1" belongs to the adapter "eth0".
std::uint32_t interface_index(const char* name) {
  if (name == nullptr) return 0;
  std::string adapter(name);
  if (const auto colon = adapter.find(':'); colon != std::string::npos) adapter.resize(colon);
  return ::if_nametoindex(adapter.c_str());
}

}  // namespace

std::vector<LocalNet> station_networks() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<LocalNet> nets;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    LocalNet net;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      std::array<std::uint8_t, 4> bytes{};
      std::memcpy(bytes.data(), &address->sin_addr, 4);
      net.address = IpAddress::v4(bytes[0], bytes[1], bytes[2], bytes[3]);
      net.prefix_length = 32;
      if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET) {
        const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
        net.prefix_length =
            static_cast<std::uint8_t>(one_bits(reinterpret_cast<const std::uint8_t*>(&mask->sin_addr), 4));
      }
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), &address->sin6_addr, 16);
      net.address = IpAddress::v6(bytes);
      net.prefix_length = 128;
      if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET6) {
        const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
        net.prefix_length =
            static_cast<std::uint8_t>(one_bits(reinterpret_cast<const std::uint8_t*>(&mask->sin6_addr), 16));
      }
    } else {
      continue;
    }
    net.interface_index = interface_index(entry->ifa_name);
    nets.push_back(net);
  }
  ::freeifaddrs(list);
  return nets;
}

}  // namespace corvane::vision::discovery
