#pragma once
// Pairing working state kept in memory only: the attempt limiter that locks pairing-code guessing
// out per origin (5 wrong codes lock it for 5 minutes, each further lock twice as long up to an
// hour) under a global rate limit, and the presence credentials (single-use proofs, 120 s) that an
// origin gets for typing the right code. Both read the monotonic clock they are given.
//
// One origin cannot lock another out: the locks are per origin, and the global limit only caps how
// many codes all origins together may try in a minute (an origin header is easy to make up for a
// local process, so the per-origin locks alone would not bound the guessing).
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/clock.hpp"

namespace corvane::ws {

inline constexpr std::uint32_t kPairLockThreshold = 5;
// The first lock of a key; each later one doubles, up to kPairLockLongest.
inline constexpr std::chrono::seconds kPairLockDuration{300};
inline constexpr std::chrono::seconds kPairLockLongest{3600};
// Codes judged (right or wrong) from all keys together within one sliding window.
inline constexpr std::size_t kPairGlobalAttempts = 30;
inline constexpr std::chrono::seconds kPairGlobalWindow{60};
inline constexpr std::chrono::seconds kPresenceCredentialLifetime{120};

struct AttemptRecord {
  std::uint32_t fail_count = 0;  // saturating
  std::optional<MonoTime> locked_until;
  std::uint32_t lockouts = 0;  // locks so far: the next one lasts longer

  bool operator==(const AttemptRecord&) const = default;
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using AttemptTable = std::unordered_map<std::string, AttemptRecord, KeyHash, std::equal_to<>>;

// Whether the key is locked at `now`; a lock that has run out is lifted in place (count 0, the
// number of locks kept).
bool is_pair_locked(AttemptTable& table, std::string_view key, MonoTime now);
// Counts one failure unless the key is locked; true when the key is locked after it.
bool record_pair_attempt(AttemptTable& table, std::string_view key, MonoTime now);
// How long the key's next lock lasts after `lockouts` earlier ones.
std::chrono::seconds pair_lock_duration(std::uint32_t lockouts);

struct PairAttemptTables {
  AttemptTable per_key;         // an origin, or "local"
  std::deque<MonoTime> global;  // when each attempt of the current window was counted
};

// The attempt tables behind one mutex; each operation reads the clock once.
class PairAttemptLimiter {
 public:
  explicit PairAttemptLimiter(std::shared_ptr<const Clock> clock = system_clock_ptr());

  // The check and the count as one step: false (nothing counted) when the key is locked or the
  // global window is full; otherwise the attempt is counted as a failure of the key and in the
  // window before its code is judged, so concurrent attempts can never pass the limits.
  bool begin_pair_attempt(std::string_view key);
  // The code was right: the key's failures and locks are forgotten (its window entry stays).
  void pair_attempt_succeeded(std::string_view key);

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
