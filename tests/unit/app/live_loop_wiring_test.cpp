// The live claim loop as the program wires it: the cloud root task starts it, and after its first
// 5 s wait it claims the hub's sessions from the fake cloud with the hub's row, round after round,
// and counts the claims under that row.
#include <memory>
#include <string>

#include <gtest/gtest.h>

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
#include "tests/support/root_task_env.hpp"
#include "tests/support/test_support.hpp"

namespace corvane {
namespace {

using nlohmann::json;

constexpr const char* kClaim = "/api/wms/vision/live-sessions/hub/claim";

TEST(LiveLoopWiring, TheRootTaskStartsTheClaimLoop) {
  testing::RootTaskEnv env;
  testing::ScopedEnv mediamtx("CORVANE_MEDIAMTX_PATH", (env.dir.path() / "no-mediamtx").c_str());
  testing::FakeCloud cloud;
  testing::insert_own_hub_row(cloud);
  // One row for a camera this hub does not have, then nothing. Only the hub's row is answered.
  cloud.add_route(json{
      {"method", "POST"},
      {"path", kClaim},
      {"headers", {{"x-hub-id", "row-1"}}},
      {"responses",
       json::array(
           {{{"json",
              {{"ok", true},
               {"sessions",
                json::array(
                    {{{"id", "s-1"}, {"camera_id", "cam-x"}, {"camera_source", "pack"}, {"hub_token", "tok"}}})}}}},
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
