// The live claim loop as the program wires it: the cloud root task starts it, and after its first
// 5 s wait it claims the hub's sessions from the fake cloud with the hub's row, round after round,
// and counts the claims under that row.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/feature_wiring.hpp"
#include "app/startup.hpp"
#include "core/cloud/cloud_root.hpp"
#include "core/hub/background_starts.hpp"
#include "core/hub/live_report_state.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/background_rows.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/test_support.hpp"

namespace corvane {
namespace {

using nlohmann::json;

constexpr const char* kClaim = "/api/wms/vision/live-sessions/hub/claim";

TEST(LiveLoopWiring, TheRootTaskStartsTheClaimLoop) {
  testing::ScopedEnv no_proxy("no_proxy", "*");
  testing::ScopedEnv no_proxy_upper("NO_PROXY", "*");
  testing::TempDir dir;
  testing::ScopedEnv appdata("APPDATA", dir.path().c_str());
  testing::ScopedEnv home("HOME", dir.path().c_str());
  testing::ScopedEnv mediamtx("CORVANE_MEDIAMTX_PATH", (dir.path() / "no-mediamtx").c_str());
  testing::FakeCloud cloud;
  cloud.insert_rows("corvanes", json{{"id", "row-1"}, {"organization_id", "org-1"}, {"name", "PACK-01-0b6f1c2e"},
                                     {"binding_state", "active"}});
  // One row for a camera this hub does not have, then nothing. Only the hub's row is answered.
  cloud.add_route(json{{"method", "POST"}, {"path", kClaim}, {"headers", {{"x-hub-id", "row-1"}}},
                       {"responses", json::array({{{"json", {{"ok", true},
                                                             {"sessions", json::array({{{"id", "s-1"},
                                                                                        {"camera_id", "cam-x"},
                                                                                        {"camera_source", "pack"},
                                                                                        {"hub_token", "tok"}}})}}}},
                                                  {{"json", {{"ok", true}, {"sessions", json::array()}}}}})}});

  config::HubConfig config = testing::paired_cloud_config(cloud.base_url(), cloud.anon_key(), "org-1", "row-1");
  config.cloud.api_base = cloud.base_url();
  auto hub = ws::create_hub_state(std::move(config));
  app::set_hub_parts(*hub, ws::WsHooks{});
  testing::start_only(*hub, {cloud::BackgroundTask::live});

  runtime::TaskRuntime runtime(2);
  auto task = runtime::TaskHandle::spawn(runtime.executor(), app::startup_hooks().cloud_root_task(hub));
  const auto stats = [&] {
    return hub->live_report.get()->with([](const live::LiveReportData& data) { return data.hub_stats; });
  };
  EXPECT_TRUE(testing::eventually([&] { return stats().contains("row-1") && stats().at("row-1").rounds >= 2; },
                                  std::chrono::seconds(120)));
  task.abort();
  ASSERT_TRUE(testing::eventually([&] { return task.finished(); }));

  EXPECT_GE(cloud.log(json{{"kind", "http"}, {"path", kClaim}}).size(), 2u);
  const auto report = stats();
  ASSERT_TRUE(report.contains("row-1"));
  EXPECT_EQ(report.at("row-1").last_claim_outcome, "ok_empty");
}

}  // namespace
}  // namespace corvane
