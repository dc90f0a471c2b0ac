#include "app/commands/takeover.hpp"

#include <exception>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/env/identity.hpp"
#include "core/net/tcp_cloexec.hpp"
#include "core/platform/port_owner.hpp"
#include "core/platform/terminate_process.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/ws/server_status.hpp"
#include "core/ws/ws_server.hpp"

namespace corvane::app {
namespace {

namespace asio = boost::asio;

// Whether a listener could be bound on 127.0.0.1:port right now; it is closed again at once.
bool port_free(asio::any_io_executor executor, std::uint16_t port) {
  asio::ip::tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  net::open_acceptor(acceptor, asio::ip::tcp::v4(), ec);
  if (ec) return false;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) return false;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}

}  // namespace

asio::awaitable<Result<Json>> cmd_force_takeover_port(std::shared_ptr<hub::HubState> hub, PortWait wait) {
  if (hub->server().current_ws_state() == ws::WsServerState::kRunning) {
    Json out = Json::object();
    out["ok"] = true;
    out["alreadyRunning"] = true;
    co_return out;
  }
  const std::uint16_t port = env::ws_port();

  // Looked up afresh: the stored owner may be stale.
  auto lookup = [port] { return platform::tcp_port_owner(port); };
  platform::PortOwnerInfo info;
  try {
    info = co_await runtime::run_blocking(lookup);
  } catch (const std::exception& e) {
    co_return fail_coded("takeover_probe_failed", fmt::format("端口探查失败：{}", e.what()));
  }
  const ws::PortOwner owner = ws::to_port_owner(info);
  if (owner.kind != ws::PortOwnerKind::kOwnLegacy) {
    co_return fail_coded(
        "takeover_not_own_program",
        fmt::format("占用端口的不是自家旧版 Corvane（定性 {}），不能强制结束", ws::port_owner_kind_text(owner.kind)));
  }
  if (!owner.pid) co_return fail_coded("takeover_owner_unknown", "占端口的进程身份不明确，不能强制结束");

  // The start time read at lookup pins the identity the kill re-checks.
  const std::uint32_t pid = *owner.pid;
  const std::optional<std::uint64_t> start_time = info.start_time;
  auto kill = [pid, start_time] {
    return start_time && platform::terminate_process(pid, *start_time, platform::is_hub_family_exe);
  };
  bool killed = false;
  try {
    killed = co_await runtime::run_blocking(kill);
  } catch (const std::exception& e) {
    co_return fail_coded("takeover_kill_failed", fmt::format("强制结束失败：{}", e.what()));
  }
  if (!killed) co_return fail_coded("takeover_kill_failed", "没能结束旧版 Corvane，请重启电脑后再试");

  auto executor = co_await asio::this_coro::executor;
  for (int attempt = 0; attempt < wait.attempts; ++attempt) {
    asio::steady_timer timer(executor, wait.interval);
    co_await timer.async_wait(asio::use_awaitable);
    if (port_free(executor, env::ws_port())) break;
  }

  hub->server().set_port_takeover(owner);
  bool lan_mode = false;
  {
    auto config = co_await hub->config.read();
    lan_mode = config->hub.lan_mode;
  }
  ws::start_ws_service_thread(hub, lan_mode);
  Json out = Json::object();
  out["ok"] = true;
  co_return out;
}

}  // namespace corvane::app
