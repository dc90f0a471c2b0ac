// The floor of the local API figures: a bare Beast WebSocket server on 127.0.0.1 that sends every
// message back as it came, on as many threads as the hub's service runtime uses. A message that
// starts with "twice:" comes back twice, the second right after the first (the floor of a reply
// followed by an event). Nagle is off on every connection, as it is in the hub. Usage:
//   corvane_bench_echo <port>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> serve(tcp::socket socket) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  try {
    co_await ws.async_accept(asio::use_awaitable);
    beast::flat_buffer buffer;
    for (;;) {
      co_await ws.async_read(buffer, asio::use_awaitable);
      ws.text(ws.got_text());
      co_await ws.async_write(buffer.data(), asio::use_awaitable);
      const auto data = buffer.data();  // flat_buffer: one contiguous block
      if (std::string_view(static_cast<const char*>(data.data()), data.size()).starts_with("twice:")) {
        co_await ws.async_write(buffer.data(), asio::use_awaitable);
      }
      buffer.consume(buffer.size());
    }
  } catch (const std::exception&) {
    // The peer went away.
  }
}

asio::awaitable<void> listen(tcp::acceptor acceptor) {
  for (;;) {
    tcp::socket socket =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    // The executor first: the arguments may be evaluated in any order.
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

// A failure (a bad argument, a socket that will not open) ends the run with its reason, not an abort.
int main(int argc, char** argv) try {
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvane_bench_echo <port>\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  // The hub's service runtime runs 2 threads (kWsRuntimeThreads of core/ws/ws_server.hpp).
  const unsigned threads = 2;
  asio::io_context io(static_cast<int>(threads));
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  asio::co_spawn(io, listen(std::move(acceptor)), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& thread : pool) thread.join();
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "corvane_bench_echo: %s\n", e.what());
  return 1;
} catch (...) {
  std::fprintf(stderr, "corvane_bench_echo: unknown failure\n");
  return 1;
}
