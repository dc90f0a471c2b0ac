#include "core/net/tcp_reach.hpp"

#include <atomic>
#include <charconv>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/net/tcp_cloexec.hpp"
#include "core/runtime/run_on.hpp"
#include "core/runtime/task_handle.hpp"

namespace corvane::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::optional<ReachTarget> parse_reach_target(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos || host.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;  // an IPv6 literal without brackets is ambiguous
  }
  if (host.empty() || host.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || error != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return ReachTarget{std::string(host), std::string(port)};
}

namespace {

asio::awaitable<void> connect_once(ReachTarget target, std::shared_ptr<std::atomic<bool>> reached) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  boost::system::error_code ec;
  const auto endpoints = co_await resolver.async_resolve(target.host, target.port, tcp::resolver::numeric_service,
                                                         asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  tcp::socket socket(executor);
  ec = co_await connect(socket, endpoints);
  if (ec) co_return;
  socket.close(ec);
  *reached = true;
}

}  // namespace

asio::awaitable<bool> tcp_reachable(std::string target, std::chrono::milliseconds limit) {
  const std::optional<ReachTarget> parsed = parse_reach_target(target);
  if (!parsed) co_return false;
  // Name resolution blocks a resolver thread and cannot be cancelled, so the attempt runs as a task
  // of its own: at the limit it is asked to stop and left to end by itself.
  auto reached = std::make_shared<std::atomic<bool>>(false);
  const auto attempt = runtime::TaskHandle::spawn(runtime::inner_executor(co_await asio::this_coro::executor),
                                                  connect_once(*parsed, reached));
  if (!co_await attempt.wait_ended(limit)) {
    attempt.abort();
    co_return false;
  }
  co_return reached->load();
}

}  // namespace corvane::net
