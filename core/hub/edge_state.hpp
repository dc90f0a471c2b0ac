#pragma once
// The edge automation state of the hub: what the detection output handling hands a detection event
// to. The automation engine that runs the applied rules is set as a hook at start-up; without one,
// an event runs no automation.
//
// Threading: the hook is set at start-up and may be called from any task; it is copied under a
// mutex, so a call never holds the mutex while it runs.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/records/detector_activations.hpp"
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
  std::mutex mutex_;
  RunAutomation run_automation_;
};

}  // namespace corvane::edge
