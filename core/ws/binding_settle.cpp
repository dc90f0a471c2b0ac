#include "core/ws/binding_settle.hpp"

#include <algorithm>

namespace corvane::ws {

std::string_view settle_state_text(BindingSettleState state) {
  switch (state) {
    case BindingSettleState::kActivating: return "activating";
    case BindingSettleState::kActive: return "active";
    case BindingSettleState::kSuspended: return "suspended";
    case BindingSettleState::kStale: return "stale";
    case BindingSettleState::kDiverged: return "diverged";
    case BindingSettleState::kRevoking: return "revoking";
  }
  return "activating";
}

BindingSettleState binding_entry_state(const BindingEntry& entry, WallTime now,
                                       std::chrono::nanoseconds max_confirmation_age) {
  if (entry.credential_missing) return BindingSettleState::kDiverged;
  if (entry.state == BindingState::kRevoking) return BindingSettleState::kRevoking;
  if (!entry.cloud_state) {
    return entry.state == BindingState::kActive ? BindingSettleState::kActive : BindingSettleState::kActivating;
  }
  const std::string& cloud = *entry.cloud_state;
  if (cloud == "revoked") return BindingSettleState::kDiverged;
  if (cloud == "suspended") return BindingSettleState::kSuspended;
  if (cloud != "active") return BindingSettleState::kActivating;
  if (!entry.device_token_hash || entry.device_token_hash->empty()) return BindingSettleState::kDiverged;
  if (entry.last_confirmed_at && now - *entry.last_confirmed_at > max_confirmation_age) {
    return BindingSettleState::kStale;
  }
  return BindingSettleState::kActive;
}

std::string_view identity_state_label(std::span<const BindingEntry> entries, bool hub_token_set) {
  const auto any = [&](auto pred) { return std::any_of(entries.begin(), entries.end(), pred); };
  if (any([](const BindingEntry& e) { return e.cloud_missing_note.has_value(); })) return "error";
  if (!entries.empty() && std::all_of(entries.begin(), entries.end(),
                                      [](const BindingEntry& e) { return e.state == BindingState::kRevoking; })) {
    return "revoking";
  }
  if (any([](const BindingEntry& e) { return e.state == BindingState::kActive; })) return "connected";
  return hub_token_set ? "connected" : "unbound";
}

}  // namespace corvane::ws
