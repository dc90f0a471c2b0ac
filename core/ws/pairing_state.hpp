#pragma once
// Pairing and grant state of the local API: pairing-attempt limits, presence credentials, browser
// grants waiting for the operator and their answers, browser slot use, and the organisation of the
// last pairing.
//
// Threading: PresenceCredentials and PairAttemptLimiter guard themselves (pairing.hpp); every
// Locked field is held only for a copy or an update, never across an await. bindings_wake and
// bindings_synced_wake may be notified from any thread; bindings_synced_flag is atomic.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/clock.hpp"
#include "core/runtime/locked.hpp"
#include "core/runtime/notify.hpp"
#include "core/ws/pairing.hpp"

namespace corvane::ws {

struct PendingBrowserGrant {
  std::string origin;
  std::string org_id;
  std::string org_name;
  MonoTime requested_at{};
};

// Browser grants waiting for the operator in the hub window.
struct LocalConfirmState {
  std::optional<PendingBrowserGrant> pending;
  std::chrono::seconds cooldown{30};
  std::unordered_map<std::string, MonoTime> last_request;
  std::unordered_map<std::string, std::vector<MonoTime>> request_times;
};

// The sending end of one operator answer (true: allow).
using GrantResponder = std::function<void(bool allow)>;

// (binding key, slot id)
using SlotKey = std::pair<std::string, std::string>;

struct PairingState {
  explicit PairingState(const std::shared_ptr<const Clock>& clock)
      : presence_credentials(clock), pair_attempts(clock) {}
  PairingState(const PairingState&) = delete;
  PairingState& operator=(const PairingState&) = delete;

  PresenceCredentials presence_credentials;
  PairAttemptLimiter pair_attempts;

  runtime::Locked<LocalConfirmState> local_confirm;
  runtime::Locked<std::unordered_map<std::string, GrantResponder>> grant_responders;

  // When a browser slot last let a request in, flushed into the roster by the cloud sync.
  runtime::Locked<std::map<SlotKey, WallTime>> slot_last_used;
  runtime::Locked<std::optional<std::string>> last_paired_org_id;
  // The cloud roster's settings as the roster pass last read them (none before its first roster):
  // the pending-pairing lifetime in minutes as sent, and the slot maximum (0 for a value <= 0).
  runtime::Locked<std::optional<std::int64_t>> roster_interval_minutes;
  runtime::Locked<std::optional<std::uint64_t>> browser_slot_limit;
  // Wakes the roster sync after a pairing changed the roster.
  runtime::Notify bindings_wake;
  // Set when the first roster sync pass of the process has ended; bindings_synced_wake wakes its
  // waiters then (once: later passes wake nobody). Check the flag before waiting.
  std::atomic<bool> bindings_synced_flag{false};
  runtime::Notify bindings_synced_wake;
};

}  // namespace corvane::ws
