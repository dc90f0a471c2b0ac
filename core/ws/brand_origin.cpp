/*
 * Cuts an origin down to its bare host, lower-cases it and returns the first brand, in table
 * order, whose web domain is that host or a parent of it.
 */
#include "core/ws/brand_origin.hpp"

#include "core/base/text.hpp"
#include "core/env/brand.hpp"

namespace corvane::ws {
namespace {

std::string_view host_of(std::string_view origin) {
  constexpr std::string_view kScheme = "://";
  if (const auto at = origin.find(kScheme); at != std::string_view::npos) {
    origin.remove_prefix(at + kScheme.size());
    if (const auto next = origin.find(kScheme); next != std::string_view::npos) origin = origin.substr(0, next);
  }
  return origin.substr(0, origin.find_first_of("/:?#"));
}

using text::ascii_lower;

}  // namespace

std::optional<std::string> brand_for_origin(std::string_view origin) {
  const std::string host = ascii_lower(host_of(origin));
  if (host.empty()) return std::nullopt;
  for (const std::string_view id : env::kBrandIds) {
    const auto domain = env::brand_web_domain(id);
    if (!domain || domain->empty()) continue;
    if (host == *domain) return std::string(id);
    // The dot check keeps lookalikes out: for shop.example, pos.shop.example passes, while
    // myshop.example has the same ending but a "y" before it.
    if (host.size() > domain->size() && host.ends_with(*domain) && host[host.size() - domain->size() - 1] == '.') {
      return std::string(id);
    }
  }
  return std::nullopt;
}

}  // namespace corvane::ws
