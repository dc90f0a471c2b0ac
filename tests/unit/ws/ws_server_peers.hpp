#pragma once
// Loopback peers for the server, connection and probe tests: helper processes that print their
// port, free ports, a WebSocket test client and a server run on a runtime of its own.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/platform/port_owner.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/server_status.hpp"
#include "core/ws/ws_server.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::testing {

using namespace std::chrono_literals;

inline std::optional<platform::ListenRow> listen_row(std::uint16_t port) {
  auto rows = platform::parse_proc_net_tcp(read_file("/proc/net/tcp"), false);
  return platform::pick_listen_row(rows, port);
}

// A helper process that prints "PORT <n>" once it listens; killed with its group when it goes away.
class PeerProcess {
 public:
  PeerProcess(std::string program, std::vector<std::string> args) {
    platform::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.std_out = platform::Output::pipe();
    command.std_err = platform::Output::discard();
    auto child = platform::spawn(command);
    if (!child) throw std::runtime_error(child.error().text);
    child_ = std::move(*child);
    UniqueFd out = child_.take_stdout_pipe();
    const std::string line = read_line_within(out.get(), 60s);
    if (!line.starts_with("PORT ")) throw std::runtime_error("peer did not come up: " + line);
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    stdout_ = std::move(out);
  }
  // The Python peer of tests/fakes/ws_peer.py.
  static std::unique_ptr<PeerProcess> python(std::vector<std::string> args, std::string interpreter = kPython) {
    args.insert(args.begin(), (fakes_dir() / "ws_peer.py").string());
    return std::make_unique<PeerProcess>(std::move(interpreter), std::move(args));
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  bool running() const { return child_.running(); }

 private:
  platform::Child child_;
  UniqueFd stdout_;
  std::uint16_t port_ = 0;
};

// run_ws_server on a runtime of its own; the runtime (and every connection) ends with the object.
class ServerRun {
 public:
  ServerRun(std::shared_ptr<hub::HubState> state, ws::WsServerOptions options) : state_(std::move(state)) {
    auto promise = std::make_shared<std::promise<Status>>();
    result_ = promise->get_future();
    auto task = [state = state_, options = std::move(options), promise]() -> boost::asio::awaitable<void> {
      Status status = co_await ws::run_ws_server(state, options);
      promise->set_value(std::move(status));
    };
    runtime_.spawn(std::move(task));
  }
  bool wait_running() {
    return eventually([this] { return state_->server().current_ws_state() == ws::WsServerState::kRunning; });
  }
  // The port the server listens on once it runs (one given as 0 included); 0 when it does not run.
  std::uint16_t port() {
    if (!wait_running()) return 0;
    return state_->server().bound_port().value_or(0);
  }
  // The result once the server ended (it only ends when it could not serve).
  std::optional<Status> result(std::chrono::milliseconds limit = 20s) {
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  std::shared_ptr<hub::HubState> state_;
  runtime::TaskRuntime runtime_{4, "test-ws"};
  std::future<Status> result_;
};

// A blocking WebSocket client with a read time-out (generous: a missing message fails the test).
class TestClient {
 public:
  explicit TestClient(std::uint16_t port, std::optional<std::string> origin = std::nullopt) {
    namespace websocket = boost::beast::websocket;
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().connect(endpoint);
    timeval tv{60, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (origin) {
      ws_.set_option(websocket::stream_base::decorator([origin = *origin](websocket::request_type& request) {
        request.set(boost::beast::http::field::origin, origin);
      }));
    }
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
    ws_.handshake(fmt::format("127.0.0.1:{}", port), "/");
  }
  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(text));
  }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(boost::asio::buffer(bytes));
  }
  void ping() { ws_.ping({}); }
  // The next message's text; empty on a time-out (60 s) or a closed connection. Read through the
  // reactor, which retries interrupted waits: a blocking read with a receive time-out fails with
  // EINTR when a child of this process ends meanwhile (the hub's spawner thread blocks SIGCHLD, so
  // the signal is not discarded but wakes another thread).
  std::string read() {
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::error_code> result;
    ws_.async_read(buffer, [&result](boost::beast::error_code ec, std::size_t) { result = ec; });
    io_.restart();
    io_.run_for(60s);
    if (!result) {
      ws_.next_layer().cancel();
      io_.restart();
      io_.run();
      return {};
    }
    if (*result) return {};
    return boost::beast::buffers_to_string(buffer.data());
  }
  // Whether the last message read was a binary one.
  bool last_binary() const { return ws_.got_binary(); }
  // The code of the close frame the hub sent, once a read ended on it.
  int close_code() const { return static_cast<int>(ws_.reason().code); }
  // Ends the TCP connection without a close frame.
  void drop() { ws_.next_layer().close(); }
  // The same from another thread while one thread is inside read(): the close runs on the reading
  // thread, which owns the socket (closing it from here would race the pending read).
  void drop_from_another_thread() {
    boost::asio::post(io_, [this] { ws_.next_layer().close(); });
  }
  int pongs() const { return pongs_; }
  int native_handle() { return ws_.next_layer().native_handle(); }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  int pongs_ = 0;
};

}  // namespace corvane::testing
