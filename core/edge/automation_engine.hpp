#pragma once
// The edge automation engine: for each detection event it applies the rules of the applied
// automations to the devices they name, and keeps one execution record per (action, device) in the
// edge action queue, which the vision sync pass uploads. No device protocol exists on this hub: an
// action for a device this hub drives is recorded as failed, and no endpoint is ever contacted.
//
// Threading: the detection workers of several cameras call run_edge_automation at once. The cooldown
// table is one mutex held only for one rule's check-and-mark; the queue is taken under its write
// lock once per event and the file rewritten on the blocking pool.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/hub/edge_state.hpp"
#include "core/records/detector_activations.hpp"
#include "core/records/edge_action_queue.hpp"
#include "core/records/edge_automation.hpp"
#include "core/runtime/locked.hpp"

namespace corvane::edge {

inline constexpr std::string_view kDeviceUnreachable = "EDGE_ACTION_DEVICE_UNREACHABLE";
inline constexpr std::string_view kExecutorUnavailable = "EDGE_ACTION_EXECUTOR_UNAVAILABLE";

// The organisation of this hub's cloud identity, asked when the activations name none.
using OrganizationSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// sha256 of "rule id|event id|action index|device id": a re-run of the same event gives the same key.
std::string action_idempotency_key(std::string_view rule_id, std::string_view event_id, std::size_t action_index,
                                   std::string_view device_id);

class AutomationEngine {
 public:
  // `state` gives the queue and the engine hub id; it is held weakly, since the state holds the
  // engine's hook.
  AutomationEngine(std::weak_ptr<EdgeState> state, OrganizationSource organization, std::shared_ptr<const Clock> clock);

  // Runs the rules for one event and returns the records it made (queued when an organisation is
  // known and the state has a queue). Never fails; problems are logged.
  boost::asio::awaitable<std::vector<EdgeActionRecord>> run_edge_automation(
      EdgeAutomationTrigger trigger, ManifestAutomations automations, std::optional<AppliedActivations> activations);

 private:
  // Whether the rule may fire for the area now; when it may, marks it fired.
  bool take_cooldown(const EdgeRule& rule, std::string_view area);

  std::weak_ptr<EdgeState> state_;
  OrganizationSource organization_;
  std::shared_ptr<const Clock> clock_;
  runtime::Locked<std::map<std::string, MonoTime>> last_fired_;
};

// Makes an engine over the state and sets it as the state's automation hook.
std::shared_ptr<AutomationEngine> install_automation_engine(const std::shared_ptr<EdgeState>& state,
                                                            OrganizationSource organization,
                                                            std::shared_ptr<const Clock> clock);

}  // namespace corvane::edge
