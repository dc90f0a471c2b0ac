#pragma once
// The bindings sync task and its pass: every 30 s (or at once when a pairing wakes it) the hub
// rotates its pairing code when due, enrols with the hub API, claims the bindings the cloud issued,
// drops pending bindings that never got activated, retries their activation, re-reports queued
// revokes, audits and slot use, reconciles the roster with the cloud, syncs each ready binding's
// device ledger and keeps one roster channel task per ready binding other than the configuration's
// own. The first pass of the process sets the pairing part's bindings_synced_flag.
//
// No step stops the pass: failures are logged and left for the next pass. Threading: the task
// runs on the cloud sync runtime; the pass works on copies and takes the configuration or roster
// lock for one copy or one store change at a time (the rotation holds the configuration's write
// lock through its save), never across a request. RosterChannels' mutex is held only to change the
// map.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/config/hub_config.hpp"
#include "core/env/env_snapshot.hpp"
#include "core/hub/hub_state.hpp"
#include "core/runtime/locked.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/ws/hub_api.hpp"

namespace corvane::cloud {

inline constexpr std::chrono::seconds kBindingsSyncPeriod{30};
inline constexpr std::chrono::seconds kPairingCodeRotationAge{7'776'000};  // 90 days
inline constexpr std::int64_t kDefaultPendingTtlMinutes = 10;

// One running roster channel: the row it serves and its task.
struct RosterChannel {
  std::string row_id;
  runtime::TaskHandle task;
};

// The roster channel tasks by binding key (hub::HubState::roster_channels); one mutex, held only
// to read or change the map.
class RosterChannels : public runtime::Locked<std::unordered_map<std::string, RosterChannel>> {};

// The roster reconcile of the station area, handed in by the program's wiring.
using RosterReconcile = std::function<boost::asio::awaitable<void>(std::shared_ptr<hub::HubState>)>;

// Starts the roster channel task of one binding key on the executor.
using RosterChannelStarter = std::function<runtime::TaskHandle(
    const boost::asio::any_io_executor&, std::shared_ptr<hub::HubState>, std::string binding_key)>;

struct BindingsSyncOptions {
  std::shared_ptr<ws::HubApi> api;     // the hub API client; required
  RosterReconcile roster_reconcile;    // empty: the step is left out
  RosterChannelStarter start_channel;  // empty: start_roster_channel with its default timing
  std::chrono::steady_clock::duration period = kBindingsSyncPeriod;
};

// A pairing code exists and was never rotated, or last rotated at least 90 days before `now`.
bool rotation_due(const config::HubSection& hub, WallTime now);

// The stored pending lifetime in minutes; none or below 1 gives 10.
std::int64_t pending_ttl_minutes(std::optional<std::int64_t> stored);

// The enrolment request's body; `prev_pairing_code` is reported (and `rotated` true) only when given.
nlohmann::json enrollment_body(const std::string& hub_id, const std::string& pairing_code,
                               const std::optional<std::string>& prev_pairing_code);

// One pass. Never fails.
boost::asio::awaitable<void> bindings_sync_pass(std::shared_ptr<hub::HubState> hub, const BindingsSyncOptions& options);

// Waits for the period or the pairing wake-up, runs a pass, and again; never returns.
boost::asio::awaitable<void> bindings_sync_task(std::shared_ptr<hub::HubState> hub, BindingsSyncOptions options);

}  // namespace corvane::cloud
