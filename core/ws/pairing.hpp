#pragma once
// Pairing working state kept in memory only: the attempt limiter that bounds pairing-code guessing,
// and the presence credentials (single-use proofs, 120 s) that an origin gets for typing the right
// code. Both read the monotonic clock they are given.
//
// An Origin header is easy to make up for a local process, and a page can use any number of
// sub-domains, so a lock per origin alone bounds nothing. Codes are therefore counted in one of two
// shared budgets, each locking after a few codes for 5 minutes, each further lock twice as long up to
// an hour:
//   - every origin outside the brand domains and every request without an origin, together (5 codes
//     a lock): at most 10 codes in any 10 minutes and about 5 an hour later on, whatever origins
//     are named;
//   - every origin of the brand domains and their sub-domains, together (10 codes a lock), and each
//     of them also on its own (5 codes a lock), so one mistyping page is locked before the others.
// Wrong codes named from outside the brand domains therefore never refuse a brand page its code. A
// brand page can still be locked by codes named from made-up brand sub-domains: the operator's new
// code in the hub window ends every lock at once, and the locked reply says so.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/clock.hpp"

namespace corvane::ws {

// Codes one brand-domain origin may have judged before its own lock.
inline constexpr std::uint32_t kPairLockThreshold = 5;
// Codes the shared budgets take before they lock.
inline constexpr std::uint32_t kPairOutsideThreshold = 5;
inline constexpr std::uint32_t kPairBrandThreshold = 10;
// The first lock of a record; each later one doubles, up to kPairLockLongest.
inline constexpr std::chrono::seconds kPairLockDuration{300};
inline constexpr std::chrono::seconds kPairLockLongest{3600};
// A record that stays free of locks this long after its last one ended starts again at the first
// length. Guessing gains nothing by it: a day's wait costs more codes than the longest locks do.
inline constexpr std::chrono::seconds kPairLockRest{24 * 3600};
inline constexpr std::chrono::seconds kPresenceCredentialLifetime{120};
// Brand-domain origins kept on their own: a sub-domain is easily made up and an Origin header may
// be kilobytes long, so the table keeps at most this many, and none whose last code is more than
// kPairLockRest past with no lock running (its history would be forgotten by then anyway). The
// one whose last code is oldest goes first: the shared brand budget bounds guessing all the same.
inline constexpr std::size_t kPairOriginsRemembered = 64;

struct AttemptRecord {
  std::uint32_t fail_count = 0;  // saturating
  std::optional<MonoTime> locked_until;
  std::uint32_t lockouts = 0;             // locks so far: the next one lasts longer
  std::optional<MonoTime> last_lock_end;  // when the latest lock ends or ended
  std::optional<MonoTime> last_attempt;   // when the latest code was counted

  bool operator==(const AttemptRecord&) const = default;
};

// Whether the record is locked at `now`; a lock that has run out is lifted in place (count 0, the
// number of locks kept).
bool is_pair_locked(AttemptRecord& record, MonoTime now);
// Counts one failure unless the record is locked; true when it is locked after it.
bool record_pair_attempt(AttemptRecord& record, std::uint32_t threshold, MonoTime now);
// How long the next lock lasts after `lockouts` earlier ones.
std::chrono::seconds pair_lock_duration(std::uint32_t lockouts);

// Whether a key (an origin, or "local" for a request without one) belongs to the brand domains.
bool is_brand_pair_key(std::string_view key);

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using AttemptTable = std::unordered_map<std::string, AttemptRecord, KeyHash, std::equal_to<>>;

struct PairAttemptTables {
  AttemptTable per_key;   // brand-domain origins, each on its own (at most kPairOriginsRemembered)
  AttemptRecord outside;  // every other origin and "local", together
  AttemptRecord brand;    // every brand-domain origin, together
};

// What the limiter made of one typed code.
struct PairAttemptStart {
  // Refused (nothing counted): how long until every lock that applies has ended.
  std::optional<std::chrono::nanoseconds> locked_for;
  // Counting this code locked its shared budget until then; a right code takes that lock back.
  std::optional<MonoTime> budget_lock;

  bool judged() const { return !locked_for; }
};

// The attempt tables behind one mutex; each operation reads the clock once.
class PairAttemptLimiter {
 public:
  explicit PairAttemptLimiter(std::shared_ptr<const Clock> clock = system_clock_ptr());

  // The check and the count as one step: refused (nothing counted) when the key or its budget is
  // locked; otherwise the code is counted as a failure of the key (brand domains only) and of its
  // budget before it is judged, so concurrent attempts can never pass the limits.
  PairAttemptStart begin_pair_attempt(std::string_view key);
  // The code was right: the key's failures and locks are forgotten, and its budget gets back the
  // count it was charged (a lock that count set included). The rest of the budget stays: a page
  // that knows a valid code must not buy guesses with it.
  void pair_attempt_succeeded(std::string_view key, const PairAttemptStart& started);
  // The operator made a new code: no guess so far tells anything about it, so every count and lock
  // goes.
  void forget_attempts();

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
