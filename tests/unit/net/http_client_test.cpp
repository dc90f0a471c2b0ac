#include "core/net/http_client.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/race.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/net/test_pki.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::net::BodyVerdict;
using corvane::net::http_request;
using corvane::net::HttpErrorKind;
using corvane::net::HttpRequest;
using corvane::net::HttpResult;
using corvane::testing::CertPair;
using corvane::testing::pki;
using corvane::testing::run_tool;
using corvane::testing::ScopedEnv;
using corvane::testing::ServerProcess;
using corvane::testing::TempDir;

class HttpClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<ServerProcess> start(const CertPair* tls = nullptr) {
    std::vector<std::string> argv{corvane::testing::kPython,
                                  (corvane::testing::fakes_dir() / "http_test_server.py").string()};
    if (tls) argv.insert(argv.end(), {"--cert", tls->cert.string(), "--key", tls->key.string()});
    return std::make_unique<ServerProcess>(argv);
  }
  static std::string url(const ServerProcess& server, bool tls, const std::string& path) {
    return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server.port()) + path;
  }
  static HttpRequest get(std::string url) {
    HttpRequest req;
    req.url = std::move(url);
    return req;
  }
  static nlohmann::json echoed(const HttpResult& result) {
    EXPECT_TRUE(result.has_value()) << result.error().text;
    return result ? nlohmann::json::parse(result->body) : nlohmann::json{};
  }

  // Loopback traffic must not go through a proxy from the environment; each case sets its own CA.
  ScopedEnv no_proxy_{"no_proxy", "*"};
  ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  ScopedEnv ca_file_{"SSL_CERT_FILE", nullptr};
};

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST_F(HttpClientTest, StatusHeadersAndBodyArriveOverPlainAndTls) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    ScopedEnv ca("SSL_CERT_FILE", pki().ca().c_str());
    auto server = start(tls ? &pki().server : nullptr);

    const auto before = std::chrono::steady_clock::now();
    auto result = http_request(get(url(*server, tls, "/echo?x=1")));
    const auto after = std::chrono::steady_clock::now();
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->header("content-TYPE"), "application/json");
    EXPECT_EQ(result->header_values_for_tests("x-multi"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(result->header("X-Absent"), std::nullopt);
    const auto date = result->header("Date");
    ASSERT_TRUE(date);
    std::tm tm{};
    const char* end = strptime(date->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    EXPECT_TRUE(end && *end == '\0') << *date;
    EXPECT_GE(result->headers_at, before);
    EXPECT_LE(result->headers_at, after);
    const auto seen = nlohmann::json::parse(result->body);
    EXPECT_EQ(seen["method"], "GET");
    EXPECT_EQ(seen["path"], "/echo?x=1");

    // Any status is a response, not an error.
    for (int code : {201, 404, 503}) {
      auto r = http_request(get(url(*server, tls, "/status?code=" + std::to_string(code))));
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->status, code);
      EXPECT_EQ(r->body, "status " + std::to_string(code));
    }
  }
}

TEST_F(HttpClientTest, MethodsAndBodiesArriveExactly) {
  auto server = start();
  struct Case {
    std::string method, body;
  };
  const std::string binary("a\0b\r\n\xff\x01 end", 11);
  for (const Case& c :
       {Case{"GET", ""}, Case{"POST", ""}, Case{"POST", binary}, Case{"PUT", "put body"}, Case{"PATCH", "{\"a\":1}"},
        Case{"DELETE", ""}, Case{"DELETE", "gone"}, Case{"OPTIONS", ""}, Case{"PURGE", "x"}}) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
    HttpRequest req = get(url(*server, false, "/echo"));
    req.method = c.method;
    req.body = c.body;
    auto result = http_request(req);
    const auto seen = echoed(result);
    if (!result) continue;
    EXPECT_EQ(seen["method"], c.method);
    EXPECT_EQ(seen["body_hex"], hex(c.body));
    std::optional<std::string> length, content_type, expect;
    for (const auto& h : seen["headers"]) {
      if (h[0] == "Content-Length") length = h[1].get<std::string>();
      if (h[0] == "Content-Type") content_type = h[1].get<std::string>();
      if (h[0] == "Expect") expect = h[1].get<std::string>();
    }
    const bool carries_body = !c.body.empty() || c.method == "POST" || c.method == "PUT" || c.method == "PATCH";
    EXPECT_EQ(length, carries_body ? std::optional(std::to_string(c.body.size())) : std::nullopt);
    EXPECT_EQ(content_type, std::nullopt);
    EXPECT_EQ(expect, std::nullopt);
  }
}

TEST_F(HttpClientTest, CustomHeadersArriveInOrderWithNothingAdded) {
  auto server = start();
  HttpRequest req = get(url(*server, false, "/echo"));
  req.method = "POST";
  // Large enough that a client left to its defaults would ask for 100-continue.
  for (int i = 0; i < 2 * 1024 * 1024; ++i) req.body += static_cast<char>(i % 256);
  req.headers = {
      {"X-One", "1"},  {"Authorization", "Bearer abc.def"},          {"X-Dup", "first"},       {"X-Dup", "second"},
      {"X-Empty", ""}, {"Content-Type", "application/octet-stream"}, {"Accept", "text/plain"}, {"X-Spaces", "a  b\tc"}};
  auto result = http_request(req);
  const auto seen = echoed(result);
  ASSERT_TRUE(result);
  corvane::net::HttpHeaders arrived;
  for (const auto& h : seen["headers"]) {
    if (h[0] == "Host" || h[0] == "Content-Length") continue;
    arrived.emplace_back(h[0], h[1]);
  }
  EXPECT_EQ(arrived, req.headers);
  EXPECT_EQ(seen["body_hex"], hex(req.body));
}

TEST_F(HttpClientTest, HeadGivesTheHeadWithoutABody) {
  auto server = start();
  HttpRequest req = get(url(*server, false, "/echo"));
  req.method = "HEAD";
  auto result = http_request(req);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->status, 200);
  EXPECT_TRUE(result->body.empty());
  ASSERT_TRUE(result->header("Content-Length"));
  EXPECT_NE(result->header("Content-Length"), "0");
}

std::pair<long, bool> stream_progress(const ServerProcess& server, const std::string& id) {
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/sent?id=" + id;
  auto r = http_request(req);
  if (!r) return {-1, false};
  const auto j = nlohmann::json::parse(r->body);
  return {j["sent"].get<long>(), j["finished"].get<bool>()};
}

TEST_F(HttpClientTest, BodyPastTheCapFailsWithoutReadingItAll) {
  auto server = start();
  constexpr long kLarge = 50L * 1024 * 1024;
  struct Case {
    std::string path;
    std::size_t cap;
    bool ok;
  };
  for (const Case& c : {
           Case{"/body?size=1000", 1000, true},
           Case{"/body?size=1001", 1000, false},
           Case{"/body?size=0", 0, true},
           // 50 MB announced and sent slowly.
           Case{"/stream?id=long&length=" + std::to_string(kLarge) + "&chunk=65536&pause=0.005", 65536, false},
           // Never ends: a client that read on would only stop at the time-out.
           Case{"/stream?id=endless&chunk=16384&pause=0.005", 65536, false},
       }) {
    SCOPED_TRACE(c.path);
    HttpRequest req = get(url(*server, false, c.path));
    req.max_body_bytes = c.cap;
    req.total_timeout = 120s;
    auto result = http_request(req);
    if (c.ok) {
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_EQ(result->body.size(), c.cap);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, HttpErrorKind::too_large);
      EXPECT_EQ(result.error().text, "response body exceeds " + std::to_string(c.cap) + " bytes");
    }
  }
  // The server stopped early because the client hung up, not because it had sent everything.
  std::pair<long, bool> progress{0, false};
  for (int i = 0; i < 600 && !progress.second; ++i) {
    progress = stream_progress(*server, "long");
    if (!progress.second) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(progress.second);
  EXPECT_LT(progress.first, kLarge);
}

TEST_F(HttpClientTest, CutAtTheCapKeepsTheHeadAndTheFirstBytes) {
  auto server = start();
  struct Case {
    std::string path;
    std::size_t cap;
    bool cut;
  };
  for (const Case& c : {
           Case{"/body?size=1000", 1000, false}, Case{"/body?size=100000", 1000, true},
           Case{"/stream?id=cut&chunk=16384&pause=0.005", 40000, true},  // endless
       }) {
    SCOPED_TRACE(c.path);
    HttpRequest req = get(url(*server, false, c.path));
    req.max_body_bytes = c.cap;
    req.cut_body_at_cap = true;
    req.total_timeout = 60s;
    auto result = http_request(req);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body_cut, c.cut);
    EXPECT_EQ(result->body.size(), c.cap);
    EXPECT_NE(result->headers_at, std::chrono::steady_clock::time_point{});
  }
}

TEST_F(HttpClientTest, StalledServerHitsTheTimeout) {
  auto server = start();
  for (const char* path : {"/stall", "/stall?head=1"}) {
    SCOPED_TRACE(path);
    HttpRequest req = get(url(*server, false, path));
    req.total_timeout = 300ms;
    auto result = http_request(req);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpErrorKind::timeout);
    EXPECT_TRUE(result.error().is_timeout());
    EXPECT_NE(result.error().text.find("timed out"), std::string::npos) << result.error().text;
  }
}

TEST_F(HttpClientTest, LowSpeedLimitAbandonsAStalledPeerWithoutAnOverallLimit) {
  auto server = start();
  // Before the head and after part of the body: no overall limit, so only the low-speed window
  // can end these requests.
  for (const char* path : {"/stall", "/stall?head=1"}) {
    SCOPED_TRACE(path);
    HttpRequest req = get(url(*server, false, path));
    req.total_timeout = 0ms;
    req.low_speed_bytes_per_second = 1;
    req.low_speed_window = 1s;
    auto result = http_request(req);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpErrorKind::timeout);
    EXPECT_NE(result.error().text.find("too slow"), std::string::npos) << result.error().text;
  }
}

TEST_F(HttpClientTest, BodyChunkCallbackSeesTheGrowingBodyAndMayStopIt) {
  auto server = start();
  // 4 chunks of 1000 bytes: every call sees more than the one before, the last sees all of it.
  std::vector<std::size_t> seen;
  HttpRequest req = get(url(*server, false, "/stream?id=grow&length=4000&chunk=1000&pause=0.01"));
  req.on_body_chunk = [&](std::size_t received) -> corvane::Status {
    seen.push_back(received);
    return {};
  };
  auto result = http_request(req);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->body.size(), 4000u);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.back(), 4000u);

  // An error stops an endless body at once, with its text.
  std::size_t calls = 0;
  HttpRequest endless = get(url(*server, false, "/stream?id=stop&chunk=1000&pause=0.01"));
  endless.on_body_chunk = [&](std::size_t received) -> corvane::Status {
    ++calls;
    if (received >= 2000) return corvane::fail("enough");
    return {};
  };
  auto stopped = http_request(endless);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpErrorKind::refused);
  EXPECT_EQ(stopped.error().text, "enough");
  EXPECT_TRUE(stopped.error().head_arrived);
  EXPECT_GE(calls, 1u);
}

TEST_F(HttpClientTest, ABodyReaderTakesThePiecesAndMayEndTheTransfer) {
  auto server = start();
  // The reader holds the body; the response keeps none of it, and the cap still counts.
  struct Case {
    std::string path;
    std::size_t cap;
    std::size_t enough_at;  // 0: never
    std::size_t taken;
    bool cut;
  };
  for (const Case& c : {
           Case{"/stream?id=all&length=4000&chunk=1000&pause=0.01", 1 << 20, 0, 4000, false},
           Case{"/stream?id=capped&chunk=16384&pause=0.005", 40000, 0, 40000, true},  // endless
           Case{"/stream?id=enough&chunk=1000&pause=0.01", 1 << 20, 2500, 0, true},   // endless
       }) {
    SCOPED_TRACE(c.path);
    std::string taken;
    std::vector<std::size_t> counted;
    HttpRequest req = get(url(*server, false, c.path));
    req.max_body_bytes = c.cap;
    req.cut_body_at_cap = true;
    req.total_timeout = 60s;
    req.on_body_data = [&](std::string_view piece) {
      taken.append(piece);
      return c.enough_at > 0 && taken.size() >= c.enough_at ? BodyVerdict::enough : BodyVerdict::more;
    };
    req.on_body_chunk = [&](std::size_t received) -> corvane::Status {
      counted.push_back(received);
      return {};
    };
    auto result = http_request(req);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->status, 200);
    EXPECT_TRUE(result->body.empty());
    EXPECT_EQ(result->body_cut, c.cut);
    if (c.enough_at > 0) {
      EXPECT_GE(taken.size(), c.enough_at);
      EXPECT_LT(taken.size(), c.enough_at + 20000);
    } else {
      EXPECT_EQ(taken.size(), c.taken);
    }
    if (!counted.empty() && !c.cut) EXPECT_EQ(counted.back(), taken.size());
  }
  // Without cut_body_at_cap a body past the cap still fails.
  HttpRequest capped = get(url(*server, false, "/body?size=100000"));
  capped.max_body_bytes = 1000;
  capped.on_body_data = [](std::string_view) { return BodyVerdict::more; };
  auto refused = http_request(capped);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::too_large);
}

TEST_F(HttpClientTest, UserAgentIsSentOnlyWhenSet) {
  auto server = start();
  auto user_agents = [&](const std::string& agent) {
    HttpRequest req = get(url(*server, false, "/echo"));
    req.user_agent = agent;
    std::vector<std::string> seen;
    for (const auto& h : echoed(http_request(req))["headers"]) {
      if (h[0] == "User-Agent") seen.push_back(h[1].get<std::string>());
    }
    return seen;
  };
  EXPECT_EQ(user_agents("Mozilla/5.0 (compatible; Test Agent)"),
            (std::vector<std::string>{"Mozilla/5.0 (compatible; Test Agent)"}));
  EXPECT_TRUE(user_agents("").empty());

  HttpRequest injected = get(url(*server, false, "/echo"));
  injected.user_agent = "agent\r\nX-Injected: 1";
  auto refused = http_request(injected);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::invalid_request);
}

TEST_F(HttpClientTest, HeadCheckSeesEachFinalHeadAndCanRefuseBeforeTheBody) {
  auto server = start();
  // The stalled route sends its head and 2 of 10 body bytes, then nothing: a refusal at the head
  // ends the request at once, while an accepted head leaves the client waiting for the body.
  struct StallCase {
    bool refuse;
    HttpErrorKind kind;
  };
  for (const StallCase& c : {StallCase{true, HttpErrorKind::refused}, StallCase{false, HttpErrorKind::timeout}}) {
    SCOPED_TRACE(c.refuse ? "refused" : "accepted");
    std::vector<std::pair<int, std::optional<std::string>>> heads;
    HttpRequest req = get(url(*server, false, "/stall?head=1"));
    req.total_timeout = c.refuse ? 60s : 300ms;
    req.on_head = [&](const corvane::net::HttpResponse& head) -> corvane::Status {
      heads.emplace_back(head.status, head.header("Content-Length"));
      EXPECT_TRUE(head.body.empty());
      if (c.refuse) return corvane::fail("declared length above 5 bytes");
      return {};
    };
    auto result = http_request(req);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind) << result.error().text;
    if (c.refuse) EXPECT_EQ(result.error().text, "declared length above 5 bytes");
    EXPECT_EQ(heads, (std::vector<std::pair<int, std::optional<std::string>>>{{200, "10"}}));
  }

  // 1xx heads are not handed over; with redirects followed, every hop's head is.
  struct Case {
    const char* name;
    std::string path;
    corvane::net::HttpHeaders headers;
    bool follow;
    std::vector<int> statuses;
  };
  const Case cases[] = {
      {"after 100 Continue", "/echo", {{"Expect", "100-continue"}}, false, {200}},
      {"redirect not followed", "/redirect?to=/echo", {}, false, {302}},
      {"redirect followed", "/redirect?to=/echo", {}, true, {302, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> statuses;
    HttpRequest req = get(url(*server, false, c.path));
    req.method = "POST";
    req.body = "payload";
    req.headers = c.headers;
    req.follow_redirects = c.follow;
    req.on_head = [&](const corvane::net::HttpResponse& head) -> corvane::Status {
      statuses.push_back(head.status);
      return {};
    };
    auto result = http_request(req);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(result->status, c.statuses.back());
  }

  // The head has its own cap.
  HttpRequest small_head = get(url(*server, false, "/echo"));
  small_head.max_head_bytes = 40;
  auto too_large = http_request(small_head);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, HttpErrorKind::too_large);
  EXPECT_EQ(too_large.error().text, "response headers exceed 40 bytes");
}

TEST_F(HttpClientTest, TlsPeerMustBeTrustedForItsName) {
  struct Case {
    const char* name;
    const CertPair* cert;
    bool use_test_ca;
    bool ok;
  };
  for (const Case& c : {Case{"trusted", &pki().server, true, true}, Case{"unknown CA", &pki().rogue, true, false},
                        Case{"test CA not in the system store", &pki().server, false, false},
                        Case{"other name", &pki().wrong_name, true, false}}) {
    SCOPED_TRACE(c.name);
    ScopedEnv ca("SSL_CERT_FILE", c.use_test_ca ? pki().ca().c_str() : nullptr);
    auto server = start(c.cert);
    auto result = http_request(get(url(*server, true, "/echo")));
    if (c.ok) {
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_EQ(result->status, 200);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, HttpErrorKind::tls) << result.error().text;
    }
  }
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  auto server = start();
  auto plain = http_request(get(url(*server, false, "/redirect?to=/echo")));
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->header("Location"), "/echo");
  EXPECT_EQ(plain->body, "moved");

  HttpRequest follow = get(url(*server, false, "/redirect?to=/echo"));
  follow.follow_redirects = true;
  auto followed = http_request(follow);
  const auto seen = echoed(followed);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(seen["path"], "/echo");
  EXPECT_FALSE(followed->header("Location"));  // headers of the final response only

  HttpRequest loop = get(url(*server, false, "/loop"));
  loop.follow_redirects = true;
  loop.max_redirects = 3;
  auto looped = http_request(loop);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, HttpErrorKind::transport);
}

int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // A port that cannot be drawn is 0, which the callers' requests fail on as they should not.
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  close(fd);
  EXPECT_TRUE(bound) << "no free loopback port";
  return bound ? ntohs(addr.sin_port) : 0;
}

TEST_F(HttpClientTest, RefusedConnectionKeepsCredentialsOutOfTheText) {
  HttpRequest req = get("http://station-user:Sekr1t-pass@127.0.0.1:" + std::to_string(closed_port()) + "/x");
  req.headers = {{"Authorization", "Bearer tok-123456"}};
  auto result = http_request(req);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::connect);
  EXPECT_FALSE(result.error().text.empty());
  for (const char* secret : {"Sekr1t-pass", "station-user", "tok-123456"}) {
    EXPECT_EQ(result.error().text.find(secret), std::string::npos) << result.error().text;
  }
  // The error converts to the plain error type that Result<T> code passes on.
  const corvane::Error plain = result.error();
  EXPECT_EQ(plain.text, result.error().text);
}

TEST_F(HttpClientTest, InvalidRequestsAreRefusedBeforeSending) {
  struct Case {
    const char* name;
    std::string method, url;
    corvane::net::HttpHeaders headers;
    std::string body;
  };
  const std::string ok_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  for (const Case& c : {
           Case{"ftp scheme", "GET", "ftp://127.0.0.1/x", {}, ""},
           Case{"file scheme", "GET", "file:///etc/passwd", {}, ""},
           Case{"no scheme", "GET", "127.0.0.1/echo", {}, ""},
           Case{"broken URL", "GET", "http://[::1/", {}, ""},
           Case{"method with a blank", "GE T", ok_url, {}, ""},
           Case{"empty method", "", ok_url, {}, ""},
           Case{"header name with a blank", "GET", ok_url, {{"Bad Name", "v"}}, ""},
           Case{"header value with CR LF", "GET", ok_url, {{"X-A", "v\r\nX-Injected: secret-val"}}, ""},
           Case{"HEAD with a body", "HEAD", ok_url, {}, "x"},
       }) {
    SCOPED_TRACE(c.name);
    HttpRequest req = get(c.url);
    req.method = c.method;
    req.headers = c.headers;
    req.body = c.body;
    auto result = http_request(req);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpErrorKind::invalid_request) << result.error().text;
    EXPECT_EQ(result.error().text.find("secret-val"), std::string::npos);
  }
}

// A loopback listener on a free port, for tests that play the server by hand.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;

  Listener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      return;
    }
    port = ntohs(addr.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

// A request's parts must not wait for a delayed ACK. The client's socket lives in this process, so
// a loopback server here reads the option off it while the request is in flight.
TEST_F(HttpClientTest, ConnectionsHaveNagleOff) {
  const Listener listening;
  ASSERT_GE(listening.fd, 0);
  const int listener = listening.fd;

  std::optional<bool> nodelay;
  std::thread server([&] {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    // The client waits for this reply, so its socket is still open.
    nodelay = corvane::testing::nodelay_of_other_end(conn);
    const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)::write(conn, reply.data(), reply.size());
    ::close(conn);
  });
  HttpRequest req = get(listening.url());
  req.total_timeout = 20s;
  auto result = http_request(req);
  server.join();
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->status, 204);
  EXPECT_EQ(nodelay, std::optional<bool>(true));
}

TEST_F(HttpClientTest, AwaitableRunsOffTheRuntimeAndResumesOnIt) {
  auto server = start();
  boost::asio::io_context io;
  const auto runtime_thread = std::this_thread::get_id();
  std::optional<HttpResult> result;
  std::thread::id resumed;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        result = co_await corvane::net::http_send(get(url(*server, false, "/status?code=202")));
        resumed = std::this_thread::get_id();
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << (*result).error().text;
  EXPECT_EQ((*result)->status, 202);
  EXPECT_EQ(resumed, runtime_thread);
}

// A request that loses a race ends its transfer: the server sees the connection closed and the
// awaiting side resumes with the cancellation, long before the request's own limit. Its socket was
// close-on-exec meanwhile, so no child started then could have kept it open.
TEST_F(HttpClientTest, ACancelledSendEndsItsTransferAndResumesCancelled) {
  const Listener listening;
  ASSERT_GE(listening.fd, 0);
  const int listener = listening.fd;

  boost::asio::io_context io;
  // Ends (cancelled from the server's thread) once the server holds the connection.
  boost::asio::steady_timer accepted(io, boost::asio::steady_timer::time_point::max());
  std::optional<bool> client_cloexec;
  bool server_saw_close = false;
  std::thread server([&] {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    client_cloexec = corvane::testing::cloexec_of_other_end(conn);
    boost::asio::post(io, [&] { accepted.cancel(); });
    // Never answers; reads the request and waits for the client to go, well within its own limit.
    char buffer[4096];
    for (;;) {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) break;
      const ssize_t n = ::read(conn, buffer, sizeof buffer);
      if (n <= 0) {
        server_saw_close = true;
        break;
      }
    }
    ::close(conn);
  });

  std::string outcome = "unfinished";
  std::optional<std::size_t> winner;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto sending = [&]() -> boost::asio::awaitable<void> {
          HttpRequest req = get(listening.url());
          req.total_timeout = 60s;
          try {
            auto result = co_await corvane::net::http_send(req);
            outcome = result ? "answered" : "failed: " + result.error().text;
          } catch (const boost::system::system_error& e) {
            outcome = e.code() == boost::asio::error::operation_aborted ? "cancelled" : e.what();
            throw;
          }
        };
        auto first = co_await corvane::runtime::race(
            sending(), accepted.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
        winner = first.index();
      },
      boost::asio::detached);
  io.run();
  server.join();
  EXPECT_EQ(winner, std::optional<std::size_t>(1));
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_TRUE(server_saw_close);
  EXPECT_EQ(client_cloexec, std::optional<bool>(true));
}

}  // namespace
