#pragma once
// Which port of a recorder with known addresses speaks ONVIF with the given credentials, and which
// channels it offers there. One connection attempt or request at a time, within one deadline; the
// result is the whole channel list of the first endpoint that answered or one failure record that
// names the stage. Nothing here logs.
//
// Threading: one probe runs as one task of its job; it shares nothing. Abandoning it drops the
// connection attempt in flight (an ONVIF request already on the blocking pool runs to its own limit).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/vision/discovery/fenced_writes.hpp"
#include "core/vision/discovery/host_scope.hpp"
#include "core/vision/discovery/probe_timings.hpp"
#include "core/vision/onvif/onvif_client.hpp"
#include "core/vision/onvif/onvif_media.hpp"

namespace corvane::vision::discovery {

// The given port first, then 80, 2020, 8000, 8899 without repeats, at most four.
std::vector<std::uint16_t> onvif_candidate_ports(std::optional<std::uint16_t> port);

// "http://192.168.1.64:80", "http://[fe80::1]:80": the endpoint base of an address and port.
std::string onvif_endpoint_url(const IpAddress& address, std::uint16_t port);

// What a probe uses besides its inputs.
struct OnvifProbeTools {
  std::shared_ptr<const Clock> clock = system_clock_ptr();  // the deadline reads its monotonic face
  ProbeTimings timings;
  // The station's networks: an IPv6 link-local address is reached through the interface of the
  // network that holds it.
  std::vector<LocalNet> nets;
};

using OnvifProbeResult = std::expected<std::vector<OnvifChannel>, NvrJobFailure>;

// Failures: auth_failed / "onvif_auth" (the first rejection ends the probe), nvr_unreachable /
// "tcp_connect" (no port took a connection), enum_unsupported / "onvif_probe" (ports open, no
// ONVIF answer), and the enumeration's own ("enumerate" with "enum_timeout", "no_stream_uri",
// "onvif_no_response" or the HTTP status). Each carries the ports whose turn came.
boost::asio::awaitable<OnvifProbeResult> probe_onvif_device(std::vector<IpAddress> addresses,
                                                            std::optional<std::uint16_t> port,
                                                            CameraCredentials credentials, OnvifProbeTools tools = {});

}  // namespace corvane::vision::discovery
