#pragma once
// The one process-wide state record of the hub, built once at start right after the configuration
// has been loaded and shared (std::shared_ptr) for the rest of the process: the configuration, the
// roster of bindings, the hub event broadcast, the local API server status, pairing working state,
// the stream subscribers of the local API and the wake-ups of the long-running loops.
//
// Locks: the configuration and the bindings sit behind async reader-writer locks that may be held
// across awaits (take them one at a time, never both); every other mutable field is a Locked<T>
// held only for a copy or an update, never across an await.
//
// State objects of later subsystems are SharedSlot handles that their owners fill at start-up.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/toml_codec.hpp"
#include "core/config/hub_config.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/rw_lock.hpp"
#include "core/ws/bindings.hpp"
#include "core/ws/frames.hpp"
#include "core/ws/pairing.hpp"

namespace corvane::ws {

class ActionRegistry;
class BindingsStore;

// A value behind a plain mutex, reached only through short critical sections.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Replaces the value; the previous one is destroyed after the mutex is released.
  void set(T value) {
    [[maybe_unused]] T previous = [&] {
      std::lock_guard lock(mutex_);
      return std::exchange(value_, std::move(value));
    }();
  }
  // Runs `f` on the value under the mutex; `f` must not wait or suspend.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// A shared handle to another subsystem's state object, set at start-up by its owner. get<T>()
// answers null until then, and for any T other than the one stored.
class SharedSlot {
 public:
  template <class T>
  void set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    type_ = typeid(T);
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    if (!value_ || type_ != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(value_);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<void> value_;
  std::type_index type_ = typeid(void);
};

// ---- local API server status ----

enum class WsServerState : std::uint8_t { kStarting = 0, kRunning = 1, kPortInUseOwn = 2, kPortInUseOther = 3, kFailed = 4 };
// "starting", "running", "port_in_use_own", "port_in_use_other", "failed".
std::string_view ws_server_state_text(WsServerState state);

enum class PortOwnerKind : std::uint8_t { kOwnLegacy, kForeignNamed, kUnknown };
// "own_legacy", "foreign_named", "unknown".
std::string_view port_owner_kind_text(PortOwnerKind kind);

// Who holds a TCP port.
struct PortOwner {
  std::optional<std::string> name;  // executable file name
  std::optional<std::string> path;  // full executable path
  std::optional<std::uint32_t> pid;
  PortOwnerKind kind = PortOwnerKind::kUnknown;

  bool operator==(const PortOwner&) const = default;
};
// {"kind", "pid", "name", "path"}; absent values are null.
nlohmann::ordered_json port_owner_json(const PortOwner& owner);

// ---- hub events ----

using ConnectionId = std::uint64_t;

// Who a hub event is for: every connection that has passed the token check, one connection, or the
// connections holding a scale stream of the device.
struct ToAuthenticated {
  bool operator==(const ToAuthenticated&) const = default;
};
struct ToConnection {
  ConnectionId id = 0;
  bool operator==(const ToConnection&) const = default;
};
struct ToStreamHolders {
  std::string device_id;
  bool operator==(const ToStreamHolders&) const = default;
};
using EventAudience = std::variant<ToAuthenticated, ToConnection, ToStreamHolders>;

struct HubEventItem {
  HubEvent event;
  EventAudience audience;
};

// Whether an authenticated connection with this id and these held streams receives the event.
bool event_reaches(const EventAudience& audience, ConnectionId connection, std::span<const std::string> scale_stream_ids);

inline constexpr std::size_t kHubEventCapacity = 64;

// ---- streams and pairing state ----

// Active `scale.stream.start` registrations of one scale. Dropping the last reference to
// `subscription` unsubscribes from the scale engine.
struct StreamEntry {
  std::shared_ptr<void> subscription;
  std::uint64_t subscribers = 0;
};

struct PendingBrowserGrant {
  std::string origin;
  std::string org_id;
  std::string org_name;
  MonoTime requested_at{};
};

// Browser grants waiting for the operator in the hub window.
struct LocalConfirmState {
  std::optional<PendingBrowserGrant> pending;
  std::chrono::seconds cooldown{30};
  std::unordered_map<std::string, MonoTime> last_request;
  std::unordered_map<std::string, std::vector<MonoTime>> request_times;
};

// The sending end of one operator answer (true: allow).
using GrantResponder = std::function<void(bool allow)>;

// (binding key, slot id)
using SlotKey = std::pair<std::string, std::string>;

struct HubStateOptions {
  std::shared_ptr<const Clock> clock;           // null: the system clocks
  std::shared_ptr<const codec::Sealer> sealer;  // seals config.toml secrets on save; may be null
};

class HubState {
  // First, so the fields below can use them.
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<const codec::Sealer> sealer_;

 public:
  // Builds the record: resolves the configuration folder, loads bindings.toml from it (a failure is
  // logged and gives an empty roster) and creates every other field empty. Never fails.
  static std::shared_ptr<HubState> create(config::HubConfig config, HubStateOptions options = {});

  HubState(config::HubConfig config, HubStateOptions options);
  ~HubState();
  HubState(const HubState&) = delete;
  HubState& operator=(const HubState&) = delete;

  const Clock& clock() const { return *clock_; }
  std::shared_ptr<const Clock> clock_ptr() const { return clock_; }
  // For save_config; may be null.
  const codec::Sealer* sealer() const { return sealer_.get(); }

  // 1. configuration
  runtime::RwValue<config::HubConfig> config;

  // 2. hub events: sends to every current subscriber (returns how many); a subscriber that falls
  // more than 64 events behind is told how many it missed.
  std::size_t publish_event(HubEvent event, EventAudience audience = ToAuthenticated{});
  runtime::BroadcastReceiver<HubEventItem> subscribe_events();

  // 3., 4. port owner and takeover records
  void set_port_owner(PortOwner owner);
  std::optional<PortOwner> get_port_owner() const;
  void set_port_takeover(PortOwner owner);
  std::optional<PortOwner> get_port_takeover() const;

  // 5., 6.
  SharedSlot diag_bundle_requests;
  SharedSlot scale_readers;

  // 7. stream subscribers by device id
  Locked<std::map<std::string, StreamEntry, std::less<>>> stream_subscribers;
  // Counts one registration of the stream down; the last one removes the entry and unsubscribes.
  void release_stream_subscriber(std::string_view key);

  // 8. the roster (bindings.toml) behind its async lock, and whether it failed to load
  runtime::RwValue<BindingsFile>& bindings();
  const BindingsStore& bindings_store() const { return *bindings_; }
  BindingsStore& bindings_store() { return *bindings_; }

  // 9., 10.
  PresenceCredentials presence_credentials;
  PairAttemptLimiter pair_attempts;

  // 11., 12.
  Locked<LocalConfirmState> local_confirm;
  Locked<std::unordered_map<std::string, GrantResponder>> grant_responders;

  // 13. when a browser slot last let a request in, flushed into the roster by the cloud sync
  Locked<std::map<SlotKey, WallTime>> slot_last_used;

  // 14. - 21.
  SharedSlot reconcile_state;
  Locked<std::optional<std::string>> last_paired_org_id;
  SharedSlot roster_channels;
  SharedSlot lumetra;
  SharedSlot upgrade_commands;
  std::shared_ptr<runtime::Notify> log_pull_wake = std::make_shared<runtime::Notify>();
  SharedSlot vision_ring;
  SharedSlot edge;

  // 22., 23.
  Locked<std::optional<std::int64_t>> roster_interval_minutes;
  Locked<std::optional<std::uint64_t>> browser_slot_limit;

  // 24. - 28.
  runtime::Notify bindings_wake;
  runtime::Notify bindings_synced_wake;
  runtime::Notify vision_sync_wake;
  runtime::Notify vision_session_wake;
  runtime::Notify edge_manifest_wake;

  // 29. written only by the server task
  void set_ws_state(WsServerState state);
  WsServerState current_ws_state() const;

  // 30., 31.
  std::atomic<bool> bindings_synced_flag{false};
  std::atomic<bool> signals_live{false};

  // Handlers of the local API actions, registered at start-up (dispatcher.hpp).
  ActionRegistry& actions() { return *actions_; }

  // A fresh id for a local API connection, unique for the process.
  ConnectionId next_connection_id() { return connection_ids_.fetch_add(1) + 1; }

 private:
  runtime::BroadcastSender<HubEventItem> events_{kHubEventCapacity};
  Locked<std::optional<PortOwner>> port_owner_;
  Locked<std::optional<PortOwner>> port_takeover_;
  std::unique_ptr<BindingsStore> bindings_;
  Locked<WsServerState> ws_state_{WsServerState::kStarting};
  std::unique_ptr<ActionRegistry> actions_;
  std::atomic<ConnectionId> connection_ids_{0};
};

}  // namespace corvane::ws
