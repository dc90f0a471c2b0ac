#pragma once
// Warnings of the bindings module. One place, so the lines can move onto the hub logger as a whole.
// Callers never pass token hashes or raw file text.
#include <functional>
#include <string_view>

namespace corvane::ws {

void log_bindings_warning(std::string_view text);

// Receives every warning instead of the default output while set; empty restores it (tests).
void set_bindings_log_hook(std::function<void(std::string_view)> hook);

}  // namespace corvane::ws
