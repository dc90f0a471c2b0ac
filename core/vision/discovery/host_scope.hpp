#pragma once
// Addresses that devices report about themselves, and the one rule that keeps the hub inside the
// station's own networks: only an address that classify_host_scope finds InScope may be contacted.
//
// Everything here is pure and thread-safe.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::vision::discovery {

enum class IpFamily : std::uint8_t { kIpv4, kIpv6 };

// An IPv4 address (the first four bytes) or an IPv6 address; no scope id.
struct IpAddress {
  IpFamily family = IpFamily::kIpv4;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);
  // A dotted IPv4 address or an IPv6 address without brackets or zone; none for anything else
  // (host names, "[fe80::1]", "fe80::1%eth0", surrounding blanks).
  static std::optional<IpAddress> parse(std::string_view text);

  bool is_v4() const { return family == IpFamily::kIpv4; }
  std::size_t size() const { return is_v4() ? 4 : 16; }
  // "192.168.1.5", "fd79::1": the system's canonical text.
  std::string text() const;

  bool operator==(const IpAddress& other) const;
};

// One IP network of the station: its own address there and the prefix length. A prefix past 32
// (IPv4) or 128 (IPv6) counts as that maximum; 0 holds every address of the family.
struct LocalNet {
  IpAddress address;
  std::uint8_t prefix_length = 0;
  // The adapter's interface index (0 when unknown): an IPv6 link-local address needs it as scope id.
  std::uint32_t interface_index = 0;

  IpFamily family() const { return address.family; }
  bool operator==(const LocalNet&) const = default;
};

// Callers keep the outcome as one byte with these values.
enum class HostScope : std::uint8_t {
  InScope = 255,  // inside one of the station's networks of its family
  Public = 0,     // neither private nor link-local (IPv4), neither unique-local nor link-local (IPv6)
  Reserved = 1,   // loopback, unspecified, broadcast, multicast, documentation, or a station address
  OffSubnet = 2,  // private or link-local but inside none of the networks (or there are none)
};

HostScope classify_host_scope(const IpAddress& address, std::span<const LocalNet> nets);

// For an IPv6 link-local address (fe80::/10): the interface index of the first network that holds
// it, which connections to it need as scope id; 0 for any other address or when none holds it.
std::uint32_t link_local_scope_id(const IpAddress& address, std::span<const LocalNet> nets);

struct HostPort {
  std::string host;
  std::optional<std::uint16_t> port;

  bool operator==(const HostPort&) const = default;
};

// "host", "host:port", "[v6]" or "[v6]:port", blanks around it removed. A text with two or more
// colons outside brackets is an IPv6 address without a port; a port that is not 0-65535 in decimal
// (one leading "+" allowed) leaves the whole text as the host.
HostPort split_host_port(std::string_view text);

// The host ready to stand before ":" and a port in a URL: an IPv6 text gets brackets, anything else
// (empty, bracketed already, IPv4, a name) stays as it is.
std::string bracket_ipv6_host(std::string_view host);

}  // namespace corvane::vision::discovery
