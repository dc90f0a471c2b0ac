/*
 * Keeps a small JSON file that records the digest of a pairing code and the time it was stamped.
 * Storing rewrites the file unconditionally, while verifying first reads it and rewrites it only
 * if the stamp is absent, too old or of another code. Both go through the same helper, so the
 * state they return is the one just written.
 */
#include "core/standalone/files/pairing_stamp.hpp"

#include <cerrno>

#include <unistd.h>

#include "core/base/atomic_file.hpp"
#include "core/base/hash.hpp"
#include "core/base/secure_compare.hpp"
#include "core/standalone/files/verified_json_file.hpp"

namespace corvane::standalone {
namespace {

// Also called by verify_standalone_pairing_code while it holds the file's lock.
Result<PairingState> store_stamp(const std::filesystem::path& folder, std::string_view code, const Clock& clock) {
  PairingState state{pairing_code_digest(code), clock.wall_now()};
  const std::string text = codec::write_json_indented(state);
  if (auto written = write_verified_json_file(folder / kPairingStampFileName, text); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return state;
}

}  // namespace

const codec::RecordInfo& describe(codec::Tag<PairingState>) {
  static const codec::RecordInfo info = codec::record<PairingState>("PairingState")
                                            .field("pairing_code_hash", &PairingState::pairing_code_hash)
                                            .alias("code_hash")
                                            .field("issued_at", &PairingState::issued_at);
  return info;
}

std::string pairing_code_digest(std::string_view code) { return sha256_hex(code); }

Result<PairingState> store_standalone_pairing_code(const std::filesystem::path& folder, std::string_view code,
                                                   const Clock& clock) {
  return store_stamp(folder, code, clock);
}

// Callers can't tell a missing stamp from a damaged one; verification answers both by writing a
// new stamp.
std::optional<PairingState> read_standalone_pairing(const std::filesystem::path& folder) {
  auto bytes = read_file_bytes(folder / kPairingStampFileName);
  if (!bytes) return std::nullopt;
  auto state = codec::read_json<PairingState>(*bytes);
  if (!state) return std::nullopt;
  return *state;
}

Result<std::optional<PairingState>> verify_standalone_pairing_code(const std::filesystem::path& folder,
                                                                   std::string_view code, const Clock& clock) {
  // The window commands and the supervisor both refresh the stamp: the check and the rewrite
  // happen under the file's lock, so neither replaces a stamp the other has just written.
  const VerifiedFileLock lock(folder / kPairingStampFileName);
  if (const auto stamp = read_standalone_pairing(folder)) {
    // At an age of 599 s the stamp is kept; at exactly 600 s it is replaced.
    const bool fresh = clock.wall_now() - stamp->issued_at < kPairingStampMaxAge;
    // Compares digests, since the code itself is not stored, and takes the same time wherever they
    // differ.
    if (fresh && constant_time_equals(stamp->pairing_code_hash, pairing_code_digest(code))) {
      // A successful result holding an empty optional, which tells the caller that nothing was
      // written.
      return std::optional<PairingState>{};
    }
  }
  auto stored = store_stamp(folder, code, clock);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::optional<PairingState>(std::move(*stored));
}

Status clear_standalone_pairing(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kPairingStampFileName;
  // Keeps the deletion from falling between the check and the rewrite of a verification in
  // progress.
  const VerifiedFileLock lock(file);
  if (::unlink(file.c_str()) != 0) return failf("删除配对状态失败：{}", errno_text(errno));
  return ok();
}

}  // namespace corvane::standalone
