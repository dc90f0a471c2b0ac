/*
 * Assembles the hub's shared state: the roster is loaded from the configuration folder, the parts
 * are made around one clock, and the finished HubState then has its slots filled with the records
 * of other areas. A roster that cannot be loaded is logged and does not stop the start. Parts go
 * in through the constructor; slots are set afterwards, on the finished state, from which two of
 * the records take their clock.
 */
#include "core/ws/hub_parts.hpp"

#include <utility>

#include "core/config/config_store.hpp"
#include "core/hub/background_starts.hpp"
#include "core/hub/framepipe_shared.hpp"
#include "core/hub/live_report_state.hpp"
#include "core/hub/lumetra_state.hpp"
#include "core/hub/report_memory.hpp"
#include "core/hub/supervised_restarts.hpp"
#include "core/hub/sync_signal_state.hpp"
#include "core/hub/upgrade_commands.hpp"
#include "core/logging/logging.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/device_registries.hpp"
#include "core/ws/dispatcher.hpp"
#include "core/ws/event_bus.hpp"
#include "core/ws/pairing_state.hpp"
#include "core/ws/server_status.hpp"

namespace corvane::ws {
namespace {

const logging::Logger kLog{"corvane_core::ws::state"};

std::shared_ptr<BindingsStore> load_roster() {
  auto folder = config::config_dir();
  if (!folder) {
    kLog.error("名册加载失败，以空名册启动（绑定功能不可用直至修复）: {}", folder.error().text);
    // No folder: saves fail rather than land in the working folder.
    return std::make_shared<BindingsStore>(BindingsFile{});
  }
  auto store = std::make_shared<BindingsStore>(*folder);
  // A failed load still returns this store, so whoever holds it later can ask load_error() for the
  // reason.
  if (store->load_error()) {
    kLog.error("名册加载失败，以空名册启动（绑定功能不可用直至修复）: {}", store->load_error()->text);
  }
  return store;
}

}  // namespace

std::shared_ptr<hub::HubState> create_hub_state(config::HubConfig config, hub::HubStateOptions options) {
  // Must be settled before the parts are built: PairingState takes this pointer, and the state
  // receives the same one through options.
  if (!options.clock) options.clock = system_clock_ptr();
  hub::HubParts parts{
      .roster = load_roster(),
      .pairing = std::make_shared<PairingState>(options.clock),
      .devices = std::make_shared<DeviceRegistries>(),
      .events = std::make_shared<EventBus>(),
      .server = std::make_shared<ServerStatus>(),
      .actions = std::make_shared<ActionRegistry>(),
  };
  auto state = std::make_shared<hub::HubState>(std::move(config), std::move(options), std::move(parts));
  // Plain shared records of later areas, which every hub state needs from its start.
  state->background_starts.set(std::make_shared<cloud::BackgroundStarts>());
  state->upgrade_commands.set(std::make_shared<cloud::UpgradeCommands>());
  // options was moved into the state above, so the clock has to come from the state here.
  state->report_memory.set(std::make_shared<cloud::ReportMemory>(state->clock_ptr()));
  state->supervised_restarts.set(std::make_shared<cloud::SupervisedRestarts>());
  state->sync_signals.set(std::make_shared<station::SyncSignalState>());
  state->live_report.set(std::make_shared<live::LiveReportState>());
  state->framepipe.set(std::make_shared<frame_pipe::FramePipeShared>(state->clock_ptr()));
  state->lumetra.set(std::make_shared<lumetra::LumetraState>());
  return state;
}

}  // namespace corvane::ws
