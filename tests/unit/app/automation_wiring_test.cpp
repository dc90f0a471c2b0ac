// Edge automation as the program wires it: a detection event handed to the output handling of the
// hub's detection runtime becomes execution records in the hub's action queue, and the automation
// flush takes them to the fake cloud once each.
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/feature_wiring.hpp"
#include "core/cloud/rest_client.hpp"
#include "core/hub/edge_state.hpp"
#include "core/records/edge_action_queue.hpp"
#include "core/records/edge_automation.hpp"
#include "core/vision/cloud_sync/automation_flush.hpp"
#include "core/vision/workers/vision_detect_runtime.hpp"
#include "core/vision/workers/vision_post.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/root_task_env.hpp"
#include "tests/support/test_support.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Drives one automation rule from a detection event to rows in a fake cloud. The test puts a rules
// file in the pack folder, builds a hub state from a paired configuration and sets its parts, then
// hands the event built here to the output handling. The matching rule leaves execution records in
// the action queue, and upload_automation_trail posts them and empties the queue. The rules are
// written before the hub state exists. The event has a fixed id and fixed times, so both rounds
// hand over the same input.
vision::EventEpisode box_event(std::string id) {
  vision::EventEpisode e;
  e.event_id = std::move(id);
  e.code = "box_detected";
  e.category = "ops";
  e.priority = "P2";
  e.status = "triggered";
  e.detector_code = "box_detected";
  e.detector_version = "1.0.0";
  e.pack_version = "1";
  e.context = json{{"entity_key", "zone-a"}};
  e.started_at = WallTime{std::chrono::seconds{1'700'000'000}};
  e.last_seen = e.started_at;
  return e;
}

TEST(AutomationWiring, ADetectionEventsRecordsReachTheCloudOnceEach) {
  testing::RootTaskEnv env;
  testing::ScopedEnv pack("VISION_PACK_DIR", (env.dir.path() / "packs").c_str());
  testing::FakeCloud cloud;
  // Neither device belongs to this hub: the owners are row-other and row-desk, while the hub is
  // named row-1 further down. The siren's owner is also of another kind, and the test expects two
  // different routes for the pair.
  const json device = {{"owner", {{"kind", "edge_box"}, {"hub_id", "row-other"}}},
                       {"area_id", "dock"},
                       {"endpoint", "http://10.0.0.9/"}};
  json lamp = device;
  lamp["device_id"] = "lamp-1";
  json siren = device;
  siren["device_id"] = "siren-1";
  siren["owner"] = {{"kind", "desktop_hub"}, {"hub_id", "row-desk"}};
  std::filesystem::create_directories(env.dir.path() / "packs");
  // The pieces have to agree by name: the trigger is the event's code with "vision." in front,
  // camera cam-1 lies in area dock, and both devices stand in dock. An action that follows the
  // triggering zone therefore reaches two devices.
  testing::write_file(
      env.dir.path() / "packs" / std::string(edge::kAutomationsFileName),
      json{{"rules",
            {{{"id", "r-dock"},
              {"trigger_code", "vision.box_detected"},
              {"actions", {{{"code", "light_on"}, {"target_zone", {{"kind", "follow-trigger-zone"}}}}}}}}},
           {"devices", {lamp, siren}},
           {"camera_areas", {{{"camera_id", "cam-1"}, {"area_id", "dock"}}}}}
          .dump());

  testing::LogCapture log;
  auto hub = ws::create_hub_state(testing::paired_cloud_config(cloud.base_url(), cloud.anon_key(), "org-1"));
  app::set_hub_parts(*hub, ws::WsHooks{});
  const auto runtime = hub->detection.get();
  const auto edge = hub->edge.get();
  ASSERT_TRUE(runtime && edge && edge->action_queue());
  edge->set_engine_hub_id("row-1");

  vision::EventContext context;
  context.organization_id = "org-1";
  context.camera_name = "Dock";
  context.hub_id = "row-1";
  context.camera_id = "cam-1";
  const vision::EventKey key{"cam-1", "box_detected", "zone-a"};
  // block_on returns once the handling has finished, so the queue can be read straight after it.
  const auto handle = [&] {
    runtime->tasks().block_on(vision::consolidate_event_evidence(
        {vision::guard_action::Triggered{box_event("ev-1")}}, {}, std::nullopt, std::nullopt, runtime, context, key));
  };
  const cloud::RestClient client = cloud::new_rest_client(cloud.base_url(), cloud.anon_key(), "org-1");

  // The same event twice: the second flush overwrites the first one's rows.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    handle();
    // One rule with one action for two devices gives two records. The second round counts two
    // again because the flush before it emptied the queue.
    EXPECT_EQ(edge->action_queue()->queue().read_blocking()->entries.size(), 2u) << log.messages();
    runtime->tasks().block_on(vision::upload_automation_trail(*edge->action_queue(), client));
    // The read guard lasts to the end of the loop body, so it is gone before the next round adds
    // records.
    const auto queue = edge->action_queue()->queue().read_blocking();
    EXPECT_TRUE(queue->entries.empty());
    EXPECT_TRUE(edge::parse_edge_action_queue(testing::read_file(queue->path)).empty());
  }
  const json rows = cloud.rows("edge_action_executions");
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  // Sets make the check independent of row order; with exactly two rows, two names also mean one
  // row per device.
  std::set<std::string> devices;
  std::set<std::string> routes;
  for (const json& row : rows) {
    EXPECT_EQ(row["organization_id"], "org-1");
    EXPECT_EQ(row["hub_id"], "row-1");
    EXPECT_EQ(row["event_id"], "ev-1");
    EXPECT_EQ(row["rule_id"], "r-dock");
    EXPECT_EQ(row["trigger_area_id"], "dock");
    EXPECT_EQ(row["status"], "pending");
    devices.insert(row["device_id"].get<std::string>());
    routes.insert(row["route"].get<std::string>());
  }
  EXPECT_EQ(devices, (std::set<std::string>{"lamp-1", "siren-1"}));
  EXPECT_EQ(routes, (std::set<std::string>{"cloud_relay", "hub_claim"}));
  // Two rounds of two records, posted one per request, while the table still holds two rows.
  EXPECT_EQ(cloud.log({{"kind", "http"}, {"method", "POST"}, {"path", "/rest/v1/edge_action_executions"}}).size(), 4u);
  runtime->shutdown();
}

}  // namespace
}  // namespace corvane
