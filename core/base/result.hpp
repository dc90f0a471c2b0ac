#pragma once
// Results and errors: operations return a value or a plain-text error, never throw across modules.
#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include <fmt/core.h>

namespace corvane {

// The failures that code elsewhere tells apart. Callers branch on the kind, never on the text,
// which may be reworded or translated; a kind says what happened, not what the caller does about it.
enum class ErrorKind : std::uint8_t {
  kOther,               // nothing a caller tells apart
  kAuthRefused,         // a peer refused the credentials sent (HTTP 401 or 403)
  kServiceMissing,      // the service the work is handed to is not installed or does not answer
  kAcceptFailed,        // a listening socket failed to accept; trying again at once fails the same way
  kBuiltInAssetBroken,  // a resource compiled into the program could not be decoded
  kSchemaMismatch,      // the backend refused a table request as not fitting its tables (see cloud::RestClient)
  kTableMissing,        // the backend has no table of the request's name
  kDeviceRefused        // the system would not open a device: another program holds it, or this user may not
};

// The error text is what the user, the page or a peer sees: a snake_case code, an UPPER_CASE code
// or a sentence. A sentence written for the log may carry a snake_case `code` beside it, from which
// the page says the failure in its own language. `kind`, `status`, `peer_code` and `reason` are for the
// program's own branches and for callers that word the failure themselves.
struct Error {
  std::string text;
  std::string code = {};
  ErrorKind kind = ErrorKind::kOther;
  // The HTTP status of the peer's reply that failed the call; 0 when no reply decided it (no
  // connection, a time-out, a reply that broke off).
  int status = 0;
  // The code the peer's refusal names (the `code` member of its JSON reply); empty when none.
  std::string peer_code = {};
  // The cause alone, when the text puts the failing step in front of it ("cannot start <program>: "
  // + reason); empty when the text is the cause itself.
  std::string reason = {};

  const std::string& message() const { return text; }
  // The cause without the failing step in front of it.
  const std::string& cause() const { return reason.empty() ? text : reason; }
  bool operator==(const Error&) const = default;
};

// A value or an error. Dropping one unread hides a failure, so the compiler reports it; a caller
// that means to ignore an outcome says so with (void) and a reason.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  // From what std::expected's own members (transform, and_then) return.
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}

  // Two results: std::expected's own comparison would also take the right side as a plain value.
  // Both sides deduced, so that a plain value never converts to a Result to get here.
  template <std::same_as<Result> A, std::same_as<Result> B>
  friend bool operator==(const A& a, const B& b) {
    return static_cast<const std::expected<T, Error>&>(a) == static_cast<const std::expected<T, Error>&>(b);
  }
};

// Void results.
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error{std::move(text)}); }

// A failure that callers tell apart by `kind`.
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(Error{.text = std::move(text), .kind = kind});
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error{fmt::format(format, std::forward<Args>(args)...)});
}

template <class... Args>
std::unexpected<Error> failf(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error{.text = fmt::format(format, std::forward<Args>(args)...), .kind = kind});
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
