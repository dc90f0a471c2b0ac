#pragma once
// HTTP status codes as replies report them; light enough for any file that reads a reply's status.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::net {

// A success: any 2xx code.
constexpr bool is_2xx(int status) { return status >= 200 && status <= 299; }

// The registered reason phrase of an HTTP status code; none for an unregistered code.
std::optional<std::string_view> http_reason_phrase(int status);

// The status as "404 Not Found"; a code without a registered phrase gives "599 <unknown status code>".
std::string status_display(int status);

}  // namespace corvane::net
