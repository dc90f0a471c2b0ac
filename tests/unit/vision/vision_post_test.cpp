/*
 * Feeds batches of guard actions to consolidate_event_evidence and checks what comes out in four
 * places: the detection outbox, the image files in the runtime's folder, the calls of the
 * automation hook and the picture requests on the frame pipe. The fixture shares one edge state
 * and one pipe with the runtime, so a test can look at both after a batch. handle() blocks until
 * the batch has been worked through, which lets the tests read the results without polling. The
 * two JSON files in the pack folder decide whether automation runs and with what, so a test
 * changes them before the batch they are meant for.
 */
#include "core/vision/workers/vision_post.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/hub/edge_state.hpp"
#include "core/hub/framepipe_shared.hpp"
#include "core/records/detect_outbox.hpp"
#include "core/vision/workers/vision_detect_runtime.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::vision {
namespace {

namespace fs = std::filesystem;
using corvane::testing::LogCapture;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using nlohmann::json;
using records::DetectOutboxEntry;
using records::KeyframeImage;

// Counts from a fixed moment, so the episode times do not depend on the clock: at_seconds(20) lies
// 20 s after the start that make_episode sets with at_seconds(0).
WallTime at_seconds(std::int64_t s) { return WallTime{std::chrono::seconds{1'700'000'000 + s}}; }

// The code is copied, not moved, because it fills both code and detector_code. The entity_key in
// the context is the value the automation trigger is later expected to carry, and priority P2 lets
// a test mark one episode by raising it to P1.
EventEpisode make_episode(std::string id, std::string code, std::string status = "triggered") {
  EventEpisode e;
  e.event_id = std::move(id);
  e.code = code;
  e.category = "ops";
  e.priority = "P2";
  e.status = std::move(status);
  e.detector_code = code;
  e.detector_version = "1.0.0";
  e.pack_version = "1";
  e.context = json{{"entity_key", "zone-a"}};
  e.started_at = at_seconds(0);
  e.last_seen = at_seconds(20);
  return e;
}

EventContext camera_context() {
  EventContext context;
  context.organization_id = "org-1";
  context.camera_name = "Dock";
  context.hub_id = "hub-9";
  context.camera_id = "cam-1";
  return context;
}

// The last part equals the entity_key that make_episode puts into the context, so key and episodes
// speak of the same zone.
const EventKey kPostKey{"cam-1", "zone_activity", "zone-a"};

// A runtime over a private folder, an automation hook that records its calls, a real frame pipe
// board and a pack folder in VISION_PACK_DIR.
class OutputHandling : public ::testing::Test {
 protected:
  // Keeps two of the hook's three arguments. The automations themselves are dropped, because the
  // tests check that a run happened and for which event, not its rules.
  struct Run {
    edge::EdgeAutomationTrigger trigger;
    std::optional<edge::AppliedActivations> activations;
  };

  OutputHandling() {
    edge_->set_run_automation(
        [this](edge::EdgeAutomationTrigger trigger, edge::ManifestAutomations,
               std::optional<edge::AppliedActivations> activations) -> boost::asio::awaitable<void> {
          std::lock_guard lock(mutex_);
          // Nothing is awaited while the lock is held, so the guard is released on the thread that
          // took it.
          runs_.push_back(Run{std::move(trigger), std::move(activations)});
          co_return;
        });
    DetectionRuntimeOptions options;
    options.compute_threads = 1;
    options.framepipe = framepipe_;
    runtime_ = new_detection_runtime(dir_.path(), nullptr, edge_, std::move(options));
    // An empty rule list is enough for the hook to be called. The file's presence is what counts:
    // the activations test removes it and then sees no further run.
    write_file(pack_.path() / "automations-applied.json", R"({"rules":[]})");
  }
  // The hook writes to mutex_ and runs_, which are declared after runtime_ and so are destroyed
  // before it. Shutting the runtime down in the destructor's body happens while both still exist.
  ~OutputHandling() override { runtime_->shutdown(); }

  void handle(std::vector<GuardAction> actions, std::vector<KeyframeImage> onset = {},
              std::optional<std::string> trigger = std::nullopt, std::optional<std::string> recovery = std::nullopt,
              EventContext context = camera_context(), EventKey key = kPostKey) {
    runtime_->tasks().block_on(consolidate_event_evidence(std::move(actions), std::move(onset), std::move(trigger),
                                                          std::move(recovery), runtime_, std::move(context),
                                                          std::move(key)));
  }
  std::vector<DetectOutboxEntry> entries() {
    return runtime_->tasks().block_on(records::detection_outbox_pending(runtime_->outbox()));
  }
  std::vector<Run> runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  fs::path folder() const { return runtime_->folder(); }

  TempDir dir_;
  TempDir pack_;
  // Must stand after pack_, whose path it reads while the members are initialised. It is also
  // destroyed first, so the variable is put back before the folder object goes.
  ScopedEnv pack_env_{"VISION_PACK_DIR", pack_.path().c_str()};
  std::shared_ptr<edge::EdgeState> edge_ = std::make_shared<edge::EdgeState>();
  std::shared_ptr<frame_pipe::FramePipeShared> framepipe_ =
      std::make_shared<frame_pipe::FramePipeShared>(system_clock_ptr());
  std::shared_ptr<DetectionRuntime> runtime_;
  std::mutex mutex_;
  std::vector<Run> runs_;
};

// The images belong to the batch, but each event stores them under its own name: the first entry's
// files start with "kf-ev-one-", the second's with "kf-ev-two-", and both hold the same bytes.
TEST_F(OutputHandling, EveryTriggeredActionCarriesTheTriggerAndOnsetKeyframesUnderItsOwnId) {
  handle({guard_action::Triggered{make_episode("ev-one", "zone_activity")},
          guard_action::Triggered{make_episode("ev-two", "zone_activity")}},
         {KeyframeImage{"before", "BEFORE-JPEG"}, KeyframeImage{"onset", "ONSET-JPEG"}}, "TRIGGER-JPEG");
  const auto queued = entries();
  ASSERT_EQ(queued.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string id = i == 0 ? "ev-one" : "ev-two";
    const DetectOutboxEntry& entry = queued[i];
    EXPECT_EQ(entry.payload["event_id"], id);
    // An ASSERT, because the next lines dereference the optional.
    ASSERT_TRUE(entry.keyframe_file);
    EXPECT_TRUE(entry.keyframe_file->starts_with("kf-" + id + "-")) << *entry.keyframe_file;
    EXPECT_EQ(read_file(folder() / *entry.keyframe_file), "TRIGGER-JPEG");
    ASSERT_EQ(entry.extra_keyframes.size(), 2u);
    EXPECT_EQ(entry.extra_keyframes[0].role, "before");
    EXPECT_EQ(entry.extra_keyframes[1].role, "onset");
    EXPECT_TRUE(entry.extra_keyframes[1].file.starts_with("kf-" + id + "-"));
    EXPECT_EQ(read_file(folder() / entry.extra_keyframes[1].file), "ONSET-JPEG");
  }
  // Both opened events went to automation, and the camera got one out-of-turn picture request.
  ASSERT_EQ(runs().size(), 2u);
  const auto pushes = framepipe_->take_due_push_requests();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0], (frame_pipe::FramePush{"vision", "cam-1", "detect_event"}));
}

// The first batch passes a trigger image and an onset image on purpose: that neither turns up in
// the entry shows they are left out for a recovery, not merely absent from the input.
TEST_F(OutputHandling, RecoveredEventsCarryOnlyTheRecoveryImage) {
  // Not a clip code: no clip members, the recovery image as role "recovered".
  handle({guard_action::Recovered{make_episode("ev-r", "zone_activity", "recovered")}}, {KeyframeImage{"onset", "X"}},
         "TRIGGER", "RECOVERY-JPEG");
  // Without a recovery image: no images at all.
  handle({guard_action::Recovered{make_episode("ev-s", "zone_activity", "recovered")}});
  const auto queued = entries();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_FALSE(queued[0].keyframe_file);
  ASSERT_EQ(queued[0].extra_keyframes.size(), 1u);
  EXPECT_EQ(queued[0].extra_keyframes[0].role, "recovered");
  EXPECT_EQ(read_file(folder() / queued[0].extra_keyframes[0].file), "RECOVERY-JPEG");
  EXPECT_EQ(queued[0].payload["evidence_tier"], "keyframe_only");
  EXPECT_FALSE(queued[0].payload.contains("clip_ref"));
  EXPECT_FALSE(queued[1].keyframe_file);
  EXPECT_TRUE(queued[1].extra_keyframes.empty());
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(framepipe_->take_due_push_requests().empty());
}

// "intrusion" is a code for which a clip is cut, unlike "zone_activity" above. The failed cut must
// cost only the clip, so the entry still arrives with the lower evidence tier.
TEST_F(OutputHandling, ARecoveredIntrusionWhoseClipFailsKeepsTheKeyframeTier) {
  // This runtime has no ring: the cut fails, the debug line names the event, the event is queued.
  auto log = LogCapture::of_target("corvane_core::vision::vision_detect_runtime");
  handle({guard_action::Recovered{make_episode("ev-i", "intrusion", "recovered")}}, {}, std::nullopt, "R");
  const auto queued = entries();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].payload["evidence_tier"], "keyframe_only");
  // Matches the line up to its colon only and leaves the reason behind it open.
  EXPECT_TRUE(log.contains("vision detect: 事件 ev-i 证据固化失败（保留关键帧档）：")) << log.messages();
}

// Both actions carry the id "ev-u", so the priority tells them apart: a run for the update would
// show P2, the run for the reopening shows P1. Both are queued, yet only one is automated.
TEST_F(OutputHandling, OnlyOpeningAndReopeningRunAutomation) {
  EventEpisode reopened = make_episode("ev-u", "zone_activity", "ongoing");
  reopened.priority = "P1";
  handle(
      {guard_action::Updated{make_episode("ev-u", "zone_activity", "ongoing")}, guard_action::Retriggered{reopened}});
  ASSERT_EQ(entries().size(), 2u);
  EXPECT_FALSE(entries()[0].keyframe_file);
  const auto done = runs();
  ASSERT_EQ(done.size(), 1u);
  const edge::EdgeAutomationTrigger& t = done[0].trigger;
  EXPECT_EQ(t.event_id, "ev-u");
  EXPECT_EQ(t.event_code, "zone_activity");
  EXPECT_EQ(t.detector_code, "zone_activity");
  EXPECT_EQ(t.camera_id, "cam-1");
  EXPECT_EQ(t.organization_id, "org-1");
  EXPECT_EQ(t.hub_id, std::optional<std::string>("hub-9"));
  EXPECT_EQ(t.priority, "P1");
  EXPECT_EQ(t.entity_key, "zone-a");
  EXPECT_EQ(t.detail, reopened.context);
  EXPECT_FALSE(done[0].activations);
  // Retriggered asks for no picture; only Triggered does.
  EXPECT_TRUE(framepipe_->take_due_push_requests().empty());
}

// Three batches on one runtime with the files changed in between, which works because a batch sees
// the files as they are at that time. Source "console" gives a run without activations, "manifest"
// a run with them, and the third batch no run: two runs, but three queued entries.
TEST_F(OutputHandling, ActivationsCountOnlyFromTheManifestSource) {
  // The rest of a JSON object whose opening brace and activation_source are put in front at each
  // write, so the two files differ in that one value.
  const std::string body = R"("hub_id":"h","manifest_hash":"m","applied_at":"t","items":[]})";
  write_file(pack_.path() / "activations-applied.json", R"({"activation_source":"console",)" + body);
  handle({guard_action::Triggered{make_episode("ev-a", "zone_activity")}});
  write_file(pack_.path() / "activations-applied.json", R"({"activation_source":"manifest",)" + body);
  handle({guard_action::Triggered{make_episode("ev-b", "zone_activity")}});
  // Without the automations file nothing runs.
  fs::remove(pack_.path() / "automations-applied.json");
  // The activations file still names the manifest here, so the removed automations file is the one
  // reason for no run.
  handle({guard_action::Triggered{make_episode("ev-c", "zone_activity")}});
  const auto done = runs();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_FALSE(done[0].activations);
  ASSERT_TRUE(done[1].activations);
  EXPECT_EQ(done[1].activations->activation_source, std::optional<std::string>("manifest"));
  EXPECT_EQ(entries().size(), 3u);
}

// The store holds camera and detector joined by a bar, without the reason for the pause. The
// outbox gets an entry for each of the two pauses, although the second leaves the store alone.
TEST_F(OutputHandling, AnAutoPauseIsStoredOnceAndAnnouncedEveryTime) {
  const fs::path store = folder() / "detect-paused.json";
  handle({guard_action::AutoPause{"cam-1", "zone_activity", "flapping"}});
  EXPECT_EQ(read_file(store), R"(["cam-1|zone_activity"])");
  // Written by hand in another layout: a second pause of the same key must not rewrite it.
  write_file(store, "[ \"cam-1|zone_activity\" ]");
  handle({guard_action::AutoPause{"cam-1", "zone_activity", "flapping"}});
  // The blanks inside the brackets are the probe: a rewrite would bring back the compact form
  // checked above.
  EXPECT_EQ(read_file(store), "[ \"cam-1|zone_activity\" ]");
  const auto queued = entries();
  ASSERT_EQ(queued.size(), 2u);
  for (const auto& entry : queued) {
    EXPECT_EQ(entry.payload["event_type"], "detector_auto_paused");
    EXPECT_FALSE(entry.keyframe_file);
  }
  EXPECT_TRUE(runs().empty());
}

// All the images are supplied, so the empty action list alone must keep the outbox, the hook, the
// pipe and the pause store untouched.
TEST_F(OutputHandling, AnEmptyListDoesNothing) {
  handle({}, {KeyframeImage{"onset", "X"}}, "T", "R");
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(framepipe_->take_due_push_requests().empty());
  EXPECT_FALSE(fs::exists(folder() / "detect-paused.json"));
}

// The same kinds of action that lead to an automation run, a picture request or a clip attempt for
// a camera are sent with a recorder's context. Each is queued, with a null camera_id in the
// payload, and none of those side effects follows.
TEST_F(OutputHandling, NvrEventsOnlyReachTheOutbox) {
  const EventContext nvr = build_nvr_event_context(camera_context(), "nvr:10.0.0.9");
  handle({guard_action::Triggered{make_episode("ev-n", "nvr_offline")},
          guard_action::Recovered{make_episode("ev-m", "intrusion", "recovered")}},
         {}, std::nullopt, std::nullopt, nvr, EventKey{"", "nvr_offline", "nvr:10.0.0.9"});
  const auto queued = entries();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_TRUE(queued[0].payload["camera_id"].is_null());
  EXPECT_EQ(queued[1].payload["evidence_tier"], "keyframe_only");
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(framepipe_->take_due_push_requests().empty());
}

TEST_F(OutputHandling, AnEventThatCannotBeQueuedIsLoggedAndStillAutomated) {
  auto log = LogCapture::of_target("corvane_core::vision::vision_detect_runtime");
  // Makes the outbox's file writes fail for this test's runtime only. The event is then lost to
  // the outbox, but the automation that follows must still run, and the writer's error text must
  // reach the one warning.
  runtime_->outbox().set_file_writer_for_tests(
      [](const fs::path&, std::string_view) -> Status { return fail("disk full"); });
  handle({guard_action::Triggered{make_episode("ev-f", "zone_activity")}}, {}, "TRIGGER");
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(runs().size(), 1u);
  const auto warnings = log.messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("vision detect: 事件落箱失败：")) << warnings[0];
  EXPECT_NE(warnings[0].find("disk full"), std::string::npos);
}

}  // namespace
}  // namespace corvane::vision
