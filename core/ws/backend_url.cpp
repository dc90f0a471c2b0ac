/*
 * Decides whether backend coordinates are acceptable and whether storing them would pull them from
 * under another binding. check_backend_coordinates judges the key, then hands the URL to
 * normalize_backend_url, which takes it apart by hand, compares its host with the one from
 * net::parse_url and looks that host up in the allowed domains. Separately, backend_users sums up
 * a roster as two flags, and backend_coordinates_taken weighs them against the cloud section.
 * Nothing here keeps state or writes anything, so storing the result is left to the caller.
 */
#include "core/ws/backend_url.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "core/base/text.hpp"
#include "core/env/brand.hpp"
#include "core/env/identity.hpp"
#include "core/net/url.hpp"

namespace corvane::ws {
namespace {

using text::ascii_lower;

// Any white space (ASCII or Unicode), any control character (C0, DEL, C1), or bytes that are not
// UTF-8.
bool has_blank_or_control(std::string_view text) {
  // Checked first so that the loop below decodes only well-formed sequences.
  if (!text::is_valid_utf8(text)) return true;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto step = text::decode_utf8(text, pos);
    const char32_t cp = step.cp;
    if (text::is_white_space(cp) || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    pos += step.len;
  }
  return false;
}

// Expects a host already in lower case, since capitals are refused along with "_", "%", "[" and
// non-ASCII letters. "a..b", ".a.com" and "a.com." fail on their dots.
bool host_chars_ok(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) {
    return false;
  }
  return std::ranges::all_of(
      host, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

// What libcurl's parser sees: the host (lower case) when the URL parses and carries no user info.
std::optional<std::string> curl_host(const std::string& url) {
  const auto parsed = net::parse_url(url);
  if (!parsed || parsed->has_userinfo() || !parsed->host) return std::nullopt;
  return ascii_lower(*parsed->host);
}

// Unlike has_blank_or_control, this lets control characters and undecodable bytes pass: a bad
// sequence is stepped over, not reported.
bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto step = text::decode_utf8(text, pos);
    if (step.valid && text::is_white_space(step.cp)) return true;
    pos += step.len;
  }
  return false;
}

bool is_loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1"; }

// A configured extra domain as it is compared, or none when it is not a domain name with a dot.
std::optional<std::string> extra_domain(std::string_view text) {
  // " .Example.com " becomes "example.com". "intranet" is dropped for want of a dot, and
  // "..example.com" because one dot is still in front after the erase.
  std::string domain = ascii_lower(text::trim_white(text));
  if (domain.starts_with('.')) domain.erase(0, 1);
  if (!host_chars_ok(domain) || domain.find('.') == std::string::npos) return std::nullopt;
  return domain;
}

// The domains of every known brand count, not just those of one brand. The extra domains are
// cleaned again on each call, so the configuration may hold them as typed.
bool backend_host_allowed(std::string_view host, std::span<const std::string> extra_domains) {
  for (std::string_view id : env::kKnownBrandIds) {
    for (std::string_view domain : env::brand_backend_domains(id)) {
      if (env::host_in_domain(host, domain)) return true;
    }
  }
  for (const std::string& text : extra_domains) {
    const std::optional<std::string> domain = extra_domain(text);
    if (domain && env::host_in_domain(host, *domain)) return true;
  }
  return false;
}

}  // namespace

bool has_cloud_credentials(const BindingEntry& entry) {
  return entry.hub_row_id && !entry.hub_row_id->empty() && entry.device_token_hash && !entry.device_token_hash->empty();
}

std::expected<std::string, BackendUrlRefusal> normalize_backend_url(std::string_view url,
                                                                    std::span<const std::string> extra_domains) {
  const auto malformed = std::unexpected(BackendUrlRefusal::kMalformed);
  const std::string_view text = text::trim_white(url);
  if (text.empty() || has_blank_or_control(text)) return malformed;
  // Refused up front, so the authority cut out below can end only at "/" or at the end of the
  // text.
  if (text.find_first_of("?#") != std::string_view::npos) return malformed;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return malformed;
  const std::string scheme = ascii_lower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return malformed;
  const std::string_view rest = text.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return malformed;
  // The first colon splits host and port, so a bracketed IPv6 address leaves "[" as the start of
  // its host and fails host_chars_ok.
  const auto colon = authority.find(':');
  const std::string host = ascii_lower(authority.substr(0, colon));
  if (!host_chars_ok(host)) return malformed;
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
      return malformed;
    }
  }
  const bool loopback = is_loopback_host(host);
  if (!loopback && scheme != "https") return malformed;
  std::string normalized(text::trim_trailing_slashes(text));
  // A second opinion from the parser the HTTP client uses: the host it would contact must be ours.
  if (curl_host(normalized) != host) return malformed;
  // Tested last, so kForeignHost is reported only for a URL whose form has passed every other
  // test.
  if (!loopback && !backend_host_allowed(host, extra_domains)) return std::unexpected(BackendUrlRefusal::kForeignHost);
  return normalized;
}

std::expected<BackendCoordinates, BackendUrlRefusal> check_backend_coordinates(
    std::string_view url, std::string_view key, std::span<const std::string> extra_domains) {
  // The key is judged before the URL: a bad key gives kMalformed even when the host would be
  // foreign.
  const std::string_view trimmed_key = text::trim_white(key);
  if (trimmed_key.empty() || has_white_space(trimmed_key)) return std::unexpected(BackendUrlRefusal::kMalformed);
  auto normalized = normalize_backend_url(url, extra_domains);
  if (!normalized) return std::unexpected(normalized.error());
  return BackendCoordinates{std::move(*normalized), std::string(trimmed_key)};
}

BackendUsers backend_users(const BindingsFile& roster, std::optional<std::string_view> origin) {
  // A caller without an origin compares as "", so entries with a non-empty origin count as someone
  // else's.
  const std::string_view caller = origin.value_or("");
  BackendUsers users;
  users.other_origin_binding = std::ranges::any_of(roster.entries, [&](const BindingEntry& entry) {
    return entry.origin != caller && has_cloud_credentials(entry);
  });
  // An unclaimed slot is no page's: the bindings of whoever set it up are counted above.
  if (roster.legacy_slot && roster.legacy_slot->claimed_origin) {
    users.legacy_slot_elsewhere = *roster.legacy_slot->claimed_origin != caller;
  }
  return users;
}

bool backend_coordinates_taken(const config::CloudSection& cloud, const BackendUsers& users,
                               const BackendCoordinates& wanted) {
  // A section with only one of the two values set has no usable pair to protect.
  if (cloud.supabase_url.empty() || cloud.supabase_anon_key.empty()) return false;
  // Writing the same pair again changes nothing for the others, so it is allowed whoever relies on
  // it.
  if (cloud.supabase_url == wanted.supabase_url && cloud.supabase_anon_key == wanted.supabase_anon_key) return false;
  // A slot claimed elsewhere does not block by itself; the cloud section must also be enabled and
  // name an organisation.
  const bool legacy_in_use = cloud.enabled && !cloud.organization_id.empty();
  return users.other_origin_binding || (legacy_in_use && users.legacy_slot_elsewhere);
}

}  // namespace corvane::ws
