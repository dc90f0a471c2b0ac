#pragma once
// The server side of one WebSocket connection over an accepted TCP socket (Beast inside). The
// handshake keeps a one-line summary of the upgrade request and its Origin header so that the
// caller can log failed handshakes and hand the origin on. Reads and writes must run on the
// socket's executor (a strand for multi-threaded runtimes); one read and one write may be in flight
// at the same time.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/base/result.hpp"
#include "core/net/message_budget.hpp"
#include "core/net/socket_closer.hpp"

namespace corvane::net {

inline constexpr std::size_t kWsMessageMax = std::size_t{64} << 20;
inline constexpr std::size_t kWsWriteBuffer = std::size_t{128} << 10;
inline constexpr std::chrono::seconds kWsHandshakeTimeout{30};

// What one server hands each of its connections.
struct WsLimits {
  // The opening handshake (request read and upgrade) and a closing one the server starts.
  std::chrono::steady_clock::duration handshake_timeout = kWsHandshakeTimeout;
  // Shared by the server's connections once they are authenticated (grant_budget); null: messages
  // are not counted.
  std::shared_ptr<MessageBudget> budget;
  // The small budget that connections not yet authenticated share instead; null: they use `budget`
  // from the start.
  std::shared_ptr<MessageBudget> unauthenticated_budget;
  // A message counted against `unauthenticated_budget` that is not complete this long after its
  // first bytes came ends the connection, and gives its room back. Zero: no limit.
  std::chrono::steady_clock::duration unauthenticated_message_deadline{};
  // Lets the server end this connection; null: only the connection ends itself.
  std::shared_ptr<SocketCloser> closer;
};

// A header value that is only printable ASCII (space to tilde) and tabs; none otherwise.
std::optional<std::string> printable_header(std::string_view value);

struct WsIncoming {
  enum class Kind { text, binary, closed };  // closed: close frame or end of stream
  Kind kind = Kind::closed;
  std::string data;  // the only copy of the message: parse it from here
  // The message's room in the budget, held until the message has been handled.
  MessageBudget::Lease lease;
};

class WebSocketServerConnection {
 public:
  struct Impl;
  ~WebSocketServerConnection();
  WebSocketServerConnection(const WebSocketServerConnection&) = delete;
  WebSocketServerConnection& operator=(const WebSocketServerConnection&) = delete;

  struct Handshake {
    std::shared_ptr<WebSocketServerConnection> connection;  // null when the handshake failed
    std::string request_summary;  // "method=… uri=… upgrade=… origin=…", empty when no request came
    std::optional<std::string> origin;
    std::string error;  // why it failed
  };
  // Reads the upgrade request and accepts it, all within the handshake time-out.
  static boost::asio::awaitable<Handshake> accept(boost::asio::ip::tcp::socket socket, WsLimits limits = {});

  // The next data message (pings are answered inside). An error is a broken connection; a message
  // the budget refuses is answered with close code 1009 and ends the connection with an error, as
  // does one past its deadline (without a closing handshake).
  boost::asio::awaitable<Result<WsIncoming>> read();
  // Sends one message completely.
  boost::asio::awaitable<Status> write(std::string_view payload, bool binary);
  // Closes the socket at once; pending operations end with an error.
  void close_socket();
  // The connection authenticated: its next messages count against the server's shared budget.
  void grant_budget();

 private:
  explicit WebSocketServerConnection(std::unique_ptr<Impl> impl);
  boost::asio::awaitable<Result<WsIncoming>> read_message();
  // Ends the connection unless the message being read is done within the unauthenticated deadline.
  void start_message_deadline();
  boost::asio::awaitable<Result<WsIncoming>> refuse_message();
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::net
