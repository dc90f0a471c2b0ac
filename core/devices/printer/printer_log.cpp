#include "core/devices/printer/printer_log.hpp"

#include <spdlog/spdlog.h>

namespace corvane::devices {

// Diagnostic lines are for debugging sessions only.
void printer_diag_log(std::string_view line) { spdlog::debug("{}", line); }

}  // namespace corvane::devices
