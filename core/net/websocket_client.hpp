#pragma once
// A minimal WebSocket client for asking a local listener who it is (Beast inside): connect and
// upgrade under one deadline, send one text message, read the first message under another.
// Failures are reported as kinds, never thrown.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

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
  // `timeout`. Must be awaited on a runtime with I/O.
  static boost::asio::awaitable<Connected> connect(std::string host, std::uint16_t port, std::string target,
                                                   std::chrono::steady_clock::duration timeout);

  // Sends one text message, without a time limit.
  boost::asio::awaitable<bool> send_text(std::string_view text);

  enum class FirstKind { text, not_text, ended, timeout, error };
  struct First {
    FirstKind kind = FirstKind::error;
    std::string text;
  };
  // The first incoming message within `timeout`. A ping or pong before any message counts as
  // not_text; a close frame or the end of the stream as ended.
  boost::asio::awaitable<First> read_first(std::chrono::steady_clock::duration timeout);

 private:
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::net
