#pragma once
// The roster pass: brings bindings.toml into line with the cloud's roster of this hub's binding
// rows. One run fetches the roster with the first binding that can authenticate, counts cycles in
// which every fetch was refused (marking the active bindings from the second such cycle on),
// publishes the roster's settings, carries out per-slot browser revocations with their audits,
// follows the rows' display names, records each row's state on its binding (a pending binding
// whose row is active becomes active), adds a credential-less shell for an active or suspended row
// that no binding holds, and clears marks of bindings that are alive again. Last, it removes
// bindings the cloud no longer holds or has revoked, behind three guards (a grace period before
// the roster's snapshot time, a second fetch that agrees, no save of bindings.toml in between),
// and acknowledges revoked rows with "detach-ack" and "revoke-ack".
//
// The bindings sync pass runs it once per cycle; two runs never overlap. It never fails: problems
// are logged and the next cycle tries again. Locks: the configuration and the roster are taken one
// at a time and never held across a request or a pause. The anon key and the device proofs never
// reach a log line.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/hub/hub_state.hpp"
#include "core/runtime/notify.hpp"
#include "core/ws/bindings.hpp"
#include "core/ws/hub_api.hpp"

namespace corvane::station {

// The roster pass's part of the hub state (hub::HubState::reconcile_state); each hub state starts
// with a fresh one. Threading: any thread.
class ReconcileState {
 public:
  // Consecutive cycles since the last roster in which every fetch attempt was refused (kAuthRefused).
  std::atomic<std::uint32_t> roster_auth_refused_cycles{0};
  // The vision sync loop runs its next round at once when woken (after a detach acknowledgement).
  runtime::Notify vision_sync_wake;
};

inline constexpr std::string_view kCloudMissingNote = "cloud_missing_pending_cleanup";

struct ReconcileOptions {
  // Pauses after the first and the second failed "detach-ack".
  std::chrono::milliseconds first_retry_pause{std::chrono::seconds{2}};
  std::chrono::milliseconds second_retry_pause{std::chrono::seconds{5}};
};

// The trimmed, non-blank `hub_row_id`s of the entries, each once, in entry order.
std::vector<std::string> collect_row_ids(std::span<const ws::BindingEntry> entries);

// Whether the binding is still alive in the cloud: the first row with its row id is "active" or
// "pending"; failing that, with a non-empty org id, some "active" or "pending" row carries it as
// `organization_id`.
bool roster_binding_alive(const std::optional<std::string>& row_id, std::string_view org_id,
                          std::span<const ws::RosterRow> rows);

// The roster's `snapshot_at` less its grace (below 1 minute counts as 1 minute); none when that
// lies outside the representable time range.
std::optional<WallTime> removal_cutoff(const ws::RosterReply& roster);

// Keys (row ids) of the active entries bound strictly before the roster's cut-off whose row the
// roster lacks or reports "revoked", in entry order, taken only from entries whose API base
// normalises to the same base as `fetch_api_base` (a roster speaks only for its own base).
std::vector<std::string> deletion_candidates(std::span<const ws::BindingEntry> entries, const ws::RosterReply& roster,
                                             std::string_view fetch_api_base);

// Same length and the same keys the same number of times, in any order.
bool same_candidate_set(std::vector<std::string> first, std::vector<std::string> second);

// Wakes the Lumetra camera roster and discovery cycle (one stored wake-up when none waits).
void wake_sync_notify(hub::HubState& hub);

// One run of the pass; calls go through `api` (the hub API client).
boost::asio::awaitable<void> roster_reconcile(std::shared_ptr<hub::HubState> hub, std::shared_ptr<ws::HubApi> api,
                                              ReconcileOptions options = {});

}  // namespace corvane::station
