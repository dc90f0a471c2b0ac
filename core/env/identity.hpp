#pragma once
// Who the hub is and where it may talk to: the local API port, the computer name, pairing codes and
// the API-base rules. None of these fail or log; invalid input gives the default or nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.hpp"

namespace corvane::env {

inline constexpr std::uint16_t kDefaultWsPort = 18443;

// An environment variable as text; none when unset or not valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

// CORVANE_WS_PORT: decimal digits with at most one leading "+", 1-65535; anything else (unset,
// empty, blanks, 0, too large) gives 18443.
std::uint16_t ws_port();

// COMPUTERNAME, then HOSTNAME (used as they are, even empty), then the kernel's host name, then "hub".
std::string host_name();

// Six digits from "2" to "9", each from the top three bits of a random 32-bit word.
std::string generate_pairing_code();

// Whether the host (lower case) is the domain or ends with "." and the domain; never for an empty domain.
bool host_in_domain(std::string_view host, std::string_view domain);

// The API base without outer white space and trailing "/", when it is http(s) to localhost or
// 127.0.0.1, or https to a known brand's web domain or a subdomain of one; nothing otherwise. The
// host is the one libcurl's URL parser sees; an address with user info is refused. Letter case,
// port, path and query are kept as written.
std::optional<std::string> normalize_api_base(std::string_view text);

// Whether the API base may belong to the brand: true without a brand, for a brand id outside the
// known ones, and for the main brand's domain or loopback hosts; otherwise the host must be the
// brand's web domain or a subdomain of it. An address with user info never matches.
bool api_base_matches_brand(std::optional<std::string_view> brand, std::string_view api_base);

// The web application's base for an API base: the "wms." host becomes "app.", a bare domain gets
// "app." in front, "app." and loopback hosts stay; nothing for other hosts or a refused API base.
std::optional<std::string> web_app_base_for_api_base(std::string_view text);

}  // namespace corvane::env
