// The camera loops as the program wires them: the cloud root task starts the camera roster task,
// the recorder discovery task and the frame-pipeline roster loop (with the frame pipe), which after
// their first waits work against the fake cloud; a second root task on the same hub starts none of
// them again.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/feature_wiring.hpp"
#include "app/startup.hpp"
#include "core/cloud/cloud_root.hpp"
#include "core/config/config_store.hpp"
#include "core/hub/background_starts.hpp"
#include "core/hub/framepipe_shared.hpp"
#include "core/hub/lumetra_state.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/platform/sealer.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/vision/discovery/vision_edge.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/background_rows.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/root_task_env.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/vision/discovery/signed_hub_fixture.hpp"

namespace corvane {
namespace {

using cloud::BackgroundTask;
using nlohmann::json;

constexpr const char* kCamera = "0a5e1c2e-0000-4000-8000-000000000001";

TEST(VisionLoopsWiring, TheRootTaskStartsTheCameraLoopsOnce) {
  testing::RootTaskEnv env;
  testing::FakeCloud cloud;
  testing::insert_own_hub_row(cloud);
  cloud.insert_rows(
      "pack_cameras",
      json{{"id", "desk-1"}, {"hub_id", "row-1"}, {"organization_id", "org-1"}, {"name", "Desk"}, {"enabled", true}});
  cloud.insert_rows("vision_cameras", json{{"id", kCamera},
                                           {"hub_id", "row-1"},
                                           {"organization_id", "org-1"},
                                           {"status", "active"},
                                           {"source_type", "direct_rtsp"},
                                           {"source_ref", "rtsp://10.0.0.7/live"}});
  cloud.insert_rows("platform_config", json{{"key", "vision_frame_pipeline.enabled.org-1"}, {"value", true}});
  // A claim that is never answered: each discovery task sends one and then waits for it.
  cloud.add_route(json{{"method", "POST"},
                       {"path", std::string(vision::discovery::kJobClaimPath)},
                       {"responses", json::array({{{"stall", true}}})}});
  testing::LogCapture log;

  config::HubConfig config = testing::paired_cloud_config(cloud.base_url(), cloud.anon_key(), "org-1", "row-1");
  config.cloud.api_base = cloud.base_url();
  config.edge_console.device_private_key = SecretText(vision::discovery::test::test_device_key());
  config.lumetra.camera_id = "desk-1";
  config.lumetra.segments_dir = (env.dir.path() / "rec").string();
  auto hub = ws::create_hub_state(
      std::move(config),
      hub::HubStateOptions{.sealer = std::make_shared<platform::SecretSealer>(env.dir.path() / "keys" / "secret.key")});
  app::set_hub_parts(*hub, ws::WsHooks{});
  // The roster cycle re-reads and saves config.toml.
  const Status saved = config::save_config(*hub->config.read_blocking(), hub->sealer());
  ASSERT_TRUE(saved) << saved.error().text;
  // Only the camera loops and the frame pipe are left for the root task to start.
  testing::start_only(*hub,
                      {BackgroundTask::camera_roster, BackgroundTask::vision_discovery, BackgroundTask::framepipe});
  runtime::Notify& refresh = hub->lumetra.get()->lumetra_registry_wake;

  runtime::TaskRuntime runtime(2);
  auto first = runtime::TaskHandle::spawn(runtime.executor(), app::startup_hooks().cloud_root_task(hub));
  ASSERT_TRUE(testing::eventually([&] { return refresh.waiting() == 1; }));
  auto second = runtime::TaskHandle::spawn(runtime.executor(), app::startup_hooks().cloud_root_task(hub));
  // Each root task's main loop holds a realtime connection of its own once past its start table.
  ASSERT_FALSE(cloud.wait_log(json{{"kind", "ws_open"}}, 2).size() < 2);
  EXPECT_EQ(refresh.waiting(), 1u);

  // About 30 s later: the frame pipe follows the cloud's roster, the roster cycle has published
  // the pack camera rows, and the discovery task has claimed once.
  const auto pipe = hub->framepipe.get();
  EXPECT_TRUE(testing::eventually([&] { return pipe->status().roster_source == "cloud"; }, std::chrono::seconds(90)));
  const auto roster = pipe->framepipe_cloud_roster();
  ASSERT_TRUE(roster);
  EXPECT_TRUE(roster->enabled);
  ASSERT_EQ(roster->cameras.size(), 2u);
  EXPECT_EQ(roster->cameras[0].camera_id, kCamera);
  EXPECT_EQ(roster->cameras[1].source_ref, (env.dir.path() / "rec" / "snapshot.jpg").string());
  EXPECT_TRUE(pipe->status().enabled);
  const auto recorder = hub->lumetra_runtime.get();
  runtime::TaskRuntime reader(1);
  EXPECT_TRUE(testing::eventually([&] { return reader.block_on(recorder->lumetra_roster_rows()).size() == 1; },
                                  std::chrono::seconds(90)));
  EXPECT_EQ(reader.block_on(recorder->cloud_recording_switch()), true);
  // A duplicate discovery task would have claimed 15 s before this point.
  EXPECT_EQ(cloud.log(json{{"kind", "http"}, {"path", std::string(vision::discovery::kJobClaimPath)}}).size(), 1u);

  cloud.release_stalls();
  for (auto* root : {&first, &second}) {
    root->abort();
    ASSERT_TRUE(testing::eventually([&] { return root->finished(); }));
  }
}

}  // namespace
}  // namespace corvane
