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
// Threading: coroutines on any task runtime; blocking parts (files, /proc scans) run on the
// blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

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

// The text of mediamtx.yml for these ports.
std::string render_mediamtx_config(const MediaPlaneEndpoints& endpoints);

// <config folder>/live and its mediamtx.log.
std::filesystem::path mediamtx_live_folder(const std::filesystem::path& config_folder);
std::filesystem::path mediamtx_log_path(const std::filesystem::path& config_folder);

// mediamtx.log in `live_folder` (0600, close-on-exec): truncated when larger than 16 MiB, else
// opened for appending; created when missing. One descriptor serves standard output and error.
Result<UniqueFd> open_mediamtx_log(const std::filesystem::path& live_folder);

// Whether a TCP connection to 127.0.0.1:port is taken within 250 ms (closed at once).
boost::asio::awaitable<bool> local_port_open(std::uint16_t port);

// SIGKILLs the owners of the two ports that are processes of ours named "mediamtx" (re-checked
// through a pidfd), and waits briefly for their end. Blocking.
void kill_stray_mediamtx(const MediaPlaneEndpoints& endpoints);

// GET /v3/config/global/get answered with 2xx within mediamtx_probe_timeout_ms.
boost::asio::awaitable<bool> probe_mediamtx_health(const MediaPlaneEndpoints& endpoints);

// One start sequence; call it under the gateway's start lock (ensure_mediamtx does).
boost::asio::awaitable<MediamtxStart> supervise_mediamtx(LiveGateway& gateway, MediamtxSearch search);

// The entry point: start lock, failure cache, one immediate retry.
boost::asio::awaitable<MediamtxStart> ensure_mediamtx(LiveGateway& gateway, MediamtxSearch search);
boost::asio::awaitable<MediamtxStart> ensure_mediamtx(LiveGateway& gateway);

}  // namespace corvane::live
