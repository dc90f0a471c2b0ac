#pragma once
// The hand-off between the hub and the update service: one local stream socket connection carries
// one request frame and one reply frame. A frame is a 4-byte little-endian body length N followed
// by N bytes of UTF-8 JSON; a receiver takes only 1 <= N <= 65536. The frame calls block the
// calling thread (the service's request thread, the hub's install task).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"

namespace corvane::update {

// The service's socket. Configurations of both programs carry it, so tests use their own path.
inline constexpr std::string_view kUpdaterSocketPath = "/run/quillory-hub-updater/v1.sock";
inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::size_t kMaxFrameBody = 65536;

// Every error code that can travel in a reply's `error_code`.
namespace install_error {
inline constexpr std::string_view kCallerPidUnavailable = "caller_pid_unavailable";
inline constexpr std::string_view kCallerImageUnavailable = "caller_image_unavailable";
inline constexpr std::string_view kCallerTokenUnavailable = "caller_token_unavailable";
inline constexpr std::string_view kCallerUserMismatch = "caller_user_mismatch";
inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kUnsupportedVersion = "unsupported_version";
inline constexpr std::string_view kUnknownBrand = "unknown_brand";
inline constexpr std::string_view kCallerNotHub = "caller_not_hub";
inline constexpr std::string_view kPackagePathOutOfScope = "package_path_out_of_scope";
inline constexpr std::string_view kPackageMissing = "package_missing";
inline constexpr std::string_view kSignatureMissing = "signature_missing";
inline constexpr std::string_view kSignatureInvalid = "signature_invalid";
inline constexpr std::string_view kVersionMismatch = "version_mismatch";
inline constexpr std::string_view kVersionBelowFloor = "version_below_floor";
inline constexpr std::string_view kCloudUnreachable = "cloud_unreachable";
inline constexpr std::string_view kCloudCommandNotFound = "cloud_command_not_found";
inline constexpr std::string_view kCloudCommandMismatch = "cloud_command_mismatch";
inline constexpr std::string_view kCloudCommandTerminal = "cloud_command_terminal";
inline constexpr std::string_view kInternal = "internal";

inline constexpr std::array kAll = {
    kCallerPidUnavailable,
    kCallerImageUnavailable,
    kCallerTokenUnavailable,
    kCallerUserMismatch,
    kBadRequest,
    kUnsupportedVersion,
    kUnknownBrand,
    kCallerNotHub,
    kPackagePathOutOfScope,
    kPackageMissing,
    kSignatureMissing,
    kSignatureInvalid,
    kVersionMismatch,
    kVersionBelowFloor,
    kCloudUnreachable,
    kCloudCommandNotFound,
    kCloudCommandMismatch,
    kCloudCommandTerminal,
    kInternal,
};
}  // namespace install_error

struct InstallRequest {
  std::uint32_t v = kProtocolVersion;
  std::string command_id;
  std::string package_path;
  std::string target_version;
  std::string brand;
};
const codec::RecordInfo& describe(codec::Tag<InstallRequest>);

// On the socket: whether the request was accepted. In the service's result file: how the
// installation ended.
struct InstallReply {
  std::uint32_t v = kProtocolVersion;
  bool ok = false;
  std::optional<std::int64_t> installer_exit_code;  // written as null when absent
  bool relaunched = false;
  std::optional<std::string> error_code;  // left out when absent
  std::optional<std::string> command_id;  // left out when absent; never set on the socket
};
const codec::RecordInfo& describe(codec::Tag<InstallReply>);

// The service's reading of a request body. Errors: "bad_request" (not UTF-8, not exactly one JSON
// value, a member missing, repeated or of the wrong kind, `v` outside 0..4294967295, a text member
// empty or white space only) or "unsupported_version" (`v` not 1). Values pass on untrimmed; the
// five-element array form in the order v, command_id, package_path, target_version, brand is read too.
Result<InstallRequest> parse_install_request(std::string_view body);

// The hub's request body: compact, members in ascending name order.
std::string write_install_request(const InstallRequest& request);

InstallReply accepted_reply();
InstallReply refused_reply(std::string_view error_code);

// Compact, for the socket.
std::string write_install_reply(const InstallReply& reply);
// Two-space indent, a line feed after each member and none after the closing brace: the result file.
std::string write_install_reply_pretty(const InstallReply& reply);

// What the hub reads of a reply: `ok` and, when false, `error_code` ("internal" when that is not a
// text). Errors: "bad_response_json", "response_missing_ok".
struct ReplyOutcome {
  bool ok = false;
  std::string error_code;
};
Result<ReplyOutcome> read_install_reply(std::string_view body);

// Frame failures. The detail is the text the hub reports after "updater_service_protocol:", e.g.
// "read_failed stage=header got=2/4 eof", "bad_frame_len".
struct FrameError {
  enum class Kind : std::uint8_t {
    kBadLength,    // received length 0 or above 65536; the body was not read
    kEndOfStream,  // the peer closed before the count was complete
    kIo,           // a read, write or poll failed
    kTimeout,      // the deadline passed first
    kShortWrite,   // the frame was sent only in part
    kTooLong,      // the frame does not fit a 32-bit length
  };
  Kind kind;
  std::string detail;
};

// Reads one frame's body: exactly 4 header bytes, then exactly N body bytes. With a deadline (a
// monotonic instant of the steady clock) every read waits only until then; without one it waits
// as long as the peer takes.
std::expected<std::string, FrameError> read_frame(int fd, std::optional<MonoTime> deadline = std::nullopt);

// Writes header and body with one send. `stage` names the frame in the error detail ("request", "reply").
std::expected<void, FrameError> write_frame(int fd, std::string_view body, std::string_view stage,
                                            std::optional<MonoTime> deadline = std::nullopt);

}  // namespace corvane::update
