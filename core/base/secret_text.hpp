#pragma once
// A secret held by a record (passwords, device tokens, private keys). It holds either the plain value
// or a sealed text read from a file that could not be opened here (sealed for another account, or a
// damaged key file): such a value counts as missing and is written back unchanged, never re-sealed
// as if it were plain. Nothing prints it: it has no stream or format output.
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string plain) : text_(std::move(plain)) {}

  // A sealed text that could not be opened.
  static SecretText unopened(std::string sealed) {
    SecretText secret(std::move(sealed));
    secret.unopened_ = true;
    return secret;
  }

  // The plain value; none when the stored value could not be opened.
  std::optional<std::string_view> plain() const {
    if (unopened_) return std::nullopt;
    return std::string_view(text_);
  }
  bool is_unopened() const { return unopened_; }
  // The sealed text kept for writing back (only when is_unopened()).
  const std::string& unopened_text() const { return text_; }

  bool operator==(const SecretText&) const = default;

  // Test output only shows which state the secret is in.
  friend void PrintTo(const SecretText& secret, std::ostream* out);

 private:
  std::string text_;
  bool unopened_ = false;
};

}  // namespace corvane
