#include "core/ws/pairing.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/base/secure_compare.hpp"
#include "core/ws/tokens.hpp"

namespace corvane::ws {

bool is_pair_locked(AttemptTable& table, std::string_view key, MonoTime now) {
  const auto it = table.find(key);
  if (it == table.end() || !it->second.locked_until) return false;
  if (now < *it->second.locked_until) return true;
  it->second.fail_count = 0;
  it->second.locked_until.reset();
  return false;
}

std::chrono::seconds pair_lock_duration(std::uint32_t lockouts) {
  std::chrono::seconds length = kPairLockDuration;
  for (std::uint32_t i = 0; i < lockouts && length < kPairLockLongest; ++i) length *= 2;
  return std::min(length, kPairLockLongest);
}

bool record_pair_attempt(AttemptTable& table, std::string_view key, MonoTime now) {
  if (is_pair_locked(table, key, now)) return true;
  auto it = table.find(key);
  if (it == table.end()) it = table.emplace(std::string(key), AttemptRecord{}).first;
  AttemptRecord& record = it->second;
  if (record.fail_count < std::numeric_limits<std::uint32_t>::max()) ++record.fail_count;
  if (record.fail_count < kPairLockThreshold) return false;
  record.locked_until = now + pair_lock_duration(record.lockouts);
  if (record.lockouts < std::numeric_limits<std::uint32_t>::max()) ++record.lockouts;
  return true;
}

PairAttemptLimiter::PairAttemptLimiter(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

bool PairAttemptLimiter::begin_pair_attempt(std::string_view key) {
  std::lock_guard lock(mutex_);
  const MonoTime now = clock_->mono_now();
  std::deque<MonoTime>& window = tables_.global;
  while (!window.empty() && now - window.front() >= kPairGlobalWindow) window.pop_front();
  if (is_pair_locked(tables_.per_key, key, now) || window.size() >= kPairGlobalAttempts) return false;
  record_pair_attempt(tables_.per_key, key, now);
  window.push_back(now);
  return true;
}

void PairAttemptLimiter::pair_attempt_succeeded(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (const auto it = tables_.per_key.find(key); it != tables_.per_key.end()) tables_.per_key.erase(it);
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
  if (clock_->mono_now() - it->second.issued_at >= kPresenceCredentialLifetime) {
    credentials_.erase(it);
    return false;
  }
  if (!constant_time_equals(proof, it->second.credential)) return false;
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
