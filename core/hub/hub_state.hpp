#pragma once
// The one process-wide state record of the hub, built once at start right after the configuration
// has been loaded and shared (std::shared_ptr) for the rest of the process. It is a set of parts,
// each owned by its area: the configuration behind its lock (here), the roster behind its lock,
// pairing and grant state, the device registries, the hub event bus, the local API server status
// and the action registry (all of the local API area, core/ws/; ws::create_hub_state builds them).
// A later subsystem adds its own part and one typed handle below, never a loose field.
//
// Threading: the configuration (and the roster, in its part) sit behind async reader-writer locks
// that may be held across awaits (take them one at a time, never both); every part documents its
// own guards. The part pointers are fixed at construction; the handles of later subsystems are
// set by their owners at start-up and may be read from any thread.
#include <memory>
#include <mutex>
#include <utility>

#include "core/base/clock.hpp"
#include "core/config/hub_config.hpp"
#include "core/runtime/rw_lock.hpp"

namespace corvane::codec {
class Sealer;
}
namespace corvane::ws {
class ActionRegistry;
class BindingsStore;
class EventBus;
class ServerStatus;
struct DeviceRegistries;
struct PairingState;
}  // namespace corvane::ws
// Parts of later subsystems; each defines its type in its own area.
namespace corvane::cloud {
class BackgroundStarts;
class CloudPart;
class RosterChannels;
struct ReportMemory;
class SupervisedRestarts;
class UpgradeCommands;
}  // namespace corvane::cloud
namespace corvane::diag {
class DiagPart;
}
namespace corvane::dimensioning {
class MethodTable;
}
namespace corvane::edge {
class EdgeState;
}
namespace corvane::frame_pipe {
class FramePipeShared;
}
namespace corvane::live {
class LiveGateway;
class LivePeerState;
class LiveReportState;
}  // namespace corvane::live
namespace corvane::lumetra {
class LumetraRuntime;
struct LumetraState;
}  // namespace corvane::lumetra
namespace corvane::station {
class ReconcileState;
struct SyncSignalState;
}  // namespace corvane::station
namespace corvane::vision {
class DetectionRuntime;
class VisionRingState;
}  // namespace corvane::vision

namespace corvane::hub {

// A shared handle to another subsystem's part, set at start-up by its owner; null until then.
// Threading: set and get take a mutex; any thread.
template <class T>
class Handle {
 public:
  void set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // The value; when there is none yet, the one `make` returns, set first (one make at most).
  template <class Make>
  std::shared_ptr<T> get_or_make(Make make) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = make();
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

struct HubStateOptions {
  std::shared_ptr<const Clock> clock;           // null: the system clocks
  std::shared_ptr<const codec::Sealer> sealer;  // seals config.toml secrets on save; may be null
};

// The parts of the local API area; none may be null.
struct HubParts {
  std::shared_ptr<ws::BindingsStore> roster;
  std::shared_ptr<ws::PairingState> pairing;
  std::shared_ptr<ws::DeviceRegistries> devices;
  std::shared_ptr<ws::EventBus> events;
  std::shared_ptr<ws::ServerStatus> server;
  std::shared_ptr<ws::ActionRegistry> actions;
};

class HubState {
  // First, so the fields below can use them.
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<const codec::Sealer> sealer_;

 public:
  // `options.clock` must be the clock the parts were built with (ws::create_hub_state sees to it).
  HubState(config::HubConfig config, HubStateOptions options, HubParts parts);
  ~HubState();
  HubState(const HubState&) = delete;
  HubState& operator=(const HubState&) = delete;

  const Clock& clock() const { return *clock_; }
  std::shared_ptr<const Clock> clock_ptr() const { return clock_; }
  // For save_config; may be null.
  const codec::Sealer* sealer() const { return sealer_.get(); }

  // The configuration behind its async lock.
  runtime::RwValue<config::HubConfig> config;

  // The roster (bindings.toml) behind its async lock, and whether it failed to load (bindings_store.hpp).
  ws::BindingsStore& roster() const { return *parts_.roster; }
  // Pairing attempts, presence credentials, browser grants waiting for the operator (pairing_state.hpp).
  ws::PairingState& pairing() const { return *parts_.pairing; }
  // The scale readers and the local API's scale streams (device_registries.hpp).
  ws::DeviceRegistries& devices() const { return *parts_.devices; }
  // Hub events to the local API connections (event_bus.hpp).
  ws::EventBus& events() const { return *parts_.events; }
  // The local API server's state, port owner and connection ids (server_status.hpp).
  ws::ServerStatus& server() const { return *parts_.server; }
  // Handlers of the local API actions, registered at start-up (dispatcher.hpp).
  ws::ActionRegistry& actions() const { return *parts_.actions; }

  // Parts of later subsystems, set by their owners at start-up.
  // The cloud link's services from other subsystems (core/cloud/cloud_part.hpp); set by the
  // program's wiring, null in a state built without it.
  Handle<cloud::CloudPart> cloud;
  // The diagnostics upload's pending bundle requests, stop latch and identity warning flag
  // (core/diag/diag_identity.hpp); set by the program's wiring, or made at first use.
  Handle<diag::DiagPart> diag;
  // The dimensioning methods' handlers (core/dimensioning/methods.hpp), filled by the program's wiring.
  Handle<dimensioning::MethodTable> dimensioning_methods;
  // The roster pass's state across its runs (core/station/reconcile.hpp).
  Handle<station::ReconcileState> reconcile_state;
  Handle<cloud::RosterChannels> roster_channels;
  // Which background tasks the cloud root task has started on this hub (core/hub/background_starts.hpp);
  // set by create_hub_state.
  Handle<cloud::BackgroundStarts> background_starts;
  // What each hub row was last sent: the environment snapshot and the report segments
  // (core/hub/report_memory.hpp); set by create_hub_state.
  Handle<cloud::ReportMemory> report_memory;
  // The restart counts of the supervised background loops (core/hub/supervised_restarts.hpp); set
  // by create_hub_state.
  Handle<cloud::SupervisedRestarts> supervised_restarts;
  // The remote-upgrade commands' shared record (core/hub/upgrade_commands.hpp); set by create_hub_state.
  Handle<cloud::UpgradeCommands> upgrade_commands;
  // The sync-signal subscription's flag and wake-ups (core/hub/sync_signal_state.hpp); set by create_hub_state.
  Handle<station::SyncSignalState> sync_signals;
  // The live loops' figures and pending verdicts (core/hub/live_report_state.hpp); set by create_hub_state.
  Handle<live::LiveReportState> live_report;
  // The live gateway's state (core/live/live_gateway.hpp): the push self-test's slot; set by the
  // program's wiring.
  Handle<live::LiveGateway> live_gateway;
  // The peer sessions' shared DTLS certificate (core/live/live_peer_session.hpp); set by the
  // program's wiring.
  Handle<live::LivePeerState> live_peer;
  // The Lumetra feature's wake-ups and start flag (core/hub/lumetra_state.hpp), reachable from the
  // areas below it; set by create_hub_state.
  Handle<lumetra::LumetraState> lumetra;
  // The Lumetra recorder's main runtime (core/lumetra/shared_state/runtime.hpp), set once at start-up before
  // any task or the local API starts.
  Handle<lumetra::LumetraRuntime> lumetra_runtime;
  // The vision ingest's shared state (core/vision/ingest/vision_ingest.hpp), set once at start-up.
  Handle<vision::VisionRingState> vision_ring;
  // The detection runtime (core/vision/workers/vision_detect_runtime.hpp), set once at start-up when a
  // configuration folder exists.
  Handle<vision::DetectionRuntime> detection;
  // The edge automation state (core/hub/edge_state.hpp), set once at start-up.
  Handle<edge::EdgeState> edge;
  // The frame pipe's shared roster, status, push board and capture statuses
  // (core/hub/framepipe_shared.hpp); set by create_hub_state.
  Handle<frame_pipe::FramePipeShared> framepipe;

 private:
  HubParts parts_;
};

}  // namespace corvane::hub
