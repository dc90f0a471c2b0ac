/*
 * Implements the state record's construction, its event broadcast, the counting of stream
 * subscribers, and the texts and JSON that describe the local API server and port owners.
 * publish_event joins an event and its audience into one broadcast item that goes to every
 * subscriber; event_reaches then tells whether a given connection is in that audience. The simple
 * records go through Locked values, so readers get copies.
 */
#include "core/ws/hub_state.hpp"

#include <algorithm>

#include "core/config/config_store.hpp"
#include "core/logging/logging.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/dispatcher.hpp"

namespace corvane::ws {
namespace {

const logging::Logger kLog{"corvane_core::ws::state"};

// Both failure paths still return a store, so bindings_ is not null after construction and
// bindings() can dereference it unchecked.
std::unique_ptr<BindingsStore> load_roster() {
  auto folder = config::config_dir();
  if (!folder) {
    kLog.error("名册加载失败，以空名册启动（绑定功能不可用直至修复）: {}", folder.error().text);
    // No folder: saves fail rather than land in the working folder.
    return std::make_unique<BindingsStore>(BindingsFile{});
  }
  auto store = std::make_unique<BindingsStore>(*folder);
  if (store->load_error()) {
    kLog.error("名册加载失败，以空名册启动（绑定功能不可用直至修复）: {}", store->load_error()->text);
  }
  return store;
}

}  // namespace

std::string_view ws_server_state_text(WsServerState state) {
  switch (state) {
    case WsServerState::kStarting: return "starting";
    case WsServerState::kRunning: return "running";
    case WsServerState::kPortInUseOwn: return "port_in_use_own";
    case WsServerState::kPortInUseOther: return "port_in_use_other";
    case WsServerState::kFailed: return "failed";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  return "failed";
}

std::string_view port_owner_kind_text(PortOwnerKind kind) {
  switch (kind) {
    case PortOwnerKind::kOwnLegacy: return "own_legacy";
    case PortOwnerKind::kForeignNamed: return "foreign_named";
    case PortOwnerKind::kUnknown: return "unknown";
  }
  return "unknown";
}

nlohmann::ordered_json port_owner_json(const PortOwner& owner) {
  // An ordered object keeps the keys in the order they are added. An absent value is written as
  // null, so a reader finds all four keys every time.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = port_owner_kind_text(owner.kind);
  out["pid"] = owner.pid ? nlohmann::ordered_json(*owner.pid) : nlohmann::ordered_json(nullptr);
  out["name"] = owner.name ? nlohmann::ordered_json(*owner.name) : nlohmann::ordered_json(nullptr);
  out["path"] = owner.path ? nlohmann::ordered_json(*owner.path) : nlohmann::ordered_json(nullptr);
  return out;
}

bool event_reaches(const EventAudience& audience, ConnectionId connection, std::span<const std::string> scale_stream_ids) {
  if (std::holds_alternative<ToAuthenticated>(audience)) return true;
  if (const auto* to = std::get_if<ToConnection>(&audience)) return to->id == connection;
  // The other two alternatives have been ruled out, so get cannot meet a wrong type. Holding {"a",
  // "b"} matches an event for "b" and not one for "c".
  const auto& device = std::get<ToStreamHolders>(audience).device_id;
  return std::ranges::find(scale_stream_ids, device) != scale_stream_ids.end();
}

std::shared_ptr<HubState> HubState::create(config::HubConfig config, HubStateOptions options) {
  return std::make_shared<HubState>(std::move(config), std::move(options));
}

// Members are initialised in the order the class declares them, whatever the order here, so clock_
// must stay declared above the two members that take it.
HubState::HubState(config::HubConfig config_in, HubStateOptions options)
    : clock_(options.clock ? std::move(options.clock) : system_clock_ptr()),
      sealer_(std::move(options.sealer)),
      config(std::move(config_in)),
      presence_credentials(clock_),
      pair_attempts(clock_),
      bindings_(load_roster()),
      actions_(std::make_unique<ActionRegistry>()) {}

// Defined here because the header only forward-declares ActionRegistry and BindingsStore, and
// destroying their unique_ptr members needs the complete types.
HubState::~HubState() = default;

std::size_t HubState::publish_event(HubEvent event, EventAudience audience) {
  return events_.send(HubEventItem{std::move(event), std::move(audience)});
}

runtime::BroadcastReceiver<HubEventItem> HubState::subscribe_events() { return events_.subscribe(); }

// The setters take a plain PortOwner, so a record is empty until its first set and can afterwards
// be replaced but not cleared.
void HubState::set_port_owner(PortOwner owner) { port_owner_.set(std::move(owner)); }
std::optional<PortOwner> HubState::get_port_owner() const { return port_owner_.get(); }
void HubState::set_port_takeover(PortOwner owner) { port_takeover_.set(std::move(owner)); }
std::optional<PortOwner> HubState::get_port_takeover() const { return port_takeover_.get(); }

void HubState::release_stream_subscriber(std::string_view key) {
  // The subscription is dropped after the mutex is released: unsubscribing reaches into the scale
  // engine, which must not run under our lock.
  std::optional<StreamEntry> released = stream_subscribers.with([&](auto& map) -> std::optional<StreamEntry> {
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    // With 2 subscribers the count drops to 1 and the entry stays; with 1 it is removed. A count
    // already at 0 is kept from wrapping around and is removed like the last one.
    const std::uint64_t before = it->second.subscribers;
    it->second.subscribers = before > 0 ? before - 1 : 0;
    if (before > 1) return std::nullopt;
    StreamEntry entry = std::move(it->second);
    map.erase(it);
    return entry;
  });
  if (released) {
    released->forwarder_stop->store(true);
    released->subscription.reset();
  }
}

runtime::RwValue<BindingsFile>& HubState::bindings() { return bindings_->file(); }

void HubState::set_ws_state(WsServerState state) { ws_state_.set(state); }
WsServerState HubState::current_ws_state() const { return ws_state_.get(); }

}  // namespace corvane::ws
