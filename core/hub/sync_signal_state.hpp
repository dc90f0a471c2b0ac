#pragma once
// What the sync-signal subscription shares with the loops it wakes (hub::HubState::sync_signals):
// whether the subscription is joined, and the wake-ups of the loops that its signals name and
// that no other record holds (the upgrade loop's is in upgrade_commands.hpp, the Lumetra loops'
// in lumetra_state.hpp). It sits below the areas that wait on them so they can reach it.
//
// Threading: every member may be used from any thread; `signals_live` is changed only by
// exchange (the subscription reports each change) and read without a lock.
#include <atomic>
#include <memory>

#include "core/runtime/notify.hpp"

namespace corvane::station {

struct SyncSignalState {
  // True exactly while the subscription is joined; the live claim rounds choose their cadence by it.
  std::atomic<bool> signals_live{false};
  // The Vision live claim round runs early when woken.
  runtime::Notify vision_session_wake;
  // An edge package-list round: no loop waits on it yet, so a wake only leaves a permit.
  runtime::Notify edge_manifest_wake;
  // The cloud log pull round; a shared handle, so the log pull task may keep its own reference.
  const std::shared_ptr<runtime::Notify> log_pull_wake = std::make_shared<runtime::Notify>();
};

}  // namespace corvane::station
