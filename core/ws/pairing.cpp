/*
 * Counts every judged pairing code against lockout records and hands out single-use presence
 * credentials. begin_pair_attempt charges a code as a failure before it is judged;
 * pair_attempt_succeeded then takes the charge back, so it needs the same key and the
 * PairAttemptStart that the first call returned. The free functions on AttemptRecord take no
 * mutex: the limiter calls them while holding its own, and is_pair_locked may change the record it
 * looks at.
 */
#include "core/ws/pairing.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "core/base/secure_compare.hpp"
#include "core/ws/brand_origin.hpp"
#include "core/ws/tokens.hpp"

namespace corvane::ws {

bool is_pair_locked(AttemptRecord& record, MonoTime now) {
  if (!record.locked_until) return false;
  // The end is exclusive: at exactly locked_until the lock is lifted and the count starts again
  // from 0.
  if (now < *record.locked_until) return true;
  record.fail_count = 0;
  record.locked_until.reset();
  return false;
}

std::chrono::seconds pair_lock_duration(std::uint32_t lockouts) {
  std::chrono::seconds length = kPairLockDuration;
  // Gives 300, 600, 1200 and 2400 s for 0 to 3 earlier locks; from 4 on the loop stops at 4800,
  // which is cut to 3600. Stopping there also keeps a huge `lockouts` from overflowing the
  // duration.
  for (std::uint32_t i = 0; i < lockouts && length < kPairLockLongest; ++i) length *= 2;
  return std::min(length, kPairLockLongest);
}

bool record_pair_attempt(AttemptRecord& record, std::uint32_t threshold, MonoTime now) {
  // A code that arrives during a lock moves neither the count nor last_attempt, so repeating it
  // does not lengthen the lock.
  if (is_pair_locked(record, now)) return true;
  record.last_attempt = now;
  if (record.fail_count < std::numeric_limits<std::uint32_t>::max()) ++record.fail_count;
  if (record.fail_count < threshold) return false;
  // Must come before the length is computed: after three locks and a full day free of them, the
  // next lasts 300 s instead of 2400 s.
  if (record.last_lock_end && now - *record.last_lock_end >= kPairLockRest) record.lockouts = 0;
  record.locked_until = now + pair_lock_duration(record.lockouts);
  record.last_lock_end = record.locked_until;
  if (record.lockouts < std::numeric_limits<std::uint32_t>::max()) ++record.lockouts;
  return true;
}

bool is_brand_pair_key(std::string_view key) { return brand_for_origin(key).has_value(); }

namespace {

// Room for one more origin: first every record with nothing left to count, then the oldest.
void make_room_for_origin(AttemptTable& table, MonoTime now) {
  for (auto it = table.begin(); it != table.end();) {
    AttemptRecord& record = it->second;
    const MonoTime last = std::max(record.last_attempt.value_or(MonoTime{}), record.last_lock_end.value_or(MonoTime{}));
    // A running lock keeps its record even if the last code is old. The call also lifts a lock
    // that has run out, and erase returns the next iterator, so the loop never steps from a
    // removed element.
    it = !is_pair_locked(record, now) && now - last >= kPairLockRest ? table.erase(it) : std::next(it);
  }
  // Stops below the limit, not at it, so the caller's insertion brings the table to 64 at most. A
  // record may go here even while its lock runs.
  while (table.size() >= kPairOriginsRemembered) {
    table.erase(std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
      return a.second.last_attempt < b.second.last_attempt;
    }));
  }
}

}  // namespace

PairAttemptLimiter::PairAttemptLimiter(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

PairAttemptStart PairAttemptLimiter::begin_pair_attempt(std::string_view key) {
  const bool brand = is_brand_pair_key(key);
  std::lock_guard lock(mutex_);
  const MonoTime now = clock_->mono_now();
  AttemptRecord& budget = brand ? tables_.brand : tables_.outside;
  // For a key outside the brand domains `own` stays end(), so only the shared budget can refuse
  // it.
  auto own = brand ? tables_.per_key.find(key) : tables_.per_key.end();
  // Both are looked at, so a refusal names the later end.
  MonoTime free_at = now;
  if (is_pair_locked(budget, now)) free_at = std::max(free_at, *budget.locked_until);
  if (own != tables_.per_key.end() && is_pair_locked(own->second, now)) {
    free_at = std::max(free_at, *own->second.locked_until);
  }
  // With the budget locked for 120 s more and the origin for 300 s, the caller is told 300 s.
  if (free_at > now) return PairAttemptStart{.locked_for = free_at - now};

  PairAttemptStart started;
  if (brand) {
    // Made only for a code judged, so made-up names cannot grow the table faster than the budget.
    if (own == tables_.per_key.end()) {
      make_room_for_origin(tables_.per_key, now);
      // Reassigned because `own` was end(), and the insertion may rehash the table and invalidate
      // older iterators.
      own = tables_.per_key.emplace(std::string(key), AttemptRecord{}).first;
    }
    // The result is not needed: the origin's fifth code is still judged, and its lock refuses the
    // sixth.
    record_pair_attempt(own->second, kPairLockThreshold, now);
  }
  // The budget was found free above under the same mutex, so true here means that this very code
  // set the lock.
  if (record_pair_attempt(budget, brand ? kPairBrandThreshold : kPairOutsideThreshold, now)) {
    started.budget_lock = budget.locked_until;
  }
  return started;
}

void PairAttemptLimiter::pair_attempt_succeeded(std::string_view key, const PairAttemptStart& started) {
  const bool brand = is_brand_pair_key(key);
  std::lock_guard lock(mutex_);
  if (const auto it = tables_.per_key.find(key); it != tables_.per_key.end()) tables_.per_key.erase(it);
  AttemptRecord& budget = brand ? tables_.brand : tables_.outside;
  // The lock end serves as the lock's identity. If the lock has been lifted or replaced since, the
  // ends differ and it is not taken back.
  if (started.budget_lock && budget.locked_until == started.budget_lock) {
    // The lock this code set: as if it had never been counted.
    budget.locked_until.reset();
    budget.last_lock_end.reset();
    if (budget.lockouts > 0) --budget.lockouts;
    // With a threshold of 5 the count drops from 5 to 4, so the next failure locks again, for the
    // same length as the lock undone here.
    if (budget.fail_count > 0) --budget.fail_count;
  } else if (!budget.locked_until && budget.fail_count > 0) {
    --budget.fail_count;
  }
}

void PairAttemptLimiter::forget_attempts() {
  std::lock_guard lock(mutex_);
  tables_ = PairAttemptTables{};
}

PairAttemptTables PairAttemptLimiter::snapshot() const {
  std::lock_guard lock(mutex_);
  return tables_;
}

PresenceCredentials::PresenceCredentials(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

std::string PresenceCredentials::issue_presence_credential(std::string_view origin) {
  std::string credential = generate_local_token();
  std::lock_guard lock(mutex_);
  credentials_.insert_or_assign(std::string(origin), Credential{credential, clock_->mono_now()});
  return credential;
}

bool PresenceCredentials::consume_presence_credential(std::string_view origin, std::string_view proof) {
  std::lock_guard lock(mutex_);
  const auto it = credentials_.find(origin);
  if (it == credentials_.end()) return false;
  // A credential is already expired at exactly 120 s.
  if (clock_->mono_now() - it->second.issued_at >= kPresenceCredentialLifetime) {
    credentials_.erase(it);
    return false;
  }
  // The comparison takes constant time, so its duration does not tell how much of a guessed proof
  // was right.
  if (!constant_time_equals(proof, it->second.credential)) return false;
  // Erased under the same lock as the check, so of two simultaneous requests with one proof only
  // one gets true.
  credentials_.erase(it);
  return true;
}

std::expected<std::optional<std::string>, OriginMismatch> resolve_request_origin(
    const std::optional<std::string>& header, const std::optional<std::string>& param_origin) {
  if (header) {
    if (param_origin && *param_origin != *header) return std::unexpected(OriginMismatch{});
    return header;
  }
  return param_origin;
}

}  // namespace corvane::ws
