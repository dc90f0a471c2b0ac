#include "core/net/websocket_client.hpp"

#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/core.h>

namespace corvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct WebSocketClient::Impl {
  explicit Impl(const asio::any_io_executor& executor) : ws(executor) {}
  websocket::stream<beast::tcp_stream> ws;
  bool control_first = false;
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketClient::~WebSocketClient() = default;

asio::awaitable<WebSocketClient::Connected> WebSocketClient::connect(std::string host, std::uint16_t port,
                                                                     std::string target,
                                                                     std::chrono::steady_clock::duration timeout) {
  Connected out;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) {
    out.failure = ConnectFailure::other;
    out.error = ec.message();
    co_return out;
  }
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(executor);
  auto& tcp = impl->ws.next_layer();
  // Connect and upgrade share one deadline.
  tcp.expires_after(timeout);
  co_await tcp.async_connect(asio::ip::tcp::endpoint(address, port), asio::redirect_error(asio::use_awaitable, ec));
  // Request and reply are small frames; none may wait for a delayed ACK.
  if (!ec) tcp.socket().set_option(asio::ip::tcp::no_delay(true), ec);
  if (!ec) {
    co_await impl->ws.async_handshake(fmt::format("{}:{}", host, port), target,
                                      asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    out.error = ec.message();
    if (ec == asio::error::connection_refused) {
      out.failure = ConnectFailure::refused;
    } else if (ec == beast::error::timeout) {
      out.failure = ConnectFailure::timeout;
    } else {
      out.failure = ConnectFailure::other;
    }
    co_return out;
  }
  tcp.expires_never();
  out.client.reset(new WebSocketClient(std::move(impl)));
  co_return out;
}

asio::awaitable<bool> WebSocketClient::send_text(std::string_view text) {
  boost::system::error_code ec;
  impl_->ws.text(true);
  co_await impl_->ws.async_write(asio::buffer(text.data(), text.size()), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<WebSocketClient::First> WebSocketClient::read_first(std::chrono::steady_clock::duration timeout) {
  First out;
  Impl* impl = impl_.get();
  // Beast answers pings inside the read; a control frame before any message ends the read here.
  impl->ws.control_callback([impl](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) return;
    impl->control_first = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(impl->ws).socket().close(ignored);
  });
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  impl->ws.next_layer().expires_after(timeout);
  co_await impl->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
  impl->ws.control_callback();
  if (impl->control_first) {
    out.kind = FirstKind::not_text;
  } else if (ec == beast::error::timeout) {
    out.kind = FirstKind::timeout;
  } else if (ec == websocket::error::closed || ec == asio::error::eof) {
    out.kind = FirstKind::ended;
  } else if (ec) {
    out.kind = FirstKind::error;
  } else if (!impl->ws.got_text()) {
    out.kind = FirstKind::not_text;
  } else {
    out.kind = FirstKind::text;
    out.text = beast::buffers_to_string(buffer.data());
  }
  co_return out;
}

}  // namespace corvane::net
