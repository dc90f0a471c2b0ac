/*
 * Runs the real detection worker one tick at a time and checks what it leaves in the outbox, the
 * shared tables, the files and the log. Detectors, tick source, clock and pump are fakes, while
 * runtime, outbox and keyframe files are real. A test scripts the detectors' outputs, calls start,
 * publishes a frame into the slot the worker gave its pump, then alternates between advancing the
 * clock and ticking. Time moves only through the clock, so ages, holds and thresholds can be hit
 * to the millisecond. Scripts and pause files must be in place before start.
 */
#include "core/vision/workers/vision_detect_worker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hub/edge_state.hpp"
#include "core/records/detect_outbox.hpp"
#include "core/runtime/task_handle.hpp"
#include "tests/fakes/fake_detector.hpp"
#include "tests/fakes/fake_tick_source.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::vision {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::testing::eventually;
using corvane::testing::FakeDetector;
using corvane::testing::FakeDetectorFactory;
using corvane::testing::LogCapture;
using corvane::testing::ManualTicks;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using nlohmann::json;
using records::DetectOutboxEntry;

// Makes a frame of one colour, three bytes per pixel with only the first one set. The width serves
// as a name tag: tests decode a saved picture and tell by its width which frame it was.
std::shared_ptr<const DetectorFrame> picture_frame(std::uint32_t width, std::uint32_t height, std::uint8_t red) {
  auto frame = std::make_shared<DetectorFrame>();
  frame->width = width;
  frame->height = height;
  // The width is widened first, so the product is computed in size_t and can't wrap at 32 bits.
  frame->rgb.assign(std::size_t{width} * height * 3, 0);
  for (std::size_t i = 0; i < frame->rgb.size(); i += 3) frame->rgb[i] = red;
  return frame;
}

DetectorOutput out(std::string code, bool active, std::string subject = "") {
  return DetectorOutput{std::move(code), std::move(subject), 0.9f, json::object(), active};
}

// What the worker's pump saw: the slot it was handed, and whether it was aborted.
struct PumpRecord {
  std::mutex mutex;
  std::shared_ptr<FrameSlot> slot;
  bool aborted = false;
  int starts = 0;
};

// Keeps the slot until aborted. A plain function: the task outlives the worker's copy of the pump.
asio::awaitable<void> hold_slot(std::shared_ptr<PumpRecord> record, std::shared_ptr<FrameSlot> slot) {
  {
    // The lock is confined to this block and released before the first co_await. Held across a
    // suspension, it could be released on another thread and would block slot() for good.
    std::lock_guard lock(record->mutex);
    record->slot = std::move(slot);
    ++record->starts;
  }
  // The timer is set to the end of time, so in practice only a cancellation ends the wait.
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  try {
    co_await forever.async_wait(asio::use_awaitable);
  } catch (...) {
    std::lock_guard lock(record->mutex);
    record->aborted = true;
    // Passed on after it is noted, so that the task still ends as aborted rather than as finished
    // normally.
    throw;
  }
}

// A worker over a real runtime in a private folder, with fake detectors, manual ticks, a test
// clock and a pump that only hands the slot over (the test publishes the frames).
class DetectionWorker : public ::testing::Test {
 protected:
  explicit DetectionWorker(std::vector<std::string> fakes = {"camera_offline", "camera_occlusion", "dock_door_open",
                                                             "zone_activity"})
      : factory_(std::move(fakes), FakeDetectorFactory::nothing()) {
    DetectionRuntimeOptions options;
    options.compute_threads = 1;
    runtime_ = new_detection_runtime(dir_.path(), nullptr, std::make_shared<edge::EdgeState>(), std::move(options));
  }
  ~DetectionWorker() override {
    // The flag asks the worker to leave and the abort wakes it from whatever it awaits, such as a
    // tick that will not come.
    stop_->store(true);
    task_.abort();
    // The worker holds the runtime: it must have ended before the runtime stops, or its frame (and
    // with it the runtime) is never freed.
    EXPECT_TRUE(runtime_->tasks().block_on(task_.wait_ended(60s)));
    task_ = {};
    runtime_->shutdown();
  }

  static CameraDetectConfig plan(json detectors = json::object()) {
    CameraDetectConfig p;
    p.camera_id = "cam-1";
    p.organization_id = "org-1";
    p.name = "Dock";
    p.detect_config = json{{"detectors", std::move(detectors)}};
    return p;
  }

  void start(CameraDetectConfig p) {
    DetectionWorkerOptions options;
    options.clock = clock_;
    options.ticks = ticks_.factory();
    options.factory = factory_.function();
    // The lambda itself is no coroutine: it hands the record and the slot to hold_slot as
    // arguments, so nothing refers to the lambda once the task runs.
    options.pump = [record = pump_](std::string, std::shared_ptr<VisionRingState>, std::shared_ptr<FrameSlot> slot,
                                    StopFlag) { return hold_slot(record, std::move(slot)); };
    task_ = runtime::TaskHandle::spawn(runtime_->tasks().executor(),
                                       run_detection_worker(std::move(p), runtime_, stop_, std::move(options)));
  }

  // The slot once the pump has it.
  FrameSlot& slot() {
    // The worker starts its pump on another thread, so this waits for the handover. The reference
    // stays good afterwards because the record shares ownership of the slot.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(pump_->mutex);
      return pump_->slot != nullptr;
    }));
    std::lock_guard lock(pump_->mutex);
    return *pump_->slot;
  }
  // Waits for the pump first, so it can follow start directly. The frame gets its time from the
  // test clock, which makes its age exactly what the test advances afterwards.
  void publish(std::shared_ptr<const DetectorFrame> frame) { slot().publish(std::move(frame), *clock_); }
  // Tests read the results of a tick right after this call, without further waiting.
  void tick() { ASSERT_TRUE(ticks_.tick()); }
  bool ended() { return runtime_->tasks().block_on(task_.wait_ended(60s)); }
  std::vector<DetectOutboxEntry> entries() {
    return runtime_->tasks().block_on(records::detection_outbox_pending(runtime_->outbox()));
  }
  // Detectors are built on the worker's side after start, so the probe may take a moment to
  // appear.
  std::shared_ptr<FakeDetector::Probe> probe(std::string_view code) {
    EXPECT_TRUE(eventually([&] { return factory_.probe(code) != nullptr; }));
    return factory_.probe(code);
  }
  std::vector<bool> frames_seen(std::string_view code) {
    std::vector<bool> seen;
    for (const auto& call : probe(code)->calls()) seen.push_back(call.had_frame);
    return seen;
  }
  std::uint32_t decoded_width(const std::string& file) {
    // A picture that can't be decoded fails the test and gives width 0, which no test frame has.
    auto frame = decode_jpeg_frame(read_file(runtime_->folder() / file), WallTime{});
    EXPECT_TRUE(frame);
    return frame ? frame->width : 0;
  }

  TempDir dir_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  FakeDetectorFactory factory_;
  ManualTicks ticks_;
  std::shared_ptr<PumpRecord> pump_ = std::make_shared<PumpRecord>();
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<DetectionRuntime> runtime_;
  runtime::TaskHandle task_;
};

TEST(SamplingPeriod, FastestDetectorClampedToOneToEightPerSecond) {
  const auto period_of = [](std::vector<float> rates) {
    // Sized up front because the slots keep pointers into it; growing it inside the loop would
    // leave them dangling.
    std::vector<DetectorManifest> manifests(rates.size());
    std::vector<DetectorSlot> slots;
    for (std::size_t i = 0; i < rates.size(); ++i) {
      manifests[i].sample_fps = rates[i];
      slots.push_back(DetectorSlot{json::object(), &manifests[i], nullptr, false});
    }
    return sampling_period(slots).count();
  };
  // The highest rate counts, held between 1 and 8 per second, and the result is in whole
  // milliseconds. So 0.5 is raised to 1 and gives 1000, 2 and 5 give 1000 / 5 = 200, 12 is cut to
  // 8 and gives 125, and 3 gives 333.
  EXPECT_EQ(period_of({0.5f}), 1000);
  EXPECT_EQ(period_of({2.0f, 5.0f}), 200);
  EXPECT_EQ(period_of({12.0f}), 125);
  EXPECT_EQ(period_of({3.0f}), 333);
  // NaN is passed over: beside 2.0 it leaves 1000 / 2 = 500, and alone it leaves the lower limit
  // of 1 per second.
  EXPECT_EQ(period_of({std::numeric_limits<float>::quiet_NaN(), 2.0f}), 500);
  EXPECT_EQ(period_of({std::numeric_limits<float>::quiet_NaN()}), 1000);
  EXPECT_EQ(optional_cap_text(5.0f), "Some(5.0)");
  EXPECT_EQ(optional_cap_text(std::nullopt), "None");
}

TEST_F(DetectionWorker, AnEmptySetEndsAtOnceWithoutAPump) {
  auto log = LogCapture::of_target("corvane_core::vision::vision_detect_runtime");
  CameraDetectConfig p = plan();
  // Present but empty, which means no detectors at all. Left unset, as in the other tests, the
  // health detectors camera_offline and camera_occlusion run even with no detector configured.
  p.activations.emplace();
  start(std::move(p));
  ASSERT_TRUE(ended());
  EXPECT_TRUE(log.contains("vision detect: 相机 cam-1 无启用检测器，worker 不启动")) << log.messages();
  std::lock_guard lock(pump_->mutex);
  EXPECT_EQ(pump_->starts, 0);
  // No period means that the worker never got as far as asking for ticks.
  EXPECT_FALSE(ticks_.period());
}

TEST_F(DetectionWorker, OnlyFreshFramesReachTheDetectorsAndTheSameFrameIsReused) {
  start(plan());
  publish(picture_frame(8, 8, 10));
  tick();
  EXPECT_EQ(ticks_.period(), std::optional<std::chrono::milliseconds>(1000ms));
  clock_->advance(3s);  // exactly 3 s old: still fresh, and the same frame again
  tick();
  clock_->advance(1ms);
  tick();
  // The frame's ages at the three ticks are 0 s, 3 s and 3.001 s, so the limit of 3 s is
  // inclusive. On the third tick the detectors still run, but without a frame.
  EXPECT_EQ(frames_seen("camera_offline"), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(frames_seen("camera_occlusion"), (std::vector<bool>{true, true, false}));
  const auto calls = probe("camera_offline")->calls();
  // A reused frame keeps its own capture time, while now moves on with the clock.
  EXPECT_EQ(calls[0].captured_at, calls[1].captured_at);
  EXPECT_EQ(calls[2].now, clock_->wall_now());
}

TEST_F(DetectionWorker, SaturationThrottlesTheDoorDetectorUntilTheLoadFalls) {
  auto log = LogCapture::of_target("corvane_core::vision::vision_detect_runtime");
  start(plan({{"dock_door_open", {{"threshold_min", 5}}}}));
  (void)slot();
  // No frames at all: every evaluation (5 s apart, once 15 s of readings exist) is slow.
  for (int i = 0; i < 6; ++i) {
    tick();
    clock_->advance(5s);
  }
  // The loop ticks at 0, 5, 10, 15, 20 and 25 s, and this last tick falls at 30 s. Level 2 must be
  // reached by then, passing through level 1, since both log lines are expected.
  tick();
  {
    // The block ends the read access before the next tick, as the worker has to update this table
    // itself.
    auto table = runtime_->degrade().read_blocking();
    ASSERT_TRUE(table->contains("cam-1"));
    EXPECT_EQ(table->at("cam-1"), records::saturation_for_level(2, false));
  }
  EXPECT_TRUE(
      log.contains("vision detect: 相机 cam-1 饱和降级 level=1（运营采样上限 Some(5.0)fps，打包降采样建议=false）"));
  EXPECT_TRUE(
      log.contains("vision detect: 相机 cam-1 饱和降级 level=2（运营采样上限 Some(3.0)fps，打包降采样建议=false）"));

  const std::size_t door_before = probe("dock_door_open")->process_count();
  const std::size_t health_before = probe("camera_offline")->process_count();
  for (int i = 0; i < 5; ++i) {  // ticks 100 ms apart: the door runs once per 1/3 s
    clock_->advance(100ms);
    tick();
  }
  EXPECT_EQ(probe("camera_offline")->process_count() - health_before, 5u);
  // At level 2 the cap is 3 runs a second. The door last ran at 30 s, so it is due from 30.333 s:
  // the ticks at 30.1, 30.2 and 30.3 s skip it, 30.4 s runs it and 30.5 s is too soon again. The
  // health detector has no such cap and runs all 5 times.
  EXPECT_EQ(probe("dock_door_open")->process_count() - door_before, 1u);

  // Frames at 2 a second (target 1): fast evaluations bring the level down to 0.
  for (int i = 0; i < 400 && runtime_->degrade().read_blocking()->at("cam-1").level != 0; ++i) {
    // The limit of 400 rounds, 200 s on the test clock, only keeps the loop from running forever.
    // If the level is still above 0 by then, the check below fails.
    clock_->advance(500ms);
    publish(picture_frame(4, 4, 1));
    tick();
  }
  EXPECT_EQ(runtime_->degrade().read_blocking()->at("cam-1"), records::saturation_for_level(0, false));
  EXPECT_TRUE(log.contains("vision detect: 相机 cam-1 负载回落，饱和降级解除"));
  const std::size_t door_after = probe("dock_door_open")->process_count();
  for (int i = 0; i < 3; ++i) {
    clock_->advance(100ms);
    tick();
  }
  // With the cap gone the door runs on each tick again, even 100 ms apart.
  EXPECT_EQ(probe("dock_door_open")->process_count() - door_after, 3u);
}

TEST_F(DetectionWorker, AnActiveOcclusionDropsTheDoorOutputOfItsTick) {
  // Occlusion is active on the first tick only, so it suppresses the door output of that tick and
  // no later one.
  factory_.script_for("camera_occlusion", {{out("camera_occlusion", true)}});
  factory_.script_for("dock_door_open", {{out("dock_door_open", true)},
                                         {out("dock_door_open", true)},
                                         {out("dock_door_open", true)},
                                         {out("dock_door_open", true)}});
  start(plan({{"dock_door_open", {{"threshold_min", 5}}}}));
  tick();  // dropped: the door is not pending from here
  clock_->advance(1s);
  tick();  // handled: pending from here
  // The threshold is 5 minutes, or 300 s. This tick comes 300.5 s after the first door output but
  // 299.5 s after the second, so an empty outbox shows that the first didn't start the count. One
  // second later 300.5 s have passed and the event opens.
  clock_->advance(299500ms);
  tick();
  EXPECT_TRUE(entries().empty());
  clock_->advance(1s);
  tick();
  const auto queued = entries();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].payload["event_type"], "dock_door_open");
}

TEST_F(DetectionWorker, CameraOfflineWithoutAnNvrNeverTouchesTheNvrTable) {
  factory_.script_for("camera_offline", {{out("camera_offline", true)}});
  start(plan());
  tick();
  ASSERT_EQ(entries().size(), 1u);
  auto groups = runtime_->nvr_groups().read_blocking();
  // Without an nvr_key there is no group to file the camera under, so neither a member nor a first
  // offline time may appear.
  EXPECT_TRUE(groups->offline_members.empty());
  EXPECT_TRUE(groups->first_offline.empty());
}

TEST_F(DetectionWorker, AnOfflineNvrGroupLowersTheCameraEventAndRaisesItsOwn) {
  const std::string group = nvr_group_key("org-1", "nvr:10.0.0.9");
  {
    // A group of two with cam-2 already offline, so cam-1 completes it on its first tick. The
    // block ends the write access before the worker starts, because the worker needs the table
    // too.
    auto groups = runtime_->nvr_groups().write_blocking();
    set_nvr_group_count(*groups, group, 2);
    track_nvr_member(*groups, group, "cam-2", true, clock_->wall_now());
  }
  factory_.script_for("camera_offline", {{out("camera_offline", true)}});
  CameraDetectConfig p = plan();
  p.nvr_key = "nvr:10.0.0.9";
  start(std::move(p));
  publish(picture_frame(8, 8, 200));
  tick();
  const auto queued = entries();
  ASSERT_EQ(queued.size(), 2u);
  // The group's event is queued ahead of the camera's. It belongs to no single camera, so its
  // camera_id is null and it carries no picture, although a fresh frame was at hand.
  const DetectOutboxEntry& nvr = queued[0];
  EXPECT_EQ(nvr.payload["event_type"], "nvr_offline");
  EXPECT_TRUE(nvr.payload["camera_id"].is_null());
  EXPECT_FALSE(nvr.keyframe_file);
  EXPECT_TRUE(nvr.extra_keyframes.empty());
  EXPECT_EQ(nvr.payload["business_ref"]["ref"], "nvr:10.0.0.9");
  std::vector<std::string> members = nvr.payload["detail"]["members_offline"].get<std::vector<std::string>>();
  // The order of the members is not part of the contract, so they are sorted before the
  // comparison.
  std::ranges::sort(members);
  EXPECT_EQ(members, (std::vector<std::string>{"cam-1", "cam-2"}));
  const DetectOutboxEntry& camera = queued[1];
  EXPECT_EQ(camera.payload["event_type"], "camera_offline");
  // The camera's own event is still raised, with the lower severity and with its keyframe.
  EXPECT_EQ(camera.payload["severity"], "P3");
  EXPECT_TRUE(camera.keyframe_file);
}

TEST_F(DetectionWorker, ARisingOcclusionKeepsTheLastClearFrameAndTheOnset) {
  factory_.script_for(
      "camera_occlusion",
      {{out("camera_occlusion", false)}, {out("camera_occlusion", true)}, {out("camera_occlusion", true)}});
  start(plan({{"camera_occlusion", {{"duration_s", 10}}}}));
  publish(picture_frame(32, 8, 10));  // clear
  tick();
  clock_->advance(1s);
  publish(picture_frame(16, 8, 250));  // covered
  tick();
  // The occlusion rose at 1 s, so at 11 s the configured 10 s are just complete and the event
  // opens.
  clock_->advance(10s);
  publish(picture_frame(24, 8, 250));
  tick();
  const auto queued = entries();
  ASSERT_EQ(queued.size(), 1u);
  ASSERT_TRUE(queued[0].keyframe_file);
  // The current frame is 24 wide and shows the covered view, so the main picture is the 32 wide
  // one from before the rise. That same frame is also attached as "before", followed by the 16
  // wide one from the rising tick as "onset".
  EXPECT_EQ(decoded_width(*queued[0].keyframe_file), 32u);  // the last clear frame
  ASSERT_EQ(queued[0].extra_keyframes.size(), 2u);
  EXPECT_EQ(queued[0].extra_keyframes[0].role, "before");
  EXPECT_EQ(decoded_width(queued[0].extra_keyframes[0].file), 32u);
  EXPECT_EQ(queued[0].extra_keyframes[1].role, "onset");
  EXPECT_EQ(decoded_width(queued[0].extra_keyframes[1].file), 16u);
}

TEST_F(DetectionWorker, AConditionThatEndsBeforeItsEventOpensDropsItsOnset) {
  factory_.script_for("zone_activity", {{out("zone_activity", true)},
                                        {out("zone_activity", false)},
                                        {out("zone_activity", true)},
                                        {out("zone_activity", true)}});
  start(plan({{"zone_activity", {{"persistence_s", 5}}}}));
  publish(picture_frame(16, 8, 10));
  tick();  // onset stored
  clock_->advance(1s);
  tick();  // ended before the event opened: onset gone
  // At 5 s the frame from 0 s is past the 3 s limit, so this second rise has no picture to keep.
  // The event opens at 11 s, 6 s after the rise and beyond the 5 s persistence. Had the first
  // onset survived the drop at 1 s, it would now be attached to an event it doesn't belong to.
  clock_->advance(4s);
  tick();  // rising again, but the frame is stale: nothing to store
  clock_->advance(6s);
  tick();
  const auto queued = entries();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].payload["event_type"], "zone_activity");
  EXPECT_TRUE(queued[0].extra_keyframes.empty());
  EXPECT_FALSE(queued[0].keyframe_file);
}

TEST_F(DetectionWorker, ARecoveredOfflineCameraCarriesTheLastFrame) {
  factory_.script_for("camera_offline",
                      {{out("camera_offline", true)}, {out("camera_offline", false)}, {out("camera_offline", false)}});
  start(plan());
  publish(picture_frame(16, 8, 10));
  tick();  // opened
  clock_->advance(5s);
  tick();  // absent from here, no current frame
  // At 36 s the camera has been back for 31 s, long enough for the recovery to be reported.
  clock_->advance(31s);
  tick();  // recovered
  const auto queued = entries();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[1].payload["lifecycle"], "recovered");
  // The frame is 36 s old and no longer counts as current, so there is no main picture. The last
  // frame the worker had is still attached under the role "recovered".
  EXPECT_FALSE(queued[1].keyframe_file);
  ASSERT_EQ(queued[1].extra_keyframes.size(), 1u);
  EXPECT_EQ(queued[1].extra_keyframes[0].role, "recovered");
  EXPECT_EQ(decoded_width(queued[1].extra_keyframes[0].file), 16u);
}

TEST_F(DetectionWorker, APausedDetectorStillRunsButQueuesNothing) {
  write_file(runtime_->folder() / "detect-paused.json", R"(["cam-1|zone_activity","cam-2|camera_offline"])");
  factory_.script_for("zone_activity", {{out("zone_activity", true)}, {out("zone_activity", true)}});
  factory_.script_for("camera_offline", {{out("camera_offline", true)}});
  // With a persistence of 0 an active output would raise its event on the first tick, so the pause
  // alone explains why none is queued.
  start(plan({{"zone_activity", {{"persistence_s", 0}}}}));
  publish(picture_frame(8, 8, 10));
  tick();
  clock_->advance(1s);
  tick();
  EXPECT_EQ(probe("zone_activity")->process_count(), 2u);
  // Only the other camera's key was paused for camera_offline: it still raises its event.
  const auto queued = entries();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].payload["event_type"], "camera_offline");
}

TEST_F(DetectionWorker, ADetectorItsGuardPausesKeepsRunningAndQueuesNothingMore) {
  // Back every second tick within the recovery hold: each return is a flap, the 30th pauses.
  factory_.respond_for("zone_activity", [n = 0](const DetectorFrame*, WallTime) mutable {
    // The counter makes calls 1, 3, 5 and so on active. The first return is on tick 3 and return k
    // on tick 2k + 1, so the 30th falls on tick 61, well within the loop's limit of 200.
    return std::vector<DetectorOutput>{out("zone_activity", n++ % 2 == 0)};
  });
  start(plan({{"zone_activity", {{"persistence_s", 0}}}}));
  const auto paused = [&] {
    const auto queued = entries();
    return std::ranges::any_of(
        queued, [](const DetectOutboxEntry& e) { return e.payload["event_type"] == "detector_auto_paused"; });
  };
  for (int i = 0; i < 200 && !paused(); ++i) {
    clock_->advance(1s);
    tick();
  }
  ASSERT_TRUE(paused());
  // The guard's pause ends up in the same file and form as one that was stored beforehand.
  EXPECT_EQ(read_file(runtime_->folder() / "detect-paused.json"), R"(["cam-1|zone_activity"])");
  // Both counts are taken after the pause, so the four ticks below show the split: 4 more runs, no
  // more entries.
  const std::size_t queued = entries().size();
  const std::size_t runs = probe("zone_activity")->process_count();
  for (int i = 0; i < 4; ++i) {
    clock_->advance(1s);
    tick();
  }
  EXPECT_EQ(probe("zone_activity")->process_count(), runs + 4);
  EXPECT_EQ(entries().size(), queued);
}

TEST_F(DetectionWorker, AThrowingDetectorDoesNotStopTheOthersAndTheStopFlagEndsTheWorker) {
  auto log = LogCapture::of_target("corvane_core::vision::vision_detect_runtime");
  factory_.respond_for("camera_occlusion", [](const DetectorFrame*, WallTime) -> std::vector<DetectorOutput> {
    throw std::runtime_error("boom");
  });
  // Silent on the first tick and active on the second: the queued event proves that the worker got
  // past a tick in which another detector threw.
  factory_.script_for("camera_offline", {{}, {out("camera_offline", true)}});
  start(plan());
  tick();
  tick();
  EXPECT_EQ(probe("camera_offline")->process_count(), 2u);
  EXPECT_EQ(entries().size(), 1u);
  // One error for each of the two ticks, although the clock stands still: detector exceptions are
  // not held back the way repeated tick failures are.
  EXPECT_EQ(log.messages("ERROR").size(), 2u);
  EXPECT_TRUE(log.contains("boom"));

  stop_->store(true);
  // The worker is waiting for a tick, so it needs this one to notice the flag. It leaves before
  // running any detector, hence the count of 2 at the end.
  tick();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(ticks_.ended());
  // The worker's end must also abort its pump, which would otherwise wait forever. The pump is a
  // task of its own, so its abort may show slightly later.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(pump_->mutex);
    return pump_->aborted;
  }));
  EXPECT_EQ(probe("camera_offline")->process_count(), 2u);
}

}  // namespace
}  // namespace corvane::vision

namespace corvane::vision {
namespace {

// A step of a tick that throws (here the tick source, as a broken timer) costs that tick only: the
// error names the camera, the step and the exception, once per interval, and the next tick runs the
// detectors again.
TEST_F(DetectionWorker, AFailingTickIsLoggedOncePerIntervalAndTheWorkerGoesOn) {
  auto log = LogCapture::of_target("corvane_core::vision::vision_detect_runtime");
  start(plan());
  tick();
  const std::size_t runs = probe("camera_offline")->process_count();
  ticks_.fail_next("timer broke");
  tick();
  // The clock hasn't moved since the first failure, so this one falls in the same interval: it is
  // counted but not logged.
  ticks_.fail_next("timer broke again");
  tick();
  EXPECT_FALSE(ticks_.ended()) << "the worker ended on a failing tick";
  tick();
  // Exactly one more run over three ticks: the two failing ones reached no detector, the good one
  // did.
  EXPECT_EQ(probe("camera_offline")->process_count(), runs + 1);
  const auto errors = log.messages("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("cam-1"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("等待采样时刻"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("timer broke"), std::string::npos) << errors[0];

  // After the interval the next failure is logged again, with the count of the ones left out.
  clock_->advance(61s);
  ticks_.fail_next("timer broke once more");
  tick();
  EXPECT_FALSE(ticks_.ended());
  const auto later = log.messages("ERROR");
  ASSERT_EQ(later.size(), 2u);
  EXPECT_NE(later[1].find("timer broke once more"), std::string::npos) << later[1];
  // The count of 1 stands for "timer broke again", the failure left out of the log in the first
  // interval.
  EXPECT_NE(later[1].find("同类错误 1 次"), std::string::npos) << later[1];
}

}  // namespace
}  // namespace corvane::vision
