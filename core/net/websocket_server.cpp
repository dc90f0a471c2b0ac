#include "core/net/websocket_server.hpp"

#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/core.h>

namespace corvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (char c : *value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\t') {
      out += "\\t";
      continue;
    }
    out.push_back(c);
  }
  out += "\")";
  return out;
}

std::optional<std::string> printable_header(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return std::string(value);
}

struct WebSocketServerConnection::Impl {
  explicit Impl(asio::ip::tcp::socket socket) : ws(beast::tcp_stream(std::move(socket))) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer read_buffer;
};

WebSocketServerConnection::WebSocketServerConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketServerConnection::~WebSocketServerConnection() = default;

namespace {

template <class Request>
std::optional<std::string> header_value(const Request& request, http::field name) {
  auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return printable_header(std::string_view(it->value().data(), it->value().size()));
}

}  // namespace

asio::awaitable<WebSocketServerConnection::Handshake> WebSocketServerConnection::accept(
    asio::ip::tcp::socket socket, std::chrono::steady_clock::duration timeout) {
  auto impl = std::make_unique<Impl>(std::move(socket));
  Handshake out;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  boost::system::error_code ec;
  auto& tcp = impl->ws.next_layer();
  // One deadline for the whole handshake; the connection itself has no idle limit.
  tcp.expires_after(timeout);
  co_await http::async_read(tcp, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.error = ec.message();
    co_return out;
  }
  out.request_summary = fmt::format("method={} uri={} upgrade={} origin={}", std::string_view(request.method_string()),
                                    std::string_view(request.target()),
                                    debug_optional(header_value(request, http::field::upgrade)),
                                    debug_optional(header_value(request, http::field::origin)));
  out.origin = header_value(request, http::field::origin);
  impl->ws.read_message_max(kWsMessageMax);
  impl->ws.write_buffer_bytes(kWsWriteBuffer);
  co_await impl->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.error = ec.message();
    co_return out;
  }
  tcp.expires_never();
  out.connection.reset(new WebSocketServerConnection(std::move(impl)));
  co_return out;
}

asio::awaitable<Result<WsIncoming>> WebSocketServerConnection::read() {
  boost::system::error_code ec;
  impl_->read_buffer.clear();
  co_await impl_->ws.async_read(impl_->read_buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == websocket::error::closed || ec == asio::error::eof) co_return WsIncoming{};
  if (ec) co_return fail(ec.message());
  WsIncoming in;
  in.kind = impl_->ws.got_text() ? WsIncoming::Kind::text : WsIncoming::Kind::binary;
  in.data = beast::buffers_to_string(impl_->read_buffer.data());
  co_return in;
}

asio::awaitable<Status> WebSocketServerConnection::write(std::string_view payload, bool binary) {
  boost::system::error_code ec;
  impl_->ws.binary(binary);
  co_await impl_->ws.async_write(asio::buffer(payload.data(), payload.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  co_return ok();
}

void WebSocketServerConnection::close_socket() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

}  // namespace corvane::net
