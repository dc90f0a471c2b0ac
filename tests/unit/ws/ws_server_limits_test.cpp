// The local API against hostile local clients, on real loopback sockets: descriptors running out
// (the hub in a child process with a descriptor limit of its own), handshakes that never finish,
// more connections than the cap, and large messages against the message budget.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/platform/process.hpp"
#include "core/ws/actions/pair_actions.hpp"
#include "core/ws/actions/printer_actions.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/tokens.hpp"
#include "core/ws/ws_server.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_crowd.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/ws/ws_server_peers.hpp"

using namespace corvane;
using namespace corvane::ws;
using namespace std::chrono_literals;
using corvane::testing::eventually;
using corvane::testing::LogCapture;
using corvane::testing::ScopedEnv;
using corvane::testing::ServerRun;
using corvane::testing::TempDir;
using corvane::testing::TestClient;
using ::testing::HasSubstr;

namespace {

// A plain TCP connection to the API port.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Whether the hub ended the connection (end of stream or reset) within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max(left.count(), std::int64_t{0}))) <= 0) return false;
      char byte = 0;
      const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
      if (n <= 0) return n == 0 || errno != EAGAIN;
    }
  }

 private:
  int fd_;
};

// An empty object for no reply or one that is not JSON, so that a missing field fails the check.
nlohmann::json parse(const std::string& text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  return value.is_discarded() ? nlohmann::json::object() : value;
}

// A WebSocket upgrade request the hub accepts.
constexpr std::string_view kUpgradeRequest =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// A hub.info request padded with `pad` bytes of parameters.
std::string info_request(std::string_view id, std::size_t pad = 0) {
  std::string text = fmt::format(R"({{"id":"{}","action":"hub.info","params":{{"pad":")", id);
  text.append(pad, 'x');
  text += "\"}}";
  return text;
}

std::uint64_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

constexpr std::string_view kPairingCode = "234567";

class WsServerLimitsTest : public ::testing::Test {
 protected:
  void start(WsServerOptions options) {
    config::HubConfig config;
    config.hub.token_salt = "salt";
    config.hub.token_hash = hash_token("salt", token_);
    config.hub.pairing_code = std::string(kPairingCode);
    state_ = create_hub_state(std::move(config));
    ASSERT_TRUE(register_pairing_actions(*state_));
    options.port = 0;
    server_ = std::make_unique<ServerRun>(state_, std::move(options));
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  // A request with the hub's token: the connection counts as authenticated from its reply on.
  void authenticate(TestClient& client, std::string_view id = "auth") {
    client.send(fmt::format(R"({{"id":"{}","action":"printer.list","token":"{}"}})", id, token_));
    EXPECT_EQ(parse(client.read())["id"], id);
  }

  std::string token_ = generate_local_token();
  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::uint16_t port_ = 0;
  LogCapture log_;
  std::shared_ptr<hub::HubState> state_;
  std::unique_ptr<ServerRun> server_;
};

// ---- descriptors ----

std::filesystem::path bench_host() {
  return corvane::testing::test_binary_dir().parent_path() / "bench" / "corvane_bench_host";
}

// The program's start-up of the local API in a child process whose descriptor limits are `soft` and
// `hard`; its hub.log goes to the test's folder.
class ChildHub {
 public:
  ChildHub(const std::filesystem::path& home, std::uint16_t port, int soft, int hard)
      : log_path_(home / ".quillory-hub" / "hub.log") {
    platform::Command command;
    command.program = "prlimit";
    command.args = {fmt::format("--nofile={}:{}", soft, hard), "--", bench_host().string(), "serve"};
    command.env.set("HOME", home.string()).set("APPDATA", home.string()).set("CORVANE_WS_PORT", std::to_string(port));
    command.std_out = platform::Output::discard();
    command.std_err = platform::Output::discard();
    auto child = platform::spawn(command);
    if (!child) throw std::runtime_error(child.error().text);
    child_ = std::move(*child);
  }
  bool running() const { return child_.running(); }
  // The soft limit of open files the hub runs with now.
  std::string soft_open_files() const {
    std::istringstream limits(corvane::testing::read_file(fmt::format("/proc/{}/limits", child_.pid())));
    std::string line;
    while (std::getline(limits, line)) {
      if (line.starts_with("Max open files")) {
        std::istringstream fields(line.substr(std::string_view("Max open files").size()));
        std::string soft;
        fields >> soft;
        return soft;
      }
    }
    return {};
  }
  std::string log() const { return std::filesystem::exists(log_path_) ? corvane::testing::read_file(log_path_) : ""; }
  // hub.log lines holding `text` at `level`.
  std::vector<std::string> lines(std::string_view level, std::string_view text) const {
    std::vector<std::string> out;
    std::istringstream all(log());
    std::string line;
    while (std::getline(all, line)) {
      if (line.find(fmt::format(" {} ", level)) != std::string::npos && line.find(text) != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

 private:
  std::filesystem::path log_path_;
  platform::Child child_;
};

TEST(WsServerDescriptorsTest, RunningOutOfDescriptorsPausesAcceptingAndTheApiComesBack) {
  TempDir home;
  const std::uint16_t port = corvane::testing::free_port();
  // Soft and hard alike, so that the hub cannot raise it.
  ChildHub hub(home.path(), port, 64, 64);
  ASSERT_TRUE(eventually([&] { return !hub.lines("INFO", "WebSocket 服务已监听").empty(); }, 20s)) << hub.log();

  {
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 100; ++i) flood.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(eventually([&] { return !hub.lines("WARN", "接受连接失败").empty(); }, 20s)) << hub.log();
  }

  // Waits for the answer itself, at most the client's 5 s read limit.
  TestClient client(port);
  client.send(R"({"id":"back","action":"hub.info"})");
  EXPECT_EQ(parse(client.read())["id"], "back") << hub.log();
  EXPECT_TRUE(eventually([&] { return !hub.lines("INFO", "恢复接受连接").empty(); }, 20s)) << hub.log();
  EXPECT_EQ(hub.lines("WARN", "接受连接失败").size(), 1u) << hub.log();
  EXPECT_THAT(hub.log(), ::testing::Not(HasSubstr("WebSocket 服务退出")));
  EXPECT_TRUE(hub.running());
}

TEST(WsServerDescriptorsTest, TheHubRaisesItsSoftDescriptorLimitToTheHardOne) {
  TempDir home;
  const std::uint16_t port = corvane::testing::free_port();
  ChildHub hub(home.path(), port, 256, 4096);
  ASSERT_TRUE(eventually([&] { return !hub.lines("INFO", "WebSocket 服务已监听").empty(); }, 20s)) << hub.log();
  EXPECT_EQ(hub.soft_open_files(), "4096");
  EXPECT_EQ(hub.lines("INFO", "文件描述符上限已由 256 提高到 4096").size(), 1u) << hub.log();
}

// ---- connections ----

TEST_F(WsServerLimitsTest, StalledHandshakesEndAtTheDeadline) {
  WsServerOptions options;
  options.handshake_timeout = 1s;
  start(std::move(options));
  constexpr auto kLimit = 1s + 20s;

  RawClient half(port_);
  half.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: web");
  RawClient slow(port_);
  const std::string request(kUpgradeRequest);
  const auto start = std::chrono::steady_clock::now();
  // A byte a second for as long as the hub keeps the connection: each pause is a wait for the close.
  bool slow_closed = false;
  for (std::size_t sent = 0; !slow_closed && std::chrono::steady_clock::now() - start < kLimit; ++sent) {
    if (sent < request.size()) slow.send(request.substr(sent, 1));
    slow_closed = slow.closed_within(1s);
  }
  EXPECT_TRUE(slow_closed);
  EXPECT_TRUE(half.closed_within(
      std::chrono::duration_cast<std::chrono::milliseconds>(kLimit - (std::chrono::steady_clock::now() - start))));

  TestClient client(port_);
  client.send(R"({"id":"after","action":"hub.info"})");
  EXPECT_EQ(parse(client.read())["id"], "after");
}

// An upgrade request that announces a body (by length or in chunks) is refused at its head: the hub
// neither waits for the body nor keeps room for it, which before any message budget counted up to
// 1 MiB a connection. Requests without one are served as before.
TEST_F(WsServerLimitsTest, AnUpgradeRequestWithABodyIsRefusedAtItsHead) {
  WsServerOptions options;
  options.handshake_timeout = std::chrono::hours(1);
  start(std::move(options));
  for (const std::string_view framing : {"Content-Length: 1048576\r\n", "Transfer-Encoding: chunked\r\n"}) {
    SCOPED_TRACE(framing);
    std::string request(kUpgradeRequest);
    request.insert(request.size() - 2, framing);
    if (framing.starts_with("Transfer")) request += "100000\r\n";
    RawClient client(port_);
    client.send(request + std::string(std::size_t{4} << 10, 'x'));
    EXPECT_TRUE(client.closed_within(20s));
  }
  EXPECT_TRUE(eventually([&] { return log_.contains("WS 握手失败"); }));
  TestClient page(port_);
  page.send(info_request("page"));
  EXPECT_EQ(parse(page.read())["id"], "page");
}

// At the cap an idle connection that never authenticated makes room for the new one; only when
// every connection is authenticated is the new one closed.
TEST_F(WsServerLimitsTest, AtTheCapTheOldestUnauthenticatedConnectionMakesRoom) {
  WsServerOptions options;
  options.connection_cap = 3;
  start(std::move(options));

  auto authed = std::make_unique<TestClient>(port_);
  authenticate(*authed);
  RawClient idle_old(port_);  // accepted in connect order: the older one
  RawClient idle_new(port_);
  TestClient page(port_);  // the fourth: the oldest idle one goes
  page.send(R"({"id":"page","action":"hub.info"})");
  EXPECT_EQ(parse(page.read())["id"], "page");
  EXPECT_TRUE(idle_old.closed_within(20s));
  EXPECT_FALSE(idle_new.closed_within(200ms));

  authenticate(page);
  TestClient third(port_);  // idle_new makes room
  authenticate(third);
  EXPECT_TRUE(idle_new.closed_within(20s));
  // Three authenticated connections: a fourth is closed at once, and logged once.
  RawClient over(port_);
  EXPECT_TRUE(over.closed_within(20s));
  const auto warnings = log_.messages("WARN");
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& line) { return line.find("连接数已达上限 3") != std::string::npos; }),
            1);
  authed.reset();
  std::string reply;
  ASSERT_TRUE(eventually(
      [&] {
        try {
          TestClient next(port_);
          next.send(R"({"id":"next","action":"hub.info"})");
          reply = next.read();
        } catch (const std::exception&) {
          return false;
        }
        return !reply.empty();
      },
      20s));
  EXPECT_EQ(parse(reply)["id"], "next");
}

// 512 idle WebSockets held open by another local process's worth of sockets: a real page still
// gets its hub.info answer at once.
TEST_F(WsServerLimitsTest, A513thClientIsAnsweredWhile512IdleConnectionsAreOpen) {
  start(WsServerOptions{});
  std::vector<std::unique_ptr<TestClient>> idle;
  for (std::size_t i = 0; i < kWsConnectionCap; ++i) {
    // Origins spread so that only the total cap is reached, not the per-origin one.
    idle.push_back(std::make_unique<TestClient>(port_, fmt::format("https://idle-{}.example", i % 16)));
  }
  TestClient page(port_, std::string("https://shop.example"));
  page.send(R"({"id":"page","action":"hub.info"})");
  EXPECT_EQ(parse(page.read())["id"], "page");
}

// One Origin (easily made up by a local process) cannot fill the server: past its cap the oldest
// unauthenticated connection of that Origin goes, and other Origins are not touched.
TEST_F(WsServerLimitsTest, ConnectionsOfOneOriginAreCapped) {
  WsServerOptions options;
  options.per_origin_cap = 4;
  start(std::move(options));
  TestClient other(port_, std::string("https://other.example"));
  std::vector<std::unique_ptr<TestClient>> flood;
  for (int i = 0; i < 4; ++i) flood.push_back(std::make_unique<TestClient>(port_, std::string("https://evil.example")));
  TestClient fifth(port_, std::string("https://evil.example"));
  fifth.send(R"({"id":"fifth","action":"hub.info"})");
  EXPECT_EQ(parse(fifth.read())["id"], "fifth");
  EXPECT_EQ(flood[0]->read(), "");  // closed to make room
  other.send(R"({"id":"other","action":"hub.info"})");
  EXPECT_EQ(parse(other.read())["id"], "other");
}

// A connection that has sent no complete request by the deadline is closed: one that never
// handshakes, one that handshakes and stays silent, and one whose request never ends. One that sent
// any request stays (a pairing page waits on its user for minutes, and its requests carry no token).
TEST_F(WsServerLimitsTest, AConnectionWithoutACompleteRequestIsClosedAtTheDeadline) {
  WsServerOptions options;
  options.request_deadline = 2s;
  start(std::move(options));
  TestClient authed(port_);
  authenticate(authed);
  TestClient asked(port_);
  asked.send(R"({"id":"info","action":"hub.info"})");  // answered, without a token
  EXPECT_EQ(parse(asked.read())["id"], "info");
  RawClient raw(port_);
  RawClient silent(port_);
  silent.send(kUpgradeRequest);
  RawClient partial(port_);
  partial.send(kUpgradeRequest);
  // A masked text frame that announces 100 bytes and brings 10.
  partial.send(std::string{'\x81', static_cast<char>(0x80 | 100), 'k', 'e', 'y', 's'} + "0123456789");

  EXPECT_TRUE(raw.closed_within(20s));
  EXPECT_TRUE(silent.closed_within(20s));
  EXPECT_TRUE(partial.closed_within(20s));
  // The three were accepted after `asked` answered: its deadline has passed too.
  for (TestClient* client : {&asked, &authed}) {
    client->send(R"({"id":"still","action":"hub.info"})");
    EXPECT_EQ(parse(client->read())["id"], "still");
  }
  EXPECT_TRUE(log_.contains("WS 连接在期限内未发出完整请求，已关闭"));
}

// ---- crowds ----

// What one local process keeps open, 600 connections of one kind, each reopened when the hub drops
// it: more than the hub's total.
struct CrowdKind {
  const char* name;
  std::string opening;
  std::string trickle;
};
const CrowdKind kCrowdKinds[] = {
    {"idle TCP", "", ""},
    // A masked text frame of 7 bytes (mask 0): not a request the hub can serve.
    {"no Origin and one garbage message",
     std::string(kUpgradeRequest) + std::string{'\x81', static_cast<char>(0x87), 0, 0, 0, 0} + "garbage", ""},
    {"a handshake a byte every 2 s", "", std::string(kUpgradeRequest)},
};
constexpr int kCrowdConnections = 600;

class WsServerCrowdTest : public WsServerLimitsTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    WsServerOptions options;
    options.lan_mode = GetParam();
    start_with_pairing_code(std::move(options));
  }
  void start_with_pairing_code(WsServerOptions options) {
    config::HubConfig config;
    config.hub.token_salt = "salt";
    config.hub.token_hash = hash_token("salt", token_);
    config.hub.pairing_code = kCode;
    // The shop's pages hold a binding's token of their own: the pairing page's hub.pair replaces
    // the hub's token.
    BindingsFile roster;
    roster.folder = dir_.path() / "QuilloryHub";
    BindingEntry binding = corvane::testing::active_cloud_binding("org-1", "row-1");
    binding.origin = kShop;
    binding.brand = "tavrin";
    binding.local_token_hash = hash_token("salt", page_token_);
    roster.entries.push_back(std::move(binding));
    ASSERT_TRUE(save_bindings_file(roster));
    state_ = create_hub_state(std::move(config));
    ASSERT_TRUE(register_pairing_actions(*state_));
    ASSERT_TRUE(register_printer_actions(*state_, {}));
    options.port = 0;
    server_ = std::make_unique<ServerRun>(state_, std::move(options));
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  // Page sessions of the paired origin that wait 2 s or 10 s after their handshake before their
  // first request, and a pairing page of a new origin that asks hub.info, waits 5 s while its user
  // types the code, and pairs: how many of the seven had their answers.
  int served_sessions(const std::string& origin) {
    const auto page = [this, origin](std::chrono::seconds wait) {
      try {
        TestClient client(port_, origin);
        std::this_thread::sleep_for(wait);  // the page's own pause, not a wait for the hub
        client.send(fmt::format(R"({{"id":"list","action":"printer.list","token":"{}"}})", page_token_));
        const nlohmann::json reply = parse(client.read());
        return reply.is_object() && reply["id"] == "list" && reply["ok"] == true;
      } catch (const std::exception&) {
        return false;  // turned away during the handshake
      }
    };
    const auto pairing = [this] {
      try {
        TestClient client(port_, std::string("https://new-desk.example"));
        client.send(R"({"id":"info","action":"hub.info"})");
        const nlohmann::json info = parse(client.read());
        if (!info.is_object() || info["ok"] != true) return false;
        std::this_thread::sleep_for(5s);  // the user types the code
        client.send(fmt::format(R"({{"id":"pair","action":"hub.pair","params":{{"code":"{}"}}}})", kCode));
        const nlohmann::json paired = parse(client.read());
        return paired.is_object() && paired["id"] == "pair" && paired["ok"] == true;
      } catch (const std::exception&) {
        return false;
      }
    };
    std::vector<std::future<bool>> sessions;
    for (const auto wait : {2s, 2s, 2s, 10s, 10s, 10s}) sessions.push_back(std::async(std::launch::async, page, wait));
    sessions.push_back(std::async(std::launch::async, pairing));
    int served = 0;
    for (auto& session : sessions) served += session.get() ? 1 : 0;
    return served;
  }

  static constexpr const char* kCode = "234567";
  static constexpr const char* kShop = "https://shop.example";
  const std::string page_token_ = generate_local_token();
};

// One local process crowds the API with each kind in turn (in LAN mode too): every page session
// that waits before its first request and the pairing page are served, and the crowd, which has no
// Origin or no handshake yet, only pushes out its own.
TEST_P(WsServerCrowdTest, ACrowdOfOneLocalProcessNeverPushesOutAWaitingPage) {
  for (const CrowdKind& kind : kCrowdKinds) {
    SCOPED_TRACE(kind.name);
    corvane::testing::LoopbackCrowd crowd(
        port_, corvane::testing::CrowdShape{.sources = std::vector<std::string>(kCrowdConnections, "127.0.0.1"),
                                            .opening = kind.opening,
                                            .trickle = kind.trickle});
    // The crowd is past the total and in full churn.
    ASSERT_TRUE(eventually([&] { return crowd.opened() >= 2 * crowd.size(); })) << crowd.opened() << " opened";
    EXPECT_EQ(served_sessions(kShop), 7) << crowd.opened() << " crowd connections opened";
  }
}

INSTANTIATE_TEST_SUITE_P(LocalAndLanMode, WsServerCrowdTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Lan" : "Local"; });

// ---- messages ----

// Connections that have not authenticated share a small room of their own: their large messages
// are refused there and cannot take the shared budget from authenticated pages.
TEST_F(WsServerLimitsTest, UnauthenticatedConnectionsNeverHoldTheSharedBudget) {
  constexpr std::size_t kSmall = std::size_t{1} << 20;
  WsServerOptions options;
  options.unauthenticated_budget = kSmall;
  options.message_budget = std::size_t{16} << 20;
  start(std::move(options));
  TestClient stranger(port_);
  stranger.send(info_request("stranger", 3 * kSmall));
  EXPECT_EQ(stranger.read(), "");
  EXPECT_EQ(stranger.close_code(), 1009);
  TestClient page(port_);
  authenticate(page);
  page.send(info_request("page", 3 * kSmall));
  EXPECT_EQ(parse(page.read())["id"], "page");
}

TEST_F(WsServerLimitsTest, LargeMessagesStayWithinTheBudgetAndASmallClientIsStillAnswered) {
  constexpr std::size_t kBudget = std::size_t{8} << 20;
  constexpr std::size_t kMessage = std::size_t{6} << 20;
  WsServerOptions options;
  options.message_budget = kBudget;
  start(std::move(options));

  // Made before the baseline: the clients' own bytes are not the hub's.
  std::vector<std::string> requests;
  for (int i = 0; i < 4; ++i) requests.push_back(info_request(fmt::format("large-{}", i), kMessage));
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<TestClient>(port_));
    authenticate(*clients.back());
  }
  {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  }
  const std::uint64_t baseline_kib = status_kib("VmRSS:");

  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < 4; ++i) {
    replies.push_back(std::async(std::launch::async, [&, i] {
      clients[i]->send(requests[i]);
      return clients[i]->read();
    }));
  }
  TestClient small(port_);
  small.send(R"({"id":"small","action":"hub.info"})");
  EXPECT_EQ(parse(small.read())["id"], "small");

  for (int i = 0; i < 4; ++i) {
    const std::string reply = replies[i].get();
    if (reply.empty()) {
      EXPECT_EQ(clients[i]->close_code(), 1009) << "client " << i;
    } else {
      EXPECT_EQ(parse(reply)["id"], fmt::format("large-{}", i));
    }
  }
  const std::uint64_t peak_kib = status_kib("VmHWM:");
  const std::uint64_t extra_kib = peak_kib > baseline_kib ? peak_kib - baseline_kib : 0;
  // Twice the budget, plus a fixed allowance for threads, sockets and the parsed request.
  EXPECT_LT(extra_kib * 1024, 2 * kBudget + (std::size_t{16} << 20)) << "peak extra RSS " << extra_kib << " KiB";
  // Handled messages leave nothing behind (the budget is far more than what may stay).
  EXPECT_TRUE(eventually([&] { return status_kib("VmRSS:") * 1024 < baseline_kib * 1024 + kBudget; }, 20s))
      << "RSS " << status_kib("VmRSS:") << " KiB after the messages, " << baseline_kib << " KiB before";
}

TEST_F(WsServerLimitsTest, AMessagePastTheSecondLimitIsRefusedAsTooBig) {
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  WsServerOptions options;
  options.message_budget = kBudget;
  start(std::move(options));

  TestClient large(port_);
  authenticate(large);
  large.send(info_request("large", 3 * kBudget));
  EXPECT_EQ(large.read(), "");
  EXPECT_EQ(large.close_code(), 1009);

  TestClient fitting(port_);
  fitting.send(info_request("fitting", kBudget / 2));
  EXPECT_EQ(parse(fitting.read())["id"], "fitting");
}

// ---- unfinished messages ----

// The head of a client frame of `length` bytes of a text message (`first`: its first frame, `fin`:
// its last). The mask key is zero, so the payload goes as it is.
std::string frame_head(std::size_t length, bool first = true, bool fin = true) {
  std::string head(1, static_cast<char>((fin ? 0x80 : 0x00) | (first ? 0x01 : 0x00)));
  if (length < 126) {
    head += static_cast<char>(0x80 | length);
  } else if (length <= 0xffff) {
    head += static_cast<char>(0x80 | 126);
    for (int shift : {8, 0}) head += static_cast<char>((length >> shift) & 0xff);
  } else {
    head += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((length >> shift) & 0xff);
  }
  head.append(4, '\0');
  return head;
}

// Writes `bytes` on a connection's socket; with `all` false only what the hub's side takes at once
// (a message waiting for room is not read).
void send_raw(int fd, std::string_view bytes, bool all = true) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | (all ? 0 : MSG_DONTWAIT));
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// `text` as one message of `frames` frames.
void send_frames(int fd, const std::string& text, int frames) {
  const std::size_t step = text.size() / static_cast<std::size_t>(frames);
  for (int i = 0; i < frames; ++i) {
    const std::size_t from = static_cast<std::size_t>(i) * step;
    const std::size_t to = i + 1 == frames ? text.size() : from + step;
    send_raw(fd, frame_head(to - from, i == 0, i + 1 == frames) + text.substr(from, to - from));
  }
}

// The hub has neither sent anything nor ended the connection.
bool quiet(TestClient& client) {
  pollfd p{client.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// The code of the close frame the hub sends next, read off the socket: a client's read of it would
// wait for the end of the connection too, which the hub holds off until the closing handshake ends.
int next_close_code(TestClient& client) {
  pollfd p{client.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 60'000) != 1) return 0;
  unsigned char frame[4] = {};
  if (::recv(client.native_handle(), frame, sizeof frame, MSG_WAITALL) != 4 || frame[0] != 0x88) return 0;
  return frame[2] << 8 | frame[3];
}

// The largest message of a connection that has not authenticated, with the hub's own sizes.
constexpr std::size_t kLargestFirstMessage = kWsUnauthenticatedBudget / 4;

// The local API and its LAN-mode server alike (the parameter: LAN mode).
class UnfinishedMessageTest : public WsServerLimitsTest, public ::testing::WithParamInterface<bool> {
 protected:
  WsServerOptions options() const {
    WsServerOptions options;
    options.lan_mode = GetParam();
    return options;
  }
  // A connection whose garbage message was answered (a connection that sent one is past the
  // deadline for a first request), then the head of a text message of `announced` bytes and as much
  // of its first `sent` bytes as the hub takes.
  std::unique_ptr<TestClient> holder(std::size_t announced, std::size_t sent) {
    auto client = std::make_unique<TestClient>(port_);
    client->send("garbage");
    EXPECT_FALSE(client->read().empty());
    send_raw(client->native_handle(), frame_head(announced) + std::string(sent, ' '), false);
    return client;
  }
};

INSTANTIATE_TEST_SUITE_P(LocalAndLan, UnfinishedMessageTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Lan" : "Local"; });

// Another local process (a LAN host in LAN mode) holds unfinished messages on connections without a
// token. The deadline is far off, so only the budget is tried: a new page with the token, a page
// that connected before the holders and asks after them, and hub.pair from a new connection are all
// answered while every holder still holds.
TEST_P(UnfinishedMessageTest, MessagesLeftUnfinishedKeepNoPageWaiting) {
  struct Case {
    const char* what;
    std::size_t announced;
    std::size_t sent;
    int holders;
    bool refused;  // answered "too big" at once, from the frame head
  };
  constexpr std::size_t kKiB = std::size_t{1} << 10;
  const Case cases[] = {
      {"twice the budget announced, 4 KiB sent, one holder", 2 * kWsUnauthenticatedBudget, 4 * kKiB, 1, true},
      {"twice the budget announced, 4 KiB sent, four holders", 2 * kWsUnauthenticatedBudget, 4 * kKiB, 4, true},
      // Room taken for what was announced: the budget is full with four.
      {"the largest announced, 4 KiB sent, four holders", kLargestFirstMessage, 4 * kKiB, 4, false},
      // Room taken for what was sent: every holder holds its share, and the later ones wait for more.
      {"the largest announced, all but 4 KiB sent, eight holders", kLargestFirstMessage,
       kLargestFirstMessage - 4 * kKiB, 8, false},
  };
  WsServerOptions options = this->options();
  options.unauthenticated_message_deadline = std::chrono::hours(1);
  start(std::move(options));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestClient older(port_);
    std::vector<std::unique_ptr<TestClient>> holders;
    for (int i = 0; i < c.holders; ++i) holders.push_back(holder(c.announced, c.sent));

    TestClient page(port_);
    authenticate(page, "page");
    authenticate(older, "older");
    TestClient pairing(port_);
    pairing.send(fmt::format(R"({{"id":"pair","action":"hub.pair","params":{{"code":"{}"}}}})", kPairingCode));
    const nlohmann::json paired = parse(pairing.read());
    ASSERT_EQ(paired["ok"], true) << paired;
    token_ = paired["data"]["token"].get<std::string>();  // the latest pairing's token is the one
    for (auto& held : holders) {
      if (c.refused) {
        EXPECT_EQ(next_close_code(*held), 1009);
      } else {
        EXPECT_TRUE(quiet(*held));
      }
    }
  }
}

// A holder with a near deadline: its connection ends. A page's own message, sent in two parts a
// second apart once its connection is older than the deadline, is answered: the deadline counts from
// a message's first bytes.
TEST_P(UnfinishedMessageTest, AMessageNotCompleteAtTheDeadlineEndsItsConnection) {
  WsServerOptions options = this->options();
  options.unauthenticated_message_deadline = 6s;
  start(std::move(options));
  TestClient page(port_);
  page.send(info_request("first"));
  EXPECT_EQ(parse(page.read())["id"], "first");

  auto held = holder(kLargestFirstMessage, std::size_t{4} << 10);
  EXPECT_EQ(held->read(), "");  // ended without a close frame, long before the client's read limit
  EXPECT_TRUE(eventually([&] { return log_.contains("message not complete within the deadline"); }));

  const std::string slow = info_request("slow", std::size_t{256} << 10);
  send_raw(page.native_handle(), frame_head(slow.size()) + slow.substr(0, slow.size() / 2));
  std::this_thread::sleep_for(1s);  // the page's own pace, not a wait for the hub
  send_raw(page.native_handle(), slow.substr(slow.size() / 2));
  EXPECT_EQ(parse(page.read())["id"], "slow");
}

// The largest message a connection without a token may send is answered, in one frame or several;
// a byte more is refused as too big. An authenticated page's message far larger is answered.
TEST_P(UnfinishedMessageTest, TheLargestMessageWithoutATokenIsAnsweredAndAByteMoreIsRefused) {
  start(options());
  struct Case {
    const char* what;
    std::size_t size;
    int frames;
    bool answered;
  };
  const Case cases[] = {
      {"the largest, one frame", kLargestFirstMessage, 1, true},
      {"the largest, three frames", kLargestFirstMessage, 3, true},
      {"a byte more, one frame", kLargestFirstMessage + 1, 1, false},
      {"a byte more, three frames", kLargestFirstMessage + 1, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestClient client(port_);
    send_frames(client.native_handle(), info_request("large", c.size - info_request("large").size()), c.frames);
    if (c.answered) {
      EXPECT_EQ(parse(client.read())["id"], "large");
    } else {
      EXPECT_EQ(client.read(), "");
      EXPECT_EQ(client.close_code(), 1009);
    }
  }
  TestClient page(port_);
  authenticate(page);
  page.send(info_request("page", std::size_t{32} << 20));
  EXPECT_EQ(parse(page.read())["id"], "page");
}

// A crowd of connections, each holding a small message unfinished (64 KiB announced, all but 4 KiB
// sent), takes all the room small messages may have: a new page's first request and a pairing
// request are still answered while every holder holds.
TEST_F(WsServerLimitsTest, SmallUnfinishedMessagesOfACrowdKeepNoFirstRequestWaiting) {
  constexpr std::size_t kMessage = std::size_t{64} << 10;
  WsServerOptions options;
  options.unauthenticated_message_deadline = std::chrono::hours(1);
  start(std::move(options));
  std::vector<std::unique_ptr<TestClient>> holders;
  for (int i = 0; i < 160; ++i) {
    auto held = std::make_unique<TestClient>(port_);
    held->send("garbage");
    EXPECT_FALSE(held->read().empty());
    send_raw(held->native_handle(), frame_head(kMessage) + std::string(kMessage - (std::size_t{4} << 10), ' '), false);
    holders.push_back(std::move(held));
  }
  TestClient page(port_);
  authenticate(page, "page");
  TestClient pairing(port_);
  pairing.send(fmt::format(R"({{"id":"pair","action":"hub.pair","params":{{"code":"{}"}}}})", kPairingCode));
  EXPECT_EQ(parse(pairing.read())["ok"], true);
  for (auto& held : holders) EXPECT_TRUE(quiet(*held));
}

}  // namespace
