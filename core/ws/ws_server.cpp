#include "core/ws/ws_server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/base/debug_text.hpp"
#include "core/env/identity.hpp"
#include "core/logging/logging.hpp"
#include "core/net/connection_table.hpp"
#include "core/net/tcp_cloexec.hpp"
#include "core/net/websocket_server.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/run_on.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/server_status.hpp"

namespace corvane::ws {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const logging::Logger kLog{"corvane_core::ws::server"};
const logging::Logger kStartLog{"quillory_corvane"};

struct Bound {
  std::unique_ptr<tcp::acceptor> acceptor;
  boost::system::error_code error;
};

// Never SO_REUSEPORT: two hubs must not share the port. SO_REUSEADDR only lets us past the old
// owner's connections in TIME_WAIT; Linux still refuses a port somebody listens on.
Bound bind_listener(const asio::any_io_executor& executor, const asio::ip::address& address, std::uint16_t port) {
  Bound out;
  auto acceptor = std::make_unique<tcp::acceptor>(executor);
  const tcp::endpoint endpoint(address, port);
  boost::system::error_code& ec = out.error;
  net::open_acceptor(*acceptor, endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) out.acceptor = std::move(acceptor);
  return out;
}

std::string optional_pid(const std::optional<std::uint32_t>& pid) {
  return pid ? fmt::format("Some({})", *pid) : "None";
}

void log_connection_failure(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    kLog.warn("WS 连接任务异常结束: {}", e.what());
  } catch (...) {
    kLog.warn("WS 连接任务异常结束");
  }
}

// Accept errors that say a resource ran short for a while; the listener itself is fine.
bool is_passing_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED: return true;
    default: return false;
  }
}

// A run of refusals of one kind: logged once when it starts and once when it ends; the pause
// between accept attempts grows from 100 ms to 1 s.
class Shortage {
 public:
  // True for the first refusal of a run.
  bool begin() { return count_++ == 0; }
  // The refusals of the run that ended, 0 when none was running.
  std::size_t end() {
    pause_ = std::chrono::milliseconds{0};
    return std::exchange(count_, 0);
  }
  std::chrono::milliseconds next_pause() {
    pause_ = std::clamp(pause_ * 2, std::chrono::milliseconds{100}, std::chrono::milliseconds{1000});
    return pause_;
  }

 private:
  std::size_t count_ = 0;
  std::chrono::milliseconds pause_{0};
};

// One live connection, from its accept until its task is gone, however that ends.
class LiveSlot {
 public:
  explicit LiveSlot(std::shared_ptr<std::atomic<std::size_t>> live) : live_(std::move(live)) { live_->fetch_add(1); }
  LiveSlot(LiveSlot&& other) noexcept = default;
  LiveSlot& operator=(LiveSlot&&) = delete;
  ~LiveSlot() {
    if (live_) live_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> live_;
};

// The slot lives in the coroutine's frame, so it goes with the task even if the task never runs.
asio::awaitable<void> counted([[maybe_unused]] LiveSlot slot, asio::awaitable<void> connection) {
  co_await std::move(connection);
}

}  // namespace

PortOwner to_port_owner(const platform::PortOwnerInfo& info) {
  PortOwner owner;
  owner.name = info.name;
  owner.path = info.path;
  owner.pid = info.pid;
  switch (info.kind) {
    case platform::OwnerKind::kOwnLegacy: owner.kind = PortOwnerKind::kOwnLegacy; break;
    case platform::OwnerKind::kForeignNamed: owner.kind = PortOwnerKind::kForeignNamed; break;
    case platform::OwnerKind::kUnknown: owner.kind = PortOwnerKind::kUnknown; break;
  }
  return owner;
}

asio::awaitable<Status> run_ws_server(std::shared_ptr<hub::HubState> state, WsServerOptions options) {
  {
    auto config = co_await state->config.read();
    logging::set_debug_logging(config->hub.debug_logging);
  }
  auto executor = co_await asio::this_coro::executor;
  const asio::ip::address bind_address = options.lan_mode ? asio::ip::address(asio::ip::address_v4::any())
                                                          : asio::ip::address(asio::ip::address_v4::loopback());
  const auto wanted_port = [&options] { return options.port.value_or(env::ws_port()); };
  std::uint16_t port = wanted_port();
  Bound bound = bind_listener(executor, bind_address, port);

  if (!bound.acceptor) {
    const boost::system::error_code bind_error = bound.error;
    if (bind_error != asio::error::address_in_use) {
      state->server().set_ws_state(WsServerState::kFailed);
      kLog.error("WebSocket 绑定失败: {}", bind_error.message());
      co_return fail(bind_error.message());
    }
    // The port is taken: who holds it?
    const PortProbeOutcome probe = co_await probe_port_owner(fmt::format("ws://127.0.0.1:{}", port), options.probe);
    const bool own_hub = probe.kind == PortProbeOutcome::Kind::kHub && probe.app_is_product;
    std::string kind_label = "own_verified_not_probed";
    std::optional<std::uint32_t> owner_pid;
    std::optional<std::string> owner_name;
    if (own_hub) {
      state->server().set_ws_state(WsServerState::kPortInUseOwn);
    } else {
      state->server().set_ws_state(WsServerState::kPortInUseOther);
      auto lookup = [port] { return platform::tcp_port_owner(port); };
      platform::PortOwnerInfo info;
      try {
        info = co_await runtime::run_blocking(lookup);
      } catch (const std::exception& e) {
        kLog.warn("端口属主查询失败: {}", e.what());
        info = platform::PortOwnerInfo{};
      }
      const PortOwner owner = to_port_owner(info);
      state->server().set_port_owner(owner);
      kind_label = std::string(port_owner_kind_text(owner.kind));
      owner_pid = owner.pid;
      owner_name = owner.name;

      if (owner.kind == PortOwnerKind::kOwnLegacy && owner.pid) {
        const std::uint32_t pid = *owner.pid;
        const std::optional<std::uint64_t> start_time = info.start_time;
        auto close_request = [pid, start_time] {
          return start_time && platform::close_process_windows(pid, *start_time);
        };
        bool sent = false;
        try {
          sent = co_await runtime::run_blocking(close_request);
        } catch (const std::exception&) {
          sent = false;
        }
        kLog.info("端口被自家旧版 Hub 占用（pid={}），已发优雅关闭信号（sent={}），等端口空闲后接管…", pid, sent);
        for (int attempt = 0; attempt < options.takeover.attempts; ++attempt) {
          asio::steady_timer timer(executor, options.takeover.interval);
          co_await timer.async_wait(asio::use_awaitable);
          port = wanted_port();
          bound = bind_listener(executor, bind_address, port);
          if (bound.acceptor) break;
        }
        if (bound.acceptor) {
          state->server().set_port_takeover(owner);
          kLog.info("端口接管成功：旧版 Hub 已退出，本实例已接管打印服务");
        } else {
          kLog.warn("优雅关闭后 10 秒内端口仍未空闲，接管未成（UI 提供一键强制接管）");
        }
      }
    }
    if (!bound.acceptor) {
      kLog.error(
          "WebSocket 端口 {} 已被占用（{}），本实例打印服务未启动，ws_status={}，端口属主定性：kind={} pid={} exe_name={}",
          port, own_hub ? "另一个 Corvane 正在运行（可能是开机自启的那个，或旧版本没退干净）" : "被其他程序占用",
          ws_server_state_text(state->server().current_ws_state()), kind_label, optional_pid(owner_pid),
          debug_optional(owner_name));
      co_return fail(bind_error.message());
    }
  }

  tcp::acceptor& acceptor = *bound.acceptor;
  {
    boost::system::error_code ec;
    const tcp::endpoint local = acceptor.local_endpoint(ec);
    const std::uint16_t bound_port = ec ? port : local.port();
    state->server().set_bound_port(bound_port);
    state->server().set_ws_state(WsServerState::kRunning);
    kLog.info("WebSocket 服务已监听 {}:{}", bind_address.to_string(), bound_port);
  }
  net::map_large_blocks_separately();
  net::WsLimits limits;
  limits.handshake_timeout = options.handshake_timeout;
  limits.budget = net::MessageBudget::create(options.message_budget, 2 * options.message_budget);
  // Past the shared room, what neither the rest of small messages (a quarter of the way to twice the
  // room) nor the oldest message (a quarter of the room) may take holds a first part of every
  // connection the server keeps.
  static_assert(kWsConnectionCap * net::kWsFirstPart <= kWsUnauthenticatedBudget / 2);
  limits.unauthenticated_budget = net::MessageBudget::create(
      options.unauthenticated_budget, 2 * options.unauthenticated_budget, options.unauthenticated_budget / 4);
  limits.unauthenticated_message_deadline = options.unauthenticated_message_deadline;
  // At the total, the crowd that weighs most gives way: connections with no handshake yet, those
  // without an Origin and each Origin weigh apart, so a crowd of one local program cannot push out
  // the pages of another Origin that wait before their first request.
  const auto table = net::ConnectionTable::create(net::ConnectionCaps{.total = options.connection_cap,
                                                                      .per_peer = options.per_peer_cap,
                                                                      .per_origin = options.per_origin_cap,
                                                                      .crowd = net::CrowdBy::kHandshake});
  auto live = std::make_shared<std::atomic<std::size_t>>(0);
  // Failed handshakes reach the diagnostics coalesced, off the connections' tasks.
  auto handshake_failures = std::make_shared<HandshakeFailureReports>(executor, options.hooks.submit_diagnostic,
                                                                      options.handshake_report_interval);
  Shortage shortage;
  Shortage over_cap;
  for (;;) {
    tcp::socket socket(runtime::make_task_strand(executor));
    boost::system::error_code ec = co_await net::accept(acceptor, socket);
    if (ec) {
      if (!is_passing_accept_error(ec)) co_return fail(ec.message());
      // The connection waits in the backlog; accepting goes on once descriptors come back.
      if (shortage.begin()) {
        kLog.warn("WebSocket 接受连接失败（{}），暂停接受新连接后重试，当前连接 {} 个", ec.message(), live->load());
      }
      asio::steady_timer pause(executor, shortage.next_pause());
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (const std::size_t failures = shortage.end(); failures > 0) {
      kLog.info("WebSocket 恢复接受连接（此前连续失败 {} 次）", failures);
    }
    boost::system::error_code peer_error;
    const tcp::endpoint peer = socket.remote_endpoint(peer_error);
    std::string peer_address = peer_error ? std::string() : peer.address().to_string();
    auto closer = std::make_shared<net::SocketCloser>(socket.get_executor());
    std::shared_ptr<net::ConnectionTable::Ticket> ticket = table->admit(peer_address, closer);
    if (!ticket) {
      if (over_cap.begin()) {
        kLog.warn("WebSocket 连接数已达上限 {}，新连接被立即关闭", options.connection_cap);
      }
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    if (const std::size_t refused = over_cap.end(); refused > 0) {
      kLog.info("WebSocket 连接数回落到上限以下（其间关闭了 {} 个新连接）", refused);
    }
    // Events often follow a reply within milliseconds: with Nagle on, the second small frame waits
    // for the page's delayed ACK (40 ms and more). Every frame goes out in one write, so no tiny
    // segments come of it.
    boost::system::error_code nodelay_error;
    socket.set_option(tcp::no_delay(true), nodelay_error);
    if (nodelay_error) kLog.warn("TCP_NODELAY 设置失败: {}", nodelay_error.message());
    auto connection_executor = socket.get_executor();
    net::WsLimits connection_limits = limits;
    connection_limits.closer = std::move(closer);
    auto connection = handle_ws_connection(std::move(socket), std::move(peer_address), state, options.hooks,
                                           std::move(connection_limits), std::move(ticket), options.request_deadline,
                                           handshake_failures);
    asio::co_spawn(connection_executor, counted(LiveSlot(live), std::move(connection)), log_connection_failure);
  }
}

void start_ws_service_thread(std::shared_ptr<hub::HubState> state, bool lan_mode, WsHooks hooks) {
  auto body = [state = std::move(state), lan_mode, hooks = std::move(hooks)]() mutable {
    pthread_setname_np(pthread_self(), "ws-service");
    kStartLog.info("WebSocket 服务线程启动");
    runtime::TaskRuntime runtime(kWsRuntimeThreads, "ws");
    WsServerOptions options;
    options.lan_mode = lan_mode;
    options.hooks = std::move(hooks);
    Status result = runtime.block_on(run_ws_server(std::move(state), std::move(options)));
    if (!result) kStartLog.error("WebSocket 服务退出: {}", result.error().text);
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    kStartLog.error("WebSocket 服务线程无法启动: {}", e.what());
    std::exit(101);
  }
}

}  // namespace corvane::ws
