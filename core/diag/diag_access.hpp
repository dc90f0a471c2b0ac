#pragma once
// What the diagnostics traffic shares: the one HTTP client of its requests and the choice of the
// web application's base under which the hub API's paths are called.
//
// Threading: any thread. The client is built once per process, at its first use.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/http_client.hpp"

namespace corvane::diag {

// The hub API's path of every diagnostics upload, appended to the upload context's base.
inline constexpr std::string_view kDiagEventsPath = "/api/devices/diag-events";

// Requests of the diagnostics traffic: 10 s each, replies read up to 1 MiB.
class DiagHttpClient {
 public:
  net::HttpRequest request(std::string method, std::string url, net::HttpHeaders headers, std::string body = {}) const;
};

// The process's diagnostics client; every call returns the same object.
std::shared_ptr<const DiagHttpClient> diag_http_client();

// For each candidate in order: skipped when absent or blank; its web application base
// (env::web_app_base_for_api_base of the trimmed text) is returned when there is one and the brand
// accepts it (env::api_base_matches_brand). None when no candidate passes.
std::optional<std::string> pick_hub_web_base(std::optional<std::string_view> first,
                                             std::optional<std::string_view> second,
                                             std::optional<std::string_view> brand);

}  // namespace corvane::diag
