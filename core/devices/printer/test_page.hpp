#pragma once
// A one-page US Letter PDF for test prints: title, printer name, time and a fixed sentence in
// Helvetica, uncompressed, no embedded fonts, so every engine and printer can handle it.
#include <string>
#include <string_view>

#include "core/base/clock.hpp"

namespace corvane::devices {

// The body of a PDF literal string: "(", ")" and "\" escaped, printable ASCII kept, anything else "?".
std::string pdf_escape_text(std::string_view text);

// The PDF bytes; the time line is the clock's wall time in local time.
std::string build_test_page_pdf(std::string_view printer_name, std::string_view title,
                                const Clock& clock = system_clock());

}  // namespace corvane::devices
