// Session status reports against the fake cloud: the bodies and headers it received, and how each
// outcome of the post is judged and logged.
#include "core/lumetra/cloud_api/session_status.hpp"

#include <cctype>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/task_runtime.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/tcp_printer.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/lumetra/log_lines.hpp"

namespace corvane::lumetra {
namespace {

using nlohmann::json;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::FakeCloud;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::logged;
using ::testing::StartsWith;

constexpr const char* kPath = "/api/wms/lumetra/sessions/status";

bool has_header(const json& entry, std::string_view name) {
  for (const json& h : entry["headers"]) {
    std::string n = h[0].get<std::string>();
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == name) return true;
  }
  return false;
}

class SessionStatusTest : public ::testing::Test {
 protected:
  HubApiTarget target() const {
    HubApiTarget t;
    t.api_base = cloud_.base_url();
    t.bearer = cloud_.anon_key();
    t.hub_id = "hub-1";
    t.device_proof = "proof-1";  // held, but never sent on this path
    t.pool = std::make_shared<net::HttpPool>();
    return t;
  }
  void answer(json response) const {
    cloud_.add_route({{"method", "POST"}, {"path", kPath}, {"responses", json::array({std::move(response)})}});
  }
  json posts() const { return cloud_.log({{"kind", "http"}, {"path", kPath}}); }

  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  FakeCloud cloud_;
  runtime::TaskRuntime runtime_{2};
};

TEST_F(SessionStatusTest, BodiesCarryOnlyTheGivenMembers) {
  answer({{"json", {{"ok", true}}}});
  struct Case {
    const char* name;
    const char* status;
    std::optional<std::string> error;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> transferred;
    const char* body;
  };
  const Case cases[] = {
      {"start", "active", std::nullopt, 3145728, 0,
       R"({"sessionId":"s-1","status":"active","totalBytes":3145728,"transferredBytes":0})"},
      {"progress", "active", std::nullopt, std::nullopt, 1048576,
       R"({"sessionId":"s-1","status":"active","transferredBytes":1048576})"},
      {"ended", "ended", std::nullopt, std::nullopt, UINT64_MAX,
       R"({"sessionId":"s-1","status":"ended","transferredBytes":18446744073709551615})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_log();
    LogCapture log;
    EXPECT_TRUE(runtime_.block_on(post_session_status(target(), "s-1", c.status, c.error, c.total, c.transferred)));
    const json seen = posts();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["body"], c.body);
    EXPECT_FALSE(has_header(seen[0], "x-hub-device-proof"));
    EXPECT_TRUE(has_header(seen[0], "x-hub-id"));
    EXPECT_THAT(logged(log), IsEmpty());
  }
  cloud_.clear_log();
  runtime_.block_on(report_session_failed(target(), "s-1", "传输中断：观看端已断开，下载未完成，请重新下载。"));
  const json seen = posts();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["body"],
            R"({"error":"传输中断：观看端已断开，下载未完成，请重新下载。","sessionId":"s-1","status":"failed"})");
  EXPECT_FALSE(has_header(seen[0], "x-hub-device-proof"));
}

// Only the hub API's own 409 or 404 reply closes the task; digits of a body, an address or a port
// never do.
TEST_F(SessionStatusTest, OutcomesAreJudgedByTheReplyStatus) {
  const testing::RefusingPort refusing("409");
  struct Case {
    const char* name;
    std::optional<json> response;  // none: the API's port refuses the connection
    bool moved_on;
  };
  const Case cases[] = {
      {"conflict", json{{"status", 409}, {"text", "already ended"}}, true},
      {"not found", json{{"status", 404}, {"text", "no such session"}}, true},
      {"not found, body unreadable",
       json{{"status", 404}, {"text", "x"}, {"headers", {{"Content-Type", "text/plain; charset=x-none"}}}}, true},
      {"500 whose body holds 404", json{{"status", 500}, {"text", "upstream 404 for session 409"}}, false},
      {"400 whose body quotes 404", json{{"status", 400}, {"json", {{"detail", "session \"404\" closed"}}}}, false},
      {"503", json{{"status", 503}, {"text", "busy"}}, false},
      {"time-out", json{{"stall", true}}, false},
      {"connection refused on a port holding 409", std::nullopt, false},
      {"ok missing", json{{"json", {{"done", true}}}}, false},
      {"ok false", json{{"json", {{"ok", false}}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubApiTarget t = target();
    cloud_.clear_routes();
    if (c.response) {
      answer(*c.response);
      // The stalled reply never comes; the other cases keep the default time-out.
      if (c.response->contains("stall")) t.timeout = std::chrono::milliseconds(500);
    } else {
      t.api_base = fmt::format("http://127.0.0.1:{}", refusing.port());
    }
    LogCapture log;
    const bool go_on = runtime_.block_on(post_session_status(t, "s-9", "ended", std::nullopt, std::nullopt, 5));
    EXPECT_EQ(go_on, !c.moved_on);
    // Not fatal: every case runs.
    if (c.moved_on) {
      EXPECT_THAT(logged(log, "INFO"),
                  ElementsAre(AllOf(StartsWith("lumetra: 批三会话 s-9 已被云端推进（"), EndsWith("），任务收口"))));
      EXPECT_THAT(logged(log, "WARN"), IsEmpty());
    } else {
      EXPECT_THAT(logged(log, "WARN"),
                  ElementsAre(StartsWith("lumetra: 批三会话 s-9 状态推进失败（下轮/兜底处理）：")));
      EXPECT_THAT(logged(log, "INFO"), IsEmpty());
    }
  }
  cloud_.release_stalls();
}

}  // namespace
}  // namespace corvane::lumetra
