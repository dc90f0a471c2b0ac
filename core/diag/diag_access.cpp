/*
 * Gives diagnostics one shared HTTP client whose requests carry a time limit and a cap on the
 * reply size, and picks a web base that fits the brand from two candidate addresses.
 */
#include "core/diag/diag_access.hpp"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <utility>

#include "core/base/text.hpp"
#include "core/env/identity.hpp"

namespace corvane::diag {

namespace {
constexpr std::chrono::seconds kRequestLimit{10};
constexpr std::size_t kMaxReplyBytes = 1024 * 1024;
}  // namespace

net::HttpRequest DiagHttpClient::request(std::string method, std::string url, net::HttpHeaders headers,
                                         std::string body) const {
  // Both limits are filled in here, so a caller cannot choose its own.
  return net::bounded_request(std::move(method), std::move(url), std::move(headers), std::move(body), kRequestLimit,
                              kMaxReplyBytes);
}

std::shared_ptr<const DiagHttpClient> diag_http_client() {
  // Immutable once made: one for the process serves every caller.
  static const std::shared_ptr<const DiagHttpClient> client = std::make_shared<const DiagHttpClient>();
  return client;
}

std::optional<std::string> pick_hub_web_base(std::optional<std::string_view> first,
                                             std::optional<std::string_view> second,
                                             std::optional<std::string_view> brand) {
  // Order is preference. A candidate that is absent, blank, without a web base or of another brand
  // is passed over, so the second can still win; the derived base is returned, not the address
  // given.
  for (const std::optional<std::string_view>& candidate : {first, second}) {
    if (!candidate) continue;
    const std::string_view trimmed = text::trim_white(*candidate);
    if (trimmed.empty()) continue;
    std::optional<std::string> base = env::web_app_base_for_api_base(trimmed);
    if (!base) continue;
    if (env::api_base_matches_brand(brand, *base)) return base;
  }
  return std::nullopt;
}

}  // namespace corvane::diag
