/*
 * Finds the ONVIF service of a recorder by trying candidate ports on its addresses, then reads its
 * channels from the first endpoint that answers a device information request. Each try is a short
 * TCP connect followed by that request, so closed ports cost little. A single deadline spans both
 * steps, and each ONVIF request gets at most the time that is left. Failures carry the ports tried
 * so far, and their reason separates an unreachable device, a rejected login and a device that
 * cannot list channels.
 */
#include "core/vision/discovery/onvif_probe.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/net/tcp_cloexec.hpp"
#include "core/runtime/race.hpp"

namespace corvane::vision::discovery {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kDefaultOnvifPorts[] = {80, 2020, 8000, 8899};
// A caller's port that is not a default makes five candidates, so the last default is dropped.
constexpr std::size_t kMaxCandidatePorts = 4;

// The scope id matters for link-local IPv6, where the address alone does not say which interface
// to use; for IPv4 it is ignored.
asio::ip::address to_asio(const IpAddress& address, std::uint32_t scope_id) {
  if (address.is_v4()) {
    return asio::ip::address_v4({address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]});
  }
  return asio::ip::address_v6(address.bytes, scope_id);
}

// Whether a connection opened within `limit`; it is closed at once.
asio::awaitable<bool> port_open(const tcp::endpoint& endpoint, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  boost::system::error_code ec;
  // Opened explicitly because async_connect would otherwise open the socket itself and bypass
  // net::open_socket.
  net::open_socket(socket, endpoint.protocol(), ec);
  if (ec) co_return false;
  asio::steady_timer timer(executor, limit);
  auto first = co_await runtime::race(socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)),
                                      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The timer won. The unfinished socket is closed by its destructor on return.
  if (first.index() != 0) co_return false;
  const auto [connect_error] = std::get<0>(first);
  socket.close(ec);
  co_return !connect_error;
}

// Rounds up and never returns less than 1 ms: 2.1 ms becomes 3 ms, and a remainder of zero or
// below becomes 1 ms.
std::chrono::milliseconds at_least_1ms(std::chrono::nanoseconds d) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(d), std::chrono::milliseconds{1});
}

// Only a fully empty login means no account; a user name with an empty password is still sent.
std::optional<CameraCredentials> account_of(const CameraCredentials& credentials) {
  if (credentials.username.empty() && credentials.password.empty()) return std::nullopt;
  return credentials;
}

}  // namespace

// The caller's port comes first and duplicates are left out: 8080 gives 8080, 80, 2020, 8000,
// while 8000 gives 8000, 80, 2020, 8899.
std::vector<std::uint16_t> onvif_candidate_ports(std::optional<std::uint16_t> port) {
  std::vector<std::uint16_t> ports;
  if (port) ports.push_back(*port);
  for (const auto p : kDefaultOnvifPorts) {
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  if (ports.size() > kMaxCandidatePorts) ports.resize(kMaxCandidatePorts);
  return ports;
}

std::string onvif_endpoint_url(const IpAddress& address, std::uint16_t port) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  return "http://" + bracket_ipv6_host(address.text()) + ":" + std::to_string(port);
}

asio::awaitable<OnvifProbeResult> probe_onvif_device(std::vector<IpAddress> addresses,
                                                     std::optional<std::uint16_t> port, CameraCredentials credentials,
                                                     OnvifProbeTools tools) {
  const Clock& clock = *tools.clock;
  const MonoTime deadline = clock.mono_now() + tools.timings.probe_deadline;
  const auto account = account_of(credentials);
  std::vector<std::uint16_t> tried_ports;
  bool any_open = false;
  // Reads `tried_ports` at the moment of the call, so a failure lists just the ports begun by
  // then.
  const auto failure = [&](NvrFailureReason reason, std::string stage, std::optional<std::string> code = std::nullopt,
                           std::optional<std::uint16_t> status = std::nullopt) {
    return std::unexpected(
        NvrJobFailure{reason, FailureDetail{std::move(stage), tried_ports, std::move(code), status}});
  };

  std::optional<std::string> endpoint;
  std::uint32_t endpoint_scope = 0;
  for (const auto candidate : onvif_candidate_ports(port)) {
    // The inner break leaves only the address loop; this test is what stops the port loop once an
    // endpoint is found.
    if (endpoint || clock.mono_now() >= deadline) break;
    tried_ports.push_back(candidate);
    // Every address is tried on one port before the next port begins.
    for (const auto& address : addresses) {
      if (clock.mono_now() >= deadline) break;
      const std::uint32_t scope = link_local_scope_id(address, tools.nets);
      if (!co_await port_open(tcp::endpoint(to_asio(address, scope), candidate), tools.timings.connect_limit)) continue;
      any_open = true;
      const std::string base = onvif_endpoint_url(address, candidate);
      OnvifRequestOptions options;
      // The connect may have used up the rest of the deadline, so the difference can be negative;
      // the helper turns that into 1 ms.
      options.total_timeout = at_least_1ms(
          std::min<std::chrono::nanoseconds>(tools.timings.device_info_limit, deadline - clock.mono_now()));
      // The URL is built from address and port alone, so the scope has to travel in the options.
      options.address_scope = scope;
      const auto info = co_await onvif_device_information(base, account, std::move(options));
      if (info) {
        endpoint = base;
        endpoint_scope = scope;
        break;
      }
      // A rejected login ends the whole probe, and the same account is not tried on further ports.
      // Other errors just move on to the next address.
      if (info.error().kind == OnvifError::Kind::kAuthRejected) {
        co_return failure(NvrFailureReason::AuthFailed, "onvif_auth");
      }
    }
  }
  // An open port without a usable ONVIF answer means the device is there but unsupported; no open
  // port means it was not reached.
  if (!endpoint) {
    co_return any_open ? failure(NvrFailureReason::EnumUnsupported, "onvif_probe")
                       : failure(NvrFailureReason::NvrUnreachable, "tcp_connect");
  }

  const auto budget = deadline - clock.mono_now();
  // Tested before at_least_1ms, which would turn a spent budget into one more request of 1 ms.
  if (budget <= std::chrono::nanoseconds::zero()) {
    co_return failure(NvrFailureReason::NvrUnreachable, "enumerate", "enum_timeout");
  }
  OnvifRequestOptions options;
  options.total_timeout = at_least_1ms(budget);
  options.address_scope = endpoint_scope;
  auto channels = co_await resolve_onvif_profiles(*endpoint, account, std::move(options));
  if (channels) co_return std::move(*channels);
  const OnvifProfilesError& error = channels.error();
  // A rejected login, an HTTP status and a missing stream address are definite answers and are
  // returned even after the deadline. The remaining cases leave the switch for the deadline test
  // below.
  switch (error.kind) {
    case OnvifError::Kind::kAuthRejected: co_return failure(NvrFailureReason::AuthFailed, "onvif_auth");
    case OnvifError::Kind::kHttpStatus:
      co_return failure(NvrFailureReason::EnumUnsupported, "enumerate", std::nullopt, error.status);
    case OnvifError::Kind::kOther:
      if (error.no_stream_address) {
        co_return failure(NvrFailureReason::EnumUnsupported, "enumerate", std::string(kNoStreamUriCode));
      }
      break;
    case OnvifError::Kind::kUnreachable: break;
  }
  // A request cut off by the budget fails as unreachable or as a broken answer: the budget decides.
  if (clock.mono_now() >= deadline) co_return failure(NvrFailureReason::NvrUnreachable, "enumerate", "enum_timeout");
  if (error.kind == OnvifError::Kind::kUnreachable) co_return failure(NvrFailureReason::NvrUnreachable, "enumerate");
  // Left for a device that answered within the budget, but with nothing usable.
  co_return failure(NvrFailureReason::EnumUnsupported, "enumerate", "onvif_no_response");
}

}  // namespace corvane::vision::discovery
