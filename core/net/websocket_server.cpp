#include "core/net/websocket_server.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/core.h>

#include "core/base/debug_text.hpp"

namespace corvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

std::optional<std::string> printable_header(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return std::string(value);
}

struct WebSocketServerConnection::Impl {
  Impl(asio::ip::tcp::socket socket, WsLimits limits)
      : ws(beast::tcp_stream(std::move(socket))), limits(std::move(limits)), message_timer(ws.get_executor()) {
    budget = this->limits.unauthenticated_budget ? this->limits.unauthenticated_budget : this->limits.budget;
    // The deadline ends the connection through a closer: its timer may fire after the connection is gone.
    if (!this->limits.closer && this->limits.unauthenticated_message_deadline > std::chrono::steady_clock::duration{}) {
      this->limits.closer = std::make_shared<SocketCloser>(ws.get_executor());
    }
    if (this->limits.closer) this->limits.closer->attach(&beast::get_lowest_layer(ws).socket());
  }
  ~Impl() {
    if (limits.closer) limits.closer->detach();
  }
  websocket::stream<beast::tcp_stream> ws;
  WsLimits limits;
  std::shared_ptr<MessageBudget> budget;  // the one the next message counts against
  // Takes the first part of every message, so that a small message costs one allocation of its own
  // size rather than a fresh first-part block per message. Used by the one read in flight only.
  std::string first_part;
  // The deadline of the message being read, on the connection's executor like the reads.
  asio::steady_timer message_timer;
  struct MessageWatch {
    std::uint64_t number = 0;  // counts finished reads: a deadline that fired for an earlier one does nothing
    bool expired = false;
  };
  std::shared_ptr<MessageWatch> watch = std::make_shared<MessageWatch>();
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

asio::awaitable<WebSocketServerConnection::Handshake> WebSocketServerConnection::accept(asio::ip::tcp::socket socket,
                                                                                        WsLimits limits) {
  auto impl = std::make_unique<Impl>(std::move(socket), std::move(limits));
  Handshake out;
  beast::flat_buffer buffer;
  // An upgrade request has no body: one it announces is refused at the head, never read into room
  // that no budget counts.
  http::request_parser<http::empty_body> parser;
  const auto& request = parser.get();
  boost::system::error_code ec;
  auto& tcp = impl->ws.next_layer();
  // One deadline for the whole handshake; the connection itself has no idle limit.
  tcp.expires_after(impl->limits.handshake_timeout);
  co_await http::async_read(tcp, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec && !parser.is_header_done()) {
    out.error = ec.message();
    co_return out;
  }
  out.request_summary =
      fmt::format("method={} uri={} upgrade={} origin={}", std::string_view(request.method_string()),
                  std::string_view(request.target()), debug_optional(header_value(request, http::field::upgrade)),
                  debug_optional(header_value(request, http::field::origin)));
  out.origin = header_value(request, http::field::origin);
  if (ec) {
    out.error = ec.message();
    co_return out;
  }
  impl->ws.read_message_max(kWsMessageMax);
  impl->ws.write_buffer_bytes(kWsWriteBuffer);
  co_await impl->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.error = ec.message();
    co_return out;
  }
  tcp.expires_never();
  // A closing handshake the server starts (a refused message) gets the same limit.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = impl->limits.handshake_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  impl->ws.set_option(timeouts);
  out.connection.reset(new WebSocketServerConnection(std::move(impl)));
  co_return out;
}

namespace {

// Capacity for exactly `size` bytes (std::string::reserve may double instead).
void reserve_exactly(std::string& data, std::size_t size) {
  if (size <= data.capacity()) return;
  std::string larger;
  larger.reserve(size);
  larger.append(data);
  data.swap(larger);
}

}  // namespace

asio::awaitable<Result<WsIncoming>> WebSocketServerConnection::read() {
  Result<WsIncoming> incoming = co_await read_message();
  Impl::MessageWatch& watch = *impl_->watch;
  ++watch.number;
  impl_->message_timer.cancel();
  if (!incoming && watch.expired) co_return fail("message not complete within the deadline of the server");
  co_return incoming;
}

void WebSocketServerConnection::start_message_deadline() {
  const auto deadline = impl_->limits.unauthenticated_message_deadline;
  if (deadline <= std::chrono::steady_clock::duration{} || !impl_->limits.closer) return;
  impl_->message_timer.expires_after(deadline);
  impl_->message_timer.async_wait([watch = impl_->watch, number = impl_->watch->number,
                                   closer = impl_->limits.closer](boost::system::error_code ec) {
    if (ec || watch->number != number) return;
    watch->expired = true;
    closer->close();
  });
}

asio::awaitable<Result<WsIncoming>> WebSocketServerConnection::read_message() {
  auto& ws = impl_->ws;
  MessageBudget* const budget = impl_->budget.get();
  const bool unauthenticated = budget && budget == impl_->limits.unauthenticated_budget.get();
  WsIncoming in;
  if (budget) in.lease = budget->lease();
  std::string& data = in.data;
  bool started = false;
  for (;;) {
    const std::size_t size = data.size();
    std::size_t part = kWsFirstPart;
    if (started) {
      // The buffer: the rest of the message's last frame is known exactly. Otherwise fill the
      // room there is, then grow at least twofold. Its pages are touched only as bytes arrive.
      constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();
      const std::size_t rest = ws.read_size_hint(kUnknown);
      std::size_t capacity = data.capacity();
      if (rest != kUnknown) {
        if (budget && rest > budget->message_max() - std::min(size, budget->message_max())) {
          in = WsIncoming{};  // the room and the bytes go back before the closing handshake
          co_return co_await refuse_message();
        }
        capacity = size + rest;
      } else if (capacity == size) {
        capacity = size + std::max(kWsGrowPart, size);
      }
      // Room is taken before the bytes are read, so a message that has to wait is not read either;
      // and at most as many bytes again as have come, so a frame header announcing a large message
      // holds no more room than its sender has sent.
      part = std::min(capacity - size, std::max(kWsFirstPart, size));
      if (budget) {
        // A part past the budget's largest message is one byte, for a refusal only once it comes.
        const std::size_t left = budget->message_max() - std::min(size, budget->message_max());
        part = std::min(part, std::max(left, std::size_t{1}));
      }
      part = std::min(part, kWsMessageMax + 1 - std::min(size, kWsMessageMax));
      if (budget && size + part > in.lease.held() && !co_await budget->grow(in.lease, size + part - in.lease.held())) {
        in = WsIncoming{};
        co_return co_await refuse_message();
      }
      reserve_exactly(data, capacity);
    }
    // Left unwritten: pages are touched only as bytes arrive.
    std::string& target = started ? data : impl_->first_part;
    target.resize_and_overwrite(size + part, [](char*, std::size_t n) { return n; });
    boost::system::error_code ec;
    const std::size_t got = co_await ws.async_read_some(asio::buffer(target.data() + size, part),
                                                        asio::redirect_error(asio::use_awaitable, ec));
    target.resize(size + got);
    if (ec == websocket::error::closed || ec == asio::error::eof) co_return WsIncoming{};
    if (ec) co_return fail(ec.message());
    if (!started) {
      started = true;
      // The message's own string, exactly as large as what came (the rest grows it as before).
      data.assign(target);
      // The first part is counted once it came: a connection waiting for its next message holds
      // nothing.
      if (budget && !co_await budget->grow(in.lease, data.capacity())) {
        in = WsIncoming{};
        co_return co_await refuse_message();
      }
      if (unauthenticated && !ws.is_message_done()) start_message_deadline();
    }
    if (ws.is_message_done()) break;
  }
  in.kind = ws.got_text() ? WsIncoming::Kind::text : WsIncoming::Kind::binary;
  co_return in;
}

asio::awaitable<Result<WsIncoming>> WebSocketServerConnection::refuse_message() {
  boost::system::error_code ec;
  // Ends within the handshake time-out even when the peer never answers the close.
  co_await impl_->ws.async_close(websocket::close_code::too_big, asio::redirect_error(asio::use_awaitable, ec));
  close_socket();
  co_return fail("message too big for the server's message budget");
}

asio::awaitable<Status> WebSocketServerConnection::write(std::string_view payload, bool binary) {
  boost::system::error_code ec;
  impl_->ws.binary(binary);
  co_await impl_->ws.async_write(asio::buffer(payload.data(), payload.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  co_return ok();
}

void WebSocketServerConnection::grant_budget() { impl_->budget = impl_->limits.budget; }

void WebSocketServerConnection::close_socket() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

}  // namespace corvane::net
