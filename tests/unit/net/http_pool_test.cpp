// Connection reuse through an HttpPool, what an error says about the response head, and the
// status text, against the fake cloud's scripted routes (its log names each request's client port).
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/net/http_client.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeCloud;

class HttpPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_.add_route({{"method", "GET"}, {"path", "/files/{name}"}, {"responses", json::array({{{"text", "ok"}}})}});
  }
  HttpRequest get(const std::string& name, std::shared_ptr<HttpPool> pool) const {
    HttpRequest request;
    request.url = cloud_.base_url() + "/files/" + name;
    request.pool = std::move(pool);
    return request;
  }
  // Client ports of the logged requests to /files/, in order.
  std::vector<long> client_ports() const {
    std::vector<long> ports;
    for (const json& entry : cloud_.log({{"kind", "http"}, {"path_prefix", "/files/"}}))
      ports.push_back(entry["peer_port"].get<long>());
    return ports;
  }

  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  FakeCloud cloud_;
};

TEST_F(HttpPoolTest, RequestsOfOnePoolReuseOneConnection) {
  auto pool = std::make_shared<HttpPool>();
  for (const char* name : {"a", "b", "c"}) {
    const HttpResult result = http_request(get(name, pool));
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->body, "ok");
  }
  const std::vector<long> pooled = client_ports();
  ASSERT_EQ(pooled.size(), 3u);
  EXPECT_EQ(std::set<long>(pooled.begin(), pooled.end()).size(), 1u);

  // Without a pool every request opens its own connection.
  cloud_.clear_log();
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(http_request(get(name, nullptr)));
  const std::vector<long> single = client_ports();
  ASSERT_EQ(single.size(), 3u);
  EXPECT_EQ(std::set<long>(single.begin(), single.end()).size(), 3u);
}

TEST_F(HttpPoolTest, ConcurrentRequestsShareAPool) {
  auto pool = std::make_shared<HttpPool>();
  constexpr int kThreads = 6;
  constexpr int kEach = 5;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const HttpResult result = http_request(get("t" + std::to_string(t), pool));
        if (!result)
          failures[t] = result.error().text;
        else if (result->body != "ok")
          failures[t] = "body " + result->body;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  const std::vector<long> ports = client_ports();
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(kThreads * kEach));
  // Idle connections were taken up again rather than one opened per request.
  EXPECT_LT(std::set<long>(ports.begin(), ports.end()).size(), ports.size());
}

TEST_F(HttpPoolTest, ErrorsTellWhetherTheHeadHadArrived) {
  struct Case {
    const char* name;
    json response;
    bool head_arrived;
    int status;
  };
  const Case cases[] = {
      {"dropped mid body", {{"status", 500}, {"text", std::string(2000, 'x')}, {"drop", "mid_body"}}, true, 500},
      {"shorter than its length", {{"status", 200}, {"text", "abc"}, {"content_length", 100}}, true, 200},
      {"dropped before the head", {{"drop", "before"}}, false, 0},
      {"never answered", {{"stall", true}}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.add_route({{"method", "GET"}, {"path", "/broken"}, {"responses", json::array({c.response})}});
    HttpRequest request;
    request.url = cloud_.base_url() + "/broken";
    request.total_timeout = 300ms;
    const HttpResult result = http_request(request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().head_arrived, c.head_arrived) << result.error().text;
    EXPECT_EQ(result.error().status, c.status);
  }
  // Past the body cap, after the head.
  HttpRequest capped = get("a", nullptr);
  capped.max_body_bytes = 1;
  const HttpResult over = http_request(capped);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, HttpErrorKind::too_large);
  EXPECT_TRUE(over.error().head_arrived);
  EXPECT_EQ(over.error().status, 200);
  // Nobody listening.
  HttpRequest refused;
  refused.url = "https://127.0.0.1:" + std::to_string(testing::free_port()) + "/";
  const HttpResult closed = http_request(refused);
  ASSERT_FALSE(closed);
  EXPECT_FALSE(closed.error().head_arrived);
}

TEST(HttpStatusDisplay, CodeAndRegisteredPhrase) {
  EXPECT_EQ(status_display(403), "403 Forbidden");
  EXPECT_EQ(status_display(401), "401 Unauthorized");
  EXPECT_EQ(status_display(409), "409 Conflict");
  EXPECT_EQ(status_display(413), "413 Payload Too Large");
  EXPECT_EQ(status_display(503), "503 Service Unavailable");
  EXPECT_EQ(status_display(599), "599 <unknown status code>");
  EXPECT_EQ(status_display(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace corvane::net
