// The Lumetra live manager as the program wires it: the cloud root task starts the Lumetra
// supervisor, whose first run starts the manager; after its first 5 s wait the manager claims the
// hub's live sessions from the fake cloud and refuses one for a camera this hub does not record.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/feature_wiring.hpp"
#include "app/startup.hpp"
#include "core/cloud/cloud_root.hpp"
#include "core/hub/background_starts.hpp"
#include "core/hub/lumetra_state.hpp"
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

TEST(LiveManagerWiring, TheSupervisorStartsTheManager) {
  testing::RootTaskEnv env;
  testing::FakeCloud cloud;
  testing::insert_own_hub_row(cloud);
  cloud.add_route(json{
      {"method", "POST"},
      {"path", "/api/wms/lumetra/sessions/claim"},
      {"headers", {{"x-hub-id", "row-1"}}},
      {"responses",
       json::array(
           {{{"json",
              {{"ok", true},
               {"sessions", json::array({{{"session_id", "lv-1"}, {"expires_at", ""}, {"camera_id", "cam-x"}}})}}}},
            {{"json", {{"ok", true}, {"sessions", json::array()}}}}})}});
  cloud.add_route(json{{"method", "POST"},
                       {"path", "/api/wms/lumetra/sessions/live/status"},
                       {"responses", json::array({{{"json", {{"ok", true}}}}})}});

  config::HubConfig config = testing::paired_cloud_config(cloud.base_url(), cloud.anon_key(), "org-1", "row-1");
  config.cloud.api_base = cloud.base_url();
  config.lumetra.segments_dir = (env.dir.path() / "rec").string();
  auto hub = ws::create_hub_state(std::move(config));
  app::set_hub_parts(*hub, ws::WsHooks{});
  testing::start_only(*hub, {cloud::BackgroundTask::lumetra_supervisor});

  runtime::TaskRuntime runtime(2);
  auto task = runtime::TaskHandle::spawn(runtime.executor(), app::startup_hooks().cloud_root_task(hub));
  const json refusals =
      cloud.wait_log(json{{"kind", "http"}, {"method", "POST"}, {"path", "/api/wms/lumetra/sessions/live/status"}}, 1,
                     std::chrono::seconds(60));
  task.abort();
  ASSERT_TRUE(testing::eventually([&] { return task.finished(); }));

  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(
      json::parse(refusals[0].at("body").get<std::string>()),
      (json{{"sessionId", "lv-1"}, {"status", "failed"}, {"error", "这台相机没有在这台电脑上录像，实况暂时看不了。"}}));
  const json live_claims =
      cloud.log(json{{"kind", "http"}, {"path", "/api/wms/lumetra/sessions/claim"}, {"body", R"({"mode":"live"})"}});
  EXPECT_GE(live_claims.size(), 1u);
  EXPECT_TRUE(hub->lumetra.get()->live_manager_started.load());
}

}  // namespace
}  // namespace corvane
