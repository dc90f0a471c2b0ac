#include "tests/support/fake_cloud.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <signal.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace corvane::testing {
namespace {

constexpr const char* kOrgA = "aaaaaaaa-0000-0000-0000-000000000001";
constexpr const char* kOrgB = "bbbbbbbb-0000-0000-0000-000000000002";

HttpRequest get(const std::string& url, const std::filesystem::path& ca, HeaderList headers) {
  HttpRequest req;
  req.url = url;
  req.ca_file = ca;
  req.headers = std::move(headers);
  return req;
}

TEST(FakeCloud, TwoFakesRunInParallelEachBehindItsOwnCa) {
  // Started at the same moment from two threads: neither child may inherit the other's stdin pipe.
  FakeCloud::Options options;
  options.trust_via_env = false;
  options.own_ca = true;
  auto start = [&] { return std::make_unique<FakeCloud>(options); };
  auto first = std::async(std::launch::async, start);
  auto second = std::async(std::launch::async, start);
  auto fake_a = first.get();
  auto fake_b = second.get();
  FakeCloud& a = *fake_a;
  FakeCloud& b = *fake_b;
  ASSERT_NE(a.service_port(), b.service_port());
  ASSERT_NE(a.ca_file(), b.ca_file());
  a.insert_rows("print_jobs", {{"organization_id", kOrgA}});
  b.insert_rows("print_jobs", {{"organization_id", kOrgB}});

  struct Case {
    FakeCloud* fake;
    const char* org;
  };
  for (const auto& [fake, org] : {Case{&a, kOrgA}, Case{&b, kOrgB}}) {
    SCOPED_TRACE(org);
    for (const auto& base : {fake->base_url(), fake->plain_base_url()}) {
      const auto reply =
          http_request(get(base + "/rest/v1/print_jobs?select=organization_id", fake->ca_file(), fake->rest_headers()));
      ASSERT_FALSE(reply.failed()) << reply.error;
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.json(), nlohmann::json::parse(std::string(R"([{"organization_id":")") + org + "\"}]"));
    }
    const auto entries = fake->wait_log({{"kind", "http"}, {"path", "/rest/v1/print_jobs"}}, 2);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0]["tls"].get<bool>());
    EXPECT_FALSE(entries[1]["tls"].get<bool>());
  }

  // Each fake's certificate verifies only against its own CA; the untrusted port never does.
  const auto crossed = http_request(get(b.base_url() + "/rest/v1/print_jobs", a.ca_file(), b.rest_headers()));
  EXPECT_TRUE(crossed.failed());
  const auto untrusted = http_request(get(a.untrusted_url() + "/rest/v1/print_jobs", a.ca_file(), a.rest_headers()));
  EXPECT_TRUE(untrusted.failed());

  a.close_stdin();
  EXPECT_EQ(a.wait_exit(std::chrono::seconds(15)), 0);
  EXPECT_TRUE(b.running());
  EXPECT_EQ(b.control("GET", "/control/health")["ok"], true);
}

TEST(FakeCloud, ControlWrappersScriptRoutesAndReadTheLog) {
  FakeCloud fake;
  fake.add_route({{"method", "POST"},
                  {"path", "/api/corvanes/{row}/activate"},
                  {"responses", {{{"status", 503}}, {{"status", 200}, {"json", {{"ok", true}}}}}}});
  const auto first = fake.request("POST", "/api/corvanes/r%2F1/activate", "{}", {{"Content-Type", "application/json"}});
  const auto second =
      fake.request("POST", "/api/corvanes/r%2F1/activate", "{}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.json(), (nlohmann::json{{"ok", true}}));

  const auto entries = fake.log({{"path", "/api/corvanes/{row}/activate"}});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["body"], "{}");
  EXPECT_EQ(entries[1]["route_params"]["row"], "r/1");

  fake.put_bucket("small", 3);
  const auto too_big = fake.request("POST", "/storage/v1/object/small/a.txt", "abcd", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(too_big.status, 413);
  const auto stored =
      fake.request("POST", "/storage/v1/object/small/a%20b.txt", "abc", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(fake.object("small", "a b.txt")["content_type"], "text/plain");
}

TEST(FakeCloud, PointsSslCertFileAtItsCaWhileItLives) {
  ScopedEnv baseline("SSL_CERT_FILE", nullptr);
  {
    FakeCloud fake;
    const char* trusted = std::getenv("SSL_CERT_FILE");
    ASSERT_NE(trusted, nullptr);
    EXPECT_EQ(std::filesystem::path(trusted), fake.ca_file());
    // What the hub's client does with it: hand the file to libcurl as its CA.
    const auto reply = http_request(get(fake.base_url() + "/rest/v1/print_jobs", trusted, fake.rest_headers()));
    EXPECT_FALSE(reply.failed()) << reply.error;
  }
  EXPECT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);
}

class FakeCloudEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(FakeCloudEnd, LeavesNoProcessAndNoFolder) {
  TempDir parent;
  FakeCloud::Options options;
  options.state_parent = parent.path();
  FakeCloud fake(options);
  const pid_t pid = fake.pid();
  ASSERT_TRUE(std::filesystem::is_directory(fake.state_dir()));
  ASSERT_EQ(fake.state_dir().parent_path(), parent.path());

  if (std::string(GetParam()) == "stdin") {
    fake.close_stdin();
  } else {
    ASSERT_TRUE(fake.terminate());
  }
  EXPECT_EQ(fake.wait_exit(std::chrono::seconds(15)), 0);
  EXPECT_FALSE(fake.running());
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(std::filesystem::is_empty(parent.path()));
}

INSTANTIATE_TEST_SUITE_P(Ends, FakeCloudEnd, ::testing::Values("stdin", "sigterm"));

}  // namespace
}  // namespace corvane::testing
