#include "core/net/websocket_client.hpp"

#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/net/tcp_cloexec.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/run_on.hpp"

namespace corvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

using TlsWs = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using Strand = asio::strand<asio::any_io_executor>;
using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using Duration = std::chrono::steady_clock::duration;

// A long-lived connection and its queue of incoming messages; shared by the client and its reader
// task. Every member but the queue is used on the strand only.
struct Conn {
  explicit Conn(Strand s) : strand(s), ready(s, 1), resolver(s) {}
  virtual ~Conn() = default;
  Strand strand;
  std::mutex mutex;  // guards `messages` and `last`
  std::deque<WebSocketClient::Message> messages;
  std::optional<WebSocketClient::Message> last;  // the ending, once read
  Queue ready;                                   // one token per wake-up of the waiting task
  asio::ip::tcp::resolver resolver;              // of the connect step, so that its time limit covers the lookup

  virtual beast::tcp_stream& tcp() = 0;
  virtual asio::awaitable<boost::system::error_code> read(beast::flat_buffer& buffer, bool& text,
                                                          websocket::close_reason& reason) = 0;
  virtual asio::awaitable<boost::system::error_code> write(bool text, std::string data) = 0;
  virtual asio::awaitable<boost::system::error_code> close_frame(websocket::close_reason reason) = 0;

  void abort() {
    resolver.cancel();
    boost::system::error_code ignored;
    tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    tcp().socket().close(ignored);
  }
};

template <class Ws>
struct WsConn final : Conn {
  explicit WsConn(Strand s) : Conn(s), ws(s) {}
  // The TLS context lives beside its stream; read per connection, so a changed trust store applies
  // to the next connection.
  WsConn(Strand s, std::unique_ptr<asio::ssl::context> c) : Conn(s), ctx(std::move(c)), ws(s, *ctx) {}
  std::unique_ptr<asio::ssl::context> ctx;
  Ws ws;

  beast::tcp_stream& tcp() override { return beast::get_lowest_layer(ws); }
  asio::awaitable<boost::system::error_code> read(beast::flat_buffer& buffer, bool& text,
                                                  websocket::close_reason& reason) override {
    boost::system::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    text = ws.got_text();
    reason = ws.reason();
    co_return ec;
  }
  asio::awaitable<boost::system::error_code> write(bool text, std::string data) override {
    boost::system::error_code ec;
    ws.text(text);
    co_await ws.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  asio::awaitable<boost::system::error_code> close_frame(websocket::close_reason reason) override {
    boost::system::error_code ec;
    co_await ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
};
using PlainConn = WsConn<PlainWs>;
using TlsConn = WsConn<TlsWs>;

void push_message(const std::shared_ptr<Conn>& conn, WebSocketClient::Message message) {
  {
    std::lock_guard lock(conn->mutex);
    conn->messages.push_back(std::move(message));
  }
  conn->ready.try_send(boost::system::error_code{});
}

// Reads until the connection ends; runs on the connection's strand.
asio::awaitable<void> read_loop(std::shared_ptr<Conn> conn) {
  for (;;) {
    beast::flat_buffer buffer;
    bool text = false;
    websocket::close_reason reason;
    const boost::system::error_code ec = co_await conn->read(buffer, text, reason);
    WebSocketClient::Message message;
    // A close frame from the peer ends the stream, whatever the TLS teardown after it reports.
    // Beast reports a close frame without a code as code "none" too, so `closed` tells them apart.
    const bool close_received = ec == websocket::error::closed || reason.code != websocket::close_code::none;
    if (close_received || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      message.kind = WebSocketClient::MessageKind::ended;
      message.close_received = close_received;
      if (close_received && reason.code != websocket::close_code::none) {
        message.close_code = static_cast<std::uint16_t>(reason.code);
      }
    } else if (ec) {
      message.kind = WebSocketClient::MessageKind::error;
      message.error = ec.message();
    } else {
      message.kind = text ? WebSocketClient::MessageKind::text : WebSocketClient::MessageKind::binary;
      message.data = beast::buffers_to_string(buffer.data());
    }
    const bool done =
        message.kind == WebSocketClient::MessageKind::ended || message.kind == WebSocketClient::MessageKind::error;
    push_message(conn, std::move(message));
    if (done) co_return;
  }
}

// Queues received pings and pongs beside the messages; Beast still answers the pings itself. The
// callback runs inside the reader's reads, on the strand; a weak handle keeps the connection
// from owning itself.
void watch_control_frames(const std::shared_ptr<Conn>& conn) {
  auto on_control = [weak = std::weak_ptr<Conn>(conn)](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;
    auto held = weak.lock();
    if (!held) return;
    WebSocketClient::Message message;
    message.kind = WebSocketClient::MessageKind::control;
    message.data = std::string(payload);
    push_message(held, std::move(message));
  };
  if (auto* plain = dynamic_cast<PlainConn*>(conn.get())) {
    plain->ws.control_callback(on_control);
  } else {
    static_cast<TlsConn&>(*conn).ws.control_callback(on_control);
  }
}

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

struct StepEnd {
  boost::system::error_code ec;
  bool timed_out = false;
};

// Runs `step` on the connection's strand; past `limit` the connection is cut, which ends the step
// with an error. Must be awaited from outside the strand.
asio::awaitable<StepEnd> on_strand_within(std::shared_ptr<Conn> conn, asio::awaitable<boost::system::error_code> step,
                                          std::optional<Duration> limit) {
  auto guarded = [](std::shared_ptr<Conn> conn, asio::awaitable<boost::system::error_code> step,
                    std::optional<Duration> limit) -> asio::awaitable<StepEnd> {
    // Shared with the timer's handler, which may already be queued when the step ends.
    struct Flags {
      bool done = false;
      bool fired = false;
    };
    auto flags = std::make_shared<Flags>();
    std::optional<asio::steady_timer> timer;
    if (limit) {
      timer.emplace(conn->strand, *limit);
      timer->async_wait([conn, flags](boost::system::error_code ec) {
        if (ec || flags->done) return;
        flags->fired = true;
        conn->abort();
      });
    }
    StepEnd end;
    end.ec = co_await std::move(step);
    flags->done = true;
    end.timed_out = flags->fired;
    if (timer) timer->cancel();
    co_return end;
  };
  co_return co_await runtime::run_on(conn->strand, guarded(conn, std::move(step), limit));
}

template <class Ws>
asio::awaitable<boost::system::error_code> upgrade(Ws& ws, const WebSocketClient::Target& target) {
  boost::system::error_code ec;
  ws.read_message_max(target.max_message_bytes);
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
  const bool ipv6 = target.host.find(':') != std::string::npos;
  const std::string host_header =
      ipv6 ? fmt::format("[{}]:{}", target.host, target.port) : fmt::format("{}:{}", target.host, target.port);
  co_await ws.async_handshake(host_header, target.target, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Resolve, TCP connect, TLS when asked, upgrade; on the connection's strand.
asio::awaitable<boost::system::error_code> open_conn(std::shared_ptr<Conn> conn, WebSocketClient::Target target) {
  boost::system::error_code ec;
  auto& tcp = conn->tcp();
  auto endpoints = co_await conn->resolver.async_resolve(target.host, std::to_string(target.port),
                                                         asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  ec = co_await net::connect(tcp.socket(), endpoints);
  if (ec) co_return ec;
  tcp.socket().set_option(asio::ip::tcp::no_delay(true), ec);
  tcp.socket().set_option(asio::socket_base::keep_alive(true), ec);
  if (!target.tls) {
    co_return co_await upgrade(static_cast<PlainConn&>(*conn).ws, target);
  }
  auto& ws = static_cast<TlsConn&>(*conn).ws;
  auto& ssl = ws.next_layer();
  // SNI carries names only; an address literal is not sent (RFC 6066) but still checked below.
  boost::system::error_code not_address;
  (void)asio::ip::make_address(target.host, not_address);
  if (not_address && !SSL_set_tlsext_host_name(ssl.native_handle(), target.host.c_str())) {
    co_return boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  }
  ssl.set_verify_callback(asio::ssl::host_name_verification(target.host));
  co_await ssl.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  co_return co_await upgrade(ws, target);
}

}  // namespace

struct WebSocketClient::Impl {
  explicit Impl(const asio::any_io_executor& executor) : ws(executor) {}
  websocket::stream<beast::tcp_stream> ws;
  bool control_first = false;
  std::shared_ptr<Conn> conn;  // set for long-lived connections; `ws` is then unused
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketClient::~WebSocketClient() {
  if (impl_ && impl_->conn) {
    // Ends the connection without a close frame; the reader task then ends and lets go of it.
    auto conn = impl_->conn;
    asio::post(conn->strand, [conn] { conn->abort(); });
  }
}

asio::awaitable<WebSocketClient::Connected> WebSocketClient::connect_tls(TlsTarget target, Duration timeout) {
  target.tls = true;
  co_return co_await connect_to(std::move(target), timeout);
}

asio::awaitable<WebSocketClient::Connected> WebSocketClient::connect_to(Target target, Duration timeout) {
  Connected out;
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  std::shared_ptr<Conn> conn;
  if (target.tls) {
    conn = std::make_shared<TlsConn>(strand, client_tls_context());
  } else {
    conn = std::make_shared<PlainConn>(strand);
  }
  const StepEnd end = co_await on_strand_within(conn, open_conn(conn, target), timeout);
  if (end.ec) {
    const auto& ec = end.ec;
    out.error = end.timed_out ? "connection timed out" : ec.message();
    if (end.timed_out) {
      out.failure = ConnectFailure::timeout;
    } else if (ec == asio::error::connection_refused) {
      out.failure = ConnectFailure::refused;
    } else {
      out.failure = ConnectFailure::other;
    }
    asio::post(conn->strand, [conn] { conn->abort(); });
    co_return out;
  }
  if (target.control_frames) watch_control_frames(conn);
  asio::co_spawn(conn->strand, read_loop(conn), asio::detached);
  auto impl = std::make_unique<Impl>(executor);
  impl->conn = std::move(conn);
  out.client.reset(new WebSocketClient(std::move(impl)));
  co_return out;
}

std::optional<WebSocketClient::Message> WebSocketClient::try_next_message() {
  auto& conn = *impl_->conn;
  std::lock_guard lock(conn.mutex);
  if (conn.last) return conn.last;
  if (conn.messages.empty()) return std::nullopt;
  Message message = std::move(conn.messages.front());
  conn.messages.pop_front();
  if (message.kind == MessageKind::ended || message.kind == MessageKind::error) conn.last = message;
  return message;
}

asio::awaitable<WebSocketClient::Message> WebSocketClient::next_message() {
  auto conn = impl_->conn;
  for (;;) {
    // A wait that lost a race (the caller cancelled it, perhaps just as a message came) takes
    // nothing: the message stays queued for the next call instead of being dropped with the result.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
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
                                                                     std::chrono::steady_clock::duration timeout,
                                                                     std::size_t max_message_bytes) {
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
  impl->ws.read_message_max(max_message_bytes);
  auto& tcp = impl->ws.next_layer();
  // Connect and upgrade share one deadline.
  tcp.expires_after(timeout);
  const asio::ip::tcp::endpoint endpoint(address, port);
  net::open_socket(tcp.socket(), endpoint.protocol(), ec);
  if (!ec) co_await tcp.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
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

namespace {

asio::awaitable<Status> send_message(const std::shared_ptr<Conn>& conn, bool text, std::string_view data,
                                     std::optional<Duration> limit) {
  const StepEnd end = co_await on_strand_within(conn, conn->write(text, std::string(data)), limit);
  if (end.timed_out) co_return fail("send timed out");
  if (end.ec) co_return fail(end.ec.message());
  co_return ok();
}

}  // namespace

namespace {

asio::awaitable<WebSocketClient::Message> next_ending(WebSocketClient& client) {
  for (;;) {
    auto message = co_await client.next_message();
    if (message.kind == WebSocketClient::MessageKind::ended || message.kind == WebSocketClient::MessageKind::error) {
      co_return message;
    }
  }
}

}  // namespace

asio::awaitable<std::optional<WebSocketClient::Message>> WebSocketClient::end_within(Duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto ending = co_await runtime::race(next_ending(*this), timer.async_wait(asio::use_awaitable));
  if (ending.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(ending));
}

asio::awaitable<Status> WebSocketClient::send_text(std::string_view text, std::optional<Duration> limit) {
  if (impl_->conn) co_return co_await send_message(impl_->conn, true, text, limit);
  boost::system::error_code ec;
  impl_->ws.text(true);
  co_await impl_->ws.async_write(asio::buffer(text.data(), text.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  co_return ok();
}

asio::awaitable<Status> WebSocketClient::send_binary(std::string_view bytes, std::optional<Duration> limit) {
  co_return co_await send_message(impl_->conn, false, bytes, limit);
}

asio::awaitable<Status> WebSocketClient::close(std::optional<std::uint16_t> code, Duration limit) {
  auto conn = impl_->conn;
  websocket::close_reason reason;
  if (code) reason.code = *code;
  const StepEnd end = co_await on_strand_within(conn, conn->close_frame(reason), limit);
  asio::post(conn->strand, [conn] { conn->abort(); });
  if (end.timed_out) co_return fail("close timed out");
  if (end.ec) co_return fail(end.ec.message());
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
  // Ordered: a control frame first is not_text whatever the read gave after it.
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
