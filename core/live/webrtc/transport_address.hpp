#pragma once
// An IP address with a UDP port, the unit the WebRTC stack sends to and receives from. Plain value
// type, free of socket headers.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::live::webrtc {

struct TransportAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  std::uint16_t port = 0;

  auto operator<=>(const TransportAddress&) const = default;

  // Parses an IPv4 or IPv6 literal (no host names, no brackets).
  static std::optional<TransportAddress> from_ip(std::string_view ip, std::uint16_t port);
  static TransportAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);

  // The address's usual text form, without the port.
  std::string ip_text() const;
  // "1.2.3.4:5" or "[::1]:5".
  std::string to_string() const;
  bool is_unspecified() const;
  bool is_loopback() const;
  bool is_link_local() const;              // 169.254.0.0/16, fe80::/10
  bool is_multicast_or_broadcast() const;  // 224.0.0.0/4, 255.255.255.255, ff00::/8
  // None of the above: an address of a host on some network, this PC's own loopback excluded.
  bool is_unicast_beyond_link() const;
};

}  // namespace corvane::live::webrtc
