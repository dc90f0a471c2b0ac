// The LAN scan round end to end in two network namespaces: the hub's side (10.79.0.1/24,
// 10.79.8.1/24) runs the round with the real prober against the fake cloud started on its own
// loopback; the responder's side (10.79.0.2/24, 10.79.8.2/24) answers the probes with
// tests/fakes/wsdiscovery/replies/camera.xml. The round runs in a copy of this binary inside the
// hub's namespace (LanScanInNamespace.Round).
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/secret_text.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/config/hub_config.hpp"
#include "core/hub/hub_state.hpp"
#include "core/vision/discovery/lan_scan.hpp"
#include "core/vision/discovery/station_networks.hpp"
#include "core/vision/discovery/vision_edge.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/netns_pair.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/ws_discovery_responder.hpp"
#include "tests/unit/vision/discovery/signed_hub_fixture.hpp"

namespace corvane::vision::discovery {
namespace {

using nlohmann::json;

TEST(LanScanNamespaces, InScopeDevicesReachTheReportAndTheFinalCarriesTheirCount) {
  testing::NetnsPair pair;
  const auto made = pair.create({"10.79.0.1/24", "10.79.8.1/24"}, {"10.79.0.2/24", "10.79.8.2/24"});
  if (made.unavailable()) GTEST_SKIP() << made.text;
  ASSERT_TRUE(made.ready()) << made.text;
  testing::TempDir temp;
  testing::WsDiscoveryResponder responder(pair.b().netns, "10.79.0.2", {"camera.xml", "others.xml"},
                                          temp.path() / "responder.jsonl");

  const auto ran = testing::run_test_inside(pair.a().netns, "LanScanInNamespace.Round");
  ASSERT_EQ(ran.failure, "");
  const auto result = json::parse(ran.result);
  EXPECT_EQ(result.at("outcome"), "Succeeded");
  const auto& reports = result.at("reports");
  ASSERT_EQ(reports.size(), 1u) << result.dump(1);
  std::vector<std::string> hosts;
  for (const auto& host : reports[0].at("hosts")) {
    hosts.push_back(host.at("host").get<std::string>());
    EXPECT_EQ(host.at("source"), "onvif_ws_discovery");
  }
  EXPECT_EQ(hosts, (std::vector<std::string>{"10.79.0.50", "10.79.8.20"}));
  const auto& writes = result.at("writes");
  ASSERT_EQ(writes.size(), 2u) << result.dump(1);
  EXPECT_EQ(writes[0].at("kind"), "progress");
  EXPECT_EQ(writes[1].at("kind"), "final");
  EXPECT_EQ(writes[1].at("progress"), (json{{"devices_found", 2}}));
}

// ---- The side that runs inside the hub's namespace ----

TEST(LanScanInNamespace, Round) {
  const auto result_file = testing::netns_result_path();
  if (!result_file) GTEST_SKIP() << "runs only inside the namespace test";
  testing::FakeCloud cloud;
  for (const auto path : {kJobResultPath, kDiscoveryReportPath}) {
    cloud.add_route({{"method", "POST"}, {"path", std::string(path)}, {"responses", json::array({{{"status", 200}}})}});
  }
  config::HubConfig c;
  c.cloud.hub_row_id = test::kRow;
  c.cloud.api_base = cloud.plain_base_url();
  c.edge_console.device_private_key = SecretText(test::test_device_key());
  auto hub = ws::create_hub_state(std::move(c), {});
  hub->cloud.set(std::make_shared<cloud::CloudPart>(cloud::CloudPart::SubmitDiagnostic{}, cloud.base_url()));

  const ClaimedNvrJob job{.id = "scan-e2e", .attempt_token = "tok"};
  const auto outcome = testing::run_coro(run_lan_scan_round(hub, job, ws_discovery_prober(station_networks())));

  auto bodies = [&](std::string_view path) {
    json out = json::array();
    for (const auto& entry : cloud.log({{"kind", "http"}, {"path", std::string(path)}})) {
      out.push_back(json::parse(entry.at("body").get<std::string>()));
    }
    return out;
  };
  const json result{{"outcome", std::string(to_string(outcome))},
                    {"reports", bodies(kDiscoveryReportPath)},
                    {"writes", bodies(kJobResultPath)}};
  testing::write_file(*result_file, result.dump());
}

}  // namespace
}  // namespace corvane::vision::discovery
