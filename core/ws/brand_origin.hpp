#pragma once
// The brand a web origin belongs to, by its host: a brand's web domain or any subdomain of it.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::ws {

// "quillory", "tavrin", "quessel" or "ombrak"; none for any other host (an empty one included).
// The scheme is not examined; letter case does not matter.
std::optional<std::string> brand_for_origin(std::string_view origin);

}  // namespace corvane::ws
