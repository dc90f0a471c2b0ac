#pragma once
// Warnings of the vision stores (detection outbox, ONVIF resolution cache). One place, so the lines
// can move onto the hub logger as a whole. Callers never pass credentials.
#include <functional>
#include <string_view>

namespace corvane::records {

void log_vision_warning(std::string_view text);

// Receives every warning instead of the default output while set; empty restores it (tests).
void set_vision_log_hook(std::function<void(std::string_view)> hook);

}  // namespace corvane::records
