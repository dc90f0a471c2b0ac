#pragma once
// The hub's WebSocket client (Beast inside). Two uses: a plain probe of a local listener (connect
// and upgrade under one deadline, send one text message, read the first message under another),
// and long-lived connections to remote services over ws or wss (connect_to, connect_tls), whose
// incoming messages a reader task of its own puts in a queue, so a caller may stop waiting for the
// next message at any time without cutting a frame in half. Failures are reported as kinds, never
// thrown.
//
// Threading: a long-lived connection's I/O runs on a strand of its own. Its sending half (send_text,
// send_binary, close) and its receiving half (next_message, try_next_message) may each be used by
// one task at a time, the two halves by two tasks at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/result.hpp"

namespace corvane::net {

class WebSocketClient {
 public:
  struct Impl;
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  enum class ConnectFailure { none, refused, timeout, other };
  struct Connected {
    std::unique_ptr<WebSocketClient> client;  // null on failure
    ConnectFailure failure = ConnectFailure::none;
    std::string error;
  };
  // TCP connect to host:port plus the upgrade request (no Origin, no subprotocol), both within
  // `timeout`. An incoming message longer than `max_message_bytes` is a read error (read_first).
  // Must be awaited on a runtime with I/O.
  static boost::asio::awaitable<Connected> connect(std::string host, std::uint16_t port, std::string target,
                                                   std::chrono::steady_clock::duration timeout,
                                                   std::size_t max_message_bytes);

  struct Target {
    std::string host;  // a name or an address; with TLS checked against the certificate, sent as SNI
    std::uint16_t port = 443;
    std::string target;                                // path and query of the upgrade request
    std::size_t max_message_bytes = 64 * 1024 * 1024;  // a longer incoming message is a read error
    bool tls = true;                                   // wss; false: ws (plain TCP)
    bool control_frames = false;  // hand received pings and pongs to the reader as `control` messages
  };
  using TlsTarget = Target;
  // Name resolution, TCP connect (keep-alive on), with `tls` a handshake against the system trust
  // store (SSL_CERT_FILE, when set and non-empty, instead) checking the host name, then the upgrade
  // request; all within `timeout`. Incoming messages are capped at the target's
  // `max_message_bytes` and queued by a reader task from then on; dropping the client ends the
  // connection without a close frame.
  static boost::asio::awaitable<Connected> connect_to(Target target, std::chrono::steady_clock::duration timeout);
  // connect_to with TLS whatever the target's `tls` says.
  static boost::asio::awaitable<Connected> connect_tls(TlsTarget target, std::chrono::steady_clock::duration timeout);

  // `control`: a ping or pong (data: its payload), only for targets with `control_frames`.
  enum class MessageKind { text, binary, control, ended, error };
  struct Message {
    MessageKind kind = MessageKind::error;
    std::string data;   // the message for text and binary
    std::string error;  // the description for error
    // For ended: the peer's close code (none when its close frame had none, or when the stream
    // ended without a close frame).
    std::optional<std::uint16_t> close_code;
    bool close_received = false;  // ended by the peer's close frame
  };
  // The next incoming message of a long-lived connection. Pings are answered and close frames
  // handled by the WebSocket layer (pings and pongs are also queued with `control_frames`); after `ended` or `error`,
  // every further call gives the same. Safe to cancel (e.g. by racing it against a timer): the queued message then
  // waits for the next call. A racing caller must run on a strand (runtime::on_own_strand): on a multi-threaded
  // executor the other side can win while this one is already taking a message, which is then lost.
  boost::asio::awaitable<Message> next_message();
  // As next_message when a message (or the ending) is queued already; nothing otherwise. Never waits.
  std::optional<Message> try_next_message();
  // The connection's ending (`ended` or `error`) when the reader sees it within `limit`, dropping
  // the messages queued before it; nothing otherwise. For a caller whose send failed: a connection
  // that ends while a frame goes out fails the send as cancelled, and its ending names the cause.
  // Races like next_message.
  boost::asio::awaitable<std::optional<Message>> end_within(
      std::chrono::steady_clock::duration limit = std::chrono::seconds(1));

  // Sends one text or binary message; a failure carries the error's description. With a `limit`, a
  // send still unfinished after it fails ("send timed out") and ends the connection.
  boost::asio::awaitable<Status> send_text(std::string_view text,
                                           std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);
  boost::asio::awaitable<Status> send_binary(std::string_view bytes,
                                             std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);
  // Sends a close frame, with the code when given and an empty payload otherwise, and waits for the
  // peer's close at most `limit`; the connection is ended either way.
  boost::asio::awaitable<Status> close(std::optional<std::uint16_t> code, std::chrono::steady_clock::duration limit);

  enum class FirstKind { text, not_text, ended, timeout, error };
  struct First {
    FirstKind kind = FirstKind::error;
    std::string text;
  };
  // The first incoming message within `timeout`. A ping or pong before any message counts as
  // not_text; a close frame or the end of the stream as ended; a message over the connection's
  // bound as error.
  boost::asio::awaitable<First> read_first(std::chrono::steady_clock::duration timeout);

 private:
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::net
