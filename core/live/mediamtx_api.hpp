#pragma once
// Requests to the local media server's control API (API v3 on 127.0.0.1): add, delete, query and
// list paths, and give the read user the paths of the live views in progress. Each request is one HTTP exchange of its
// own with the time-out of the live knobs
// (`mediamtx_api_timeout_secs` for configuration requests and queries, `mediamtx_probe_timeout_ms`
// for presence); replies are capped at 1 MiB. A session id enters a URL percent-encoded, so no id
// reaches another endpoint.
//
// Threading: coroutines on any task runtime; no lock but the gateway's for the armed step.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/base/result.hpp"
#include "core/live/live_gateway.hpp"

namespace corvane::live {

// Which add it is: each has its own failure texts.
enum class PathAddKind { publish, pull_source, fan_out };

// POST .../v3/config/paths/add/live%2F<id>. Success on 2xx (the body is not read); otherwise the
// kind's "failed" prefix and the client's error text, or its "refused" prefix and the status
// ("400 Bad Request").
boost::asio::awaitable<Status> add_mediamtx_path(const LiveGateway& gateway, PathAddKind kind, std::string_view id,
                                                 const nlohmann::json& body);

// The fan-out add; on success the session's push is marked armed.
boost::asio::awaitable<Status> add_fanout_path(LiveGateway& gateway, std::string_view id, const nlohmann::json& body);

// PATCH .../v3/config/global/patch with the internal users, the read user on the gateway's
// readable paths, when the server in use has not been given exactly those yet; one send at a
// time, so the last one sent holds the latest paths. Nothing is sent while no server is up. A
// failure is logged; the next update sends again.
boost::asio::awaitable<void> update_readable_paths(LiveGateway& gateway);

// The paths a live view reads ("live/<id>", "cam/<id>"), allowed before its reader starts (until
// an update gets through, its reads are refused).
boost::asio::awaitable<void> allow_reading(LiveGateway& gateway, std::string_view session_id,
                                           std::vector<std::string> paths);

// DELETE .../v3/config/paths/delete/live%2F<id>; the outcome is dropped.
boost::asio::awaitable<void> delete_mediamtx_path(const LiveGateway& gateway, std::string_view id);

// GET .../v3/paths/get/live%2F<id> answered with 2xx within the probe time-out.
boost::asio::awaitable<bool> mediamtx_path_present(const LiveGateway& gateway, std::string_view id);

struct MediamtxPathState {
  bool ready = false;
  std::uint64_t bytes_received = 0;
  std::uint64_t readers = 0;

  bool operator==(const MediamtxPathState&) const = default;
};

// The reply fields of a path query; missing or mistyped fields take their defaults.
MediamtxPathState parse_path_state(std::string_view body);

// GET .../v3/paths/get/live%2F<id>; the error is the client's text or the status of a non-2xx reply.
boost::asio::awaitable<Result<MediamtxPathState>> query_mediamtx_path(const LiveGateway& gateway, std::string_view id);
// The same for a whole path name ("cam/<id>"), encoded as one segment ("/" as %2F).
boost::asio::awaitable<Result<MediamtxPathState>> query_mediamtx_path_named_for_tests(const LiveGateway& gateway,
                                                                                      std::string_view path_name);

// A path query that tells a missing path (404) from an unanswered one (any other failure).
struct MediamtxPathLookup {
  enum class Outcome { found, missing, unknown };
  Outcome outcome = Outcome::unknown;
  MediamtxPathState state;  // meaningful when found

  bool operator==(const MediamtxPathLookup&) const = default;
};
boost::asio::awaitable<MediamtxPathLookup> lookup_mediamtx_path_named(const LiveGateway& gateway,
                                                                      std::string_view path_name);

// GET .../v3/paths/list: the `name` of every item.
boost::asio::awaitable<Result<std::vector<std::string>>> list_mediamtx_paths(const LiveGateway& gateway);

}  // namespace corvane::live
