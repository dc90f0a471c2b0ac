#include "core/vision/discovery/host_scope.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>

#include "core/base/text.hpp"

namespace corvane::vision::discovery {
namespace {

// Whether the first `bits` bits of the two addresses (of one family) agree.
bool same_prefix(const IpAddress& a, const IpAddress& b, unsigned bits) {
  bits = std::min<unsigned>(bits, static_cast<unsigned>(a.size()) * 8);
  const unsigned whole = bits / 8;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + whole, b.bytes.begin())) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// The last rule of both families: inside, one of the station's own addresses, or elsewhere.
HostScope place_private(const IpAddress& address, std::span<const LocalNet> nets) {
  if (nets.empty()) return HostScope::OffSubnet;
  for (const auto& net : nets) {
    if (net.family() == address.family && net.address == address) return HostScope::Reserved;
  }
  for (const auto& net : nets) {
    if (net.family() == address.family && same_prefix(address, net.address, net.prefix_length)) {
      return HostScope::InScope;
    }
  }
  return HostScope::OffSubnet;
}

HostScope classify_v4(const IpAddress& address, std::span<const LocalNet> nets) {
  const auto a = address.bytes[0], b = address.bytes[1], c = address.bytes[2], d = address.bytes[3];
  if (a == 127) return HostScope::Reserved;
  if (a >= 224 && a <= 239) return HostScope::Reserved;
  if ((a == 0 && b == 0 && c == 0 && d == 0) || (a == 255 && b == 255 && c == 255 && d == 255)) {
    return HostScope::Reserved;
  }
  bool is_private = false;
  if (a == 10) {
    is_private = true;
  } else if (a == 172) {
    if (b < 16 || b > 31) return HostScope::Public;
    is_private = true;
  } else if (a == 192) {
    if (b == 0 && c == 2) return HostScope::Reserved;
    if (b != 168) return HostScope::Public;
    is_private = true;
  } else if (a == 198) {
    return b == 51 && c == 100 ? HostScope::Reserved : HostScope::Public;
  } else if (a == 203) {
    return b == 0 && c == 113 ? HostScope::Reserved : HostScope::Public;
  } else if (a == 169 && b == 254) {
    is_private = true;
  }
  if (!is_private) return HostScope::Public;
  return place_private(address, nets);
}

HostScope classify_v6(const IpAddress& address, std::span<const LocalNet> nets) {
  const auto& bytes = address.bytes;
  const bool zero_head = std::all_of(bytes.begin(), bytes.begin() + 15, [](std::uint8_t x) { return x == 0; });
  if (zero_head && (bytes[15] == 0 || bytes[15] == 1)) return HostScope::Reserved;
  if (bytes[0] == 0xFF) return HostScope::Reserved;
  const bool unique_local = (bytes[0] & 0xFE) == 0xFC;
  const bool link_local = bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
  if (!unique_local && !link_local) return HostScope::Public;
  return place_private(address, nets);
}

// Decimal 0-65535 with one optional leading "+".
std::optional<std::uint16_t> read_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress out;
  out.family = IpFamily::kIpv4;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress out;
  out.family = IpFamily::kIpv6;
  out.bytes = bytes;
  return out;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton wants a terminated text; nothing longer than the longest IPv6 form can be one.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  char buffer[INET6_ADDRSTRLEN + 1];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return std::nullopt;
  IpAddress out;
  if (text.find(':') == std::string_view::npos) {
    out.family = IpFamily::kIpv4;
    if (::inet_pton(AF_INET, buffer, out.bytes.data()) != 1) return std::nullopt;
  } else {
    out.family = IpFamily::kIpv6;
    if (::inet_pton(AF_INET6, buffer, out.bytes.data()) != 1) return std::nullopt;
  }
  return out;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

bool IpAddress::operator==(const IpAddress& other) const {
  return family == other.family && std::equal(bytes.begin(), bytes.begin() + size(), other.bytes.begin());
}

std::uint32_t link_local_scope_id(const IpAddress& address, std::span<const LocalNet> nets) {
  if (address.is_v4() || address.bytes[0] != 0xFE || (address.bytes[1] & 0xC0) != 0x80) return 0;
  for (const auto& net : nets) {
    if (net.family() == address.family && same_prefix(address, net.address, net.prefix_length)) {
      return net.interface_index;
    }
  }
  return 0;
}

HostScope classify_host_scope(const IpAddress& address, std::span<const LocalNet> nets) {
  return address.is_v4() ? classify_v4(address, nets) : classify_v6(address, nets);
}

HostPort split_host_port(std::string_view text) {
  text = text::trim_white(text);
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return {std::string(text), std::nullopt};
    HostPort out{std::string(text.substr(1, close - 1)), std::nullopt};
    if (close + 1 < text.size() && text[close + 1] == ':') out.port = read_port(text.substr(close + 2));
    return out;
  }
  if (std::count(text.begin(), text.end(), ':') == 1) {
    const auto colon = text.find(':');
    if (const auto port = read_port(text.substr(colon + 1))) return {std::string(text.substr(0, colon)), port};
  }
  return {std::string(text), std::nullopt};
}

std::string bracket_ipv6_host(std::string_view host) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return "[" + std::string(host) + "]";
  return std::string(host);
}

}  // namespace corvane::vision::discovery
