// The Lumetra actions while the program records: the supervisor, gated open by the cloud switch and
// a camera row set through the main runtime, records a lavfi camera with Debian's ffmpeg, and a
// page reads the recorder's status and preview picture over the loopback local API.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/lumetra/recorder/recorder_tasks.hpp"
#include "core/lumetra/recorder/snapshot.hpp"
#include "core/lumetra/supervisor.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/unit/ws/lumetra_actions_fixture.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kRealFfmpeg = "/usr/bin/ffmpeg";
// Recording starts within a cycle; the first preview needs a closed segment and the recorder's
// preview cadence. Both come far sooner on an idle machine.
constexpr std::chrono::seconds kDeadline{120};

class LumetraActionsRecordingTest : public LumetraActionsTest {
 protected:
  LumetraActionsRecordingTest() {
    // The recorder times its child and the preview on the machine's clocks.
    hub_clock_ = nullptr;
    // Runs that write a file (recording, preview) are Debian's ffmpeg; the device listing stays
    // scripted.
    ffmpeg_.set_exec_on("-y", kRealFfmpeg);
  }

  fs::path folder() const { return dir_.path() / "rec"; }

  // The page's camera "cam-1" as a small lavfi source with short segments, and the coordinates of
  // the hub's cloud row (nothing is sent: the supervisor gets no cloud hooks).
  config::HubConfig recording_config() const {
    config::HubConfig config = lumetra_config();
    config.cloud.supabase_url = "https://backend.invalid";
    config.cloud.supabase_anon_key = "anon-key";
    config.cloud.organization_id = "org-1";
    config.cloud.hub_row_id = "hub-row-1";
    config.lumetra.source_type = "lavfi";
    config.lumetra.device = "testsrc";
    config.lumetra.width = 320;
    config.lumetra.height = 240;
    config.lumetra.fps = 10;
    config.lumetra.segment_seconds = 4;
    config.lumetra.live_enabled = false;  // the live tap would listen on a fixed port
    config.lumetra.segments_dir = folder().string();
    return config;
  }

  // The supervisor as the program runs it, on a runtime of its own.
  void start_supervisor() {
    lumetra::SupervisorHooks hooks;
    hooks.start_recorder = lumetra::spawn_lumetra_recorder;
    supervisor_.emplace(2, "supervisor");
    supervisor_->spawn(lumetra::lumetra_supervisor_task(state_, std::move(hooks)));
  }

  // Ends before the fixture's members: its tasks end before what they use.
  std::optional<runtime::TaskRuntime> supervisor_;
};

bool lists_recording_camera(const json& data, const std::string& camera_id) {
  if (!data.is_object() || !data.contains("cameras") || !data.at("cameras").is_array()) return false;
  for (const json& camera : data.at("cameras")) {
    if (camera.is_object() && camera.value("camera_id", json()) == camera_id &&
        camera.value("state", json()) == "recording") {
      return true;
    }
  }
  return false;
}

TEST_F(LumetraActionsRecordingTest, PageReadsTheRecordingAndItsPreview) {
  ASSERT_TRUE(fs::exists(kRealFfmpeg)) << "Debian's ffmpeg is a dependency of the tests";
  const WallTime began = system_clock().wall_now();
  start_lumetra(recording_config());
  lumetra::PackCameraRow row;
  row.id = "cam-1";
  row.enabled = true;
  row.station_id = "st-1";
  run_coro(runtime_->set_cloud_recording_switch(true));
  run_coro(runtime_->set_roster_identity(lumetra::RosterIdentity{"org-1", "hub-row-1"}));
  run_coro(runtime_->set_roster_rows({row}));
  start_supervisor();

  // The runtime is watched first: every request to the page's server is a log line.
  EXPECT_TRUE(eventually(
      [&] {
        const auto cameras = run_coro(runtime_->lumetra_camera_list());
        return !cameras.empty() && cameras.front().state == "recording";
      },
      kDeadline));
  json status;
  EXPECT_TRUE(eventually(
      [&] {
        status = ask("lumetra.status")["data"];
        return status.is_object() && status.value("state", json()) == "recording" &&
               lists_recording_camera(status, "cam-1");
      },
      kDeadline))
      << status.dump();
  EXPECT_EQ(status["recording"], true);
  EXPECT_EQ(status["enabled"], true);
  const std::optional<std::uint32_t> recorder = run_coro(runtime_->recorder_pid());
  ASSERT_TRUE(recorder);
  EXPECT_THAT(own_ffmpeg_children(), ::testing::Contains(static_cast<pid_t>(*recorder)));

  // The preview is taken from the recording itself, 480 pixels wide.
  EXPECT_TRUE(eventually([&] { return fs::exists(folder() / std::string(lumetra::kSnapshotFileName)); }, kDeadline));
  json snapshot;
  EXPECT_TRUE(eventually(
      [&] {
        snapshot = ask("lumetra.snapshot")["data"];
        return snapshot.is_object() && snapshot.value("image_base64", json()).is_string();
      },
      kDeadline))
      << snapshot.dump();
  ASSERT_TRUE(snapshot["image_base64"].is_string());
  const auto picture = base64_decode(snapshot["image_base64"].get<std::string>());
  ASSERT_TRUE(picture);
  EXPECT_EQ(jpeg_width(*picture), 480);
  ASSERT_TRUE(snapshot["captured_at"].is_string()) << snapshot.dump();
  const Result<WallTime> captured = parse_rfc3339(snapshot["captured_at"].get<std::string>());
  ASSERT_TRUE(captured) << snapshot.dump();
  EXPECT_GE(*captured, began - 1s);  // file times are whole seconds on some file systems
  EXPECT_LE(*captured, system_clock().wall_now());

  // Ending the supervisor's runtime ends its recorder: no ffmpeg of this process is left.
  supervisor_.reset();
  EXPECT_TRUE(eventually([] { return own_ffmpeg_children().empty(); }, kDeadline));
}

}  // namespace
}  // namespace corvane::testing
