#pragma once
// How settled a binding is, for people and for the cloud's hub row, and the one-word summary of
// all bindings on the identity card. Pure functions: they read and never save.
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/base/clock.hpp"
#include "core/ws/bindings.hpp"

namespace corvane::ws {

// Numbered as the hub row reports them.
enum class BindingSettleState : std::uint8_t {
  kActivating = 1,
  kActive = 2,
  kSuspended = 3,
  kStale = 4,
  kDiverged = 5,
  kRevoking = 6,
};

// "activating", "active", "suspended", "stale", "diverged", "revoking".
std::string_view settle_state_text(BindingSettleState state);

// The confirmation age every caller allows.
inline constexpr std::chrono::seconds kMaxConfirmationAge{300};

// Cloud state texts compare exactly: "Active" is not "active".
BindingSettleState binding_entry_state(const BindingEntry& entry, WallTime now,
                                       std::chrono::nanoseconds max_confirmation_age);

// "error", "revoking", "connected" or "unbound". `hub_token_set`: the configuration's hub token
// hash is set.
std::string_view identity_state_label(std::span<const BindingEntry> entries, bool hub_token_set);

}  // namespace corvane::ws
