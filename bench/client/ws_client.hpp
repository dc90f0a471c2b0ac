#pragma once
// The WebSocket client of the API rows: one connection to the hub's local API (or the echo floor),
// as a page would open it, with the bench binding's origin. Blocking; one thread at a time.
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/client/harness.hpp"

namespace corvane::bench::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class Client {
 public:
  Client(std::uint16_t port, bool with_origin) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.next_layer().set_option(tcp::no_delay(true));
    timeval tv{10, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (with_origin) {
      ws_.set_option(websocket::stream_base::decorator(
          [](websocket::request_type& request) { request.set(beast::http::field::origin, kOrigin); }));
    }
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    ws_.text(true);
  }
  void send(const std::string& text) { ws_.write(asio::buffer(text)); }
  std::string read() {
    buffer_.clear();
    beast::error_code ec;
    ws_.read(buffer_, ec);
    if (ec) throw PathBroken("no message from the server: " + ec.message());
    return beast::buffers_to_string(buffer_.data());
  }
  // The reply to request `id`; events that arrive meanwhile are kept.
  json reply_to(const std::string& id) {
    for (;;) {
      json message = json::parse(read());
      if (message.contains("event")) {
        events_.push_back(std::move(message));
        continue;
      }
      if (message.value("id", "") != id) throw PathBroken("reply for another request: " + message.dump());
      return message;
    }
  }
  // The next event named `name`, skipping others.
  json event(const std::string& name) {
    for (;;) {
      json message;
      if (!events_.empty()) {
        message = std::move(events_.front());
        events_.pop_front();
      } else {
        message = json::parse(read());
      }
      if (message.value("event", "") == name) return message;
    }
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  beast::flat_buffer buffer_;
  std::deque<json> events_;
};

}  // namespace corvane::bench::client
