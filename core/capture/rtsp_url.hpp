#pragma once
// Camera URLs: the RTSP URL that ffmpeg opens (credentials stored apart from the address are put
// into it percent-encoded) and the two masks for URLs in log lines, error texts and reports. Pure
// text functions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace corvane::capture {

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

// The host a URL names, as ffmpeg and the media server read it: the authority after the first "://"
// up to the first "/", "?" or "#", after its last "@"; the text inside "[...]" or the part before a
// ":" port; ASCII lower case. None without "://", for an empty host, or for a port part that is not
// digits (an address the readers could take apart differently).
std::optional<std::string> url_host(std::string_view url);

// The hosts a camera's login may be sent to: the host the hub talks to the device on and the hosts
// the user wrote into the camera's settings. A stream address a device names for any other host gets
// no login, so a spoofed or compromised device cannot collect it. Host names are never resolved: a
// name and its address are different hosts; ports do not count.
class CredentialScope {
 public:
  // Adds the host of an address as a setting holds it: a URL (url_host), or without "://" a "host",
  // "host:port", "[v6]" or "[v6]:port" with an optional path, or a bare IPv6 address. Text without
  // a host adds nothing.
  void allow(std::string_view address);
  // Whether a login may go into `url`: its url_host is one of the allowed hosts.
  bool allows(std::string_view url) const;

 private:
  std::vector<std::string> hosts_;
};

// build_rtsp_url with the credentials only when `scope` allows the host of the URL it makes (an
// address without "://" is judged with its "rtsp://" in front); otherwise the URL without them.
Result<std::string> build_scoped_rtsp_url(std::string_view address, const std::optional<RtspCredentials>& credentials,
                                          const CredentialScope& scope);

// ASCII letters, digits and "-._~" as they are; every other byte as "%XX" (upper-case hex).
std::string percent_encode_userinfo(std::string_view text);

// The URL with the password of its user information (after the user name's ":") replaced by
// "***"; unchanged when it has no "://", no "@" in its authority or no ":" in the user part.
std::string mask_url_password(std::string_view url);

// Any text with the user information of every URL in it replaced by "***": after each "://", up to
// the first space, '"', "#", "'", "/", "?" or "\", everything before the last "@" (unless that "@"
// comes first).
std::string redact_url_credentials(std::string_view text);

}  // namespace corvane::capture
