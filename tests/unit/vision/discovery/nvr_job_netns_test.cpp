// The claimer tick and the recorder job end to end in two network namespaces, with the real ONVIF
// probe, name resolution, station networks and ffprobe: the hub's side (10.79.0.1/24) runs the
// tick against the fake cloud on its own loopback; the responder's side (10.79.0.2/24) holds the
// fake ONVIF device on port 8000 and two RTSP cameras, one with the job's password and one with
// another. The tick runs in a copy of this binary inside the hub's namespace.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string>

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
  const auto made = pair.create({"10.79.0.1/24"}, {"10.79.0.2/24"});
  if (made.unavailable()) GTEST_SKIP() << made.text;
  ASSERT_TRUE(made.ready()) << made.text;

  const auto ran = testing::run_test_inside(pair.a().netns, "NvrJobInNamespace.Tick", {{kResponderVariable, pair.b().netns}});
  ASSERT_EQ(ran.failure, "");
  const auto result = json::parse(ran.result);
  EXPECT_EQ(result.at("tick"), "executed job=e2e-1 outcome=Succeeded");
  const auto& final = result.at("final");
  EXPECT_EQ(final.at("progress"), (json{{"channels_found", 2}, {"probed", 2}}));
  const auto& channels = final.at("channels");
  ASSERT_EQ(channels.size(), 2u) << final.dump(1);
  EXPECT_EQ(channels[0].at("channel_no"), 0);
  EXPECT_EQ(channels[0].at("nvr_name"), "good");
  EXPECT_EQ(channels[0].at("probe").at("code"), "ok") << channels[0].dump();
  EXPECT_EQ(channels[0].at("probe").at("sub").at("codec"), "mjpeg");
  EXPECT_EQ(channels[0].at("probe").at("sub").at("width"), 320);
  EXPECT_EQ(channels[0].at("probe").at("sub").at("height"), 240);
  EXPECT_EQ(channels[1].at("probe").at("code"), "auth_failed") << channels[1].dump();
  EXPECT_FALSE(final.contains("line_hint"));
}

// ---- The side that runs inside the hub's namespace ----

TEST(NvrJobInNamespace, Tick) {
  const auto result_file = testing::netns_result_path();
  if (!result_file) GTEST_SKIP() << "runs only inside the namespace test";
  const char* responder = std::getenv(kResponderVariable);
  ASSERT_NE(responder, nullptr);

  testing::FakeRtspCamera good("admin", "right", std::nullopt, "10.79.0.2", std::string(responder));
  testing::FakeRtspCamera other("admin", "another", std::nullopt, "10.79.0.2", std::string(responder));
  testing::FakeOnvifDevice device({"10.79.0.2:8000"}, std::string(responder));
  const auto profile = [](const char* token, const char* name, const char* source, const std::string& address) {
    return json{{"token", token}, {"name", name}, {"encoding", "JPEG"}, {"width", 320}, {"height", 240},
                {"source_token", source}, {"uri", "rtsp://" + address}};
  };
  device.control({{"accounts", json::array({{{"user", "admin"}, {"password", "right"}}})},
                  {"profiles", json::array({profile("p1", "good", "vs1", good.address()),
                                            profile("p2", "other", "vs2", other.address())})}});

  testing::TempDir temp;
  testing::ScopedEnv appdata("APPDATA", temp.path().c_str());
  testing::FakeCloud cloud;
  cloud.add_route({{"method", "POST"}, {"path", std::string(kJobClaimPath)},
                   {"responses", json::array({{{"status", 200},
                                               {"json", {{"job", {{"id", "e2e-1"}, {"attempt_token", "tok"},
                                                                  {"nvr_host", "10.79.0.2:8000"},
                                                                  {"credentials", {{"username", "admin"},
                                                                                   {"password", "right"}}}}}}}}})}});
  cloud.add_route({{"method", "POST"}, {"path", std::string(kJobResultPath)}, {"responses", json::array({{{"status", 200}}})}});

  auto c = testing::paired_cloud_config("https://backend.invalid", "anon", "org-1", test::kRow);
  c.cloud.api_base = cloud.plain_base_url();
  c.edge_console.device_private_key = SecretText(test::test_device_key());
  auto sealer = std::make_shared<platform::SecretSealer>(temp.path() / "keys" / "secret.key");
  auto hub = ws::create_hub_state(std::move(c), hub::HubStateOptions{.sealer = sealer});
  hub->cloud.set(std::make_shared<cloud::CloudPart>(cloud::CloudPart::SubmitDiagnostic{}, cloud.base_url()));

  const std::string tick = testing::run_coro(nvr_job_claim_tick(hub));
  json final;
  for (const auto& entry : cloud.log({{"kind", "http"}, {"path", std::string(kJobResultPath)}})) {
    final = json::parse(entry.at("body").get<std::string>());
  }
  testing::write_file(*result_file, json{{"tick", tick}, {"final", final}}.dump());
}

}  // namespace
}  // namespace corvane::vision::discovery
