#pragma once
// Warnings of the bindings module, written to the hub log. Callers never pass token hashes or raw
// file text.
#include <string_view>

namespace corvane::ws {

void log_bindings_warning(std::string_view text);

}  // namespace corvane::ws
