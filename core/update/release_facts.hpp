#pragma once
// The release facts a package's signature carries in its trusted comment, and the version rules
// both update programs share. The manifest beside a package is not signed; what may be installed
// is decided by these signed facts alone.
//   corvane-release version=<v> channel=<channel folder> expires=<unix seconds>
#include <compare>
#include <optional>
#include <string_view>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"

namespace corvane::update {

namespace release_reason {
inline constexpr std::string_view kFactsMissing = "release_facts_missing";
inline constexpr std::string_view kVersionMismatch = "release_version_mismatch";
inline constexpr std::string_view kChannelMismatch = "release_channel_mismatch";
inline constexpr std::string_view kExpired = "release_expired";
}  // namespace release_reason

// Checks a verified trusted comment: the line starts with "corvane-release", tokens are separated by
// single blanks, unknown tokens are ignored and `version`, `channel` and `expires` each appear exactly
// once. The version must match by versions_match, the channel exactly, and `now` must lie before
// `expires`. Errors: one release_reason code.
Status check_release_facts(std::string_view comment, std::string_view expected_version,
                           std::string_view expected_channel, WallTime now);

// Both texts trimmed of Unicode white space, every leading "v" and "V" removed, the rest compared byte
// for byte: v1.2.3 matches 1.2.3, but 1.2.3 matches neither 1.2.3.0 nor 01.2.3.
bool versions_match(std::string_view a, std::string_view b);

// Semantic Versioning 2.0.0 precedence (build metadata ignored); nothing when either text is not a
// valid version, which callers treat as unknown and refuse.
std::optional<std::strong_ordering> version_precedence(std::string_view a, std::string_view b);

}  // namespace corvane::update
