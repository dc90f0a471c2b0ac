/*
 * Compares versions and decides whether a signed release comment permits an installation. The
 * comment is cut into tokens, three facts are collected from them, and these are held against the
 * expected version, the expected channel and the current time, in that order; the first failure
 * gives the reason code. Two separate notions of version live here: versions_match compares text
 * after light trimming, while version_precedence parses strictly and ranks. The helpers work on
 * views into the caller's text and copy none of it.
 */
#include "core/update/release_facts.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/text.hpp"

namespace corvane::update {
namespace {

// Gives at least one part, even for an empty text, so callers may use front() unchecked.
// Neighbouring separators give empty parts: "1..2" becomes "1", "" and "2".
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool identifier_chars(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A numeric identifier without leading zeros.
bool numeric_identifier(std::string_view text) { return all_digits(text) && (text.size() == 1 || text[0] != '0'); }

// Numbers of any length, compared by value.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Relies on there being no leading zeros, so the longer number is the larger: 10 beats 9 by
  // length, and 12 beats 11 by text. No conversion means no overflow. parse_version rejects
  // leading zeros beforehand.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

struct Version {
  std::vector<std::string_view> core;        // major, minor, patch
  std::vector<std::string_view> prerelease;  // empty: a release
};

// Takes neither a leading "v" nor surrounding blanks: "v1.2.3" fails because "v1" is not a number.
std::optional<Version> parse_version(std::string_view text) {
  // Build metadata goes first, since it may hold a dash: in "1.0.0+a-b" the dash must not start a
  // pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.')) {
      if (!identifier_chars(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  Version version;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    // Cut at the first dash, so "1.2.3-rc-1.2" has the identifiers "rc-1" and "2". A bare "1.2.3-"
    // gives one empty identifier and is refused, which keeps an empty list meaning a release.
    version.prerelease = split(text.substr(dash + 1), '.');
    for (auto part : version.prerelease) {
      if (!identifier_chars(part) || (all_digits(part) && !numeric_identifier(part))) return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  version.core = split(text, '.');
  if (version.core.size() != 3) return std::nullopt;
  for (auto part : version.core) {
    if (!numeric_identifier(part)) return std::nullopt;
  }
  return version;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) return compare_numeric(a, b);
  // A number ranks below any identifier with a letter or dash, so 1.0.0-1 comes before
  // 1.0.0-alpha.
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;  // ASCII order
}

std::string_view strip_version(std::string_view text) {
  text = text::trim_white(text);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  return text;
}

std::unexpected<Error> release_refusal(std::string_view code) { return std::unexpected(Error{std::string(code)}); }

}  // namespace

bool versions_match(std::string_view a, std::string_view b) { return strip_version(a) == strip_version(b); }

std::optional<std::strong_ordering> version_precedence(std::string_view a, std::string_view b) {
  const auto left = parse_version(a);
  const auto right = parse_version(b);
  if (!left || !right) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if (auto order = compare_numeric(left->core[i], right->core[i]); order != 0) return order;
  }
  // A pre-release ranks below the release of the same numbers.
  if (left->prerelease.empty() || right->prerelease.empty()) {
    return right->prerelease.size() == left->prerelease.size() ? std::strong_ordering::equal
           : left->prerelease.empty()                          ? std::strong_ordering::greater
                                                               : std::strong_ordering::less;
  }
  const auto common = std::min(left->prerelease.size(), right->prerelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto order = compare_identifier(left->prerelease[i], right->prerelease[i]); order != 0) return order;
  }
  // With all shared identifiers equal, the longer list ranks higher: 1.0.0-rc is below 1.0.0-rc.1.
  // Numbers were already compared by value above, so rc.2 is below rc.10.
  return left->prerelease.size() <=> right->prerelease.size();
}

Status check_release_facts(std::string_view comment, std::string_view expected_version,
                           std::string_view expected_channel, WallTime now) {
  // The comment is not trimmed: a leading blank makes the first token empty, and a trailing one
  // leaves an empty last token; both are refused.
  const auto tokens = split(comment, ' ');
  if (tokens.front() != "corvane-release") return release_refusal(release_reason::kFactsMissing);
  std::optional<std::string_view> version, channel, expires;
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const auto token = tokens[i];
    if (token.empty()) return release_refusal(release_reason::kFactsMissing);  // not a single blank
    const auto equals = token.find('=');
    if (equals == std::string_view::npos) continue;
    // Cut at the first "=", so a value may itself contain one.
    const auto name = token.substr(0, equals);
    const auto value = token.substr(equals + 1);
    std::optional<std::string_view>* slot = name == "version"   ? &version
                                            : name == "channel" ? &channel
                                            : name == "expires" ? &expires
                                                                : nullptr;
    if (slot == nullptr) continue;
    // A repeated fact is refused instead of letting the first or last one win.
    if (slot->has_value() || value.empty()) return release_refusal(release_reason::kFactsMissing);
    *slot = value;
  }
  // The digit test bars a minus sign, which from_chars would accept for a signed type. A number
  // too large for 64 bits passes this test and is refused below by the error code.
  if (!version || !channel || !expires || !all_digits(*expires)) return release_refusal(release_reason::kFactsMissing);
  std::int64_t expiry = 0;
  const auto parsed = std::from_chars(expires->data(), expires->data() + expires->size(), expiry);
  if (parsed.ec != std::errc{} || parsed.ptr != expires->data() + expires->size()) {
    return release_refusal(release_reason::kFactsMissing);
  }
  if (!versions_match(*version, expected_version)) return release_refusal(release_reason::kVersionMismatch);
  if (*channel != expected_channel) return release_refusal(release_reason::kChannelMismatch);
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  // The expiry second itself is already too late: with expires=1000, a clock at 999.9 floors to
  // 999 and passes, while 1000.0 is refused.
  if (now_seconds >= expiry) return release_refusal(release_reason::kExpired);
  return ok();
}

}  // namespace corvane::update
