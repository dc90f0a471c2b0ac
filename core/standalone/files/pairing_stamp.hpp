#pragma once
// The standalone mode's pairing stamp, "standalone-pairing.json" in the standalone folder: the
// unsalted SHA-256 of the current pairing code and when it was stamped, so the cloud can hold the
// code's hash and age without the code. The backend compares that plain digest, so it stays
// unsalted; the file is 0600 and the digest is never logged.
//
// Writes of the stamp go through the file's process-wide lock (verified_json_file.hpp); every
// operation here is blocking.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"

namespace corvane::standalone {

inline constexpr std::string_view kPairingStampFileName = "standalone-pairing.json";
inline constexpr std::chrono::seconds kPairingStampMaxAge{600};

struct PairingState {
  std::string pairing_code_hash;  // also read as `code_hash`
  WallTime issued_at{};

  bool operator==(const PairingState&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<PairingState>);

// Lower-case hex SHA-256 of the code's bytes, without salt.
std::string pairing_code_digest(std::string_view code);

// Stamps the code with `issued_at` now and writes the file (pretty JSON, two-space indentation)
// through write_verified_json_file. The new stamp, or the write's error text.
Result<PairingState> store_standalone_pairing_code(const std::filesystem::path& folder, std::string_view code,
                                                   const Clock& clock = system_clock());

// The stamp on disk; none when the file is missing, unreadable or not exactly one valid stamp
// document. Nothing is logged.
std::optional<PairingState> read_standalone_pairing(const std::filesystem::path& folder);

// Keeps the stamp fresh for the code: none (nothing written) when the stamp is of this code and
// less than 600 s old (a stamp dated in the future counts as fresh); otherwise the newly stored
// stamp, or the write's error text.
Result<std::optional<PairingState>> verify_standalone_pairing_code(const std::filesystem::path& folder,
                                                                   std::string_view code,
                                                                   const Clock& clock = system_clock());

// Deletes the stamp file (under the same lock as its writes). The system's outcome; a missing file
// is an error too ("删除配对状态失败：{}"), which the callers drop.
Status clear_standalone_pairing(const std::filesystem::path& folder);

}  // namespace corvane::standalone
