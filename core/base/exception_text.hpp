#pragma once
// The text of a caught exception, for log lines and error results.
#include <exception>
#include <string>
#include <string_view>

namespace corvane {

// what() of a std::exception; the text itself when a std::string or a C string was thrown;
// `other` for any other payload and for a null pointer.
std::string exception_text(const std::exception_ptr& error, std::string_view other = "unknown exception");

}  // namespace corvane
