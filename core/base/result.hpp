#pragma once
// Results and errors: operations return a value or a plain-text error, never throw across modules.
#include <expected>
#include <string>
#include <utility>

#include <fmt/core.h>

namespace corvane {

// The error text is what the user, the page or a peer sees: a snake_case code, an UPPER_CASE code
// or a sentence.
struct Error {
  std::string text;

  const std::string& message() const { return text; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Void results.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error{std::move(text)}); }

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error{fmt::format(format, std::forward<Args>(args)...)});
}

inline Status ok() { return {}; }

}  // namespace corvane
