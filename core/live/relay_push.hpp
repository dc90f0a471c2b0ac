#pragma once
// The relay push: the hub's own supervised push child that reads a camera's path on the local media
// server and publishes it to the cloud relay over WHIP, the naming of push failures from the push's
// error output and from the media server's log (hook pushes), the class the claim pass reports, and
// two sweeps of the claim pass (the prune of pushes whose session left the tracker, the idle
// policy).
//
// Threading: the supervisor and its error-output reader are tasks on the starter's runtime (each
// on a strand of its own); they share only the push's DirectPushStatus and its stop channel. The
// rest are plain functions for any thread; none holds the gateway's mutex across a wait.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/unique_fd.hpp"
#include "core/live/live_gateway.hpp"

namespace corvane::live {

inline constexpr std::uint64_t kPushLogReadLimit = 524'288;
inline constexpr std::uint64_t kRelayClassWindowSecs = 600;
inline constexpr std::size_t kPushStderrLineCap = 8 * 1024;

// The failure classes, as stored and reported.
namespace relay_class {
inline constexpr RelayClass muxer_missing = "muxer_missing";
inline constexpr RelayClass hook_exec_failed = "hook_exec_failed";
inline constexpr RelayClass dtls_handshake_failed = "dtls_handshake_failed";
inline constexpr RelayClass tls_verify_failed = "tls_verify_failed";
inline constexpr RelayClass whip_push_failed = "whip_push_failed";
inline constexpr RelayClass run_on_ready_failed = "run_on_ready_failed";
inline constexpr RelayClass push_connect_failed = "push_connect_failed";
inline constexpr RelayClass push_error = "push_error";
inline constexpr RelayClass spawn_failed = "spawn_failed";
}  // namespace relay_class

// "rtsp://<read user>@127.0.0.1:<rtsp port>/cam/<camera id>": what a direct push reads.
std::string local_camera_rtsp_url(const LiveGateway& gateway, std::string_view camera_id);
// The same path with the publish user: where the camera's recorder forks its picture to.
std::string local_camera_publish_url(const LiveGateway& gateway, std::string_view camera_id);

// The push child's eleven arguments: -loglevel warning -rtsp_transport tcp -i <input> -c copy -f
// whip <base>/live/<session>/whip?token=<token>, the base without trailing "/", session id and
// token percent-encoded (a UUID is unchanged).
std::vector<std::string> build_push_args(std::string_view input, std::string_view session_id,
                                         std::string_view relay_base, std::string_view token);

// The failure class one output line names, or none.
std::optional<RelayClass> classify_push_error_text(std::string_view line);

struct LogTail {
  std::string text;          // UTF-8, invalid sequences replaced
  std::uint64_t length = 0;  // the file's length when read (0 when it could not be opened)

  bool operator==(const LogTail&) const = default;
};
// The file from `from_offset` (its end when past it) to the end, at most its last 512 KiB.
LogTail read_log_tail(const std::filesystem::path& file, std::uint64_t from_offset);

// The hook-push evidence of one session in the new part of the media server's log.
PushEvidence classify_mediamtx_log(const std::filesystem::path& log_file, std::string_view session_id,
                                   std::uint64_t from_offset);

// The class to report for a session's push health at `now`, or none.
std::optional<RelayClass> relay_failure_class_name(const PushHealth& health, MonoTime now);

// Reads a push child's standard error (the reader owns the descriptor) and stores the class of the
// newest named line in `status`. Lines are cut at 8 KiB; the stream's end, a read error or a line
// that is not UTF-8 ends it.
boost::asio::awaitable<void> push_stderr_reader(UniqueFd pipe, std::shared_ptr<DirectPushStatus> status);

// Runs the push child while the session is tracked: restarts it a pause (1 s) after each exit, records every
// exit and a failed spawn as evidence, and ends on a stop (sent or its sender dropped), when the
// session has left the tracker after an exit, or after a failed spawn.
boost::asio::awaitable<void> relay_push_supervisor(std::shared_ptr<LiveGateway> gateway, std::string session_id,
                                                   std::string camera_id, std::string program,
                                                   std::vector<std::string> args,
                                                   std::shared_ptr<DirectPushStatus> status, PushStopReceiver stop);

// The starter's sequence of a direct push: stop any earlier push of the session, resolve the push
// program, register the status (and the stop sender) and start the supervisor on a strand of
// `executor`. Without a program nothing starts: the status says "muxer_missing" and start_failed,
// the relay evidence is recorded, and the result is false.
bool start_direct_push(const std::shared_ptr<LiveGateway>& gateway, const boost::asio::any_io_executor& executor,
                       std::string_view session_id, std::string_view camera_id, std::string_view relay_base,
                       std::string_view token);

// Stops every direct push whose session is not listed (an empty list: all), logging each.
void prune_untracked_direct_pushes(LiveGateway& gateway, const std::vector<std::string>& tracked_session_ids);

// The idle policy of the distribution plane: raises the gateway's idle flag while nothing has been
// watched for `relay_idle_autostop_secs`, with one notice per idle period. Stops nothing.
void apply_live_idle_policy(LiveGateway& gateway);

}  // namespace corvane::live
