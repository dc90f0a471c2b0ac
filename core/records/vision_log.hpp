#pragma once
// Warnings of the vision stores (detection outbox, ONVIF resolution cache): to the hub log under the
// emitting module's target, or to a test hook. Callers never pass credentials.
#include <functional>
#include <string_view>

namespace corvane::records {

void log_vision_warning(std::string_view target, std::string_view text);

// Receives every warning (its text) instead of the hub log while set; empty restores it (tests).
void set_vision_log_hook(std::function<void(std::string_view)> hook);

}  // namespace corvane::records
