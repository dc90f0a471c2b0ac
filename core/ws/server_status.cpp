/*
 * Turns the server state, the port owner's kind and the whole port owner record into the fixed
 * strings and the JSON object that represent them outside the process.
 */
#include "core/ws/server_status.hpp"

namespace corvane::ws {

std::string_view ws_server_state_text(WsServerState state) {
  switch (state) {
    case WsServerState::kStarting: return "starting";
    case WsServerState::kRunning: return "running";
    case WsServerState::kPortInUseOwn: return "port_in_use_own";
    case WsServerState::kPortInUseOther: return "port_in_use_other";
    case WsServerState::kFailed: return "failed";
  }
  // Reached only by a value outside the enum, such as one cast from an integer; the switch has no
  // default, so compilers can warn about an enumerator left out.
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
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = port_owner_kind_text(owner.kind);
  // Null is written explicitly so that the key is present even when the value is unknown.
  out["pid"] = owner.pid ? nlohmann::ordered_json(*owner.pid) : nlohmann::ordered_json(nullptr);
  out["name"] = owner.name ? nlohmann::ordered_json(*owner.name) : nlohmann::ordered_json(nullptr);
  out["path"] = owner.path ? nlohmann::ordered_json(*owner.path) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace corvane::ws
