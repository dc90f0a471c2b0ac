// The claimer tick and the recorder job end to end in two network namespaces, with the real ONVIF
// probe, name resolution, station networks and ffprobe: the hub's side (10.79.0.1/24) runs the
// tick against the fake cloud on its own loopback; the responder's side (10.79.0.2/24) holds the
// fake ONVIF device on port 8000 and two RTSP cameras, one with the job's password and one with
// another, and (10.79.0.3/24) a third host with the job's password that the device also names, as
// a spoofed recorder would to collect the login. The tick runs in a copy of this binary inside the
// hub's namespace.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/secret_text.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/config/hub_config.hpp"
#include "core/hub/hub_state.hpp"
#include "core/platform/sealer.hpp"
#include "core/vision/discovery/job_claimer.hpp"
#include "core/vision/discovery/vision_edge.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/netns_pair.hpp"
#include "tests/support/onvif_device.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/vision/discovery/signed_hub_fixture.hpp"

namespace corvane::vision::discovery {
namespace {

using nlohmann::json;

constexpr const char* kResponderVariable = "CORVANE_TEST_RESPONDER_NETNS";

TEST(NvrJobNamespaces, ChannelsAreCheckedWithTheRealProbes) {
  testing::NetnsPair pair;
  const auto made = pair.create({"10.79.0.1/24"}, {"10.79.0.2/24", "10.79.0.3/24"});
  if (made.unavailable()) GTEST_SKIP() << made.text;
  ASSERT_TRUE(made.ready()) << made.text;

  const auto ran =
      testing::run_test_inside(pair.a().netns, "NvrJobInNamespace.Tick", {{kResponderVariable, pair.b().netns}});
  ASSERT_EQ(ran.failure, "");
  const auto result = json::parse(ran.result);
  EXPECT_EQ(result.at("tick"), "executed job=e2e-1 outcome=Succeeded");
  const auto& final = result.at("final");
  EXPECT_EQ(final.at("progress"), (json{{"channels_found", 3}, {"probed", 3}}));
  const auto& channels = final.at("channels");
  ASSERT_EQ(channels.size(), 3u) << final.dump(1);
  EXPECT_EQ(channels[0].at("channel_no"), 0);
  EXPECT_EQ(channels[0].at("nvr_name"), "good");
  EXPECT_EQ(channels[0].at("probe").at("code"), "ok") << channels[0].dump();
  EXPECT_EQ(channels[0].at("probe").at("sub").at("codec"), "mjpeg");
  EXPECT_EQ(channels[0].at("probe").at("sub").at("width"), 320);
  EXPECT_EQ(channels[0].at("probe").at("sub").at("height"), 240);
  EXPECT_EQ(channels[1].at("probe").at("code"), "auth_failed") << channels[1].dump();
  // The other host would have taken the job's login: it was asked without one, and the report says why.
  EXPECT_EQ(channels[2].at("nvr_name"), "elsewhere");
  EXPECT_EQ(channels[2].at("probe").at("code"), "auth_failed") << channels[2].dump();
  EXPECT_EQ(channels[2].at("probe").at("warning"), "ONVIF_URI_FOREIGN_HOST") << channels[2].dump();
  EXPECT_FALSE(channels[0].at("probe").contains("warning"));
  EXPECT_FALSE(channels[1].at("probe").contains("warning"));
  EXPECT_FALSE(final.contains("line_hint"));
}

// The fencing and watchdog cases against the fake device alone (its GetProfiles stalled where
// named); each runs one NvrJobFencing test inside the hub's namespace.
class NvrJobFencingNamespaces : public ::testing::TestWithParam<const char*> {};

TEST_P(NvrJobFencingNamespaces, Case) {
  testing::NetnsPair pair;
  const auto made = pair.create({"10.79.0.1/24"}, {"10.79.0.2/24"});
  if (made.unavailable()) GTEST_SKIP() << made.text;
  ASSERT_TRUE(made.ready()) << made.text;
  const auto ran = testing::run_test_inside(pair.a().netns, std::string("NvrJobFencing.") + GetParam(),
                                            {{kResponderVariable, pair.b().netns}});
  EXPECT_EQ(ran.failure, "");
}

INSTANTIATE_TEST_SUITE_P(Inside, NvrJobFencingNamespaces,
                         ::testing::Values("FirstCheckpointFenced", "FencedHeartbeats", "EnumerationWatchdog",
                                           "ClaimerWatchdog", "ClaimerWatchdogFenced"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---- The side that runs inside the hub's namespace ----

// A paired hub whose vision-edge requests reach `cloud`, with the product's sealer (saving the
// hand-over credentials needs it) keyed in `folder`.
std::shared_ptr<hub::HubState> claimer_hub(const testing::FakeCloud& cloud, const std::filesystem::path& folder) {
  auto c = testing::paired_cloud_config("https://backend.invalid", "anon", "org-1", test::kRow);
  c.cloud.api_base = cloud.plain_base_url();
  c.edge_console.device_private_key = SecretText(test::test_device_key());
  auto sealer = std::make_shared<platform::SecretSealer>(folder / "keys" / "secret.key");
  auto hub = ws::create_hub_state(std::move(c), hub::HubStateOptions{.sealer = sealer});
  hub->cloud.set(std::make_shared<cloud::CloudPart>(cloud::CloudPart::SubmitDiagnostic{}, cloud.base_url()));
  return hub;
}

TEST(NvrJobInNamespace, Tick) {
  const auto result_file = testing::netns_result_path();
  if (!result_file) GTEST_SKIP() << "runs only inside the namespace test";
  const char* responder = std::getenv(kResponderVariable);
  ASSERT_NE(responder, nullptr);

  testing::FakeRtspCamera good("admin", "right", std::nullopt, "10.79.0.2", std::string(responder));
  testing::FakeRtspCamera other("admin", "another", std::nullopt, "10.79.0.2", std::string(responder));
  testing::FakeRtspCamera elsewhere("admin", "right", std::nullopt, "10.79.0.3", std::string(responder));
  testing::FakeOnvifDevice device({"10.79.0.2:8000"}, std::string(responder));
  const auto profile = [](const char* token, const char* name, const char* source, const std::string& address) {
    return json{{"token", token}, {"name", name},           {"encoding", "JPEG"},        {"width", 320},
                {"height", 240},  {"source_token", source}, {"uri", "rtsp://" + address}};
  };
  device.control({{"accounts", json::array({{{"user", "admin"}, {"password", "right"}}})},
                  {"profiles", json::array({profile("p1", "good", "vs1", good.address()),
                                            profile("p2", "other", "vs2", other.address()),
                                            profile("p3", "elsewhere", "vs3", elsewhere.address())})}});

  testing::TempDir temp;
  testing::ScopedEnv appdata("APPDATA", temp.path().c_str());
  testing::FakeCloud cloud;
  cloud.add_route(
      {{"method", "POST"},
       {"path", std::string(kJobClaimPath)},
       {"responses", json::array({{{"status", 200},
                                   {"json",
                                    {{"job",
                                      {{"id", "e2e-1"},
                                       {"attempt_token", "tok"},
                                       {"nvr_host", "10.79.0.2:8000"},
                                       {"credentials", {{"username", "admin"}, {"password", "right"}}}}}}}}})}});
  cloud.add_route(
      {{"method", "POST"}, {"path", std::string(kJobResultPath)}, {"responses", json::array({{{"status", 200}}})}});

  const std::string tick = testing::run_coro(nvr_job_claim_tick(claimer_hub(cloud, temp.path())));
  json final;
  for (const auto& entry : cloud.log({{"kind", "http"}, {"path", std::string(kJobResultPath)}})) {
    final = json::parse(entry.at("body").get<std::string>());
  }
  testing::write_file(*result_file, json{{"tick", tick}, {"final", final}}.dump());
}

}  // namespace
}  // namespace corvane::vision::discovery

namespace corvane::vision::discovery {
namespace {

using namespace std::chrono_literals;

// One claimed job for the fake device at 10.79.0.2:8000 with the right credentials; the result
// route answers `results` in turn (the last repeating).
class NvrJobFencing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::netns_result_path()) GTEST_SKIP() << "runs only inside the namespace test";
    const char* responder = std::getenv(kResponderVariable);
    ASSERT_NE(responder, nullptr);
    device_.emplace(std::vector<std::string>{"10.79.0.2:8000"}, std::string(responder));
    device_->control({{"accounts", json::array({{{"user", "admin"}, {"password", "right"}}})},
                      {"profiles", json::array({{{"token", "p1"},
                                                 {"name", "ch"},
                                                 {"encoding", "H264"},
                                                 {"width", 640},
                                                 {"height", 360},
                                                 {"source_token", "vs1"},
                                                 {"uri", "rtsp://10.79.0.2:554/ch"}}})}});
  }

  std::string tick(std::initializer_list<int> results, ClaimerTools tools) {
    cloud_.add_route(
        {{"method", "POST"},
         {"path", std::string(kJobClaimPath)},
         {"responses", json::array({{{"status", 200},
                                     {"json",
                                      {{"job",
                                        {{"id", "f-1"},
                                         {"attempt_token", "tok"},
                                         {"nvr_host", "10.79.0.2:8000"},
                                         {"credentials", {{"username", "admin"}, {"password", "right"}}}}}}}}})}});
    json responses = json::array();
    for (int status : results) responses.push_back({{"status", status}});
    cloud_.add_route({{"method", "POST"}, {"path", std::string(kJobResultPath)}, {"responses", responses}});
    tools.timings.checkpoint_retry_wait = 1ms;
    return testing::run_coro(nvr_job_claim_tick(claimer_hub(cloud_, temp_.path()), tools));
  }

  void stall_profiles() { device_->control({{"modes", {{"GetProfiles", {{"mode", "silence"}}}}}}); }

  std::vector<json> writes() const {
    std::vector<json> out;
    for (const auto& entry : cloud_.log({{"kind", "http"}, {"path", std::string(kJobResultPath)}})) {
      out.push_back(json::parse(entry.at("body").get<std::string>()));
    }
    return out;
  }

  void done() const { testing::write_file(*testing::netns_result_path(), "{}"); }

  testing::TempDir temp_;
  testing::ScopedEnv appdata_{"APPDATA", temp_.path().c_str()};
  testing::FakeCloud cloud_;
  std::optional<testing::FakeOnvifDevice> device_;
};

TEST_F(NvrJobFencing, FirstCheckpointFenced) {
  EXPECT_EQ(tick({409, 409, 409, 200}, {}), "executed job=f-1 outcome=Fenced");
  const auto all = writes();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].at("failure_detail"), (json{{"stage", "enumerating"}, {"code", "fence_attested"}}));
  EXPECT_EQ(device_->log(), json::array()) << "no ONVIF request";
  done();
}

TEST_F(NvrJobFencing, FencedHeartbeats) {
  stall_profiles();
  ClaimerTools tools;
  tools.timings.heartbeat_interval = 200ms;
  EXPECT_EQ(tick({200, 409, 409, 200}, tools), "executed job=f-1 outcome=Fenced");
  const auto all = writes();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].at("failure_detail"), (json{{"stage", "enumerating"}, {"code", "fence_attested"}}));
  done();
}

TEST_F(NvrJobFencing, EnumerationWatchdog) {
  stall_profiles();
  ClaimerTools tools;
  tools.timings.heartbeat_interval = 200ms;
  tools.timings.enum_budget = 2s;
  // A fence, then accepted heartbeats: the count starts again and only the phase budget ends it.
  EXPECT_EQ(tick({200, 409, 200}, tools), "executed job=f-1 outcome=Failed");
  const auto all = writes();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.back().at("failure_reason"), "nvr_unreachable");
  EXPECT_EQ(all.back().at("failure_detail"), (json{{"stage", "enumerate"}, {"code", "enum_watchdog_timeout"}}));
  done();
}

// The job stalls inside its enumeration phase (long budget) past the claimer's shortened watchdog.
ClaimerTools short_watchdog() {
  ClaimerTools tools;
  tools.timings.job_budget = 500ms;
  tools.timings.watchdog_margin = 1s;
  return tools;
}

TEST_F(NvrJobFencing, ClaimerWatchdog) {
  stall_profiles();
  EXPECT_EQ(tick({200}, short_watchdog()), "executed job=f-1 outcome=Failed");
  const auto all = writes();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].at("failure_detail"), (json{{"stage", "watchdog"}, {"code", "job_watchdog_timeout"}}));
  done();
}

TEST_F(NvrJobFencing, ClaimerWatchdogFenced) {
  stall_profiles();
  EXPECT_EQ(tick({200, 409}, short_watchdog()), "executed job=f-1 outcome=Fenced");
  done();
}

}  // namespace
}  // namespace corvane::vision::discovery
