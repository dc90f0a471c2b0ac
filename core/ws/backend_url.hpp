#pragma once
// The rule for the backend coordinates a page hands the hub (the database service's URL and its
// public key), shared by pair completion and `hub.cloud_bind`: https, or http only to localhost or
// 127.0.0.1; a plain host name (letters, digits, "-" and "."), an optional numeric port, no user
// info, query or fragment, no white space or control characters. The host and user info are also
// read with libcurl's URL parser, and both readings must agree. A host other than localhost or
// 127.0.0.1 must be a brand backend domain of the build (env::brand_backend_domains) or one of the
// configuration's extra backend domains, or a subdomain of one.
//
// Also the rule that keeps the cloud section's coordinates with the bindings that rely on them.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/config/hub_config.hpp"
#include "core/ws/bindings.hpp"

namespace corvane::ws {

enum class BackendUrlRefusal : std::uint8_t {
  kMalformed,    // not a URL of the form above
  kForeignHost,  // well formed, but its host is in none of the backend domains
};

// The URL trimmed of white space and with every trailing "/" removed, or why it is refused.
// `extra_domains`: the configuration's `extra_backend_domains`; an entry that is not a domain name
// with a dot (after trimming, lower-casing and dropping one leading ".") is ignored.
std::expected<std::string, BackendUrlRefusal> normalize_backend_url(std::string_view url,
                                                                    std::span<const std::string> extra_domains);

struct BackendCoordinates {
  std::string supabase_url;  // normalized
  std::string supabase_anon_key;
};

// Both texts trimmed; the key must be non-empty and hold no white space at all (kMalformed), the
// URL must pass normalize_backend_url.
std::expected<BackendCoordinates, BackendUrlRefusal> check_backend_coordinates(
    std::string_view url, std::string_view key, std::span<const std::string> extra_domains);

// Who other than a caller of `origin` (none: a local program without an Origin header) relies on
// the cloud section's backend coordinates, as the roster says. Every binding with cloud
// credentials talks to the cloud with them, and so does the legacy slot once `hub.cloud_bind` has
// set its organisation.
// Whether a binding holds cloud credentials: a hub row id and a device proof, both non-empty.
bool has_cloud_credentials(const BindingEntry& entry);

struct BackendUsers {
  bool other_origin_binding = false;   // an entry of another origin with a row id and a device proof
  bool legacy_slot_elsewhere = false;  // the legacy slot is claimed by another origin
};
BackendUsers backend_users(const BindingsFile& roster, std::optional<std::string_view> origin);

// Whether writing `wanted` into the cloud section would replace coordinates that another binding
// relies on: the section holds a URL and a key, `wanted` differs from them, and another origin's
// binding or the legacy slot (in use, not the caller's) relies on them.
bool backend_coordinates_taken(const config::CloudSection& cloud, const BackendUsers& users,
                               const BackendCoordinates& wanted);

}  // namespace corvane::ws
