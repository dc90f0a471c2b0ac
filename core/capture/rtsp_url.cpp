/*
 * Takes camera addresses and URLs apart by plain text search, with no state but the host list of
 * CredentialScope. build_scoped_rtsp_url joins the parts: it builds the URL without a login, asks
 * the scope about that result and builds it again with the login on a yes. The scope cuts and
 * lowers the hosts it stores with the same helpers it uses to judge a URL, so an exact text
 * comparison is enough. The two masks stand apart and also accept text that is no URL.
 */
#include "core/capture/rtsp_url.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/base/text.hpp"

namespace corvane::capture {
namespace {

constexpr std::string_view kSchemeSeparator = "://";

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A scheme as URLs spell one: a letter, then letters, digits, "+", "-" or ".". The refusal only
// repeats text of this form, so that no user name or password typed before a later "://" can reach
// the message.
bool scheme_shaped(std::string_view scheme) {
  if (scheme.empty() || scheme.size() > 32 || !ascii_alpha(scheme.front())) return false;
  for (char c : scheme) {
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// True for empty text, so a host with a bare ":" and no port number behind it still counts as a
// host.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (!ascii_digit(c)) return false;
  }
  return true;
}

// The authority of `rest` (the text after "://", or a setting without one) after its last "@".
std::string_view host_port_part(std::string_view rest) {
  // The path is cut off before the "@" is looked for, so an "@" in a path or query cannot move the
  // host: "cam/a@b" gives "cam", "u:p@cam:554/a" gives "cam:554".
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

// "[v6]" or "[v6]:digits": the address inside the brackets; none otherwise.
std::optional<std::string_view> bracketed_host(std::string_view part) {
  // Callers have checked that part starts with "[", so close is at least 1 and the length close -
  // 1 cannot wrap. For "[fe80::1]:554" close is 8, which leaves the 7 characters "fe80::1".
  const std::size_t close = part.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view after = part.substr(close + 1);
  if (!after.empty() && (after.front() != ':' || !all_digits(after.substr(1)))) return std::nullopt;
  return part.substr(1, close - 1);
}

std::optional<std::string> lowered_host(std::string_view host) {
  if (host.empty()) return std::nullopt;
  return text::ascii_lower(host);
}

}  // namespace

std::optional<std::string> url_host(std::string_view url) {
  const std::size_t separator = url.find(kSchemeSeparator);
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view part = host_port_part(url.substr(separator + kSchemeSeparator.size()));
  if (part.starts_with('[')) {
    const auto inside = bracketed_host(part);
    return inside ? lowered_host(*inside) : std::nullopt;
  }
  // The first colon counts, so an IPv6 address without brackets is refused: in "fe80::1" the text
  // after it is ":1", which is not all digits.
  const std::size_t colon = part.find(':');
  if (colon != std::string_view::npos && !all_digits(part.substr(colon + 1))) return std::nullopt;
  return lowered_host(part.substr(0, colon));
}

void CredentialScope::allow(std::string_view address) {
  address = text::trim_white(address);
  std::optional<std::string> host;
  if (address.find(kSchemeSeparator) != std::string_view::npos) {
    host = url_host(address);
  } else {
    const std::string_view part = host_port_part(address);
    // One colon marks a port ("cam:554" gives "cam"); two or more are taken for a bare IPv6
    // address, which is kept whole.
    const std::size_t colons = static_cast<std::size_t>(std::count(part.begin(), part.end(), ':'));
    if (part.starts_with('[')) {
      if (const auto inside = bracketed_host(part)) host = lowered_host(*inside);
    } else if (colons == 1) {
      host = lowered_host(part.substr(0, part.find(':')));
    } else {
      host = lowered_host(part);  // a name, an IPv4 address or a bare IPv6 address
    }
  }
  if (host && std::find(hosts_.begin(), hosts_.end(), *host) == hosts_.end()) hosts_.push_back(std::move(*host));
}

bool CredentialScope::allows(std::string_view url) const {
  const auto host = url_host(text::trim_white(url));
  return host && std::find(hosts_.begin(), hosts_.end(), *host) != hosts_.end();
}

Result<std::string> build_scoped_rtsp_url(std::string_view address, const std::optional<RtspCredentials>& credentials,
                                          const CredentialScope& scope) {
  // The finished URL is judged, not the address, because url_host finds no host before a "://" is
  // there. An address that brings its own login keeps it in this URL, whatever the scope says.
  auto bare = build_rtsp_url(address, std::nullopt);
  if (!bare || !credentials || !scope.allows(*bare)) return bare;
  return build_rtsp_url(address, credentials);
}

Result<std::string> build_rtsp_url(std::string_view address, const std::optional<RtspCredentials>& credentials) {
  const std::string_view trimmed = text::trim_white(address);
  if (trimmed.empty()) return fail(std::string(kEmptyCameraAddressText));

  const std::size_t separator = trimmed.find(kSchemeSeparator);
  std::string url = separator == std::string_view::npos ? fmt::format("rtsp://{}", trimmed) : std::string(trimmed);

  const std::size_t scheme_end = url.find(kSchemeSeparator);
  const std::string_view scheme = std::string_view(url).substr(0, scheme_end);
  if (const std::string lower = text::ascii_lower(scheme); lower != "rtsp" && lower != "rtsps") {
    return failf("摄像头地址只支持 rtsp:// 或 rtsps://，请检查摄像头地址（当前协议：{}）",
                 scheme_shaped(scheme) ? scheme : std::string_view("无法识别"));
  }

  if (!credentials || (credentials->username.empty() && credentials->password.empty())) return url;
  const std::string_view rest = std::string_view(url).substr(scheme_end + kSchemeSeparator.size());
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return url;
  return fmt::format("{}://{}:{}@{}", scheme, percent_encode_userinfo(credentials->username),
                     percent_encode_userinfo(credentials->password), rest);
}

std::string percent_encode_userinfo(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (ascii_alpha(c) || ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // Without the unsigned cast a byte above 0x7F could be negative and index outside kHex. "@"
      // is 0x40 and becomes "%40", so a password holding one cannot end the login early.
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string mask_url_password(std::string_view url) {
  const std::size_t separator = url.find(kSchemeSeparator);
  if (separator == std::string_view::npos) return std::string(url);
  const std::string_view scheme = url.substr(0, separator);
  const std::string_view rest = url.substr(separator + kSchemeSeparator.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view user = authority.substr(0, at);
  const std::string_view host = authority.substr(at + 1);
  if (const std::size_t colon = user.find(':'); colon != std::string_view::npos) {
    return fmt::format("{}://{}:***@{}{}", scheme, user.substr(0, colon), host, path);
  }
  return std::string(url);
}

std::string redact_url_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Everything before from is already in out. Each round that goes on moves it past one more
  // "://", so the loop ends.
  std::size_t from = 0;
  while (true) {
    const std::size_t separator = text.find(kSchemeSeparator, from);
    if (separator == std::string_view::npos) {
      out.append(text.substr(from));
      return out;
    }
    const std::size_t span_start = separator + kSchemeSeparator.size();
    out.append(text.substr(from, span_start - from));
    std::size_t span_end = text.find_first_of(" \"#'/?\\", span_start);
    if (span_end == std::string_view::npos) span_end = text.size();
    const std::size_t at = text.substr(span_start, span_end - span_start).rfind('@');
    if (at != std::string_view::npos && at != 0) {
      out.append("***");
      from = span_start + at;  // the "@" and what follows are copied by the next round
    } else {
      from = span_start;
    }
  }
}

}  // namespace corvane::capture
