#pragma once
// Keeps one local media server (mediamtx) available: finds and self-tests the executable, writes
// "live/mediamtx.yml", starts it with its output in "live/mediamtx.log", confirms it through the
// control API, adopts an instance of ours that already answers, restarts a managed one that stops
// answering, clears stale instances of ours that hold the ports, and reports every failure as one
// of seven kinds. ensure_mediamtx runs one start at a time per gateway, retries once and keeps the
// last failure for 15 s.
//
// The server may outlive the hub: the next run adopts it. Only a process of our user whose command
// name is "mediamtx" is ever adopted or killed; another program on a port means port_in_use.
//
// Access: each start makes new internal users (control API, read, publish) kept in
// "live/mediamtx-users.json" (0600, like the configuration that names them); nothing else on the
// machine may use the API or the RTSP paths. The read user may read only the paths of live views in
// progress: a started or adopted server is given them at once. An earlier instance is adopted only when it refuses a
// request without credentials and takes those of the file; otherwise it is cleared and restarted.
// A server listening on anything but its two loopback ports is not used (foreign_listener).
//
// Threading: coroutines on any task runtime; blocking parts (files, /proc scans) run on the
// blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/base/result.hpp"
#include "core/base/unique_fd.hpp"
#include "core/live/live_gateway.hpp"

namespace corvane::live {

inline constexpr const char* kMediamtxPathVariable = "CORVANE_MEDIAMTX_PATH";
inline constexpr const char* kMediamtxFileName = "mediamtx";
inline constexpr const char* kMediamtxComm = "mediamtx";
inline constexpr std::uint64_t kMediamtxLogTruncateAbove = 16ull * 1024 * 1024;

using MediamtxStart = std::expected<void, MediamtxStartError>;

// What the executable search looks at; tests fill it in.
struct MediamtxSearch {
  std::optional<std::string> variable;  // CORVANE_MEDIAMTX_PATH; unset or not UTF-8: none
  std::optional<std::filesystem::path> program_folder;
  std::optional<std::filesystem::path> config_folder;  // also where "live/" goes
  std::optional<std::string> path_list;                // PATH
};

// This process's environment, program folder and configuration folder, read now.
MediamtxSearch process_mediamtx_search();

// "resources/mediamtx" and "mediamtx" in the program folder; none without one.
std::vector<std::filesystem::path> mediamtx_candidate_paths(const std::optional<std::filesystem::path>& program_folder);

// The first existing file (links followed, not a folder) of: the variable (trimmed; empty
// skipped), the program folder's candidates, the configuration folder, each absolute PATH entry.
std::optional<std::filesystem::path> resolve_mediamtx_executable(const MediamtxSearch& search);

// "bundled[<candidates joined by ,>] resolved[<path or none>]".
std::string describe_mediamtx_search(const MediamtxSearch& search);

// Three new users with random names and passwords (kernel randomness).
MediamtxUsers make_mediamtx_users();

// The paths the hub publishes, as the media server's regular expressions: session paths (those it
// adds through the API carry any session id the cloud gave, as one path segment) and camera fork
// paths. The configuration's own publisher paths are the UUID-named ones among them.
inline constexpr std::string_view kMediamtxSessionPaths = "~^live/[^/]+$";
inline constexpr std::string_view kMediamtxCameraPaths = "~^cam/[0-9a-f-]{36}$";
inline constexpr std::string_view kMediamtxSessionPublisherPaths = "~^live/[0-9a-f-]{36}$";

// The text of mediamtx.yml for these ports and users: the users only from 127.0.0.1, the publish
// user only on the hub's paths, the read user on no path yet (the live views in progress add theirs:
// send_readable_paths), no web origin allowed, every listener but the API and RTSP turned off by
// name.
std::string render_mediamtx_config(const MediaPlaneEndpoints& endpoints, const MediamtxUsers& users);

// The configuration's internal users as the control API takes them ("authInternalUsers"), the read
// user on exactly `read_paths` (path names, never patterns).
nlohmann::json mediamtx_internal_users(const MediamtxUsers& users, const std::vector<std::string>& read_paths);

// <config folder>/live and its mediamtx.log.
std::filesystem::path mediamtx_live_folder(const std::filesystem::path& config_folder);
std::filesystem::path mediamtx_log_path(const std::filesystem::path& config_folder);

// "mediamtx-users.json" in `live_folder`: written atomically with mode 0600; read back as none when
// missing or not in the form written.
inline constexpr const char* kMediamtxUsersFileName = "mediamtx-users.json";
Status write_mediamtx_users(const std::filesystem::path& live_folder, const MediamtxUsers& users);
std::optional<MediamtxUsers> read_mediamtx_users(const std::filesystem::path& live_folder);

// Empty when every socket is a TCP listener on 127.0.0.1 at one of the two ports; otherwise the
// offending sockets as text ("udp 0.0.0.0:8000, tcp 0.0.0.0:1935"), or why they could not be read.
std::string unexpected_mediamtx_sockets(pid_t pid, const MediaPlaneEndpoints& endpoints);

// mediamtx.log in `live_folder` (0600, close-on-exec): truncated when larger than 16 MiB, else
// opened for appending; created when missing. One descriptor serves standard output and error.
Result<UniqueFd> open_mediamtx_log(const std::filesystem::path& live_folder);

// Whether a TCP connection to 127.0.0.1:port is taken within 250 ms (closed at once).
boost::asio::awaitable<bool> local_port_open(std::uint16_t port);

// SIGKILLs the owners of the two ports that are processes of ours named "mediamtx" (re-checked
// through a pidfd), and waits briefly for their end. Blocking.
void kill_stray_mediamtx(const MediaPlaneEndpoints& endpoints);

// GET /v3/config/global/get answered with 2xx within mediamtx_probe_timeout_ms, sent with the API
// user's credentials when given.
boost::asio::awaitable<bool> probe_mediamtx_health(const MediaPlaneEndpoints& endpoints,
                                                   std::optional<MediamtxUser> api_user = std::nullopt);

// The Authorization header value of a control API request ("Basic <base64 user:pass>").
std::string mediamtx_basic_auth(const MediamtxUser& user);

// One start sequence; call it under the gateway's start lock (ensure_mediamtx does).
boost::asio::awaitable<MediamtxStart> supervise_mediamtx(LiveGateway& gateway, MediamtxSearch search);

// The entry point: start lock, failure cache, one immediate retry.
boost::asio::awaitable<MediamtxStart> ensure_mediamtx(LiveGateway& gateway, MediamtxSearch search);
boost::asio::awaitable<MediamtxStart> ensure_mediamtx(LiveGateway& gateway);

}  // namespace corvane::live
