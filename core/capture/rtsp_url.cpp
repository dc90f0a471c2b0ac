#include "core/capture/rtsp_url.hpp"

#include <fmt/core.h>

#include "core/env/env_text.hpp"

namespace corvane::framepipe {
namespace {

constexpr std::string_view kSchemeSeparator = "://";

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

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

}  // namespace

Result<std::string> build_rtsp_url(std::string_view address, const std::optional<RtspCredentials>& credentials) {
  const std::string_view trimmed = env::trim_space(address);
  if (trimmed.empty()) return fail(std::string(kEmptyCameraAddressText));

  const std::size_t separator = trimmed.find(kSchemeSeparator);
  std::string url = separator == std::string_view::npos ? fmt::format("rtsp://{}", trimmed) : std::string(trimmed);

  const std::size_t scheme_end = url.find(kSchemeSeparator);
  const std::string_view scheme = std::string_view(url).substr(0, scheme_end);
  if (const std::string lower = ascii_lower(scheme); lower != "rtsp" && lower != "rtsps") {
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

}  // namespace corvane::framepipe
