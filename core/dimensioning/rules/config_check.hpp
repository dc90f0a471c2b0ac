#pragma once
// The dimensioning station's configuration check, run before every measuring job and live capture
// and for the station status. Values that fail it are still loaded and kept in the file.
#include <optional>
#include <string>

#include "core/config/dimensioning_section.hpp"

namespace corvane::dimensioning {

// The message of the first rule the section breaks, or none when it may be used. Text comparisons
// are exact and case-sensitive; a NaN fails every range test.
std::optional<std::string> config_check_messages(const config::DimensioningSection& section);

}  // namespace corvane::dimensioning
