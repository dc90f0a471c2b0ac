// The shared frame pipe records (push board, capture statuses, roster), the status object and the
// conversions the roster loop uses.
#include "core/frame_pipe/frame_records.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/task_runtime.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/run_coro.hpp"

namespace corvane::frame_pipe {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const WallTime kRecordBase{std::chrono::seconds{1'700'000'000}};

TEST(PushBoard, KeepsOneRequestPerCameraFiveSecondsApart) {
  auto clock = std::make_shared<TestClock>(kRecordBase);
  FramePipeShared shared(clock);
  shared.request_frame_push("pack", "c1", "roster_enable");
  shared.request_frame_push("pack", "c1", "record_state");
  shared.request_frame_push("vision", "nvr:ch:2", "detect_event");
  EXPECT_EQ(shared.take_due_push_requests(),
            (std::vector<FramePush>{{"pack", "c1", "record_state"}, {"vision", "nvr:ch:2", "detect_event"}}));
  EXPECT_TRUE(shared.take_due_push_requests().empty());

  // Taken 3 s ago: stays pending until 5 whole seconds have passed.
  clock->advance(3s);
  shared.request_frame_push("pack", "c1", "roster_disable");
  EXPECT_TRUE(shared.take_due_push_requests().empty());
  clock->advance(1999ms);
  EXPECT_TRUE(shared.take_due_push_requests().empty());
  clock->advance(1ms);
  EXPECT_EQ(shared.take_due_push_requests(), (std::vector<FramePush>{{"pack", "c1", "roster_disable"}}));

  // A shorter window where a test asks for one.
  FramePipeShared quick(clock, 1s);
  quick.request_frame_push("pack", "c1", "a");
  EXPECT_EQ(quick.take_due_push_requests().size(), 1u);
  quick.request_frame_push("pack", "c1", "b");
  clock->advance(1s);
  EXPECT_EQ(quick.take_due_push_requests(), (std::vector<FramePush>{{"pack", "c1", "b"}}));
}

TEST(FrameStatusMap, FailuresAndSuccessesTouchTheirOwnFields) {
  FramePipeShared shared(std::make_shared<TestClock>(kRecordBase));
  testing::run_coro(shared.record_frame_error("pack", "c1", "FRAME_CAPTURE_FAILED", kRecordBase));
  testing::run_coro(shared.record_frame_ok("pack", "c1", kRecordBase + 1s));
  testing::run_coro(shared.record_frame_ok("vision", "c0", kRecordBase + 2s));
  testing::run_coro(shared.record_frame_error("vision", "c0", "FRAME_UPLOAD_FAILED", kRecordBase + 3s));
  const auto entries = testing::run_coro(shared.frame_status_entries_for_tests());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "pack:c1");
  EXPECT_EQ(entries[0].second, (CameraFrameStatus{kRecordBase + 1s, kRecordBase, std::nullopt}));
  EXPECT_EQ(entries[1].first, "vision:c0");
  EXPECT_EQ(entries[1].second, (CameraFrameStatus{kRecordBase + 2s, kRecordBase + 3s, "FRAME_UPLOAD_FAILED"}));
}

TEST(EffectiveRoster, AStoredCloudRosterBeatsTheConfiguredOne) {
  const std::vector<config::FrameCameraEntry> local{
      {"pack", "c1", config::FrameSourceKind::kUsbSnapshot, "/x", true, {}}};
  EXPECT_EQ(framepipe_effective_roster(local, true, std::nullopt), (EffectiveRoster{local, true, "local"}));
  const CloudFrameRoster cloud{{}, kRecordBase, false};
  EXPECT_EQ(framepipe_effective_roster(local, true, cloud), (EffectiveRoster{{}, false, "cloud"}));
}

TEST(FramePipeStatusObject, ListsTheFirstFiftyCamerasByKey) {
  EXPECT_EQ(framepipe_status(FramePipeStatus{}, {}), std::nullopt);

  FramePipeStatus status;
  status.roster_source = "local";
  EXPECT_EQ(framepipe_status(status, {}),
            json::parse(R"({"v":1,"enabled":false,"roster_source":"local","roster_count":0,"last_roster_sync_at":null,
                            "last_flush_ok_at":null,"cameras":[]})"));
  EXPECT_EQ(framepipe_status(status, {})->dump().substr(0, 12), R"({"cameras":[)");

  status.enabled = true;
  status.roster_count = 60;
  status.last_roster_sync_at = kRecordBase + 250ms;
  status.last_flush_ok_at = kRecordBase;
  std::vector<std::pair<std::string, CameraFrameStatus>> cameras;
  for (int i = 0; i < 60; ++i) cameras.emplace_back(fmt::format("pack:c{:02}", i), CameraFrameStatus{});
  cameras[0].second = CameraFrameStatus{kRecordBase, kRecordBase + 1ns, "FRAME_CAPTURE_FAILED"};
  const json object = *framepipe_status(status, cameras);
  ASSERT_EQ(object["cameras"].size(), 50u);
  EXPECT_EQ(object["cameras"][49]["camera"], "pack:c49");
  EXPECT_EQ(object["cameras"][0], json::parse(R"({"camera":"pack:c00","last_ok_at":"2023-11-14T22:13:20+00:00",
      "last_err_at":"2023-11-14T22:13:20.000000001+00:00","last_err_code":"FRAME_CAPTURE_FAILED"})"));
  EXPECT_EQ(object["cameras"][1],
            json::parse(R"({"camera":"pack:c01","last_ok_at":null,"last_err_at":null,"last_err_code":null})"));
  EXPECT_EQ(object["last_roster_sync_at"], "2023-11-14T22:13:20.250+00:00");
  EXPECT_EQ(object["roster_count"], 60);
  // Camera history alone also gives an object.
  EXPECT_TRUE(framepipe_status(FramePipeStatus{}, {cameras[0]}));
}

TEST(ParseSwitchValue, ReadsBooleansTextsAndObjects) {
  const struct {
    json value;
    SwitchValue expected;
  } cases[] = {
      {true, SwitchValue::kYes},
      {false, SwitchValue::kNo},
      {" TRUE\t", SwitchValue::kYes},
      {"False", SwitchValue::kNo},
      {"yes", SwitchValue::kUnknown},
      {"", SwitchValue::kUnknown},
      {1, SwitchValue::kUnknown},
      {nullptr, SwitchValue::kUnknown},
      {json::array({true}), SwitchValue::kUnknown},
      {{{"enabled", true}}, SwitchValue::kYes},
      {{{"enabled", false}}, SwitchValue::kNo},
      {{{"enabled", "true"}}, SwitchValue::kUnknown},
      {json::object(), SwitchValue::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_switch_value(c.value), c.expected) << c.value.dump();
}

TEST(VisionCameraFrameEntry, MapsTheRowsKindAddressAndStatus) {
  const auto row = [](std::string type, std::optional<std::string> ref, std::optional<std::string> sub,
                      std::optional<std::string> nvr, std::string status) {
    vision::VisionCameraRow r;
    r.id = "cam-1";
    r.source_type = std::move(type);
    r.source_ref = std::move(ref);
    r.stream_sub = std::move(sub);
    r.nvr_host = std::move(nvr);
    r.status = std::move(status);
    return r;
  };
  using K = config::FrameSourceKind;
  const struct {
    vision::VisionCameraRow row;
    config::FrameCameraEntry entry;
  } cases[] = {
      {row("nvr_channel", "rtsp://n/1", "rtsp://n/sub", "Nvr1", "active"),
       {"vision", "cam-1", K::kNvrChannel, "rtsp://n/sub", true, "Nvr1"}},
      {row("direct_rtsp", "rtsp://c/main", std::nullopt, std::nullopt, "active"),
       {"vision", "cam-1", K::kDirectRtsp, "rtsp://c/main", true, std::nullopt}},
      {row("onvif", std::nullopt, std::nullopt, std::nullopt, "registered"),
       {"vision", "cam-1", K::kDirectRtsp, "", false, std::nullopt}},
      {row("usb_hub", "/dev/video0", "rtsp://x", std::nullopt, "active"),
       {"vision", "cam-1", K::kUsbSnapshot, "", true, std::nullopt}},
      {row("direct_rtsp", "rtsp://c", std::nullopt, std::nullopt, "Active"),
       {"vision", "cam-1", K::kDirectRtsp, "rtsp://c", false, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(vision_camera_frame_entry(c.row), c.entry) << c.row.source_type;
}

TEST(LumetraSnapshotPath, FindsTheCamerasFolder) {
  config::LumetraSection single;
  single.segments_dir = "/data/lm";
  single.camera_id = " cam-9 ";
  config::LumetraSection listed;
  listed.segments_dir = "/data/lm";
  config::LocalCameraEntry first;
  first.local_key = "k1";
  first.camera_id = "cam/1";
  config::LocalCameraEntry second;
  second.local_key = "k2";
  listed.cameras = {first, second};
  const struct {
    const char* name;
    const config::LumetraSection& section;
    const char* id;
    std::optional<std::filesystem::path> path;
  } cases[] = {
      {"single camera, trimmed id", single, "cam-9", std::filesystem::path("/data/lm/snapshot.jpg")},
      {"single camera, untrimmed id", single, " cam-9 ", std::nullopt},
      {"listed camera", listed, "cam/1", std::filesystem::path("/data/lm/cam_1/snapshot.jpg")},
      {"unknown id", listed, "k2", std::nullopt},
      {"empty id", listed, "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lumetra_snapshot_path(c.section, c.id), c.path) << c.name;
}

}  // namespace
}  // namespace corvane::frame_pipe
