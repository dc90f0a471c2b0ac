/*
 * Builds address values from literals or octets and classifies them by testing raw bytes in
 * network order. Both families share one 16-byte array, and v6 decides how many of its bytes
 * count. An IPv4 value leaves the last 12 bytes zero: the defaulted comparison covers all 16, so
 * stray bytes there would make equal addresses differ.
 */
#include "core/live/webrtc/transport_address.hpp"

#include <algorithm>

#include <arpa/inet.h>

#include <fmt/core.h>

namespace corvane::live::webrtc {

std::optional<TransportAddress> TransportAddress::from_ip(std::string_view ip, std::uint16_t port) {
  if (ip.empty() || ip.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string text(ip);
  TransportAddress out;
  out.port = port;
  // IPv4 is tried first; inet_pton accepts the text form of one family only, so a literal with
  // colons falls through to the IPv6 attempt.
  if (inet_pton(AF_INET, text.c_str(), out.ip.data()) == 1) return out;
  if (inet_pton(AF_INET6, text.c_str(), out.ip.data()) == 1) {
    out.v6 = true;
    return out;
  }
  return std::nullopt;
}

TransportAddress TransportAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                      std::uint16_t port) {
  TransportAddress out;
  out.ip[0] = a;
  out.ip[1] = b;
  out.ip[2] = c;
  out.ip[3] = d;
  out.port = port;
  return out;
}

std::string TransportAddress::ip_text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buffer, sizeof buffer);
  return buffer;
}

std::string TransportAddress::to_string() const {
  return v6 ? fmt::format("[{}]:{}", ip_text(), port) : fmt::format("{}:{}", ip_text(), port);
}

bool TransportAddress::is_unspecified() const {
  const auto size = v6 ? 16 : 4;
  return std::all_of(ip.begin(), ip.begin() + size, [](std::uint8_t b) { return b == 0; });
}

bool TransportAddress::is_loopback() const {
  if (!v6) return ip[0] == 127;
  return std::all_of(ip.begin(), ip.begin() + 15, [](std::uint8_t b) { return b == 0; }) && ip[15] == 1;
}

bool TransportAddress::is_link_local() const {
  if (v6) return ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;  // fe80::/10
  return ip[0] == 169 && ip[1] == 254;
}

bool TransportAddress::is_multicast_or_broadcast() const {
  if (v6) return ip[0] == 0xff;
  // The mask keeps the high four bits: 239 is 0xef and gives 0xe0, while 240 gives 0xf0 and fails.
  return (ip[0] & 0xf0) == 0xe0 || (ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255);
}

bool TransportAddress::is_unicast_beyond_link() const {
  return !is_unspecified() && !is_loopback() && !is_link_local() && !is_multicast_or_broadcast();
}

}  // namespace corvane::live::webrtc
