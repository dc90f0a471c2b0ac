#pragma once
// Results and errors: operations return a value or a plain-text error, never throw across modules.
#include <expected>
#include <string>
#include <utility>

#include <fmt/core.h>

namespace corvane {

// The error text is what the user, the page or a peer sees: a snake_case code, an UPPER_CASE code
// or a sentence. A sentence written for the log may carry a snake_case `code` beside it, from which
// the page says the failure in its own language.
struct Error {
  std::string text;
  std::string code = {};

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

// A failure the page words from `code`; `text` stays the log's sentence.
inline std::unexpected<Error> fail_coded(std::string code, std::string text) {
  return std::unexpected<Error>(Error{std::move(text), std::move(code)});
}

// The same error under a code of its own, unless it carries one already.
inline std::unexpected<Error> with_code(std::string code, Error error) {
  if (error.code.empty()) error.code = std::move(code);
  return std::unexpected<Error>(std::move(error));
}

inline Status ok() { return {}; }

}  // namespace corvane
