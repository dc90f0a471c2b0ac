// The server on a real loopback port: a second hub is left alone, a foreign program is named, an
// older family program is asked to close and its port taken over, and LAN mode.
#include "core/ws/ws_server.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/platform/process.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/server_status.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/ws/ws_server_peers.hpp"

using namespace corvane;
using namespace corvane::ws;
using namespace std::chrono_literals;
using corvane::testing::eventually;
using corvane::testing::listen_row;
using corvane::testing::LogCapture;
using corvane::testing::PeerProcess;
using corvane::testing::ScopedEnv;
using corvane::testing::ServerRun;
using corvane::testing::TempDir;
using ::testing::HasSubstr;

namespace {

// Each test gets its own temporary folder as APPDATA, a captured log and hub states made from a
// default configuration. Servers are locals of the test bodies, so they end before these members
// are destroyed and the environment goes back to what it was.
class WsServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<hub::HubState> make_state() { return create_hub_state(config::HubConfig{}); }

  // Gives the first ERROR line that says the port is taken, or an empty string when there is none;
  // the takeover test relies on the empty result to show that no such error was logged.
  std::string error_report() const {
    for (const std::string& line : log_.messages("ERROR")) {
      if (line.find("已被占用") != std::string::npos) return line;
    }
    return {};
  }

  // A copy of the Python interpreter under the family program name "quillory_corvane".
  std::string family_program() {
    const auto path = dir_.path() / "quillory_corvane";
    // This must be a real copy: for a symlink, /proc would name the interpreter it points to as
    // the process's executable. copy_file throws when the target exists, so a test can call this
    // once.
    std::filesystem::copy_file(corvane::testing::kPython, path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  // Must stay above appdata_, whose initializer reads this path. Destruction runs in reverse, so
  // APPDATA is restored before the folder object goes.
  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  // A port taken from a server the test runs: restored once that server has ended.
  std::optional<ScopedEnv> port_env_;
  LogCapture log_;
};

// Whether this process's listening socket on `port` is close-on-exec; none when there is none.
std::optional<bool> listener_cloexec(std::uint16_t port) {
  // The iterator's own directory descriptor is listed too; like other descriptors that are not
  // sockets it fails getsockopt below and is skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    // Accepted connections have the same local port as their listener, so without the
    // SO_ACCEPTCONN test one of them could be taken for it.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&local);
    if (local.ss_family != AF_INET || ntohs(v4->sin_port) != port) continue;
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
  }
  return std::nullopt;
}

// Keep the result in a named variable declared before the ServerRun: a discarded temporary would
// restore the variable at once, and a later local would restore it while the server's threads
// still run.
ScopedEnv port_env(std::uint16_t port) { return ScopedEnv("CORVANE_WS_PORT", std::to_string(port).c_str()); }

TEST_F(WsServerTest, ListensOnAnyFreePortWhenAskedForPortZeroAndReportsIt) {
  auto state = make_state();
  EXPECT_EQ(state->server().bound_port(), std::nullopt);
  WsServerOptions options;
  options.port = 0;
  ServerRun server(state, options);
  // port() waits until the state says running, so the checks below do not race the bind; 0 means
  // the server never came up.
  const std::uint16_t port = server.port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(state->server().bound_port(), port);
  const auto row = listen_row(port);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->local_address, "127.0.0.1");
  EXPECT_THAT(log_.messages("INFO"), ::testing::Contains(fmt::format("WebSocket 服务已监听 127.0.0.1:{}", port)));
  corvane::testing::TestClient client(port);
  // An unknown action still gets a reply with its id, which shows that the port is served and not
  // just bound.
  client.send(R"({"id":"r1","action":"no.such"})");
  EXPECT_THAT(client.read(), HasSubstr(R"("id":"r1")"));
}

TEST_F(WsServerTest, ASecondHubIsLeftAlone) {
  auto first_state = make_state();
  ServerRun first(first_state, WsServerOptions{.port = 0});
  const std::uint16_t port = first.port();
  ASSERT_NE(port, 0);
  // The port is known only now, with `first` already running. A local declared here would be
  // destroyed before `first` and change the environment under its threads; the fixture's member
  // outlives both servers.
  port_env_.emplace("CORVANE_WS_PORT", std::to_string(port).c_str());

  auto second_state = make_state();
  ServerRun second(second_state, {});
  // Call result() once per server and keep the value, since it takes the status out of the future.
  const auto result = second.result();
  // Two separate questions: whether the optional holds a value tells that the server ended in
  // time, and the status inside tells whether it could serve.
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(second_state->server().current_ws_state(), WsServerState::kPortInUseOwn);
  // Another running hub is reported through the state alone: no owner is recorded, and the log
  // line shows None for pid and name.
  EXPECT_EQ(second_state->server().get_port_owner(), std::nullopt);
  EXPECT_EQ(second_state->server().get_port_takeover(), std::nullopt);
  EXPECT_EQ(first_state->server().current_ws_state(), WsServerState::kRunning);
  EXPECT_THAT(error_report(), HasSubstr(fmt::format("WebSocket 端口 {} 已被占用（另一个 Corvane 正在运行", port)));
  EXPECT_THAT(
      error_report(),
      HasSubstr("ws_status=port_in_use_own，端口属主定性：kind=own_verified_not_probed pid=None exe_name=None"));
}

TEST_F(WsServerTest, AForeignProgramIsNamedAndLeftAlone) {
  const std::uint16_t port = corvane::testing::free_port();
  platform::Command socat;
  socat.program = "socat";
  // With `fork` socat goes on listening after a connection, so being probed does not end it;
  // /dev/null as the other side means that a probe gets no answer.
  socat.args = {fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", port), "OPEN:/dev/null"};
  auto child = platform::spawn(socat);
  ASSERT_TRUE(child) << child.error().text;
  // spawn returns before socat has bound the port. Without this wait the server could bind it
  // first and the test would see no collision.
  ASSERT_TRUE(eventually([&] { return listen_row(port).has_value(); }));
  ScopedEnv env = port_env(port);

  auto state = make_state();
  ServerRun server(state, {});
  const auto result = server.result();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(state->server().current_ws_state(), WsServerState::kPortInUseOther);
  const auto owner = state->server().get_port_owner();
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->kind, PortOwnerKind::kForeignNamed);
  EXPECT_EQ(owner->name, "socat");
  // The full path is compared, so the test needs socat installed in /usr/bin.
  EXPECT_EQ(owner->path, "/usr/bin/socat");
  EXPECT_EQ(owner->pid, static_cast<std::uint32_t>(child->pid()));
  EXPECT_EQ(state->server().get_port_takeover(), std::nullopt);
  EXPECT_TRUE(child->running());
  EXPECT_THAT(error_report(), HasSubstr("（被其他程序占用）"));
  EXPECT_THAT(error_report(),
              HasSubstr(fmt::format("kind=foreign_named pid=Some({}) exe_name=Some(\"socat\")", child->pid())));
}

TEST_F(WsServerTest, AnOlderFamilyProgramIsAskedToCloseAndThePortTakenOver) {
  const std::string program = family_program();
  auto old_hub = PeerProcess::python({"drop"}, program);
  ScopedEnv env = port_env(old_hub->port());

  auto state = make_state();
  // Taken before the ServerRun is made, because its constructor already starts the server.
  const auto start = std::chrono::steady_clock::now();
  ServerRun server(state, {});
  ASSERT_TRUE(server.wait_running());
  // With the default takeover options the port may not change hands in under half a second; the
  // next test shortens the interval instead.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  const auto taken = state->server().get_port_takeover();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->kind, PortOwnerKind::kOwnLegacy);
  EXPECT_EQ(taken->name, "quillory_corvane");
  EXPECT_EQ(taken->path, program);
  EXPECT_EQ(taken->pid, static_cast<std::uint32_t>(old_hub->pid()));
  // After a takeover the former owner stays recorded as the port's owner, equal to the takeover
  // record.
  EXPECT_EQ(state->server().get_port_owner(), taken);
  EXPECT_FALSE(old_hub->running());
  EXPECT_EQ(error_report(), "");
}

TEST_F(WsServerTest, AnOlderProgramThatIgnoresTheRequestKeepsThePort) {
  const std::string program = family_program();
  auto old_hub = PeerProcess::python({"drop", "--ignore-term"}, program);
  ScopedEnv env = port_env(old_hub->port());

  auto state = make_state();
  WsServerOptions options;
  // A short interval lets the failed attempt end well within the 20 s that result() waits.
  options.takeover.interval = 20ms;
  ServerRun server(state, options);
  const auto result = server.result();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  // The state is the same as for a foreign program; only the logged kind, own_legacy, still tells
  // the two apart.
  EXPECT_EQ(state->server().current_ws_state(), WsServerState::kPortInUseOther);
  EXPECT_EQ(state->server().get_port_takeover(), std::nullopt);
  // The old program outlives the failed attempt: a refused request must not turn into a forced
  // kill.
  EXPECT_TRUE(old_hub->running());
  const auto warnings = log_.messages("WARN");
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                          [](const std::string& line) { return line.find("接管未成") != std::string::npos; }));
  EXPECT_THAT(error_report(), HasSubstr("kind=own_legacy"));
}

// An event right after a reply must not wait for the page's delayed ACK: Nagle is off on every
// accepted socket, whichever address the server listens on.
// Nagle is off, and the hub's descriptors are close-on-exec from their creation: a child that a
// library starts would otherwise keep a connection the hub ends open for its client.
TEST_F(WsServerTest, AcceptedSocketsHaveNagleOffAndAreCloseOnExec) {
  // Each pass has a state and server of its own, which end with the pass; the trace names the mode
  // in a failure message.
  for (bool lan_mode : {false, true}) {
    SCOPED_TRACE(lan_mode ? "LAN mode" : "loopback");
    auto state = make_state();
    WsServerOptions options;
    options.lan_mode = lan_mode;
    options.port = 0;
    ServerRun server(state, options);
    const std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    corvane::testing::TestClient client(port);
    // The handshake is answered, so the server's side of the connection exists in this process.
    EXPECT_EQ(corvane::testing::nodelay_of_other_end(client.native_handle()), std::optional<bool>(true));
    EXPECT_EQ(corvane::testing::cloexec_of_other_end(client.native_handle()), std::optional<bool>(true));
    EXPECT_EQ(listener_cloexec(port), std::optional<bool>(true));
  }
}

TEST_F(WsServerTest, LanModeListensOnAllAddressesAndStillProbesLoopback) {
  {
    // The inner scope ends this server before the second half starts, and it runs before
    // CORVANE_WS_PORT is set.
    auto state = make_state();
    WsServerOptions options;
    options.lan_mode = true;
    options.port = 0;
    ServerRun server(state, options);
    const std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    const auto row = listen_row(port);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->local_address, "0.0.0.0");
  }
  // A hub on 127.0.0.1 only: the LAN bind collides and the probe finds it on loopback.
  auto hub = PeerProcess::python(
      {"reply", "--reply", R"({"id":"yield-probe","ok":true,"data":{"app":"quillory-corvane","version":"0.2.33"}})"});
  // The peer has printed its port by now, so it is already listening when the server below tries
  // to bind.
  ScopedEnv env = port_env(hub->port());
  auto state = make_state();
  WsServerOptions options;
  options.lan_mode = true;
  ServerRun server(state, options);
  // Only asserts that the server ended; the state on the next line tells why. kPortInUseOther
  // there would mean that the probe had not recognised the peer.
  ASSERT_TRUE(server.result());
  EXPECT_EQ(state->server().current_ws_state(), WsServerState::kPortInUseOwn);
}

}  // namespace
