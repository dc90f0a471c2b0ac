// The frame-pipeline roster loop against the fake cloud: the switch keys and their values, the
// frame cameras made of vision and pack rows, the pictures asked for when a camera is switched, the
// change-only outcome lines, failed reads that keep the stored roster, and the frame pipe tick that
// follows the stored roster.
#include "core/frame_pipe/frame_roster.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/frame_pipe/frame_pipe.hpp"
#include "core/hub/framepipe_shared.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::frame_pipe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using config::FrameCameraEntry;
using K = config::FrameSourceKind;
using nlohmann::json;

// Characters a filter must not take as its own syntax.
constexpr const char* kOrg = "org,1&x";
constexpr const char* kHubRow = "hub&1";
constexpr const char* kOrgKey = "vision_frame_pipeline.enabled.org,1&x";
constexpr const char* kGlobalKey = "vision_frame_pipeline.enabled";
constexpr const char* kOrgKeyQuery = "key=eq.vision_frame_pipeline.enabled.org%2C1%26x&select=value";
constexpr const char* kGlobalKeyQuery = "key=eq.vision_frame_pipeline.enabled&select=value";
constexpr const char* kCam1 = "0a5e1c2e-0000-4000-8000-000000000001";
constexpr const char* kCam2 = "0a5e1c2e-0000-4000-8000-000000000002";
constexpr const char* kCam3 = "0a5e1c2e-0000-4000-8000-000000000003";
constexpr const char* kCam4 = "0a5e1c2e-0000-4000-8000-000000000004";

json vision_row(const char* id, const char* status, json fields = json::object()) {
  json row = {{"id", id},         {"organization_id", kOrg},      {"hub_id", kHubRow},
              {"status", status}, {"source_type", "direct_rtsp"}, {"source_ref", std::string("rtsp://cam/") + id}};
  row.update(fields);
  return row;
}

json pack_row(const char* id, bool enabled) {
  return {{"id", id}, {"organization_id", kOrg}, {"hub_id", kHubRow}, {"name", id}, {"enabled", enabled}};
}

FrameCameraEntry rtsp_entry(const char* id, bool enabled) {
  return {"vision", id, K::kDirectRtsp, std::string("rtsp://cam/") + id, enabled, std::nullopt};
}

class FrameRosterTest : public ::testing::Test {
 protected:
  FrameRosterTest() {
    hub_ = make_hub(testing::paired_cloud_config(cloud_.base_url(), cloud_.anon_key(), kOrg, kHubRow));
  }

  std::shared_ptr<hub::HubState> make_hub(config::HubConfig config) {
    config.lumetra.segments_dir = recordings().string();
    auto hub = ws::create_hub_state(std::move(config), hub::HubStateOptions{.clock = clock_});
    hub->lumetra_runtime.set(lumetra::LumetraRuntime::create(clock_));
    return hub;
  }

  fs::path recordings() const { return dir_.path() / "rec"; }

  void pass() { runtime_.block_on(frame_roster_pass(hub_)); }
  std::optional<CloudFrameRoster> roster() const { return hub_->framepipe.get()->framepipe_cloud_roster(); }

  void set_switch(const char* key, json value) const {
    cloud_.insert_rows("platform_config", json{{"key", key}, {"value", std::move(value)}});
  }
  json requests(const std::string& table) const {
    return cloud_.log({{"kind", "http"}, {"method", "GET"}, {"path", "/rest/v1/" + table}});
  }
  std::vector<std::string> queries(const std::string& table) const {
    std::vector<std::string> out;
    for (const json& entry : requests(table)) out.push_back(entry["query"].get<std::string>());
    return out;
  }
  // INFO lines of the outcome, in order.
  std::vector<std::string> outcome_lines() const {
    std::vector<std::string> out;
    for (const std::string& line : log_.messages("INFO")) {
      if (line.starts_with("framepipe: 名册同步")) out.push_back(line);
    }
    return out;
  }

  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  testing::FakeCloud cloud_;
  testing::LogCapture log_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<hub::HubState> hub_;
  runtime::TaskRuntime runtime_{2};
};

TEST_F(FrameRosterTest, TheOrganisationsKeyDecidesFirstAndUndecidedMeansOff) {
  struct Case {
    const char* name;
    std::optional<json> org_value;
    std::optional<json> global_value;
    bool enabled;
    std::vector<std::string> reads;
  };
  const std::vector<std::string> org_only{kOrgKeyQuery};
  const std::vector<std::string> both{kOrgKeyQuery, kGlobalKeyQuery};
  const Case cases[] = {
      {"a text in capitals with a space decides off", json("FALSE "), json(true), false, org_only},
      {"a boolean decides", json(true), json(false), true, org_only},
      {"an object's boolean decides", json{{"enabled", true}}, json(false), true, org_only},
      {"an object's text is undecided: the global key decides", json{{"enabled", "yes"}}, json(" True"), true, both},
      {"a number is undecided", json(1), json{{"enabled", false}}, false, both},
      {"only the global key", std::nullopt, json(true), true, both},
      {"neither key: off, cameras still listed", std::nullopt, std::nullopt, false, both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.reset();
    cloud_.insert_rows("vision_cameras", vision_row(kCam1, "active"));
    if (c.org_value) set_switch(kOrgKey, *c.org_value);
    if (c.global_value) set_switch(kGlobalKey, *c.global_value);
    hub_ = make_hub(testing::paired_cloud_config(cloud_.base_url(), cloud_.anon_key(), kOrg, kHubRow));
    pass();
    EXPECT_EQ(queries("platform_config"), c.reads);
    const auto stored = roster();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->enabled, c.enabled);
    EXPECT_EQ(stored->cameras, (std::vector<FrameCameraEntry>{rtsp_entry(kCam1, true)}));
  }
}

TEST_F(FrameRosterTest, AFailedSwitchReadWarnsAndLeavesTheRosterAsItWas) {
  cloud_.insert_rows("vision_cameras", vision_row(kCam1, "active"));
  set_switch(kOrgKey, json(true));
  pass();
  const auto before = roster();
  ASSERT_TRUE(before);
  cloud_.clear_log();
  cloud_.add_fault({{"method", "GET"}, {"path", "/rest/v1/platform_config"}, {"status", 503}, {"text", "down"}});
  clock_->advance(30s);
  pass();
  EXPECT_EQ(log_.messages("WARN"),
            (std::vector<std::string>{"framepipe: 开关读取失败（下轮重试）：Supabase 503 Service Unavailable: down"}));
  EXPECT_EQ(roster(), before);
  EXPECT_TRUE(requests("vision_cameras").empty());
  EXPECT_EQ(hub_->framepipe.get()->status().last_roster_sync_at, before->synced_at);

  // Before any roster was stored, nothing is.
  hub_ = make_hub(testing::paired_cloud_config(cloud_.base_url(), cloud_.anon_key(), kOrg, kHubRow));
  pass();
  EXPECT_FALSE(roster());
}

TEST_F(FrameRosterTest, VisionAndPackRowsBecomeFrameCameras) {
  cloud_.insert_rows(
      "vision_cameras",
      json::array({vision_row(kCam1, "active",
                              {{"source_type", "nvr_channel"},
                               {"stream_sub", {{"ref", "  "}}},
                               {"source_ref", "rtsp://nvr/ch1"},
                               {"nvr_host", "10.0.0.5"}}),
                   vision_row(kCam2, "registered", {{"stream_sub", {{"ref", "rtsp://cam-2/sub"}}}}),
                   vision_row(kCam3, "active", {{"source_type", "usb_hub"}}), vision_row(kCam4, "disabled")}));
  json other = vision_row("0a5e1c2e-0000-4000-8000-000000000009", "active");
  other["hub_id"] = "hub";
  cloud_.insert_rows("vision_cameras", other);
  cloud_.insert_rows("pack_cameras",
                     json::array({pack_row("desk-1", true), pack_row("desk-x", true), pack_row("desk-2", false)}));
  // The cameras this station records, in the list form.
  {
    auto live = hub_->config.write_blocking();
    live->lumetra.cameras = {config::LocalCameraEntry{.local_key = "usb-a", .camera_id = "desk-2"},
                             config::LocalCameraEntry{.local_key = "usb-b", .camera_id = "desk-1"}};
  }
  pass();

  FrameCameraEntry nvr{"vision", kCam1, K::kNvrChannel, "rtsp://nvr/ch1", true, "10.0.0.5"};
  FrameCameraEntry registered{"vision", kCam2, K::kDirectRtsp, "rtsp://cam-2/sub", false, std::nullopt};
  FrameCameraEntry usb_hub{"vision", kCam3, K::kUsbSnapshot, "", true, std::nullopt};
  FrameCameraEntry desk1{"pack", "desk-1",    K::kUsbSnapshot, (recordings() / "desk-1" / "snapshot.jpg").string(),
                         true,   std::nullopt};
  FrameCameraEntry desk2{"pack", "desk-2",    K::kUsbSnapshot, (recordings() / "desk-2" / "snapshot.jpg").string(),
                         false,  std::nullopt};
  ASSERT_TRUE(roster());
  EXPECT_EQ(roster()->cameras, (std::vector<FrameCameraEntry>{nvr, registered, usb_hub, desk1, desk2}));
  EXPECT_EQ(
      queries("vision_cameras"),
      (std::vector<std::string>{
          "hub_id=eq.hub%261&status=neq.disabled&select=id,source_type,adapter_code,nvr_host,channel_no,"
          "source_ref,stream_sub,stream_main,status,credential_set,name,warehouse_id,zone_id,station_id,point_kind,"
          "detect_config&order=created_at.asc&limit=1000"}));
  EXPECT_EQ(queries("pack_cameras"),
            (std::vector<std::string>{"hub_id=eq.hub%261&select=id,name,source_type,source_ref,enabled,station_id&"
                                      "order=created_at.asc&limit=1000"}));

  // The single-camera form records in the data folder itself.
  {
    auto live = hub_->config.write_blocking();
    live->lumetra.cameras.clear();
    live->lumetra.camera_id = " desk-1 ";
  }
  pass();
  desk1.source_ref = (recordings() / "snapshot.jpg").string();
  EXPECT_EQ(roster()->cameras, (std::vector<FrameCameraEntry>{nvr, registered, usb_hub, desk1}));
}

TEST_F(FrameRosterTest, SwitchedCamerasAskForAPictureOnceARosterIsStored) {
  cloud_.insert_rows("vision_cameras", json::array({vision_row(kCam1, "active"), vision_row(kCam2, "registered")}));
  cloud_.insert_rows("pack_cameras", pack_row("desk-1", true));
  hub_->config.write_blocking()->lumetra.camera_id = "desk-1";
  const auto pipe = hub_->framepipe.get();
  pass();
  ASSERT_TRUE(roster());
  EXPECT_EQ(roster()->cameras.size(), 3u);
  EXPECT_TRUE(pipe->take_due_push_requests().empty());

  cloud_.update_rows("vision_cameras", {{"id", kCam1}}, {{"status", "registered"}});
  cloud_.update_rows("vision_cameras", {{"id", kCam2}}, {{"status", "active"}});
  cloud_.delete_rows("pack_cameras", {{"id", "desk-1"}});
  cloud_.insert_rows("vision_cameras", json::array({vision_row(kCam3, "active"), vision_row(kCam4, "registered")}));
  clock_->advance(30s);
  pass();
  EXPECT_EQ(pipe->take_due_push_requests(), (std::vector<FramePush>{{"vision", kCam1, "roster_disable"},
                                                                    {"vision", kCam2, "roster_enable"},
                                                                    {"vision", kCam3, "roster_enable"}}));
  EXPECT_EQ(roster()->cameras, (std::vector<FrameCameraEntry>{rtsp_entry(kCam1, false), rtsp_entry(kCam2, true),
                                                              rtsp_entry(kCam3, true), rtsp_entry(kCam4, false)}));
  EXPECT_EQ(roster()->synced_at, clock_->wall_now());
  EXPECT_EQ(pipe->status().last_roster_sync_at, clock_->wall_now());

  // Unchanged cameras ask for nothing.
  pass();
  EXPECT_TRUE(pipe->take_due_push_requests().empty());
}

TEST_F(FrameRosterTest, AnOutcomeIsLoggedOncePerChange) {
  cloud_.insert_rows("vision_cameras", vision_row(kCam1, "active"));
  for (int i = 0; i < 3; ++i) pass();
  cloud_.insert_rows("vision_cameras", vision_row(kCam2, "active"));
  pass();
  set_switch(kGlobalKey, json(true));
  pass();
  EXPECT_EQ(outcome_lines(),
            (std::vector<std::string>{"framepipe: 名册同步完成（来源=legacy 开关 enabled=false 相机 1 台）",
                                      "framepipe: 名册同步完成（来源=legacy 开关 enabled=false 相机 2 台）",
                                      "framepipe: 名册同步完成（来源=legacy 开关 enabled=true 相机 2 台）"}));

  // The identity of the bindings roster.
  config::HubConfig roster_config;
  roster_config.cloud.supabase_url = cloud_.base_url();
  roster_config.cloud.supabase_anon_key = cloud_.anon_key();
  hub_ = make_hub(roster_config);
  hub_->roster().file().write_blocking()->entries.push_back(testing::active_cloud_binding(kOrg, kHubRow));
  pass();
  EXPECT_EQ(outcome_lines().back(), "framepipe: 名册同步完成（来源=roster 开关 enabled=true 相机 2 台）");
}

TEST_F(FrameRosterTest, WithoutAnIdentityOrAHubRowNothingIsAsked) {
  // A row id of white space only names no row either: it would ask for the rows of "hub_id=eq.%20".
  // It is the "no_row_id" outcome, logged once per change of outcome. (An empty id leaves the
  // identity unresolved: silent.)
  const std::string skipped = "framepipe: 名册同步跳过：快照已解析但缺 Hub 行 id，下轮再来";
  const struct {
    const char* row_id;
    bool logged;
  } cases[] = {{" ", true}, {"\t \u3000\u00a0", true}, {"", false}};
  std::size_t logged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.row_id));
    hub_ = make_hub(testing::paired_cloud_config(cloud_.base_url(), cloud_.anon_key(), kOrg, c.row_id));
    pass();
    pass();
    const auto lines = outcome_lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(logged), lines.end()),
              c.logged ? std::vector<std::string>{skipped} : std::vector<std::string>{});
    logged = lines.size();
    EXPECT_TRUE(cloud_.log({{"kind", "http"}}).empty());
    EXPECT_FALSE(roster());
  }
  // No identity at all: silent.
  hub_ = make_hub(config::HubConfig{});
  pass();
  EXPECT_EQ(outcome_lines().size(), logged);
  EXPECT_TRUE(cloud_.log({{"kind", "http"}}).empty());
  EXPECT_FALSE(roster());
}

TEST_F(FrameRosterTest, AFailedCameraFetchKeepsThePreviousRoster) {
  struct Case {
    const char* table;
    const char* warning;
  };
  const Case cases[] = {
      {"vision_cameras",
       "framepipe: vision 名册拉取失败（保留旧名册，下轮重试）：Supabase 503 Service Unavailable: down"},
      {"pack_cameras", "framepipe: pack 名册拉取失败（保留旧名册，下轮重试）：Supabase 503 Service Unavailable: down"},
  };
  cloud_.insert_rows("vision_cameras", vision_row(kCam1, "active"));
  pass();
  const auto before = roster();
  ASSERT_TRUE(before);
  cloud_.insert_rows("vision_cameras", vision_row(kCam2, "active"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const std::size_t warned = log_.messages("WARN").size();
    cloud_.clear_log();
    const std::string fault = cloud_.add_fault(
        {{"method", "GET"}, {"path", std::string("/rest/v1/") + c.table}, {"status", 503}, {"text", "down"}});
    clock_->advance(30s);
    pass();
    cloud_.control("DELETE", "/control/faults/" + fault);
    const std::vector<std::string> warnings = log_.messages("WARN");
    EXPECT_EQ(std::vector<std::string>(warnings.begin() + static_cast<std::ptrdiff_t>(warned), warnings.end()),
              (std::vector<std::string>{c.warning}));
    EXPECT_EQ(roster(), before);
    EXPECT_EQ(requests("vision_cameras").size(), 1u);
  }
  pass();
  EXPECT_EQ(roster()->cameras.size(), 2u);
}

TEST_F(FrameRosterTest, TheFramePipeFollowsTheRosterTheLoopStores) {
  {
    auto live = hub_->config.write_blocking();
    live->frame_pipeline.enabled = true;
    live->frame_pipeline.cameras = {rtsp_entry(kCam3, true), rtsp_entry(kCam4, true)};
  }
  cloud_.insert_rows("vision_cameras", vision_row(kCam1, "registered"));
  FramePipe pipe(hub_, FramePipeOptions{.tick_wait = 0ms});
  const auto shared = hub_->framepipe.get();
  runtime_.block_on(pipe.tick());
  EXPECT_EQ(shared->status().roster_source, "local");
  EXPECT_EQ(shared->status().roster_count, 2u);

  set_switch(kOrgKey, json(true));
  auto loop = runtime::TaskHandle::spawn(runtime_.executor(),
                                         frame_pipeline_roster_loop(hub_, FrameRosterOptions{.period = 1ms}));
  ASSERT_TRUE(testing::eventually([&] { return roster().has_value(); }));
  runtime_.block_on(pipe.tick());
  EXPECT_EQ(shared->status().roster_source, "cloud");
  EXPECT_TRUE(shared->status().enabled);
  EXPECT_EQ(shared->status().roster_count, 1u);

  // Every pass reads the switch again.
  cloud_.update_rows("platform_config", {{"key", kOrgKey}}, {{"value", false}});
  ASSERT_TRUE(testing::eventually([&] { return !roster()->enabled; }));
  loop.abort();
  ASSERT_TRUE(testing::eventually([&] { return loop.finished(); }));
  runtime_.block_on(pipe.tick());
  EXPECT_EQ(shared->status().roster_source, "cloud");
  EXPECT_FALSE(shared->status().enabled);
}

}  // namespace
}  // namespace corvane::frame_pipe
