#include "core/net/websocket_client.hpp"

#include <utility>

#include <deque>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fmt/core.h>

#include "core/runtime/run_on.hpp"

namespace corvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

using TlsWs = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;
using Strand = asio::strand<asio::any_io_executor>;
using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The TLS connection and its queue of incoming messages; shared by the client and its reader task.
struct TlsConn {
  TlsConn(Strand s, std::unique_ptr<asio::ssl::context> c) : strand(s), ctx(std::move(c)), ws(s, *ctx), ready(s, 1) {}
  Strand strand;
  std::unique_ptr<asio::ssl::context> ctx;
  TlsWs ws;
  std::mutex mutex;  // guards `messages` and `last`
  std::deque<WebSocketClient::Message> messages;
  std::optional<WebSocketClient::Message> last;  // the ending, once read
  Queue ready;  // one token per wake-up of the waiting task
};

void push_message(const std::shared_ptr<TlsConn>& conn, WebSocketClient::Message message) {
  {
    std::lock_guard lock(conn->mutex);
    conn->messages.push_back(std::move(message));
  }
  conn->ready.try_send(boost::system::error_code{});
}

// Reads until the connection ends; runs on the connection's strand.
asio::awaitable<void> read_loop(std::shared_ptr<TlsConn> conn) {
  for (;;) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await conn->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    WebSocketClient::Message message;
    // A close frame from the peer ends the stream, whatever the TLS teardown after it reports.
    const bool close_received = conn->ws.reason().code != websocket::close_code::none;
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
        (ec && close_received)) {
      message.kind = WebSocketClient::MessageKind::ended;
    } else if (ec) {
      message.kind = WebSocketClient::MessageKind::error;
      message.error = ec.message();
    } else {
      message.kind = conn->ws.got_text() ? WebSocketClient::MessageKind::text : WebSocketClient::MessageKind::binary;
      message.data = beast::buffers_to_string(buffer.data());
    }
    const bool done = message.kind == WebSocketClient::MessageKind::ended ||
                      message.kind == WebSocketClient::MessageKind::error;
    push_message(conn, std::move(message));
    if (done) co_return;
  }
}

// Read per connection, so a changed trust store applies to the next connection.
std::unique_ptr<asio::ssl::context> client_tls_context() {
  auto c = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  c->set_verify_mode(asio::ssl::verify_peer);
  const char* ca_file = std::getenv("SSL_CERT_FILE");
  boost::system::error_code ignored;
  if (ca_file && *ca_file) {
    c->load_verify_file(ca_file, ignored);
  } else {
    c->set_default_verify_paths(ignored);
  }
  return c;
}

}  // namespace

struct WebSocketClient::Impl {
  explicit Impl(const asio::any_io_executor& executor) : ws(executor) {}
  websocket::stream<beast::tcp_stream> ws;
  bool control_first = false;
  std::shared_ptr<TlsConn> tls;  // set for connect_tls; `ws` is then unused
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketClient::~WebSocketClient() {
  if (impl_ && impl_->tls) {
    // Ends the connection without a close frame; the reader task then ends and lets go of it.
    auto conn = impl_->tls;
    asio::post(conn->strand, [conn] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(conn->ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(conn->ws).socket().close(ignored);
    });
  }
}

asio::awaitable<WebSocketClient::Connected> WebSocketClient::connect_tls(TlsTarget target,
                                                                         std::chrono::steady_clock::duration timeout) {
  Connected out;
  auto executor = co_await asio::this_coro::executor;
  auto conn = std::make_shared<TlsConn>(asio::make_strand(executor), client_tls_context());
  boost::system::error_code ec;
  auto work = [](std::shared_ptr<TlsConn> conn, TlsTarget target,
                 std::chrono::steady_clock::duration timeout) -> asio::awaitable<boost::system::error_code> {
    boost::system::error_code ec;
    auto& tcp = beast::get_lowest_layer(conn->ws);
    tcp.expires_after(timeout);
    asio::ip::tcp::resolver resolver(conn->strand);
    auto endpoints = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    co_await tcp.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    tcp.socket().set_option(asio::ip::tcp::no_delay(true), ec);
    tcp.socket().set_option(asio::socket_base::keep_alive(true), ec);
    auto& ssl = conn->ws.next_layer();
    // SNI carries names only; an address literal is not sent (RFC 6066) but still checked below.
    boost::system::error_code not_address;
    (void)asio::ip::make_address(target.host, not_address);
    if (not_address && !SSL_set_tlsext_host_name(ssl.native_handle(), target.host.c_str())) {
      co_return boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    }
    ssl.set_verify_callback(asio::ssl::host_name_verification(target.host));
    co_await ssl.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    conn->ws.read_message_max(target.max_message_bytes);
    conn->ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    const bool ipv6 = target.host.find(':') != std::string::npos;
    const std::string host_header = ipv6 ? fmt::format("[{}]:{}", target.host, target.port)
                                         : fmt::format("{}:{}", target.host, target.port);
    co_await conn->ws.async_handshake(host_header, target.target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    tcp.expires_never();
    co_return ec;
  };
  ec = co_await runtime::run_on(conn->strand, work(conn, target, timeout));
  if (ec) {
    out.error = ec.message();
    if (ec == asio::error::connection_refused) {
      out.failure = ConnectFailure::refused;
    } else if (ec == beast::error::timeout) {
      out.failure = ConnectFailure::timeout;
    } else {
      out.failure = ConnectFailure::other;
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(conn->ws).socket().close(ignored);
    co_return out;
  }
  asio::co_spawn(conn->strand, read_loop(conn), asio::detached);
  auto impl = std::make_unique<Impl>(executor);
  impl->tls = std::move(conn);
  out.client.reset(new WebSocketClient(std::move(impl)));
  co_return out;
}

std::optional<WebSocketClient::Message> WebSocketClient::try_next_message() {
  auto& conn = *impl_->tls;
  std::lock_guard lock(conn.mutex);
  if (conn.last) return *conn.last;
  if (conn.messages.empty()) return std::nullopt;
  Message message = std::move(conn.messages.front());
  conn.messages.pop_front();
  if (message.kind == MessageKind::ended || message.kind == MessageKind::error) conn.last = message;
  return message;
}

asio::awaitable<WebSocketClient::Message> WebSocketClient::next_message() {
  auto conn = impl_->tls;
  for (;;) {
    if (auto message = try_next_message()) co_return std::move(*message);
    boost::system::error_code ec;
    co_await conn->ready.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Cancelled by the caller: rethrow so the racing operator sees the cancellation.
      throw boost::system::system_error(ec);
    }
  }
}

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

asio::awaitable<Status> WebSocketClient::send_text(std::string_view text) {
  boost::system::error_code ec;
  if (impl_->tls) {
    auto conn = impl_->tls;
    auto write = [](std::shared_ptr<TlsConn> conn, std::string text) -> asio::awaitable<boost::system::error_code> {
      boost::system::error_code ec;
      conn->ws.text(true);
      co_await conn->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
      co_return ec;
    };
    ec = co_await runtime::run_on(conn->strand, write(conn, std::string(text)));
  } else {
    impl_->ws.text(true);
    co_await impl_->ws.async_write(asio::buffer(text.data(), text.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return fail(ec.message());
  co_return ok();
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
