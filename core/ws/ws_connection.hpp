#pragma once
// One accepted TCP connection of the local API: the WebSocket handshake (keeping the Origin
// header), then one request at a time through the dispatcher, hub events for the connection once
// one of its requests passed the token check, and everything outgoing through a bounded queue that
// a writer task drains onto the socket. At the end the connection gives back its scale stream
// registrations and its playback session.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/hub/hub_state.hpp"
#include "core/net/connection_table.hpp"
#include "core/net/websocket_server.hpp"
#include "core/ws/dispatcher.hpp"
#include "core/ws/handshake_failures.hpp"
#include "core/ws/ws_hooks.hpp"

namespace corvane::ws {

inline constexpr std::size_t kOutgoingCapacity = 64;

// The connection's outgoing queue: many senders, one reader (the writer task), in push order.
// Threading: senders run on any runtime thread (the connection's strand, event forwarders, print
// jobs); the wait queue's mutex guards the messages and the closed flag.
class ConnectionQueue final : public ConnectionOutbox {
 public:
  explicit ConnectionQueue(std::size_t capacity = kOutgoingCapacity);
  ~ConnectionQueue() override;

  // Waits while the queue is full; false once it is closed.
  boost::asio::awaitable<bool> push(OutgoingMessage message) override;
  // The next message; none once the queue is closed and nothing is left in it.
  boost::asio::awaitable<std::optional<OutgoingMessage>> pop();
  // True (and the writer held off) when nothing is queued and the writer waits in pop(): the
  // caller then writes one message itself and calls release_writer() after it.
  bool claim_idle_writer();
  void release_writer();
  // No more pushes; pop() still hands out what is queued.
  void close();
  // No more pushes, and what is queued is dropped.
  void close_and_drop();
  std::size_t size() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Drains the queue onto the socket until the queue is closed and empty or a send fails; then closes
// the queue.
boost::asio::awaitable<void> run_ws_writer(std::shared_ptr<ConnectionQueue> queue,
                                           std::shared_ptr<net::WebSocketServerConnection> socket);

// Serves one connection until it ends. Run it on the socket's executor, a strand of its own. With
// a ticket of the server's connection table, the connection is closed once `request_deadline` has
// passed since it started without one complete request (a request in flight is never cut), the
// ticket learns its Origin and its authentication (an authenticated connection is never closed to
// make room), and the shared message budget is its own only from then on. A failed handshake is
// counted in `handshake_failures` (none: only logged).
boost::asio::awaitable<void> handle_ws_connection(
    boost::asio::ip::tcp::socket socket, std::string peer_address, std::shared_ptr<hub::HubState> state, WsHooks hooks,
    net::WsLimits limits = {}, std::shared_ptr<net::ConnectionTable::Ticket> ticket = {},
    std::chrono::steady_clock::duration request_deadline = {},
    std::shared_ptr<HandshakeFailureReports> handshake_failures = nullptr);

}  // namespace corvane::ws
