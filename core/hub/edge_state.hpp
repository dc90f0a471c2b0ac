#pragma once
// The edge automation state of the hub: what the detection output handling hands a detection event
// to. The automation engine that runs the applied rules is set as a hook at start-up; without one,
// an event runs no automation.
//
// It also holds the execution records' queue (the automation record flush of the vision sync pass
// empties it) and the hub id the engine stamps on them.
//
// Threading: the hook is set at start-up and may be called from any task; it is copied under a
// mutex, so a call never holds the mutex while it runs. The hub id sits behind the same mutex; the
// queue has its own lock.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/records/detector_activations.hpp"
#include "core/records/edge_action_queue.hpp"
#include "core/records/edge_automation.hpp"

namespace corvane::edge {

// The event that may trigger automation rules.
struct EdgeAutomationTrigger {
  std::string event_id;
  std::string event_code;
  std::string detector_code;
  std::string camera_id;
  std::string organization_id;
  std::optional<std::string> hub_id;
  std::string priority;
  std::string entity_key;
  nlohmann::json detail;
};

using RunAutomation = std::function<boost::asio::awaitable<void>(
    EdgeAutomationTrigger trigger, ManifestAutomations automations, std::optional<AppliedActivations> activations)>;

class EdgeState {
 public:
  EdgeState() = default;
  // With the queue of `<config folder>/vision-detect/action-outbox.jsonl`; none without a folder.
  explicit EdgeState(std::shared_ptr<EdgeActionQueueStore> action_queue) : action_queue_(std::move(action_queue)) {}

  const std::shared_ptr<EdgeActionQueueStore>& action_queue() const { return action_queue_; }

  void set_engine_hub_id(std::string hub_id) {
    std::lock_guard lock(mutex_);
    engine_hub_id_ = std::move(hub_id);
  }
  std::string engine_hub_id() const {
    std::lock_guard lock(mutex_);
    return engine_hub_id_;
  }

  void set_run_automation(RunAutomation hook) {
    std::lock_guard lock(mutex_);
    run_automation_ = std::move(hook);
  }

  // Runs the automation hook for one event; nothing when no hook is set.
  boost::asio::awaitable<void> run_automation(EdgeAutomationTrigger trigger, ManifestAutomations automations,
                                              std::optional<AppliedActivations> activations) {
    RunAutomation hook;
    {
      std::lock_guard lock(mutex_);
      hook = run_automation_;
    }
    if (hook) co_await hook(std::move(trigger), std::move(automations), std::move(activations));
  }

 private:
  const std::shared_ptr<EdgeActionQueueStore> action_queue_;
  mutable std::mutex mutex_;
  RunAutomation run_automation_;
  std::string engine_hub_id_;
};

}  // namespace corvane::edge
