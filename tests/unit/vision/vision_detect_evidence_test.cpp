// The detection worker and its output handling against Debian's ffmpeg: a replayed clip through the
// real frame pump into an outbox line, and an ended intrusion's clip cut from real ring segments.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/env/ffmpeg_locate.hpp"
#include "core/hub/edge_state.hpp"
#include "core/records/detect_outbox.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/vision/ingest/ring_writer.hpp"
#include "core/vision/ingest/vision_camera_row.hpp"
#include "core/vision/workers/vision_detect_worker.hpp"
#include "core/vision/workers/vision_post.hpp"
#include "tests/fakes/fake_detector.hpp"
#include "tests/fakes/fake_tick_source.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/lumetra/segment_support.hpp"

namespace corvane::vision {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::lumetra::testing_support::segment_name;
using corvane::lumetra::testing_support::set_modified;
using corvane::testing::eventually;
using corvane::testing::FakeDetectorFactory;
using corvane::testing::ManualTicks;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using nlohmann::json;

// Fixture for tests that run the real detection runtime inside a temporary folder. The runtime is
// not made in the set-up: a test first puts its camera row or ring segments in place and then
// calls make_runtime().
class DetectionEvidence : public ::testing::Test {
 protected:
  ~DetectionEvidence() override {
    // This body runs before any member is destroyed, so the runtime stops while ring_ and dir_
    // still exist. The check covers a test that ended before make_runtime().
    if (runtime_) runtime_->shutdown();
  }

  void make_runtime() {
    DetectionRuntimeOptions options;
    options.compute_threads = 1;
    runtime_ = new_detection_runtime(dir_ / "config", ring_, std::make_shared<edge::EdgeState>(), std::move(options));
  }

  // Both variables are declared ahead of the other members, so they are set before the ring index
  // is made and outlive the runtime.
  ScopedEnv tz_{"TZ", "UTC"};
  ScopedEnv ffmpeg_{corvane::env::kFfmpegOverrideVariable, "/usr/bin/ffmpeg"};
  TempDir dir_;
  // Its initialiser uses dir_, so it has to stay declared after it. make_runtime() hands the same
  // index to the runtime, which is why rows put in through ring_ reach the worker.
  std::shared_ptr<VisionRingState> ring_ =
      new_vision_ring_index(RingSettings{dir_ / "vision-ring", 600, 2}, true, true);
  std::shared_ptr<DetectionRuntime> runtime_;
};

// Whether the middle pixel is clearly red.
bool red_in_the_middle(const DetectorFrame& frame) {
  // Three bytes a pixel, row by row: in a 320x240 frame the middle is (120 * 320 + 160) * 3 = byte
  // 115680.
  const std::size_t at = (std::size_t{frame.height / 2} * frame.width + frame.width / 2) * 3;
  // The size is tested first, so an empty or short buffer gives false instead of a read past its
  // end. The colour limits are loose because H.264 and JPEG both change pixel values.
  return frame.rgb.size() >= at + 3 && frame.rgb[at] > 150 && frame.rgb[at + 2] < 100;
}

TEST_F(DetectionEvidence, AReplayTurningRedBecomesOneOutboxLineWithAFullSizeKeyframe) {
  const fs::path clip = dir_ / "blue-red.mp4";
  corvane::testing::make_media(
      {"-f", "lavfi", "-i",
       "color=c=blue:s=320x240:r=25:d=1[a];color=c=red:s=320x240:r=25:d=1[b];[a][b]concat=n=2:v=1:a=0", "-c:v",
       "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip.string()});
  VisionCameraRow row;
  row.id = "cam-1";
  row.adapter_code = "file_replay";
  row.source_ref = clip.string();
  // The plan further down carries only ids and detector settings; the clip's path is given to the
  // worker through this registry row alone.
  ring_->with_registry([&](IngestRegistry& registry) { registry.rows = {row}; });
  make_runtime();

  // Only zone_activity is faked and the fallback makes nothing, so the health detectors are absent
  // and a line in the outbox can come from no other detector.
  FakeDetectorFactory factory({"zone_activity"}, FakeDetectorFactory::nothing());
  factory.respond_for("zone_activity", [](const DetectorFrame* frame, WallTime) {
    if (frame == nullptr) return std::vector<DetectorOutput>{};
    // The answer depends on the pixels: it stays inactive through the blue second and turns active
    // once a red frame has come through the pump.
    return std::vector<DetectorOutput>{{"zone_activity", "", 0.9f, json::object(), red_in_the_middle(*frame)}};
  });
  ManualTicks ticks;
  DetectionWorkerOptions options;
  options.ticks = ticks.factory();
  options.factory = factory.function();
  CameraDetectConfig plan;
  plan.camera_id = "cam-1";
  plan.organization_id = "org-1";
  // Zero overrides the manifest's 5 s, so the event need not last before it is reported.
  plan.detect_config = json{{"detectors", {{"zone_activity", {{"persistence_s", 0}}}}}};
  auto stop = std::make_shared<std::atomic<bool>>(false);
  runtime::TaskHandle task = runtime::TaskHandle::spawn(runtime_->tasks().executor(),
                                                        run_detection_worker(plan, runtime_, stop, std::move(options)));

  const auto pending = [&] {
    return runtime_->tasks().block_on(records::detection_outbox_pending(runtime_->outbox()));
  };
  // Each poll gives the worker one tick and then reads the outbox, so the clip advances with the
  // polling and not with a fixed sleep.
  ASSERT_TRUE(eventually([&] { return ticks.tick() && !pending().empty(); }));
  stop->store(true);
  // The flag is set first and then one more tick is given, so that a worker waiting for its next
  // tick wakes and sees it.
  ASSERT_TRUE(ticks.tick());
  // The worker has to be finished before the file is read, or the count below could race with a
  // write.
  ASSERT_TRUE(runtime_->tasks().block_on(task.wait_ended(60s)));

  const std::string lines = read_file(runtime_->folder() / "outbox.jsonl");
  // One newline means that the red frames after the first one added no second line for the same
  // event.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  const auto entries = pending();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].payload["event_type"], "zone_activity");
  ASSERT_TRUE(entries[0].keyframe_file);
  auto keyframe = decode_jpeg_frame(read_file(runtime_->folder() / *entries[0].keyframe_file), WallTime{});
  ASSERT_TRUE(keyframe) << keyframe.error().text;
  EXPECT_EQ(keyframe->width, 320u);
  EXPECT_EQ(keyframe->height, 240u);
  EXPECT_TRUE(red_in_the_middle(*keyframe));
}

TEST_F(DetectionEvidence, AnEndedIntrusionGetsAClipReachingAMinutePastItsLastSighting) {
  // Four 2 s segments, ten minutes ago.
  const WallTime first = std::chrono::floor<std::chrono::seconds>(system_clock().wall_now()) - 600s;
  const fs::path made = dir_ / "made";
  fs::create_directories(made);
  // Ten frames a second with a key frame every ten gives one key frame a second. Segments can only
  // be cut at key frames, so the 8 s split cleanly into part00 to part03.
  corvane::testing::make_media({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10", "-t", "8", "-c:v", "libx264",
                                "-preset", "ultrafast", "-g", "10", "-f", "segment", "-segment_time", "2",
                                "-reset_timestamps", "1", (made / "part%02d.mp4").string()});
  const fs::path ring = camera_ring_dir(dir_ / "vision-ring", "cam-1");
  fs::create_directories(ring);
  for (int i = 0; i < 4; ++i) {
    const WallTime start = first + std::chrono::seconds(2 * i);
    const fs::path target = ring / segment_name(start);
    fs::rename(made / fmt::format("part{:02d}.mp4", i), target);
    // The name carries the segment's start and the modification time its end. A rename keeps the
    // time at which ffmpeg wrote the file, which would be ten minutes too late.
    set_modified(target, start + 2s);
  }
  make_runtime();

  // Last seen 55 s before the ring's first segment and no end: only "last seen + 60 s" reaches it.
  EventEpisode episode;
  episode.event_id = "0b6f4a8e-3c1d-4f5e-9a7b-2d8c6e4f1a3b";
  episode.code = "intrusion";
  episode.category = "security";
  episode.priority = "P1";
  episode.status = "recovered";
  episode.detector_code = "intrusion";
  episode.started_at = first - 200s;
  // With the added minute the window ends at first + 5 s, inside the third segment (4 s to 6 s).
  // Without it the window would end 55 s before any footage.
  episode.last_seen = first - 55s;
  EventContext context;
  context.organization_id = "org-1";
  context.camera_id = "cam-1";
  // block_on returns when the coroutine has ended, so the outbox can be read at once, without
  // polling.
  runtime_->tasks().block_on(consolidate_event_evidence({guard_action::Recovered{episode}}, {}, std::nullopt,
                                                        std::nullopt, runtime_, context,
                                                        EventKey{"cam-1", "intrusion", ""}));
  const auto entries = runtime_->tasks().block_on(records::detection_outbox_pending(runtime_->outbox()));
  ASSERT_EQ(entries.size(), 1u);
  const json& payload = entries[0].payload;
  EXPECT_EQ(payload["evidence_tier"], "edge_clip");
  const std::string clip_ref = payload["clip_ref"].get<std::string>();
  // The reference is a bare file name made from the event id; the clips folder has to be put in
  // front of it to open the file.
  EXPECT_EQ(clip_ref, episode.event_id + ".mp4");
  const fs::path clip = detection_clips_dir(runtime_->folder()) / clip_ref;
  ASSERT_TRUE(fs::exists(clip));
  // A container with hardly any pictures in it would also exist, so the size is checked too.
  EXPECT_GT(fs::file_size(clip), 4096u);
}

}  // namespace
}  // namespace corvane::vision
