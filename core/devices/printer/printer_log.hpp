#pragma once
// Where the printer's diagnostic lines go when the caller names no other place.
#include <string_view>

namespace corvane::devices {

void printer_diag_log(std::string_view line);

}  // namespace corvane::devices
