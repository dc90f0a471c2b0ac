#pragma once
// Warnings of the edge automation records and the WES outbox, on the hub log; tests catch them
// through the hook.
#include <functional>
#include <string_view>

namespace corvane::edge {

void log_edge_warning(std::string_view text);

// Receives every line instead of the default output while set; empty restores it (tests).
void set_edge_log_hook(std::function<void(std::string_view)> hook);

}  // namespace corvane::edge
