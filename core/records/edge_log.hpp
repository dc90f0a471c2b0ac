#pragma once
// Log lines of the edge automation records and the WES outbox. One place, so the lines can move onto
// the hub logger as a whole.
#include <functional>
#include <string_view>

namespace corvane::edge {

void log_edge_warning(std::string_view text);

// Receives every line instead of the default output while set; empty restores it (tests).
void set_edge_log_hook(std::function<void(std::string_view)> hook);

}  // namespace corvane::edge
