#pragma once
// Pairing working state kept in memory only: the attempt limiter that locks pairing-code guessing
// out for 5 minutes, and the presence credentials (single-use proofs, 120 s) that an origin gets for
// typing the right code. Both read the monotonic clock they are given.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <expected>
#include <unordered_map>

#include "core/base/clock.hpp"

namespace corvane::ws {

inline constexpr std::uint32_t kPairLockThreshold = 5;
inline constexpr std::chrono::seconds kPairLockDuration{300};
inline constexpr std::chrono::seconds kPresenceCredentialLifetime{120};
// The key of the one record of the global table.
inline constexpr std::string_view kGlobalAttemptKey = "__global__";

struct AttemptRecord {
  std::uint32_t fail_count = 0;  // saturating
  std::optional<MonoTime> locked_until;

  bool operator==(const AttemptRecord&) const = default;
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using AttemptTable = std::unordered_map<std::string, AttemptRecord, KeyHash, std::equal_to<>>;

// Whether the key is locked at `now`; a lock that has run out is reset in place (count 0).
bool is_pair_locked(AttemptTable& table, std::string_view key, MonoTime now);
// Counts one failure unless the key is locked; true when the key is locked after it.
bool record_pair_attempt(AttemptTable& table, std::string_view key, MonoTime now);

struct PairAttemptTables {
  AttemptTable per_key;  // an origin, or "local"
  AttemptTable global;   // one record under kGlobalAttemptKey
};

// The two attempt tables behind one mutex; each operation reads the clock once.
class PairAttemptLimiter {
 public:
  explicit PairAttemptLimiter(std::shared_ptr<const Clock> clock = system_clock_ptr());

  // Locked for the key or globally (both tables are examined).
  bool check_pair_lockout(std::string_view key);
  // One failure for the key and one for the global record.
  void note_pair_failure(std::string_view key);
  // Forgets the key's failures; the global record stays.
  void note_pair_success(std::string_view key);

  PairAttemptTables snapshot() const;

 private:
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  PairAttemptTables tables_;
};

// At most one credential per origin, each redeemable once within 120 s of its issue.
class PresenceCredentials {
 public:
  explicit PresenceCredentials(std::shared_ptr<const Clock> clock = system_clock_ptr());

  // A new credential for the origin, replacing any earlier one.
  std::string issue_presence_credential(std::string_view origin);
  // True once for the right proof within its lifetime; an expired credential is dropped, a wrong
  // proof leaves it in place.
  bool consume_presence_credential(std::string_view origin, std::string_view proof);

 private:
  struct Credential {
    std::string credential;
    MonoTime issued_at;
  };

  std::shared_ptr<const Clock> clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Credential, KeyHash, std::equal_to<>> credentials_;
};

// The origin a pairing request acts for. With an Origin header it is the header, and an `origin`
// parameter must then equal it byte for byte (else OriginMismatch); without a header the parameter
// is used. None when neither is there.
struct OriginMismatch {};
std::expected<std::optional<std::string>, OriginMismatch> resolve_request_origin(
    const std::optional<std::string>& header, const std::optional<std::string>& param_origin);

}  // namespace corvane::ws
