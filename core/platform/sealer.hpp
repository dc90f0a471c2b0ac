#pragma once
// Sealing the secrets that config.toml holds, bound to the user account: a per-user 32-byte key
// file outside the configuration folder and libsodium's secretbox. A sealed value is stored as
// "sealed:v1:" followed by standard Base64 of the nonce and the ciphertext.
//
// The key file is created on the first seal (never on unseal). A key file that exists but cannot
// be read or has the wrong size is never replaced, since that would orphan every value sealed
// with it: sealing then fails. Error texts name files and causes, never values.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/base/toml_codec.hpp"

namespace corvane::platform {

inline constexpr std::string_view kSealedPrefix = "sealed:v1:";

// `$XDG_DATA_HOME/QuilloryHub/secret.key`, else `~/.local/share/QuilloryHub/secret.key`
// (a relative XDG_DATA_HOME is ignored; without HOME the account's home folder).
Result<std::filesystem::path> default_sealer_key_path();

class SecretSealer final : public codec::Sealer {
 public:
  // Uses the key file at this path.
  explicit SecretSealer(std::filesystem::path key_file);
  // The current user's key file (default_sealer_key_path). When no location can be found, every
  // seal and unseal fails.
  static SecretSealer for_current_user();

  bool is_sealed(std::string_view stored) const override;
  Result<std::string> seal(std::string_view plain) const override;
  Result<std::string> unseal(std::string_view sealed) const override;

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::filesystem::path key_file_;  // empty: no place for a key
};

}  // namespace corvane::platform
