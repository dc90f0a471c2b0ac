#pragma once
// Stream URIs that recorders report can name any host. Before ffprobe opens one, its host is
// resolved and every address must lie inside the station's own networks; the URI then names the
// first checked address instead of the host, without the device's user information. Nothing here
// logs, and a failure carries no cause.
//
// Threading: each call runs in its caller's task; a resolver may serve many calls at once.
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/result.hpp"
#include "core/vision/discovery/host_scope.hpp"
#include "core/vision/discovery/probe_timings.hpp"

namespace corvane::vision::discovery {

// The system's name resolver, as discovery uses it.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // The addresses of `host` in the resolver's order. May take long: callers put a limit on it and
  // drop a late answer.
  virtual boost::asio::awaitable<Result<std::vector<IpAddress>>> resolve(std::string host) = 0;
};

// getaddrinfo through Asio (port 0). An IPv6 answer's zone is dropped.
class SystemHostResolver final : public HostResolver {
 public:
  boost::asio::awaitable<Result<std::vector<IpAddress>>> resolve(std::string host) override;
};

inline constexpr std::chrono::milliseconds kHostLookupLimit = ProbeTimings{}.lookup_limit;

// A literal address is its own answer (no lookup); a name is looked up within `limit`. Every answer
// must be InScope; repeats are dropped. None: a refusal (lookup error, limit, no answers, any
// address outside the networks, no networks).
boost::asio::awaitable<std::optional<std::vector<IpAddress>>> resolve_in_scope_addresses(
    std::string host, std::vector<LocalNet> nets, std::shared_ptr<HostResolver> resolver,
    std::chrono::milliseconds limit = kHostLookupLimit);

// "scheme://[user@]host[:port][/path...]" to "scheme://<first checked address>[:port][/path...]".
// Only rtsp and rtsps (any letter case) pass: a device must not point ffprobe at files or other
// protocols. None for every failure.
boost::asio::awaitable<std::optional<std::string>> pin_stream_host(std::string uri, std::vector<LocalNet> nets,
                                                                   std::shared_ptr<HostResolver> resolver,
                                                                   std::chrono::milliseconds limit = kHostLookupLimit);

}  // namespace corvane::vision::discovery
