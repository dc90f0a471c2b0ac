// The station's posts to the hub API against the TLS fake of the cloud: how replies are judged,
// which failures are permanent, the URL, the headers and body the cloud sees, and the failures
// found before anything is sent.
#include "core/dimensioning/cloud_api/dim_upload.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/unit/dimensioning/dim_cloud_fixture.hpp"

namespace corvane::dimensioning::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One row per posting function, so a test can loop over both and hold them to the same rules. They
// differ in the path and in the prefix of messages about a request that got no usable answer; the
// text for a refusal by the cloud is common to both. The config is passed by reference and has to
// outlive the awaited call.
struct Endpoint {
  const char* path;
  const char* transport_prefix;
  std::function<boost::asio::awaitable<DimUploadResult>(const config::HubConfig&, json, DimRequestOptions)> post;
};

// Tests that need a single endpoint take `endpoints()[0]` and set up the measurements route for
// it, so that entry must stay first.
const std::vector<Endpoint>& endpoints() {
  static const std::vector<Endpoint> list = {
      {"/api/dim/measurements", "上行失败（网络）：",
       [](const config::HubConfig& c, json b, DimRequestOptions o) {
         return upload_measurement_queue(c, std::move(b), o);
       }},
      {"/api/dim/calibrations", "回存失败（网络）：",
       [](const config::HubConfig& c, json b, DimRequestOptions o) {
         return post_dim_calibrations(c, std::move(b), o);
       }},
  };
  return list;
}

class DimPostTest : public DimCloudTest {
 protected:
  // Runs the coroutine and hands back its result, which lets tests pass `station_config()`
  // directly: the temporary lives until the full expression ends.
  DimUploadResult post(const Endpoint& endpoint, const config::HubConfig& config, json body = {{"k", 1}},
                       DimRequestOptions options = {}) {
    return run(endpoint.post(config, std::move(body), options));
  }
};

// A case sets either `data` or `message`, and the presence of `data` selects the success branch.
// In the table `{}` in third place leaves `data` empty so that the message can follow.
struct ReplyCase {
  const char* name;
  json response;                                      // the fake's answer
  // A set optional holding JSON null is still a success; that is what a reply without a `data`
  // member yields.
  std::optional<json> data = std::nullopt;            // success
  std::optional<std::string> message = std::nullopt;  // failure
  bool permanent = false;
};

TEST_F(DimPostTest, RepliesAreJudgedByStatusAndOk) {
  // The string alone is longer than 1 MiB, so the reply is cut inside it and no longer parses. The
  // result is the same `unknown` refusal as for HTML, although the status was 200 and the full
  // reply said ok.
  const std::string big(1024 * 1024 + 10, 'x');
  // Success takes a 2xx status and `ok` as the boolean true; the text `"true"` is refused. The
  // reason is quoted only when `error` is a string, so the number 5 becomes `unknown`. The 400,
  // 401, 403 and 404 cases are permanent. The 408, 429 and 5xx cases are not, and neither is a 200
  // that says no. Status 599 has no standard phrase, hence the placeholder in its message.
  const std::vector<ReplyCase> cases = {
      {"ok with data", {{"status", 200}, {"json", {{"ok", true}, {"data", {{"id", "m1"}}}}}}, json{{"id", "m1"}}},
      {"ok without data", {{"status", 200}, {"json", {{"ok", true}}}}, json(nullptr)},
      {"201 ok", {{"status", 201}, {"json", {{"ok", true}, {"data", 7}}}}, json(7)},
      {"ok false", {{"status", 200}, {"json", {{"ok", false}, {"error", "x"}}}}, {}, "云端拒收（HTTP 200 OK，x）"},
      {"ok as text", {{"status", 200}, {"json", {{"ok", "true"}}}}, {}, "云端拒收（HTTP 200 OK，unknown）"},
      {"not json", {{"status", 200}, {"text", "<html>ok</html>"}}, {}, "云端拒收（HTTP 200 OK，unknown）"},
      {"cut at 1 MiB",
       {{"status", 200}, {"json", {{"ok", true}, {"data", big}}}},
       {},
       "云端拒收（HTTP 200 OK，unknown）"},
      {"401", {{"status", 401}}, {}, "云端拒收（HTTP 401 Unauthorized，unknown）", true},
      {"400 with error",
       {{"status", 400}, {"json", {{"error", "bad record"}}}},
       {},
       "云端拒收（HTTP 400 Bad Request，bad record）",
       true},
      {"403", {{"status", 403}, {"json", {{"error", 5}}}}, {}, "云端拒收（HTTP 403 Forbidden，unknown）", true},
      {"404", {{"status", 404}}, {}, "云端拒收（HTTP 404 Not Found，unknown）", true},
      {"408", {{"status", 408}}, {}, "云端拒收（HTTP 408 Request Timeout，unknown）"},
      {"429",
       {{"status", 429}, {"json", {{"error", "slow down"}}}},
       {},
       "云端拒收（HTTP 429 Too Many Requests，slow down）"},
      {"503", {{"status", 503}}, {}, "云端拒收（HTTP 503 Service Unavailable，unknown）"},
      {"599", {{"status", 599}}, {}, "云端拒收（HTTP 599 <unknown status code>，unknown）"},
  };
  const config::HubConfig config = station_config();
  for (const Endpoint& endpoint : endpoints()) {
    for (const ReplyCase& c : cases) {
      SCOPED_TRACE(std::string(endpoint.path) + ": " + c.name);
      // Routes from the case before are dropped first, so that its scripted answer cannot be
      // served to this one.
      cloud_.clear_routes();
      route("POST", endpoint.path, json::array({c.response}));
      const DimUploadResult result = post(endpoint, config);
      if (c.data) {
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result, *c.data);
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, *c.message);
        EXPECT_EQ(result.error().permanent, c.permanent);
      }
    }
  }
}

// Bodies are compared after parsing, so key order is free while null, the fraction and the
// non-ASCII text must survive. The header names go into a multiset, where a header sent twice
// would show up as a second entry.
TEST_F(DimPostTest, CloudSeesTheBodyAndOnlyTheTokenAndContentType) {
  const json body = {{"b", json::array({1, 2.5, nullptr})}, {"a", "中文"}, {"delayed", true}};
  for (const Endpoint& endpoint : endpoints()) {
    SCOPED_TRACE(endpoint.path);
    cloud_.clear_log();
    route("POST", endpoint.path, json::array({{{"json", {{"ok", true}}}}}));
    ASSERT_TRUE(post(endpoint, station_config(), body));
    const json seen = requests("POST", endpoint.path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>()), body);
    EXPECT_EQ(own_header_names(seen[0]), (std::multiset<std::string>{"authorization", "content-type"}));
    EXPECT_EQ(header_value(seen[0], "authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(header_value(seen[0], "content-type"), "application/json");
  }
}

TEST_F(DimPostTest, ApiBaseChoice) {
  route("POST", "/api/dim/measurements", json::array({{{"json", {{"ok", true}}}}}));
  struct BaseCase {
    const char* name;
    std::function<void(config::HubConfig&)> change;
  };
  // A configured base may end in slashes and the logged path must still come out as exactly
  // `/api/dim/measurements`. A base of blanks counts as not set, just like a missing one, and then
  // `cloud.api_base` is used.
  const std::vector<BaseCase> cases = {
      {"two trailing slashes", [&](config::HubConfig& c) { c.dimensioning.api_base = cloud_.base_url() + "//"; }},
      {"blank station base falls back to the cloud one",
       [&](config::HubConfig& c) {
         c.dimensioning.api_base = "  \t";
         c.cloud.api_base = cloud_.base_url() + "/";
       }},
      {"no station base",
       [&](config::HubConfig& c) {
         c.dimensioning.api_base.reset();
         c.cloud.api_base = cloud_.base_url();
       }},
  };
  for (const BaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_log();
    // Each case changes a fresh config, so a base removed or blanked by one does not carry over to
    // the next.
    config::HubConfig config = station_config();
    c.change(config);
    const auto result = post(endpoints()[0], config);
    ASSERT_TRUE(result) << result.error().message;
    const json seen = cloud_.log({{"kind", "http"}});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], "/api/dim/measurements");
  }
}

// Every case must end in a non-permanent error with no request made. A missing, blank or unopened
// token gives one and the same text, identical for both endpoints, whereas a token unfit for a
// header is reported under the endpoint's transport prefix.
TEST_F(DimPostTest, FailuresFoundBeforeSending) {
  struct RefusalCase {
    const char* name;
    std::function<void(config::HubConfig&)> change;
    std::string measurements_text;  // calibrations: the same, or the transport prefix swapped
  };
  const std::string no_base = "云端地址未配置（dimensioning.api_base / cloud.api_base）";
  const std::string no_token = "Hub 设备令牌未配置（dimensioning.device_token）";
  // The first case lacks both settings, which pins the order of the checks: base, then token. The
  // last two tokens are present but contain a control character, a line feed or DEL, that a header
  // value cannot hold. Their error names the header and not its value.
  const std::vector<RefusalCase> cases = {
      {"no base, no token: the base is named first",
       [](config::HubConfig& c) {
         c.dimensioning.api_base.reset();
         c.cloud.api_base = " ";
         c.dimensioning.device_token.reset();
       },
       no_base},
      {"no token", [](config::HubConfig& c) { c.dimensioning.device_token.reset(); }, no_token},
      {"blank token", [](config::HubConfig& c) { c.dimensioning.device_token = SecretText(" \t "); }, no_token},
      {"token sealed for another account",
       [](config::HubConfig& c) { c.dimensioning.device_token = SecretText::unopened("sealed:v1:abc"); }, no_token},
      {"token with a line feed",
       [](config::HubConfig& c) { c.dimensioning.device_token = SecretText("sekrit\nX-Evil: 1"); },
       "上行失败（网络）：invalid value for header Authorization"},
      {"token with DEL", [](config::HubConfig& c) { c.dimensioning.device_token = SecretText("sekrit\x7f"); },
       "上行失败（网络）：invalid value for header Authorization"},
  };
  // Both endpoints would answer ok, so a request that did go out would turn up as a success and as
  // an entry in the log.
  route("POST", "/api/dim/{endpoint}", json::array({{{"json", {{"ok", true}}}}}));
  for (const Endpoint& endpoint : endpoints()) {
    for (const RefusalCase& c : cases) {
      SCOPED_TRACE(std::string(endpoint.path) + ": " + c.name);
      config::HubConfig config = station_config();
      c.change(config);
      const auto result = post(endpoint, config);
      ASSERT_FALSE(result);
      std::string expected = c.measurements_text;
      // Swaps the prefix for the calibrations endpoint: `上行失败（网络）：invalid value…` becomes
      // `回存失败（网络）：invalid value…`. Texts without the prefix, such as the one for a missing token,
      // are compared as they are.
      if (expected.starts_with("上行失败（网络）：")) {
        expected = endpoint.transport_prefix + expected.substr(std::string("上行失败（网络）：").size());
      }
      EXPECT_EQ(result.error().message, expected);
      EXPECT_FALSE(result.error().permanent);
      // The tokens with control characters both contain this word, so the check shows that the
      // token is not echoed in the message.
      EXPECT_THAT(result.error().message, Not(HasSubstr("sekrit")));
    }
  }
  EXPECT_EQ(cloud_.log({{"kind", "http"}}).size(), 0u) << "nothing may reach the cloud";
  // A TAB is allowed in a header value.
  config::HubConfig tab = station_config();
  // This post does reach the cloud, so it has to come after the count of zero requests.
  tab.dimensioning.device_token = SecretText("tok\tx");
  EXPECT_TRUE(post(endpoints()[0], tab));
}

TEST_F(DimPostTest, NoAnswerIsTransient) {
  struct TransportCase {
    const char* name;
    json response;
  };
  const std::vector<TransportCase> cases = {
      {"dropped", {{"drop", "before"}}},
      {"answer after the limit", {{"delay_ms", 20000}, {"json", {{"ok", true}}}}},
  };
  // The slow case delays its answer by 20 s; with this limit the client gives up after half a
  // second, so the test does not wait for the reply.
  const DimRequestOptions short_limit{.total_timeout = 500ms};
  for (const Endpoint& endpoint : endpoints()) {
    for (const TransportCase& c : cases) {
      SCOPED_TRACE(std::string(endpoint.path) + ": " + c.name);
      cloud_.clear_routes();
      route("POST", endpoint.path, json::array({c.response}));
      const auto result = post(endpoint, station_config(), {{"k", 1}}, short_limit);
      ASSERT_FALSE(result);
      EXPECT_THAT(result.error().message, StartsWith(endpoint.transport_prefix));
      // Some reason must follow the prefix, but its wording is left open because it comes from the
      // transport and differs between a drop and a timeout.
      EXPECT_GT(result.error().message.size(), std::string(endpoint.transport_prefix).size());
      EXPECT_FALSE(result.error().permanent);
    }
  }
}

// Compare the connection dropped before any answer, which is transient: here the 400 arrived, so
// the failure is permanent even though the error text was lost.
TEST_F(DimPostTest, StatusCountsWhenTheBodyBreaksOff) {
  // The head says what the cloud decided; the lost body only makes its reason unknown.
  route("POST", "/api/dim/measurements",
        json::array({{{"status", 400}, {"json", {{"error", "long reason text"}}}, {"drop", "mid_body"}}}));
  const auto result = post(endpoints()[0], station_config());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "云端拒收（HTTP 400 Bad Request，unknown）");
  EXPECT_TRUE(result.error().permanent);
}

}  // namespace
}  // namespace corvane::dimensioning::test
