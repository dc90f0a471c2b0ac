#pragma once
// The rule for the backend coordinates a page hands the hub (the database service's URL and its
// public key), shared by pair completion and `hub.cloud_bind`: https, or http only to localhost or
// 127.0.0.1; a plain host name (letters, digits, "-" and "."), an optional numeric port, no user
// info, query or fragment, no white space or control characters. The host and user info are also
// read with libcurl's URL parser, and both readings must agree.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::ws {

// The URL trimmed of white space and with every trailing "/" removed, or none when refused.
std::optional<std::string> normalize_backend_url(std::string_view url);

struct BackendCoordinates {
  std::string supabase_url;  // normalized
  std::string supabase_anon_key;
};

// Both texts trimmed; the key must be non-empty and hold no white space at all, the URL must pass
// normalize_backend_url. None when either is refused.
std::optional<BackendCoordinates> check_backend_coordinates(std::string_view url, std::string_view key);

}  // namespace corvane::ws
