#include "core/ws/ws_connection.hpp"

#include <atomic>
#include <deque>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging/logging.hpp"
#include "core/net/websocket_server.hpp"
#include "core/runtime/rw_lock.hpp"
#include "core/runtime/wait_queue.hpp"
#include "core/ws/device_registries.hpp"
#include "core/ws/event_bus.hpp"
#include "core/ws/server_status.hpp"

namespace corvane::ws {

namespace asio = boost::asio;

namespace {
const logging::Logger kLog{"corvane_core::ws::connection"};
// A reply up to this size fits the socket's send buffer, so writing it in place never waits long
// on a slow page; a larger one goes through the writer.
constexpr std::size_t kDirectReplyMax = std::size_t{64} << 10;
}  // namespace

// ---- ConnectionQueue ----

struct ConnectionQueue::State {
  explicit State(std::size_t cap) : capacity(cap) {}
  runtime::detail::WaitQueue waiters;  // its mutex guards the rest
  std::deque<OutgoingMessage> items;
  std::size_t capacity;
  bool closed = false;
  bool writer_waiting = false;  // the writer is parked in pop() on an empty queue
  bool direct = false;          // a message is being written around the queue (claim_idle_writer)
};

ConnectionQueue::ConnectionQueue(std::size_t capacity)
    : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}
ConnectionQueue::~ConnectionQueue() { close(); }

asio::awaitable<bool> ConnectionQueue::push(OutgoingMessage message) {
  auto state = state_;
  for (;;) {
    std::unique_lock lock(state->waiters.mutex());
    if (state->closed) co_return false;
    if (state->items.size() < state->capacity) {
      state->items.push_back(std::move(message));
      state->waiters.wake_all(0);
      co_return true;
    }
    co_await state->waiters.park(lock, 0);
  }
}

asio::awaitable<std::optional<OutgoingMessage>> ConnectionQueue::pop() {
  auto state = state_;
  for (;;) {
    std::unique_lock lock(state->waiters.mutex());
    if (!state->items.empty() && !state->direct) {
      OutgoingMessage message = std::move(state->items.front());
      state->items.pop_front();
      state->writer_waiting = false;
      state->waiters.wake_all(0);
      co_return message;
    }
    if (state->closed && state->items.empty()) co_return std::nullopt;
    state->writer_waiting = state->items.empty();
    co_await state->waiters.park(lock, 0);
  }
}

bool ConnectionQueue::claim_idle_writer() {
  std::lock_guard lock(state_->waiters.mutex());
  if (state_->closed || !state_->items.empty() || !state_->writer_waiting || state_->direct) return false;
  state_->direct = true;
  return true;
}

void ConnectionQueue::release_writer() {
  std::lock_guard lock(state_->waiters.mutex());
  state_->direct = false;
  // The writer stays parked when nothing came meanwhile: waking it only to park again costs a
  // strand hop and a new wait node per reply.
  if (!state_->items.empty()) state_->waiters.wake_all(0);
}

void ConnectionQueue::close() {
  std::lock_guard lock(state_->waiters.mutex());
  state_->closed = true;
  state_->waiters.wake_all(0);
}

void ConnectionQueue::close_and_drop() {
  std::deque<OutgoingMessage> dropped;
  std::lock_guard lock(state_->waiters.mutex());
  state_->closed = true;
  dropped.swap(state_->items);
  state_->waiters.wake_all(0);
}

std::size_t ConnectionQueue::size() const {
  std::lock_guard lock(state_->waiters.mutex());
  return state_->items.size();
}

asio::awaitable<void> run_ws_writer(std::shared_ptr<ConnectionQueue> queue,
                                    std::shared_ptr<net::WebSocketServerConnection> socket) {
  for (;;) {
    std::optional<OutgoingMessage> message = co_await queue->pop();
    if (!message) break;
    const Status sent = co_await socket->write(message->payload, message->binary);
    if (!sent) break;
  }
  queue->close_and_drop();
}

// ---- the connection ----

namespace {

// What the connection shares with its event forwarder.
struct Shared {
  std::shared_ptr<hub::HubState> state;
  std::shared_ptr<ConnectionContext> context;
  std::shared_ptr<ConnectionQueue> queue;
  // Held while a request is handled or an event is forwarded: requests run one at a time and events
  // wait behind them.
  std::shared_ptr<runtime::RwLock> turn;
  std::shared_ptr<std::atomic<bool>> alive;
  std::shared_ptr<net::WebSocketServerConnection> socket;
  // Why event forwarding broke the connection (an event that could not be written), if it did.
  std::shared_ptr<runtime::Locked<std::optional<std::string>>> forward_error;
};

// Forwards the hub events meant for this connection. Ends with the connection (at the latest when
// the next event arrives), when the channel closes or when the writer is gone.
asio::awaitable<void> forward_events(runtime::BroadcastReceiver<HubEventItem> receiver, Shared shared) {
  for (;;) {
    auto item = co_await receiver.recv();
    if (!shared.alive->load()) co_return;
    if (!item) {
      if (std::holds_alternative<runtime::Lagged>(item.error())) continue;
      co_return;
    }
    auto turn = co_await shared.turn->write();
    if (!shared.alive->load()) co_return;
    if (!event_reaches(item->audience, shared.context->id, shared.context->scale_stream_ids)) continue;
    OutgoingMessage message;
    try {
      message.payload = write_event(item->event);
    } catch (const std::exception& e) {
      // Ends the connection: its read fails once the socket is closed.
      shared.forward_error->set(std::string(e.what()));
      shared.socket->close_socket();
      co_return;
    }
    const bool pushed = co_await shared.queue->push(std::move(message));
    if (!pushed) co_return;
  }
}

// Ends a connection that has sent no complete request by the deadline (counted from its start, so a
// slow handshake uses up the same time). Any request counts, pairing requests (which carry no token)
// included: a page may wait on its user for minutes between them.
asio::awaitable<void> close_silent_after(std::chrono::steady_clock::duration deadline,
                                         std::weak_ptr<net::ConnectionTable::Ticket> ticket,
                                         std::shared_ptr<const std::atomic<bool>> requested,
                                         std::shared_ptr<net::SocketCloser> closer, std::string peer_text) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  const auto held = ticket.lock();
  if (!held || requested->load()) co_return;
  kLog.info("WS 连接在期限内未发出完整请求，已关闭（{}）", peer_text);
  closer->close();
}

void log_task_failure(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    kLog.error("WS 事件转发任务异常结束: {}", e.what());
  } catch (...) {
    kLog.error("WS 事件转发任务异常结束");
  }
}

}  // namespace

asio::awaitable<void> handle_ws_connection(asio::ip::tcp::socket socket, std::string peer_address,
                                           std::shared_ptr<hub::HubState> state, WsHooks hooks, net::WsLimits limits,
                                           std::shared_ptr<net::ConnectionTable::Ticket> ticket,
                                           std::chrono::steady_clock::duration request_deadline,
                                           std::shared_ptr<HandshakeFailureReports> handshake_failures) {
  std::string peer_text = peer_address;
  {
    boost::system::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (!ec) peer_text = fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
  }
  // Set once a whole request has been read, before it is handled.
  auto requested = std::make_shared<std::atomic<bool>>(false);
  if (ticket && limits.closer && request_deadline > std::chrono::steady_clock::duration::zero()) {
    asio::co_spawn(co_await asio::this_coro::executor,
                   close_silent_after(request_deadline, ticket, requested, limits.closer, peer_text), asio::detached);
  }
  net::WebSocketServerConnection::Handshake handshake =
      co_await net::WebSocketServerConnection::accept(std::move(socket), std::move(limits));
  if (!handshake.connection) {
    if (handshake.request_summary.empty()) {
      kLog.info("WS 连接未发任何请求即断开（{}）: {}——裸 TCP 连接，非 WebSocket 客户端（多为端口探测/连通性检查）",
                peer_text, handshake.error);
      co_return;
    }
    kLog.warn("WS 握手失败（{}，收到请求：{}）: {}", peer_text, handshake.request_summary, handshake.error);
    // Counted, never awaited: the journal write must not keep the connection's task alive.
    if (handshake_failures) handshake_failures->record();
    co_return;
  }
  kLog.info("WS 握手成功（{}）", peer_text);
  std::shared_ptr<net::WebSocketServerConnection> ws = std::move(handshake.connection);
  if (ticket && !ticket->set_origin(handshake.origin)) {
    kLog.warn("WS 连接被关闭（{}）：同一 Origin 的连接数已达上限（无更早的未认证连接可让位）", peer_text);
    ws->close_socket();
    co_return;
  }

  Shared shared;
  shared.state = state;
  shared.context = std::make_shared<ConnectionContext>();
  shared.queue = std::make_shared<ConnectionQueue>(kOutgoingCapacity);
  shared.turn = std::make_shared<runtime::RwLock>();
  shared.alive = std::make_shared<std::atomic<bool>>(true);
  shared.socket = ws;
  shared.forward_error = std::make_shared<runtime::Locked<std::optional<std::string>>>();
  ConnectionContext& context = *shared.context;
  context.id = state->server().next_connection_id();
  context.peer_address = std::move(peer_address);
  context.origin = handshake.origin;
  context.outgoing = shared.queue;

  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_ws_writer(shared.queue, ws), asio::detached);

  std::optional<std::string> end_error;
  bool forwarding = false;
  bool ticket_authenticated = false;
  bool ticket_requested = false;
  for (;;) {
    Result<net::WsIncoming> incoming = co_await ws->read();
    if (!incoming) {
      end_error = shared.forward_error->get().value_or(incoming.error().text);
      break;
    }
    if (incoming->kind == net::WsIncoming::Kind::closed) break;
    if (incoming->kind != net::WsIncoming::Kind::text) continue;
    requested->store(true);
    runtime::RwLock::WriteGuard turn = shared.turn->try_write();
    if (!turn.owns_lock()) turn = co_await shared.turn->write();
    // Listening starts before the first authenticated request runs, so an event that request
    // causes at once (a print job failing straight away) is not missed.
    std::optional<runtime::BroadcastReceiver<HubEventItem>> events;
    if (!forwarding) events.emplace(state->events().subscribe());
    OutgoingMessage message;
    try {
      WsReply reply = co_await dispatch_ws_action(state, context, std::move(incoming->data));
      // A request the hub could serve (a pairing page's hub.info or pair_begin among them): the
      // connection is no longer one that idles or sends garbage.
      if (reply.ok && ticket && !ticket_requested) {
        ticket_requested = true;
        ticket->mark_requested();
      }
      message.payload = write_reply(reply);
    } catch (const std::exception& e) {
      end_error = e.what();
      break;
    }
    // Handled: the request's room goes back before the reply may wait for a slow reader.
    incoming->lease.release();
    // Settled before the reply leaves: a client that has its answer may count on its place.
    if (context.authenticated && ticket && !ticket_authenticated) {
      ticket_authenticated = true;
      ticket->mark_settled();
      ws->grant_budget();
    }
    bool pushed = false;
    if (message.payload.size() <= kDirectReplyMax && shared.queue->claim_idle_writer()) {
      // Nothing queued and the writer idle: the reply goes out from here, saving the hop to the
      // writer task. Events wait behind `turn` meanwhile, so the order stays the same.
      pushed = static_cast<bool>(co_await ws->write(message.payload, message.binary));
      shared.queue->release_writer();
    } else {
      pushed = co_await shared.queue->push(std::move(message));
    }
    if (context.authenticated && !forwarding) {
      forwarding = true;
      auto forwarder = forward_events(std::move(*events), shared);
      asio::co_spawn(executor, std::move(forwarder), log_task_failure);
    }
    turn.unlock();
    if (!pushed) break;
  }

  shared.alive->store(false);
  // An id registered twice is released twice.
  const std::vector<std::string> streams = context.scale_stream_ids;
  for (const std::string& id : streams) state->devices().release_stream_subscriber(id);
  if (context.play_session_slot) {
    if (hooks.stop_playback) {
      co_await hooks.stop_playback(*context.play_session_slot);
    } else {
      kLog.info("连接结束，本地回放会话 {} 待停止（回放服务未启用）", *context.play_session_slot);
    }
  }
  if (end_error) {
    // The writer finishes what is queued and stops at the first send error.
    shared.queue->close();
    kLog.warn("WS 连接处理结束（{}）: {}", peer_text, *end_error);
  } else {
    shared.queue->close_and_drop();
    ws->close_socket();
  }
}

}  // namespace corvane::ws
