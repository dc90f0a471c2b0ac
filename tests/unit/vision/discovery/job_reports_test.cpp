// The job progress, final result and discovery report against scripted fake-cloud replies: how each
// reply is read, and what each body carries.
#include "core/vision/discovery/job_reports.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/run_coro.hpp"
#include "tests/unit/vision/discovery/signed_hub_fixture.hpp"

namespace corvane::vision::discovery {
namespace {

using nlohmann::json;
using testing::run_coro;

class JobReportsTest : public test::SignedHubTest {
 protected:
  NvrProgressOutcome progress() {
    return run_coro(post_nvr_job_progress(hub_, "job-1", "tok-1", "scanning", json{{"devices_found", 0}}));
  }
  NvrFinalOutcome final_result(const json& result) {
    return run_coro(post_nvr_job_final(hub_, "job-1", "tok-1", result));
  }
};

TEST_F(JobReportsTest, ProgressOutcomes) {
  const struct {
    const char* name;
    json response;
    NvrProgressOutcome expected;
  } cases[] = {
      {"200", {{"status", 200}, {"json", {{"ok", true}}}}, NvrProgressOutcome::accepted()},
      {"404 VN-AUTH", {{"status", 404}, {"json", {{"code", "VN-AUTH"}}}}, NvrProgressOutcome::transient("vn_auth")},
      {"404 other code", {{"status", 404}, {"json", {{"code", "VN-GONE"}}}}, NvrProgressOutcome::fence_suspect()},
      {"404 not JSON", {{"status", 404}, {"text", "VN-AUTH"}}, NvrProgressOutcome::fence_suspect()},
      {"409", {{"status", 409}, {"json", {{"code", "VN-AUTH"}}}}, NvrProgressOutcome::fence_suspect()},
      {"418", {{"status", 418}}, NvrProgressOutcome::transient("http_other")},
      {"201", {{"status", 201}}, NvrProgressOutcome::transient("http_other")},
      {"503", {{"status", 503}}, NvrProgressOutcome::transient("http_5xx")},
      {"dropped", {{"drop", "before"}}, NvrProgressOutcome::transient("transport")},
  };
  for (const auto& c : cases) {
    respond(kJobResultPath, json::array({c.response}));
    EXPECT_EQ(progress(), c.expected) << c.name;
  }
  EXPECT_EQ(NvrProgressOutcome::transient("http_5xx").display(), "Transient(\"http_5xx\")");
  EXPECT_EQ(NvrProgressOutcome::fence_suspect().display(), "FenceSuspect");

  const auto sent = bodies(kJobResultPath);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], (json{{"job_id", "job-1"},
                           {"attempt_token", "tok-1"},
                           {"kind", "progress"},
                           {"stage", "scanning"},
                           {"progress", {{"devices_found", 0}}}}));

  // Without a hub row id nothing is sent and the failure is a transport one.
  cloud_.clear_log();
  auto c = config();
  c.cloud.hub_row_id.reset();
  hub_ = make_hub(c);
  EXPECT_EQ(progress(), NvrProgressOutcome::transient("transport"));
  EXPECT_TRUE(requests(kJobResultPath).empty());
}

TEST_F(JobReportsTest, FinalOutcomesAndBody) {
  const struct {
    const char* name;
    json response;
    NvrFinalOutcome expected;
  } cases[] = {
      {"200", {{"status", 200}}, true},
      {"404", {{"status", 404}}, false},
      {"404 VN-AUTH", {{"status", 404}, {"json", {{"code", "VN-AUTH"}}}}, false},
      {"409", {{"status", 409}}, false},
      {"201", {{"status", 201}}, std::unexpected(std::string("nvr result http 201 "))},
      {"500", {{"status", 500}}, std::unexpected(std::string("nvr result http 500 "))},
      {"502 with code",
       {{"status", 502}, {"json", {{"code", "X"}}}},
       std::unexpected(std::string("nvr result http 502 X"))},
  };
  for (const auto& c : cases) {
    respond(kJobResultPath, json::array({c.response}));
    EXPECT_EQ(final_result(json{{"channels", json::array()}}), c.expected) << c.name;
  }

  cloud_.clear_log();
  respond(kJobResultPath, json::array({{{"status", 200}}}));
  const json result{{"channels", json::array({{{"id", 1}}})},
                    {"failure_reason", "auth_failed"},
                    {"failure_detail", nullptr},
                    {"extra", "not sent"},
                    {"job_id", "forged"}};
  ASSERT_EQ(final_result(result), NvrFinalOutcome(true));
  const auto sent = bodies(kJobResultPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (json{{"job_id", "job-1"},
                           {"attempt_token", "tok-1"},
                           {"kind", "final"},
                           {"channels", json::array({{{"id", 1}}})},
                           {"failure_reason", "auth_failed"},
                           {"failure_detail", nullptr}}));
}

TEST_F(JobReportsTest, DiscoveryReport) {
  respond(kDiscoveryReportPath, json::array({{{"status", 200}}, {{"status", 503}, {"json", {{"code", "busy"}}}}}));
  ASSERT_TRUE(run_coro(post_nvr_discovery_report(hub_, {})));
  WsDiscoveryDevice bare{.host = "192.0.2.10", .xaddrs = {"http://192.0.2.10/onvif/device_service"}};
  WsDiscoveryDevice full{.host = "192.0.2.11",
                         .xaddrs = {"http://192.0.2.11:8080/onvif/device_service"},
                         .name = "Dock cam",
                         .hardware = "IPC-1",
                         .port = 8080};
  EXPECT_EQ(run_coro(post_nvr_discovery_report(hub_, {bare, full})),
            NvrReportOutcome(std::unexpected(std::string("nvr report http 503 busy"))));

  const auto sent = bodies(kDiscoveryReportPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (json{{"hosts", json::array()}}));
  EXPECT_EQ(
      sent[1],
      (json{{"hosts",
             {{{"host", "192.0.2.10"}, {"source", "onvif_ws_discovery"}, {"found_at", "2023-11-14T22:13:20.123Z"}},
              {{"host", "192.0.2.11"},
               {"source", "onvif_ws_discovery"},
               {"found_at", "2023-11-14T22:13:20.123Z"},
               {"port", 8080},
               {"device_name", "Dock cam"},
               {"model", "IPC-1"}}}}}));
  const auto entry = requests(kDiscoveryReportPath).at(0);
  bool signed_request = false;
  for (const auto& header : entry.at("headers")) signed_request |= header.at(0) == "x-device-signature";
  EXPECT_TRUE(signed_request);
}

}  // namespace
}  // namespace corvane::vision::discovery
