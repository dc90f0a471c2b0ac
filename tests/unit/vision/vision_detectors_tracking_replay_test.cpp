// The vehicle presence detector end to end against Debian's ffmpeg and OpenCV: a replayed clip
// through the real frame pump, the worker started by reconcile and a real model from the store,
// into an outbox line naming the dock zone.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/env/ffmpeg_locate.hpp"
#include "core/hub/edge_state.hpp"
#include "core/records/detect_outbox.hpp"
#include "core/vision/detectors/yolox_backend.hpp"
#include "core/vision/ingest/vision_camera_row.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "core/vision/workers/vision_detect_runtime.hpp"
#include "core/vision/workers/vision_detect_worker.hpp"
#include "tests/fakes/fake_tick_source.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/model_files.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::vision {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::eventually;
using corvane::testing::generated_model;
using corvane::testing::ManualTicks;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using nlohmann::json;

json zone(const std::string& id, const std::string& kind, double x, double y, double w, double h) {
  return json{{"id", id}, {"kind", kind}, {"roi", {{"x", x}, {"y", y}, {"w", w}, {"h", h}}}};
}

class VehiclePresenceReplay : public corvane::testing::ModelFiles {
 protected:
  // A failing ASSERT returns from the test body early, so the worker may still be running here.
  // shutdown() is called while the ring, the model store and the work folder still exist; runtime_
  // is null if the test failed before making it.
  ~VehiclePresenceReplay() override {
    if (runtime_) runtime_->shutdown();
  }

  ScopedEnv tz_{"TZ", "UTC"};
  ScopedEnv ffmpeg_{corvane::env::kFfmpegOverrideVariable, "/usr/bin/ffmpeg"};
  TempDir work_;
  // Members are built in this order and destroyed in reverse. The ring's folder lies under work_,
  // so work_ has to come first.
  std::shared_ptr<VisionRingState> ring_ =
      new_vision_ring_index(RingSettings{work_.path() / "vision-ring", 600, 2}, true, true);
  std::unique_ptr<ModelStore> models_;
  // Declared after models_ so that it is destroyed before it: the worker's loaders are made from
  // *models_.
  std::shared_ptr<DetectionRuntime> runtime_;
};

TEST_F(VehiclePresenceReplay, ARedSquareStoppingInTheDockZoneBecomesADockEventOfThatZone) {
  // Grey 1280x720; from 2 s a 192 px red square in the lower right third, staying.
  const fs::path clip = work_.path() / "dock.mp4";
  // The square covers 960 to 1152 of 1280 across and 500 to 692 of 720 down, so its centre is near
  // (0.83, 0.83). That is inside dock-a, which spans 0.6 to 1.0 both ways, and clear of yard-b,
  // which ends at 0.4.
  corvane::testing::make_media({"-f", "lavfi", "-i", "color=c=gray:s=1280x720:r=10:d=6", "-f", "lavfi", "-i",
                                "color=c=red:s=192x192:r=10:d=6", "-filter_complex",
                                "[0:v][1:v]overlay=x=960:y=500:enable='gte(t,2)'", "-c:v", "libx264", "-preset",
                                "ultrafast", "-pix_fmt", "yuv420p", clip.string()});
  VisionCameraRow row;
  row.id = "cam-1";
  row.adapter_code = "file_replay";
  row.source_ref = clip.string();
  ring_->with_registry([&](IngestRegistry& registry) { registry.rows = {row}; });

  // The red-object net answers as yolox_s, the model vehicle presence is built with.
  pin("yolox_s", generated_model("yolox_red_640.onnx"));
  models_ = opencv_store();
  ManualTicks ticks;
  DetectionWorkerOptions worker;
  worker.ticks = ticks.factory();
  worker.loaders = detector_loaders(*models_);
  DetectionRuntimeOptions options;
  options.compute_threads = 1;
  options.worker = detection_worker_body(std::move(worker));
  runtime_ =
      new_detection_runtime(work_.path() / "config", ring_, std::make_shared<edge::EdgeState>(), std::move(options));

  CameraDetectConfig plan;
  plan.camera_id = "cam-1";
  plan.organization_id = "org-1";
  plan.config_fingerprint = "0123456789abcdef";
  // The flat background would read as occluded: the health detectors are off.
  plan.detect_config =
      json{{"detectors",
            {{"vehicle_presence",
              {{"persistence_s", 0},
               {"zones",
                json::array({zone("dock-a", "dock", 0.6, 0.6, 0.4, 0.4), zone("yard-b", "yard", 0, 0, 0.4, 0.4)})}}},
             {"camera_occlusion", {{"enabled", false}}},
             {"camera_offline", {{"enabled", false}}}}}};
  // block_on waits for the reconcile to finish, so the handle can be read right after it; at()
  // throws if no worker was started for cam-1.
  runtime_->tasks().block_on(reconcile_detection_workers({plan}, runtime_));
  const DetectionWorkerHandle handle = runtime_->workers().read_blocking()->at("cam-1");

  const auto entries = [&] { return records::load_detect_outbox(runtime_->folder()); };
  const auto dock_event = [&] {
    for (const auto& entry : entries()) {
      if (entry.payload.value("event_type", "") == "ops_3") return true;
    }
    return false;
  };
  // Each poll gives one tick and then loads the outbox again; a tick that returns false skips the
  // load. The limit is wide because decoding and inference are real.
  ASSERT_TRUE(eventually([&] { return ticks.tick() && dock_event(); }, 120s));

  bool dock_seen = false;
  for (const auto& entry : entries()) {
    // Entries of other event types are allowed, since a dock is reported under ops_6 as well as
    // ops_3, but none of them may name the yard.
    const json& ref = entry.payload.at("business_ref").at("ref");
    EXPECT_NE(ref, "yard-b") << entry.payload.dump();
    if (entry.payload.at("event_type") != "ops_3") continue;
    dock_seen = true;
    EXPECT_EQ(ref, "dock-a") << entry.payload.dump();
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(entry.keyframe_file) << entry.payload.dump();
    EXPECT_TRUE(fs::exists(runtime_->folder() / *entry.keyframe_file));
  }
  EXPECT_TRUE(dock_seen);

  // The flag goes up before the tick, so a worker woken by that tick finds it already set.
  handle.stop->store(true);
  ASSERT_TRUE(ticks.tick());
  ASSERT_TRUE(runtime_->tasks().block_on(handle.task.wait_ended(60s)));
  // Polled, because the ffmpeg child may take a moment to disappear after the task has ended.
  EXPECT_TRUE(eventually([] { return corvane::testing::own_ffmpeg_children().empty(); }));
}

}  // namespace
}  // namespace corvane::vision
