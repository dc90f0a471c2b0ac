#include "core/ws/backend_url.hpp"

#include <algorithm>
#include <memory>

#include "core/base/text.hpp"
#include "core/net/url.hpp"

namespace corvane::ws {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  return out;
}

// Any white space (ASCII or Unicode), any control character (C0, DEL, C1), or bytes that are not
// UTF-8.
bool has_blank_or_control(std::string_view text) {
  if (!text::is_valid_utf8(text)) return true;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto step = text::decode_utf8(text, pos);
    const char32_t cp = step.cp;
    if (text::is_white_space(cp) || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    pos += step.len;
  }
  return false;
}

bool host_chars_ok(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) {
    return false;
  }
  return std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// What libcurl's parser sees: the host (lower case) when the URL parses and carries no user info.
std::optional<std::string> curl_host(const std::string& url) {
  const auto parsed = net::parse_url(url);
  if (!parsed || parsed->has_userinfo() || !parsed->host) return std::nullopt;
  return ascii_lower(*parsed->host);
}

bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto step = text::decode_utf8(text, pos);
    if (step.valid && text::is_white_space(step.cp)) return true;
    pos += step.len;
  }
  return false;
}

}  // namespace

std::optional<std::string> normalize_backend_url(std::string_view url) {
  const std::string_view text = text::trim_white(url);
  if (text.empty() || has_blank_or_control(text)) return std::nullopt;
  if (text.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = ascii_lower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const std::string_view rest = text.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  const auto colon = authority.find(':');
  const std::string host = ascii_lower(authority.substr(0, colon));
  if (!host_chars_ok(host)) return std::nullopt;
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
  }
  if (host != "localhost" && host != "127.0.0.1" && scheme != "https") return std::nullopt;
  std::string normalized(text::trim_trailing_slashes(text));
  // A second opinion from the parser the HTTP client uses: the host it would contact must be ours.
  if (curl_host(normalized) != host) return std::nullopt;
  return normalized;
}

std::optional<BackendCoordinates> check_backend_coordinates(std::string_view url, std::string_view key) {
  const std::string_view trimmed_key = text::trim_white(key);
  if (trimmed_key.empty() || has_white_space(trimmed_key)) return std::nullopt;
  auto normalized = normalize_backend_url(url);
  if (!normalized) return std::nullopt;
  return BackendCoordinates{std::move(*normalized), std::string(trimmed_key)};
}

}  // namespace corvane::ws
