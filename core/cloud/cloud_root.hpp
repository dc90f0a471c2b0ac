#pragma once
// The cloud root task (applies the debug switch and the live-debug knobs, starts the hub's
// background tasks once per hub state, then runs the main cloud loop for the configuration's own
// cloud section) and the roster channel task (the same cycle for one binding, without status).
//
// Threading: both run on the cloud sync runtime (multi-threaded); started tasks get their own
// handle on the hub state. No lock is held across a request or a wait.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/cloud/realtime_channel.hpp"
#include "core/cloud/supervisor.hpp"
#include "core/config/hub_config.hpp"
#include "core/hub/hub_state.hpp"
#include "core/runtime/task_handle.hpp"

namespace corvane::cloud {

// The background tasks the root task starts, in start order. A row without a body is skipped.
enum class BackgroundTask : std::size_t {
  diag,  // supervised "diag"
  wes_jobs,
  dimension_requests,
  lumetra_supervisor,  // its body includes its restart wrapper
  standalone_supervisor,
  camera_roster,
  live,  // supervised "live"
  vision_sync,
  sync_signals,
  upgrade_commands,
  log_pull,   // supervised "log_pull"
  framepipe,  // supervised "framepipe"; shares its start with frame_pipeline_roster
  frame_pipeline_roster,
  vision_discovery,  // supervised "vision_discovery"
  bindings_sync,
  count
};
inline constexpr std::size_t kBackgroundTaskCount = static_cast<std::size_t>(BackgroundTask::count);
using BackgroundTasks = std::array<SupervisedLoop, kBackgroundTaskCount>;

// One knob's value as it took effect, and where it came from ("default", "file", "env", "snapshot").
struct LiveDebugEntry {
  std::string value;  // decimal, or the level word
  std::string name;
  std::string source;

  bool operator==(const LiveDebugEntry&) const = default;
};

// What one load of the live-debug knobs decided (core/live/live_debug.hpp makes it).
struct LiveDebugLoad {
  config::LiveDebugParams params;
  std::vector<std::string> warnings;      // logged at WARN, unchanged, in order
  std::vector<LiveDebugEntry> effective;  // the 26 knobs in their serialised order
  std::vector<std::string> env_overridden_knobs;
  std::optional<config::LiveDebugParams> snapshot;  // stored as live_debug_last_effective when it differs
  bool debug_params_hidden = false;
  bool restore_factory_applied = false;
};

struct LiveDebugHooks {
  // Empty: the built-in knobs, no warnings, nothing to remember.
  std::function<LiveDebugLoad(std::optional<config::LiveDebugParams> last_effective)> ensure_live_debug_file;
  std::function<std::vector<std::string>(const LiveDebugLoad&)> log_live_debug_state;  // INFO lines
  std::function<void(const config::LiveDebugParams&)> live_debug_state_changed;
};

// One load of the knobs: the stored copy is read, the knob file loaded, its warnings and state lines
// logged, a changed snapshot kept in the live configuration and saved (a failed save is logged and
// the new copy stays in memory), and the result handed to live_debug_state_changed.
boost::asio::awaitable<void> run_live_debug_load_cycle(std::shared_ptr<hub::HubState> state, LiveDebugHooks hooks);

struct CloudRootOptions {
  BackgroundTasks tasks;
  LiveDebugHooks live_debug;
  ChannelTiming timing;
};

// Never returns.
boost::asio::awaitable<void> cloud_root_task(std::shared_ptr<hub::HubState> state, CloudRootOptions options);

// The main cloud loop alone (the root task's last step). Never returns.
boost::asio::awaitable<void> main_cloud_loop(std::shared_ptr<hub::HubState> state, ChannelTiming timing);

// The roster channel of one binding key; ends when the binding is gone or not ready.
boost::asio::awaitable<void> roster_channel_loop(std::shared_ptr<hub::HubState> state, std::string binding_key,
                                                 ChannelTiming timing);

// Starts roster_channel_loop on `executor`.
runtime::TaskHandle start_roster_channel(const boost::asio::any_io_executor& executor,
                                         std::shared_ptr<hub::HubState> state, std::string binding_key,
                                         ChannelTiming timing = {});

}  // namespace corvane::cloud
