#pragma once
// The local API server: binds the API port (127.0.0.1, or 0.0.0.0 in LAN mode), publishes its state
// in hub::HubState and serves every accepted connection. When the port is taken it finds out by whom:
// another running hub of this product is left alone; an older program of the family that no longer
// answers like a hub is asked to close and the port is taken over.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/base/result.hpp"
#include "core/hub/hub_state.hpp"
#include "core/platform/port_owner.hpp"
#include "core/ws/server_status.hpp"
#include "core/ws/startup_probe.hpp"
#include "core/ws/ws_connection.hpp"

namespace corvane::ws {

// Rebinds after the close request: `attempts` binds, each after `interval`.
struct TakeoverTiming {
  std::chrono::milliseconds interval{500};
  int attempts = 20;
};

// Live connections the server keeps. Far below the descriptor limit the program raises at start,
// so files, printers and child pipes keep theirs. At the cap, a connection that has not
// authenticated makes room for a new one, taken from the crowd that weighs most (connections with no
// handshake yet, those without an Origin, those of one Origin: net::CrowdBy::kHandshake), its idle
// ones before those that sent a request the hub served; when all are authenticated the new one is
// closed.
inline constexpr std::size_t kWsConnectionCap = 512;
// Connections from one LAN address (LAN mode) and with one Origin header (half the cap: one
// page's load test of 256 connections still fits, and another page always finds room).
inline constexpr std::size_t kWsPerPeerCap = 32;
inline constexpr std::size_t kWsPerOriginCap = 256;
// A connection that has sent no complete request this long after its accept is closed.
inline constexpr std::chrono::seconds kWsRequestDeadline{30};
// The message room that connections not yet authenticated share (the large budget is theirs only
// once they are). One of their messages holds at most a quarter of it, and one not complete this
// long after its first bytes ends its connection, so that a few unfinished messages never keep
// other pages' first requests waiting.
inline constexpr std::size_t kWsUnauthenticatedBudget = std::size_t{4} << 20;
inline constexpr std::chrono::seconds kWsUnauthenticatedMessageDeadline{30};

struct WsServerOptions {
  bool lan_mode = false;
  // The port to listen on; none: env::ws_port(). 0: any free port (tests), which the server status
  // then reports (ServerStatus::bound_port).
  std::optional<std::uint16_t> port;
  ProbePlan probe = default_probe_settings();
  TakeoverTiming takeover;
  WsHooks hooks;
  // Limits hostile local clients run into; tests lower them.
  std::chrono::steady_clock::duration handshake_timeout = net::kWsHandshakeTimeout;
  std::size_t connection_cap = kWsConnectionCap;
  std::size_t per_peer_cap = kWsPerPeerCap;
  std::size_t per_origin_cap = kWsPerOriginCap;
  std::chrono::steady_clock::duration request_deadline = kWsRequestDeadline;
  std::size_t unauthenticated_budget = kWsUnauthenticatedBudget;
  std::chrono::steady_clock::duration unauthenticated_message_deadline = kWsUnauthenticatedMessageDeadline;
  // Bytes of messages read or handled at once; a message that needs more than twice this is refused.
  std::size_t message_budget = net::kWsMessageBudget;
  // Failed handshakes after the first of an interval are submitted as one diagnostic at its end.
  std::chrono::steady_clock::duration handshake_report_interval = kHandshakeReportInterval;
};

// "own_legacy", "foreign_named", "unknown" for a looked-up owner.
PortOwner to_port_owner(const platform::PortOwnerInfo& info);

// Runs until the listener fails or the port cannot be had; the error is the one that ended it.
// Accept errors of a passing shortage (descriptors, buffers, memory) pause accepting instead.
boost::asio::awaitable<Status> run_ws_server(std::shared_ptr<hub::HubState> state, WsServerOptions options);

// Threads of the local API's runtime: its tasks only wait on sockets and hand blocking work to the
// blocking pool, so two keep a slow handler from holding up the other connections.
inline constexpr std::size_t kWsRuntimeThreads = 2;

// Starts the WebSocket service thread (detached): its own multi-threaded runtime (threads "ws-1",
// "ws-2") running run_ws_server, whose connections get `hooks`. A thread that cannot be started ends the process
// (exit code 101).
void start_ws_service_thread(std::shared_ptr<hub::HubState> state, bool lan_mode, WsHooks hooks = {});

}  // namespace corvane::ws
