#pragma once
// Camera URLs: the RTSP URL that ffmpeg opens (credentials stored apart from the address are put
// into it percent-encoded) and the two masks for URLs in log lines, error texts and reports. Pure
// text functions.
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace corvane::framepipe {

struct RtspCredentials {
  std::string username;
  std::string password;

  bool operator==(const RtspCredentials&) const = default;
};

inline constexpr std::string_view kEmptyCameraAddressText =
    "未配置网络摄像头地址（device 为空），请在配置里填写摄像头地址";

// The URL to open: the address trimmed of white space, "rtsp://" put in front when it holds no
// "://". Credentials with a user name or a password go in front of the authority, percent-encoded
// and always with the ":"; an address whose authority already holds an "@" keeps its own. Fails
// for a blank address, and for a scheme other than rtsp or rtsps (ASCII case ignored): cloud and
// device addresses must not make ffmpeg read local files or other protocols. The refusal names the
// scheme, never the address.
Result<std::string> build_rtsp_url(std::string_view address, const std::optional<RtspCredentials>& credentials);

// ASCII letters, digits and "-._~" as they are; every other byte as "%XX" (upper-case hex).
std::string percent_encode_userinfo(std::string_view text);

// The URL with the password of its user information (after the user name's ":") replaced by
// "***"; unchanged when it has no "://", no "@" in its authority or no ":" in the user part.
std::string mask_url_password(std::string_view url);

// Any text with the user information of every URL in it replaced by "***": after each "://", up to
// the first space, '"', "#", "'", "/", "?" or "\", everything before the last "@" (unless that "@"
// comes first).
std::string redact_url_credentials(std::string_view text);

}  // namespace corvane::framepipe
