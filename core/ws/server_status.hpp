#pragma once
// The local API server's status as the window and the actions see it: its state and bound port, who
// holds the API port and whom it took the port over from, and the ids of its connections.
//
// Threading: the state is written only by the server task, the port records by the server task and
// the takeover command; every field is read from any thread under its own mutex, never across an await.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/runtime/locked.hpp"
#include "core/ws/event_bus.hpp"

namespace corvane::ws {

enum class WsServerState : std::uint8_t {
  kStarting = 0,
  kRunning = 1,
  kPortInUseOwn = 2,
  kPortInUseOther = 3,
  kFailed = 4
};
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

class ServerStatus {
 public:
  // Port owner and takeover records.
  void set_port_owner(PortOwner owner) { port_owner_.set(std::move(owner)); }
  std::optional<PortOwner> get_port_owner() const { return port_owner_.get(); }
  void set_port_takeover(PortOwner owner) { port_takeover_.set(std::move(owner)); }
  std::optional<PortOwner> get_port_takeover() const { return port_takeover_.get(); }

  // Written only by the server task.
  void set_ws_state(WsServerState state) { ws_state_.set(state); }
  WsServerState current_ws_state() const { return ws_state_.get(); }
  // The port the server listens on, set before its state turns running; none before.
  void set_bound_port(std::uint16_t port) { bound_port_.set(port); }
  std::optional<std::uint16_t> bound_port() const { return bound_port_.get(); }

  // A fresh id for a local API connection, unique for the process.
  ConnectionId next_connection_id() { return connection_ids_.fetch_add(1) + 1; }

 private:
  runtime::Locked<std::optional<PortOwner>> port_owner_;
  runtime::Locked<std::optional<PortOwner>> port_takeover_;
  runtime::Locked<WsServerState> ws_state_{WsServerState::kStarting};
  runtime::Locked<std::optional<std::uint16_t>> bound_port_;
  std::atomic<ConnectionId> connection_ids_{0};
};

}  // namespace corvane::ws
