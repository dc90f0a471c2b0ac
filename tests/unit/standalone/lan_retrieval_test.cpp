// The LAN retrieval endpoint on loopback: Debian's curl for the answers a client sees, raw sockets
// for what curl cannot send (other methods, split and oversized requests, silent and stalled
// clients), and the listener's bind failure.
#include "core/standalone/runner/lan_retrieval.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/hash.hpp"
#include "core/base/instant.hpp"
#include "core/net/connection_table.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/standalone/files/job_files.hpp"
#include "core/standalone/files/standalone_digests.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_crowd.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::standalone {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

WallTime lan_at(std::string_view text) { return parse_rfc3339(text).value(); }

std::string plain(std::string_view status, std::string_view body) {
  return lan_response_head(status, "text/plain", body.size()) + std::string(body);
}
const std::string k401 = plain("401 Unauthorized", "invalid request token");
const std::string k404 = plain("404 Not Found", "not found");
const std::string k405 = plain("405 Method Not Allowed", "method not allowed");

TEST(LanRequestParse, RequestLineAndFirstAuthorizationHeader) {
  struct Case {
    std::string bytes;
    LanRequest expected;
  };
  const std::vector<Case> cases = {
      {"GET /retrieval/J HTTP/1.1\r\nAuthorization: Bearer abc\r\n\r\n", {"GET", "/retrieval/J", "abc"}},
      {"GET /r HTTP/1.1\nauthorization:   Bearer a b \t\n", {"GET", "/r", "a b"}},
      {"GET /r HTTP/1.1\r\nAUTHORIZATION: Bearer x\r\nAuthorization: Bearer y\r\n", {"GET", "/r", "x"}},
      {"GET /r HTTP/1.1\r\nAuthorization: bearer x\r\nAuthorization: Bearer y\r\n", {"GET", "/r", ""}},
      {"GET /r HTTP/1.1\r\nAuthorization: x\r\n", {"GET", "/r", ""}},
      {"GET /r HTTP/1.1\r\nAuthorization: Bearer\r\n", {"GET", "/r", ""}},
      {"GET /r HTTP/1.1\r\nAuthorization:\r\nAuthorization: Bearer y\r\n", {"GET", "/r", ""}},
      {"GET /r HTTP/1.1\r\nX-Authorization: Bearer x\r\n", {"GET", "/r", ""}},
      {"GET\u3000/r\xff HTTP/1.1\r\n", {"GET", "/r\uFFFD", ""}},
      {"POST", {"POST", "", ""}},
      {"", {"", "", ""}},
      {"  \r\n", {"", "", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_lan_request(c.bytes), c.expected) << c.bytes;
}

TEST(LanRequestParse, JobIsTheRestOfTheTargetUpToQueryOrPath) {
  EXPECT_EQ(lan_retrieval_job("/retrieval/J?x=1"), "J");
  EXPECT_EQ(lan_retrieval_job("/retrieval/J/more?x"), "J");
  EXPECT_EQ(lan_retrieval_job("/retrieval/a%2Fb"), "a%2Fb");
  EXPECT_EQ(lan_retrieval_job("/retrieval/"), "");
  EXPECT_EQ(lan_retrieval_job("/retrieval"), std::nullopt);
  EXPECT_EQ(lan_retrieval_job("/Retrieval/J"), std::nullopt);
  EXPECT_EQ(lan_retrieval_job("//retrieval/J"), std::nullopt);
}

// A blocking loopback client socket.
class Client {
 public:
  // From `source` (another loopback address stands for another LAN host).
  explicit Client(std::uint16_t port, int receive_buffer = 0, const char* source = nullptr)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (source != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    }
    const timeval limit{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  void end_sending() { ::shutdown(fd_, SHUT_WR); }
  // Everything up to the end of the connection (or a reset, or 60 s of silence).
  std::string receive_all() {
    std::string out;
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(got));
    }
  }
  // At most `size` bytes now (waiting up to the receive limit); empty at the end.
  std::string receive_some(std::size_t size) {
    std::string out(size, '\0');
    const ssize_t got = ::recv(fd_, out.data(), size, 0);
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
  }
  // Whether some bytes have arrived, without taking them.
  bool has_bytes() const {
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  }
  // Up to `size` of the bytes that have arrived, left in place.
  std::string peek(std::size_t size) const {
    std::string out(size, '\0');
    const ssize_t got = ::recv(fd_, out.data(), size, MSG_PEEK | MSG_DONTWAIT);
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
  }
  // Waits up to `limit` for the peer to end or reset the connection; with `or_bytes`, also returns
  // (false) as soon as bytes are waiting.
  bool ended_within(std::chrono::milliseconds limit, bool or_bytes = false) const {
    pollfd entry{fd_, static_cast<short>(POLLRDHUP | (or_bytes ? POLLIN : 0)), 0};
    if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return false;
    return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  // The connection is over for this end (reset or closed by the peer's reset).
  bool closed() const {
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE;
  }

 private:
  int fd_;
  bool connected_ = false;
};

struct CurlResult {
  std::string head;  // as received
  std::string body;
};

class LanRetrievalEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder() / "retrieval");
    add_copy("J", "token-J", 300'000);
    add_copy("K", "token-K", 1000);
  }

  fs::path folder() const { return dir_.path() / "standalone"; }

  // A copy of `size` bytes registered for the job.
  void add_copy(const std::string& job, const std::string& token, std::size_t size,
                WallTime expires = lan_at("2026-03-02T00:00:00Z")) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + job.size()) % 251);
    write_file(folder() / "retrieval" / (job + ".mp4"), bytes);
    register_copy(RetrievalCopy{.job_id = job,
                                .segment_local_id = "S",
                                .file_name = job + ".mp4",
                                .sha256 = sha256_hex(bytes),
                                .request_token_hash = sha256_hex(token),
                                .expires_at = expires,
                                .created_at = lan_at("2026-03-01T00:00:00Z")});
  }
  // Cut at the fixture's cut time unless the copy says otherwise.
  void register_copy(RetrievalCopy copy) {
    if (copy.created_at == WallTime{}) copy.created_at = lan_at("2026-03-01T00:00:00Z");
    std::vector<RetrievalCopy> copies = load_retrieval_copies(folder());
    copies.push_back(std::move(copy));
    ASSERT_TRUE(save_retrieval_copies(folder(), copies));
  }

  // Copy `job` (token "token-<job>"): 50 MB, with holes, which the endpoint reads like any file.
  void register_big_copy(const std::string& job = "B") {
    const fs::path big = folder() / "retrieval" / (job + ".mp4");
    {
      std::ofstream(big).put('x');
    }
    fs::resize_file(big, 50'000'000);
    register_copy(RetrievalCopy{.job_id = job,
                                .segment_local_id = "S",
                                .file_name = job + ".mp4",
                                .sha256 = file_sha256_hex(big).value(),
                                .request_token_hash = sha256_hex("token-" + job),
                                .expires_at = lan_at("2026-03-02T00:00:00Z")});
  }

  std::uint16_t start() {
    std::promise<std::uint16_t> bound;
    options_.on_listening = [&bound](std::uint16_t port) { bound.set_value(port); };
    options_.clock = &clock_;
    auto listening = bound.get_future();
    runtime_.spawn(serve_lan_retrieval(folder(), 0, options_));
    EXPECT_EQ(listening.wait_for(60s), std::future_status::ready);
    port_ = listening.get();
    return port_;
  }

  CurlResult curl(const std::string& target, const std::vector<std::string>& headers) {
    const fs::path head = dir_.path() / "head";
    const fs::path body = dir_.path() / "body";
    fs::remove(head);
    fs::remove(body);
    platform::Command command;
    command.program = "curl";
    command.args = {"-sS", "--noproxy", "*", "--path-as-is", "-D", head.string(), "-o", body.string()};
    for (const std::string& header : headers) {
      command.args.push_back("-H");
      command.args.push_back(header);
    }
    command.args.push_back(fmt::format("http://127.0.0.1:{}{}", port_, target));
    auto ran = platform::run(command, 60s);
    EXPECT_TRUE(ran && ran->success()) << (ran ? ran->std_err : ran.error().text);
    return {read_file(head), read_file(body)};
  }
  std::string raw(std::string_view request) {
    Client client(port_);
    EXPECT_TRUE(client.connected());
    client.send(request);
    return client.receive_all();
  }

  TempDir dir_;
  TestClock clock_{lan_at("2026-03-01T12:00:00Z")};
  LanRetrievalOptions options_;
  std::uint16_t port_ = 0;
  runtime::TaskRuntime runtime_{2};
};

TEST_F(LanRetrievalEndpoint, CurlGetsTheCopyOnlyWithItsJobAndToken) {
  start();
  const std::string file = read_file(folder() / "retrieval" / "J.mp4");
  const std::string ok_head = lan_response_head("200 OK", "video/mp4", file.size());
  for (const std::string& target : {"/retrieval/J", "/retrieval/J?x=1", "/retrieval/J/more"}) {
    for (const std::string& header : {"Authorization: Bearer token-J", "AUTHORIZATION: Bearer token-J"}) {
      const CurlResult got = curl(target, {header});
      EXPECT_EQ(got.head, ok_head) << target << " " << header;
      EXPECT_EQ(sha256_hex(got.body), load_retrieval_copies(folder())[0].sha256);
    }
  }
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    std::string status;
    std::string body;
  };
  const std::vector<Case> refused = {
      {"/retrieval/J", {"Authorization: bearer token-J"}, "401 Unauthorized", "invalid request token"},
      {"/retrieval/J", {"Authorization: token-J"}, "401 Unauthorized", "invalid request token"},
      {"/retrieval/J", {}, "401 Unauthorized", "invalid request token"},
      {"/retrieval/J", {"Authorization: Bearer token-K"}, "401 Unauthorized", "invalid request token"},
      {"/retrieval/K", {"Authorization: Bearer token-J"}, "401 Unauthorized", "invalid request token"},
      {"/retrieval/", {"Authorization: Bearer token-J"}, "401 Unauthorized", "invalid request token"},
      {"/retrieval/j", {"Authorization: Bearer token-J"}, "401 Unauthorized", "invalid request token"},
      {"/retrieval", {"Authorization: Bearer token-J"}, "404 Not Found", "not found"},
      {"/Retrieval/J", {"Authorization: Bearer token-J"}, "404 Not Found", "not found"},
  };
  for (const Case& c : refused) {
    const CurlResult got = curl(c.target, c.headers);
    EXPECT_EQ(got.head + got.body, plain(c.status, c.body)) << c.target;
  }
}

TEST_F(LanRetrievalEndpoint, ExpiredAndMissingCopiesAreGone) {
  add_copy("E", "token-E", 10, clock_.wall_now());
  add_copy("D", "token-D", 10);
  fs::remove(folder() / "retrieval" / "D.mp4");
  // A record naming a file outside the copy folder is never served, even when that file exists.
  write_file(folder() / "x", "outside");
  register_copy(RetrievalCopy{.job_id = "P",
                              .segment_local_id = "S",
                              .file_name = "../x",
                              .sha256 = sha256_hex("outside"),
                              .request_token_hash = sha256_hex("token-P"),
                              .expires_at = lan_at("2026-03-02T00:00:00Z")});
  // Nor a link in its place.
  fs::create_symlink(folder() / "x", folder() / "retrieval" / "L.mp4");
  register_copy(RetrievalCopy{.job_id = "L",
                              .segment_local_id = "S",
                              .file_name = "L.mp4",
                              .sha256 = sha256_hex("outside"),
                              .request_token_hash = sha256_hex("token-L"),
                              .expires_at = lan_at("2026-03-02T00:00:00Z")});
  start();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"E", "copy expired"}, {"D", "copy file missing"}, {"P", "copy file missing"}, {"L", "copy file missing"}};
  for (const auto& [job, body] : cases) {
    const CurlResult got = curl("/retrieval/" + job, {"Authorization: Bearer token-" + job});
    EXPECT_EQ(got.head + got.body, plain("410 Gone", body)) << job;
  }
  clock_.set_wall(clock_.wall_now() - 1ns);
  EXPECT_EQ(curl("/retrieval/E", {"Authorization: Bearer token-E"}).head, lan_response_head("200 OK", "video/mp4", 10));
}

TEST_F(LanRetrievalEndpoint, OnlyTheFirstReadOfAGetIsJudged) {
  options_.read_limit = 1500ms;
  start();
  EXPECT_EQ(raw("POST /retrieval/J HTTP/1.1\r\nAuthorization: Bearer token-J\r\n\r\n"), k405);
  EXPECT_EQ(raw("HEAD /retrieval/J HTTP/1.1\r\nAuthorization: Bearer token-J\r\n\r\n"), k405);
  EXPECT_EQ(raw("get /retrieval/J HTTP/1.1\r\nAuthorization: Bearer token-J\r\n\r\n"), k405);
  EXPECT_EQ(raw("GET /nope HTTP/1.1\r\n\r\n"), k404);

  {
    Client ended(port_);
    ended.end_sending();
    EXPECT_EQ(ended.receive_all(), k405);
  }
  {
    // The answer comes from the request line alone, before the header is even sent.
    Client split(port_);
    split.send("GET /retrieval/J HTTP/1.1\r\n");
    std::string answer;
    char buffer[4096];
    while (answer.size() < k401.size()) {
      const ssize_t got = ::recv(split.fd(), buffer, sizeof buffer, 0);
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(answer, k401);
    split.send("Authorization: Bearer token-J\r\n\r\n");
  }
  {
    std::string request = "GET /retrieval/J HTTP/1.1\r\nX-Pad: " + std::string(8192, 'p') + "\r\n";
    EXPECT_EQ(raw(request + "Authorization: Bearer token-J\r\n\r\n"), k401);
    // The same header inside the first 8192 bytes is read.
    request = "GET /retrieval/J HTTP/1.1\r\nX-Pad: " + std::string(8000, 'p') + "\r\n";
    EXPECT_EQ(raw(request + "Authorization: Bearer token-J\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
  }
  {
    // Read before the connection exists: the endpoint's limit starts later, at its accept.
    const auto before = std::chrono::steady_clock::now();
    Client silent(port_);
    ASSERT_TRUE(silent.connected());
    // The endpoint's end of the connection is close-on-exec, so no child keeps it open.
    std::optional<bool> cloexec;
    EXPECT_TRUE(corvane::testing::eventually(
        [&] { return (cloexec = corvane::testing::cloexec_of_other_end(silent.fd())).has_value(); }));
    EXPECT_EQ(cloexec, std::optional<bool>(true));
    EXPECT_EQ(silent.receive_all(), "");
    EXPECT_GE(std::chrono::steady_clock::now() - before, 1500ms);
  }
}

std::size_t peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

std::size_t rss_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(LanRetrievalEndpoint, StalledClientsHoldNoWholeCopyAndAreDropped) {
  register_big_copy();
  options_.write_limit = 3s;
  options_.per_address = 64;  // twenty transfers from this one address
  options_.transfers_per_job = 20;
  start();
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak below counts from here
  const std::size_t before = rss_bytes();

  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::make_unique<Client>(port_, 4096));
    ASSERT_TRUE(stalled.back()->connected());
    stalled.back()->send("GET /retrieval/B HTTP/1.1\r\nAuthorization: Bearer token-B\r\n\r\n");
  }
  for (const auto& client : stalled) {
    EXPECT_TRUE(testing::eventually([&] { return client->has_bytes() || client->closed(); }));
  }
  const CurlResult fetched = curl("/retrieval/J", {"Authorization: Bearer token-J"});
  EXPECT_EQ(sha256_hex(fetched.body), load_retrieval_copies(folder())[0].sha256);

  for (const auto& client : stalled) EXPECT_TRUE(testing::eventually([&] { return client->closed(); }));
  const std::size_t peak = peak_rss_bytes();
  EXPECT_LT(peak - std::min(peak, before), std::size_t{200} << 20) << "peak " << peak << " before " << before;
  // A dropped client got far less than the copy.
  EXPECT_LT(stalled.front()->receive_all().size(), std::size_t{50'000'000});
}

// A LAN host holding every place with connections that never send their request: a real
// retrieval is still answered, long before those connections' head deadline (set far out here, so
// only dropping the oldest idle connection can serve it). Both limits are tried: one address
// against its own cap, and the total when the address cap is as large.
TEST_F(LanRetrievalEndpoint, IdleConnectionsGiveWayToARealRetrieval) {
  for (const std::size_t per_address : {std::size_t{4}, std::size_t{64}}) {
    SCOPED_TRACE(per_address);
    options_.read_limit = 120s;
    options_.per_address = per_address;
    start();
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 64; ++i) {
      idle.push_back(std::make_unique<Client>(port_));
      ASSERT_TRUE(idle.back()->connected());
    }
    Client real(port_);
    ASSERT_TRUE(real.connected());
    real.send("GET /retrieval/K HTTP/1.1\r\nAuthorization: Bearer token-K\r\n\r\n");
    const std::string answer = real.receive_all();  // gives up after 60 s of silence
    EXPECT_EQ(answer.substr(0, answer.find("\r\n\r\n") + 4), lan_response_head("200 OK", "video/mp4", 1000));
  }
}

// Transfers in progress are never dropped for a newcomer: a fifth connection of the same host is
// turned away while another host is still served.
TEST_F(LanRetrievalEndpoint, OneHostGetsAFewConnectionsAndOthersAreStillServed) {
  register_big_copy();
  register_big_copy("C");  // two jobs: each sends two copies at once
  options_.write_limit = 120s;
  options_.min_rate_bytes_per_sec = 1;
  start();
  std::vector<std::unique_ptr<Client>> transfers;
  for (const char* job : {"B", "B", "C", "C"}) {
    transfers.push_back(std::make_unique<Client>(port_, 4096));
    transfers.back()->send(fmt::format("GET /retrieval/{0} HTTP/1.1\r\nAuthorization: Bearer token-{0}\r\n\r\n", job));
    ASSERT_TRUE(testing::eventually([&] { return transfers.back()->has_bytes(); }));
  }
  Client fifth(port_);
  fifth.send("GET /retrieval/K HTTP/1.1\r\nAuthorization: Bearer token-K\r\n\r\n");
  EXPECT_EQ(fifth.receive_all(), "");
  Client other(port_, 0, "127.0.0.2");
  ASSERT_TRUE(other.connected());
  other.send("GET /retrieval/K HTTP/1.1\r\nAuthorization: Bearer token-K\r\n\r\n");
  const std::string answer = other.receive_all();
  EXPECT_EQ(answer.substr(0, answer.find("\r\n\r\n") + 4), lan_response_head("200 OK", "video/mp4", 1000));
}

// One job sends two copies at once: a third requester at the same time is refused, the two are
// sent the whole copy, and then the job has its places again.
TEST_F(LanRetrievalEndpoint, AJobSendsTwoCopiesAtOnceAndRefusesAThird) {
  register_big_copy();
  options_.write_limit = 120s;
  options_.min_rate_bytes_per_sec = 1;
  start();
  const std::string request = "GET /retrieval/B HTTP/1.1\r\nAuthorization: Bearer token-B\r\n\r\n";
  std::vector<std::unique_ptr<Client>> two;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    two.push_back(std::make_unique<Client>(port_, 0, source));
    ASSERT_TRUE(two.back()->connected());
    two.back()->send(request);
    ASSERT_TRUE(testing::eventually([&] { return two.back()->has_bytes(); }));
  }
  Client third(port_, 0, "127.0.0.4");
  third.send(request);
  EXPECT_EQ(third.receive_all().substr(0, 200), plain("503 Service Unavailable", "too many transfers"));
  // The same token on a job of its own is not held back by them.
  EXPECT_EQ(curl("/retrieval/K", {"Authorization: Bearer token-K"}).head,
            lan_response_head("200 OK", "video/mp4", 1000));

  const std::string head = lan_response_head("200 OK", "video/mp4", 50'000'000);
  const std::string digest = file_sha256_hex(folder() / "retrieval" / "B.mp4").value();
  for (const auto& client : two) {
    const std::string answer = client->receive_all();
    ASSERT_EQ(answer.substr(0, head.size()), head);
    EXPECT_EQ(sha256_hex(std::string_view(answer).substr(head.size())), digest);
  }
  const CurlResult again = curl("/retrieval/B", {"Authorization: Bearer token-B"});
  EXPECT_EQ(again.head, head);
  EXPECT_EQ(sha256_hex(again.body), digest);
}

// Whoever sniffed job B's token off the LAN (the endpoint is plain HTTP) asks for B on 16
// addresses, never reads, and asks again whenever a connection ends: with the 4 connections an
// address may hold (64, every place), and with 8 an address (its own connections pushing each other
// out). Its extra transfers are refused, and another host's retrievals of another job are served
// all along, well within the 2 s the endpoint promises (a loaded machine given room).
TEST_F(LanRetrievalEndpoint, ATokenHolderCannotKeepAnotherJobFromBeingServed) {
  register_big_copy();
  const std::string answer_k =
      lan_response_head("200 OK", "video/mp4", 1000) + read_file(folder() / "retrieval" / "K.mp4");
  for (const int per_address : {4, 8}) {
    SCOPED_TRACE(per_address);
    start();
    const int attack_connections = 16 * per_address;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};  // attack connections that have had their first answer
    std::atomic<int> refused{0};   // answers "503"
    std::atomic<int> sent{0};      // answers "200"
    std::vector<std::thread> attackers;
    for (int i = 0; i < attack_connections; ++i) {
      attackers.emplace_back([&, source = fmt::format("127.0.0.{}", 10 + i / per_address)] {
        bool first = true;
        while (!stop) {
          Client client(port_, 4096, source.c_str());
          if (!client.connected()) continue;
          client.send("GET /retrieval/B HTTP/1.1\r\nAuthorization: Bearer token-B\r\n\r\n");
          bool classified = false;
          auto classify = [&] {
            const std::string status = client.peek(12);
            if (classified || status.size() < 12) return;
            classified = true;
            if (status == "HTTP/1.1 503") ++refused;
            if (status == "HTTP/1.1 200") ++sent;
            if (std::exchange(first, false)) ++answered;
          };
          while (!stop && !client.ended_within(50ms, !classified)) classify();
          classify();
        }
      });
    }
    // Every attack connection has had an answer once: the attack holds what it can.
    const bool in_force = testing::eventually([&] { return answered == attack_connections; });

    std::chrono::steady_clock::duration slowest{};
    int served = 0;
    for (int i = 0; in_force && i < 10; ++i) {
      const auto asked = std::chrono::steady_clock::now();
      Client real(port_, 0, "127.0.0.200");
      real.send("GET /retrieval/K HTTP/1.1\r\nAuthorization: Bearer token-K\r\n\r\n");
      if (real.receive_all() == answer_k) ++served;
      slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
    }
    stop = true;
    for (std::thread& attacker : attackers) attacker.join();
    ASSERT_TRUE(in_force) << answered << " of " << attack_connections << " answered";
    EXPECT_EQ(served, 10);
    EXPECT_LT(slowest, 10s);
    EXPECT_GT(refused, 0) << sent << " sent";
  }
}

// A crowd of token-less idle connections from many LAN addresses, reopened whenever the endpoint
// drops them, holds every place. A real client whose request head comes a LAN round trip (20 ms)
// after it connected is served every time, and the crowd is never sent a byte. The client's host
// has retrieved a copy before the crowd came: a host the endpoint has seen send requests.
TEST_F(LanRetrievalEndpoint, ACrowdOfIdleConnectionsCannotDropARetrievalOnItsWay) {
  const std::string answer_k =
      lan_response_head("200 OK", "video/mp4", 1000) + read_file(folder() / "retrieval" / "K.mp4");
  const auto retrieve = [&] {
    Client real(port_, 0, "127.0.0.200");
    if (!real.connected()) return false;
    std::this_thread::sleep_for(20ms);  // the round trip before the request on a LAN
    real.send("GET /retrieval/K HTTP/1.1\r\nAuthorization: Bearer token-K\r\n\r\n");
    return real.receive_all() == answer_k;
  };
  const auto addresses = [](const std::string& prefix, int count, int per_address) {
    std::vector<std::string> sources;
    for (int a = 1; a <= count; ++a) sources.insert(sources.end(), per_address, fmt::format("{}{}", prefix, a));
    return sources;
  };
  struct Crowd {
    std::string name;
    std::vector<std::string> sources;
  };
  const std::vector<Crowd> crowds = {
      // Each address at its cap of 4: a newcomer pushes out its own address's oldest, never the host's.
      {"100 x 4", addresses("127.0.1.", 100, 4)},
      // Below the address cap, past the total: the crowd is weighed, and an address holding two
      // weighs more than the host holding one even before it has ended any.
      {"64 x 2", addresses("127.0.2.", 64, 2)},
      // More addresses than the table remembers: a forgotten address weighs no more than the host,
      // and gives way first for never having sent a request.
      {"1400 x 1", testing::loopback_sources(1400)},
  };
  ASSERT_GT(crowds.back().sources.size(), net::kCrowdPeersRemembered);
  for (const Crowd& shape : crowds) {
    SCOPED_TRACE(shape.name);
    start();
    ASSERT_TRUE(retrieve());
    testing::LoopbackCrowd crowd(port_, testing::CrowdShape{.sources = shape.sources});
    // Every connection of the crowd was opened and dropped a few times: it is in full churn.
    ASSERT_TRUE(testing::eventually([&] { return crowd.opened() >= 3 * crowd.size(); })) << crowd.opened() << " opened";
    int served = 0;
    for (int i = 0; i < 40; ++i) served += retrieve() ? 1 : 0;
    const std::uint64_t opened = crowd.opened();
    EXPECT_EQ(served, 40) << opened << " crowd connections opened";
    EXPECT_EQ(crowd.answered(), 0u);
  }
}

// A client that keeps reading, but far below the minimum rate, is dropped long before the copy is
// through (the per-write limit alone is set out of reach).
TEST_F(LanRetrievalEndpoint, ATransferBelowTheMinimumRateIsDropped) {
  register_big_copy();
  options_.write_limit = 600s;
  options_.min_rate_bytes_per_sec = 64 * 1024;
  start();
  Client slow(port_, 4096);
  slow.send("GET /retrieval/B HTTP/1.1\r\nAuthorization: Bearer token-B\r\n\r\n");
  std::size_t received = 0;
  for (;;) {
    const std::string part = slow.receive_some(1024);
    if (part.empty()) break;
    received += part.size();
    std::this_thread::sleep_for(100ms);  // about 10 KiB a second
  }
  EXPECT_LT(received, std::size_t{50'000'000});
  EXPECT_TRUE(slow.closed());
}

// The request row may name any expiry: a copy is served for 24 h after it was cut at most.
TEST_F(LanRetrievalEndpoint, ACopyIsNeverServedPast24HoursAfterItWasCut) {
  add_copy("F", "token-F", 10, lan_at("2026-03-09T00:00:00Z"));  // cut 2026-03-01T00:00:00Z
  start();
  clock_.set_wall(lan_at("2026-03-02T00:00:00Z") - 1ns);
  EXPECT_EQ(curl("/retrieval/F", {"Authorization: Bearer token-F"}).head, lan_response_head("200 OK", "video/mp4", 10));
  clock_.set_wall(lan_at("2026-03-02T00:00:00Z"));
  const CurlResult got = curl("/retrieval/F", {"Authorization: Bearer token-F"});
  EXPECT_EQ(got.head + got.body, plain("410 Gone", "copy expired"));
}

TEST_F(LanRetrievalEndpoint, APortInUseLeavesTheEndpointDownWithOneWarning) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t size = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
  const std::uint16_t port = ntohs(address.sin_port);

  testing::LogCapture log;
  bool listened = false;
  options_.on_listening = [&](std::uint16_t) { listened = true; };
  runtime_.block_on(serve_lan_retrieval(folder(), port, options_));  // returns: the task ended
  ::close(holder);
  EXPECT_FALSE(listened);
  const std::vector<std::string> warnings = log.messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::HasSubstr(fmt::format("standalone LAN 调取端点监听失败（端口 {}）：", port)));
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("Address already in use"));
}

}  // namespace
}  // namespace corvane::standalone
