/*
 * Reads the hub's port and host name from the environment, makes pairing codes, and decides which
 * API addresses are acceptable. Each address check finds the host twice, by cutting the text and
 * through net::parse_url, and accepts a brand's host only when both readings agree.
 * normalize_api_base is the gate: web_app_base_for_api_base passes its input through it and then
 * the address it has built. api_base_matches_brand does its own splitting, because it also takes
 * text without a scheme. No state is kept between calls.
 */
#include "core/env/identity.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include <unistd.h>

#include "core/base/codec_internal.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/env/brand.hpp"
#include "core/net/url.hpp"

namespace corvane::env {

std::optional<std::string> env_utf8(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  // Copied at once, because a later setenv or putenv may invalidate the pointer getenv returned.
  return std::string(value);
}

std::uint16_t ws_port() {
  auto text = env_utf8("CORVANE_WS_PORT");
  if (!text) return kDefaultWsPort;
  const auto value = text::parse_u64(*text);
  // The range is checked before the cast, which would otherwise turn 65537 into 1.
  if (!value || *value == 0 || *value > 65535) return kDefaultWsPort;
  return static_cast<std::uint16_t>(*value);
}

std::string host_name() {
  if (auto name = env_utf8("COMPUTERNAME")) return *name;
  if (auto name = env_utf8("HOSTNAME")) return *name;
  // Zero-filled, and gethostname is given one byte less, so the text stays terminated even if a
  // long name is cut.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer - 1) == 0 && buffer[0] != '\0' && text::is_valid_utf8(buffer)) {
    return buffer;
  }
  return "hub";
}

std::string generate_pairing_code() {
  std::string code;
  // The shift leaves 0 to 7, so all eight digits are equally likely without a modulo: 0xA0000000
  // >> 29 is 5, which gives '7'.
  for (int i = 0; i < 6; ++i) code.push_back(static_cast<char>('2' + (random_u32() >> 29)));
  return code;
}

bool host_in_domain(std::string_view host, std::string_view domain) {
  // Callers pass "" for a brand without a domain. Without this test an empty host, or one ending
  // in ".", would match it.
  if (domain.empty()) return false;
  if (host == domain) return true;
  // The size test comes first so that the index cannot wrap. For "shop.test", the host
  // "myshop.test" has 'y' at index 11 - 9 - 1 = 1 and is refused, while "a.shop.test" has '.'
  // there and matches.
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

namespace {

constexpr std::string_view kSeparator = "://";

// The text from `rest` up to the first "/", "\", ":", "?" or "#".
std::string_view host_prefix(std::string_view rest) { return rest.substr(0, rest.find_first_of("/\\:?#")); }

// What libcurl's URL parser, which the HTTP client uses, reads from a URL.
struct UrlView {
  bool parsed = false;
  bool has_userinfo = false;
  std::string host;  // lower case
};

UrlView url_view(const std::string& url) {
  UrlView view;
  const auto parsed = net::parse_url(url, {.any_scheme = true, .allow_space = true});
  if (!parsed) return view;
  // Set before the host test, so user info is reported even when the URL has no host and `parsed`
  // stays false.
  view.has_userinfo = parsed->has_userinfo();
  if (parsed->host) {
    view.parsed = true;
    view.host = text::ascii_lower(*parsed->host);
  }
  return view;
}

// The plain host step is trusted only where the parser agrees with it: same host, no user info.
bool parser_agrees(const UrlView& view, std::string_view host) {
  // The comparison is exact, so `host` must arrive in lower case, as view.host is.
  return view.parsed && !view.has_userinfo && view.host == host;
}

bool is_loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1"; }

// Whether the host is a known brand's web domain or a subdomain of one.
bool host_in_known_domain(std::string_view host) {
  for (std::string_view id : kKnownBrandIds) {
    if (host_in_domain(host, brand_web_domain(id).value_or(""))) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> normalize_api_base(std::string_view text) {
  std::string_view base = text::trim_white(text);
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.empty()) return std::nullopt;
  const std::size_t separator = base.find(kSeparator);
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string scheme = text::ascii_lower(base.substr(0, separator));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const std::string host = text::ascii_lower(host_prefix(base.substr(separator + kSeparator.size())));
  if (host.empty()) return std::nullopt;
  if (!parser_agrees(url_view(std::string(base)), host)) return std::nullopt;
  // Tested before the https rule, which makes loopback the one place where plain http passes.
  if (is_loopback_host(host)) return std::string(base);
  if (scheme != "https" || !host_in_known_domain(host)) return std::nullopt;
  return std::string(base);
}

bool api_base_matches_brand(std::optional<std::string_view> brand, std::string_view api_base) {
  // Only the text up to a second "://" counts; without "://" the host starts the text.
  std::string_view cut = api_base;
  std::string url;
  std::string host;
  const std::size_t first = cut.find(kSeparator);
  if (first == std::string_view::npos) {
    host = text::ascii_lower(host_prefix(cut));
    url = "https://" + std::string(cut);
  } else {
    const std::size_t second = cut.find(kSeparator, first + kSeparator.size());
    if (second != std::string_view::npos) cut = cut.substr(0, second);
    host = text::ascii_lower(host_prefix(cut.substr(first + kSeparator.size())));
    url = std::string(cut);
  }
  const UrlView view = url_view(url);
  // User info never matches, whatever the brand.
  if (view.has_userinfo) return false;
  const bool trusted_host = !host.empty() && parser_agrees(view, host);

  if (!brand) return true;
  const std::string_view trimmed = text::trim_white(*brand);
  if (trimmed.empty()) return true;
  const std::string id = text::ascii_lower(trimmed);
  const auto domain = brand_web_domain(id);
  if (!domain) return true;

  if (!trusted_host) return false;
  if (is_loopback_host(host) || host_in_domain(host, brand_web_domain(kMainBrandId).value_or(""))) return true;
  return host_in_domain(host, *domain);
}

std::optional<std::string> web_app_base_for_api_base(std::string_view text) {
  auto normalized = normalize_api_base(text);
  if (!normalized) return std::nullopt;
  const std::string_view base = *normalized;
  const std::size_t separator = base.find(kSeparator);
  const std::string_view scheme = base.substr(0, separator);
  const std::string_view rest = base.substr(separator + kSeparator.size());
  const std::string_view written_host = host_prefix(rest);
  const std::string host = text::ascii_lower(written_host);
  // Lower-casing ASCII keeps the length, so the tail starts right after the host and carries port,
  // path and query unchanged.
  const std::string_view tail = rest.substr(written_host.size());
  if (host.empty()) return std::nullopt;

  std::string web_host;
  if (host.starts_with("app.") || is_loopback_host(host)) {
    web_host = host;
  } else if (host.starts_with("wms.")) {
    web_host = "app." + host.substr(4);
  } else if (std::count(host.begin(), host.end(), '.') == 1) {
    web_host = "app." + host;
  } else {
    return std::nullopt;
  }
  // Checked again because the host has changed: if a known domain were itself "wms.x.test", the
  // new "app.x.test" would lie outside it.
  return normalize_api_base(std::string(scheme) + std::string(kSeparator) + web_host + std::string(tail));
}

}  // namespace corvane::env
