#pragma once
// Whether a TCP service answers: resolve "host:port" and open a connection within one time limit,
// then close it at once without sending anything. Used by the station's self-check for network
// printers and RTSP cameras.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace corvane::net {

struct ReachTarget {
  std::string host;  // without brackets
  std::string port;  // decimal digits, 1-65535

  bool operator==(const ReachTarget&) const = default;
};

// "host:port" split at the last ':'; an IPv6 literal must be in brackets ("[::1]:9100"). None when
// the host is empty or the port is not a number from 1 to 65535.
std::optional<ReachTarget> parse_reach_target(std::string_view text);

// True when a connection to the target opened within `limit` (name resolution included). Any
// parse, resolution or connection failure and the time limit give false. An attempt still resolving
// at the limit is abandoned, not waited for; it ends when the system's lookup returns.
boost::asio::awaitable<bool> tcp_reachable(std::string target,
                                           std::chrono::milliseconds limit = std::chrono::seconds{3});

}  // namespace corvane::net
