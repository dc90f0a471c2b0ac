#pragma once
// Checks an installer package against the minisign signature file beside it (pre-hashed Ed25519
// over the BLAKE2b-512 digest, plus the global signature over the trusted comment). Used by the
// update service before it stages and installs a package, by the hub's rollback, and by the
// in-app download over the bytes it received. Any thread; reads both files and changes nothing.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace corvane::update {

// Reason codes of a refused signature, in the order the checks run.
namespace signature_reason {
inline constexpr std::string_view kReadFailed = "signature_read_failed";
inline constexpr std::string_view kNotBase64OrText = "signature_not_base64_or_text";
inline constexpr std::string_view kNotUtf8 = "signature_not_utf8";
inline constexpr std::string_view kNestingTooDeep = "signature_nesting_too_deep";
inline constexpr std::string_view kPubkeyBase64Invalid = "pubkey_base64_invalid";
inline constexpr std::string_view kPubkeyNotUtf8 = "pubkey_not_utf8";
inline constexpr std::string_view kPubkeyLineMissing = "pubkey_line_missing";
inline constexpr std::string_view kPubkeyDecodeFailed = "pubkey_decode_failed";
inline constexpr std::string_view kDecodeFailed = "signature_decode_failed";
inline constexpr std::string_view kPackageOpenFailed = "package_open_failed";
inline constexpr std::string_view kPackageReadFailed = "package_read_failed";
inline constexpr std::string_view kMismatch = "signature_mismatch";
}  // namespace signature_reason

// A signature file larger than this is refused unread ("signature_read_failed").
inline constexpr std::size_t kMaxSignatureFileBytes = 64 * 1024;

// The update key of this build: the base64 text (152 characters) of the two-line minisign public key
// file, set by the build setting CORVANE_UPDATE_PUBKEY. Empty unless a release build sets it, and
// an empty key refuses every package ("pubkey_line_missing").
std::string_view update_public_key();

// The package path with ".sig" appended to its last component (pkg.msi -> pkg.msi.sig).
std::filesystem::path signature_path_for(const std::filesystem::path& package);

// Verifies `package` against the signature file `signature` with `public_key` (the 152-character
// wrapped form). The signature file holds the minisign text, or its base64, or the base64 of that.
// Success gives the verified trusted comment; a refusal gives one signature_reason code as the
// error text. The package is hashed as a stream, never read whole.
Result<std::string> verify_minisign(const std::filesystem::path& package, const std::filesystem::path& signature,
                                    std::string_view public_key);

// The same check over a package held in memory, with the signature file's text (any of its three
// forms, at most kMaxSignatureFileBytes) given as it is.
Result<std::string> verify_minisign_bytes(std::string_view package, std::string_view signature,
                                          std::string_view public_key);

}  // namespace corvane::update
