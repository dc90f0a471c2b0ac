// The detection runtime folder stays bounded: after 200 ended events the clips follow the ring's
// retention and the disk cap, oldest first, keeping every clip a waiting event names; keyframes no
// waiting event names go, except the images of an append still in flight.
#include "core/vision/workers/evidence_retention.hpp"

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/hub/edge_state.hpp"
#include "core/records/detect_outbox.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "core/vision/workers/vision_detect_runtime.hpp"
#include "core/vision/workers/vision_post.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::vision {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The file's last write set to `ago` before now.
void written_ago(const fs::path& file, std::chrono::seconds ago) {
  const auto at = std::chrono::system_clock::now() - ago;
  const auto since = at.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const struct timespec times[2] = {
      {secs.count(), static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())},
      {secs.count(), static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

std::set<std::string> names_in(const fs::path& folder, std::string_view suffix) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(suffix)) names.insert(name);
  }
  return names;
}

EventEpisode ended_episode(std::string id) {
  EventEpisode e;
  e.event_id = std::move(id);
  e.code = "zone_activity";  // no clip of its own: the pass alone is looked at
  e.category = "ops";
  e.priority = "P2";
  e.status = "recovered";
  e.detector_code = "zone_activity";
  e.detector_version = "1.0.0";
  e.pack_version = "1";
  e.started_at = WallTime{std::chrono::seconds{1'700'000'000}};
  e.last_seen = e.started_at + 20s;
  e.ended_at = e.last_seen;
  return e;
}

class EvidenceRetention : public ::testing::Test {
 protected:
  EvidenceRetention() {
    DetectionRuntimeOptions options;
    options.compute_threads = 1;
    runtime_ =
        new_detection_runtime(dir_.path() / "config", ring_, std::make_shared<edge::EdgeState>(), std::move(options));
    clips_ = detection_clips_dir(runtime_->folder());
    fs::create_directories(clips_);
  }
  ~EvidenceRetention() override { runtime_->shutdown(); }

  void queue(json payload, std::optional<std::string> keyframe = std::nullopt) {
    const Status queued = runtime_->tasks().block_on(
        records::append_event_outbox(runtime_->outbox(), std::move(payload), std::move(keyframe), {}));
    ASSERT_TRUE(queued) << queued.error().text;
  }

  testing::TempDir dir_;
  // The ring keeps ten minutes of video.
  std::shared_ptr<VisionRingState> ring_ =
      new_vision_ring_index(RingSettings{dir_.path() / "vision-ring", 600, 2}, true, true);
  std::shared_ptr<DetectionRuntime> runtime_;
  fs::path clips_;
};

TEST_F(EvidenceRetention, TwoHundredEndedEventsLeaveTheRingsWorthOfClipsAndNoOrphanedKeyframe) {
  // 200 ended events' clips, one a minute: the oldest 190 outlived the ring. Five of the old ones
  // belong to events still waiting for the cloud.
  for (int i = 0; i < 200; ++i) {
    const fs::path clip = clips_ / fmt::format("ev-{:03}.mp4", i);
    testing::write_file(clip, std::string(8192, 'c'));
    written_ago(clip, std::chrono::seconds{(200 - i) * 60});
  }
  for (int i = 0; i < 5; ++i) {
    queue(json{{"event_id", fmt::format("ev-{:03}", i)},
               {"evidence_tier", "edge_clip"},
               {"clip_ref", fmt::format("ev-{:03}.mp4", i)}});
  }
  // A waiting event's old keyframe stays; an old image nobody names goes; a fresh one (an append in
  // flight writes its images before its entry) stays.
  queue(json{{"event_id", "ev-kf"}}, "KEYFRAME");
  const auto waiting = runtime_->tasks().block_on(records::detection_outbox_pending(runtime_->outbox()));
  const std::string named = *waiting.back().keyframe_file;
  written_ago(runtime_->folder() / named, 3600s);
  testing::write_file(runtime_->folder() / "kf-ghost-1.jpg", "LOST");
  written_ago(runtime_->folder() / "kf-ghost-1.jpg", 3600s);
  testing::write_file(runtime_->folder() / "kf-fresh-2.jpg", "IN FLIGHT");

  runtime_->tasks().block_on(consolidate_event_evidence({guard_action::Recovered{ended_episode("ev-last")}}, {},
                                                        std::nullopt, std::nullopt, runtime_, EventContext{},
                                                        EventKey{}));

  std::set<std::string> expected;
  for (int i = 0; i < 5; ++i) expected.insert(fmt::format("ev-{:03}.mp4", i));
  for (int i = 191; i < 200; ++i) expected.insert(fmt::format("ev-{:03}.mp4", i));  // within the ten minutes
  EXPECT_EQ(names_in(clips_, ".mp4"), expected);
  const std::set<std::string> keyframes = names_in(runtime_->folder(), ".jpg");
  EXPECT_EQ(keyframes, (std::set<std::string>{named, "kf-fresh-2.jpg"}));

  // The disk cap: oldest first down to the cap, waiting events' clips kept whatever their age.
  const std::vector<std::string> deleted =
      prune_evidence_clips(clips_, {"ev-000.mp4"}, system_clock().wall_now(), EvidenceBounds{24h, 4 * 8192});
  EXPECT_EQ(names_in(clips_, ".mp4"), (std::set<std::string>{"ev-000.mp4", "ev-197.mp4", "ev-198.mp4", "ev-199.mp4"}));
  EXPECT_EQ(deleted.size(), 10u);
}

TEST_F(EvidenceRetention, ImagesOfAFailedAppendAndOfAnEarlierRunGo) {
  // The second image cannot be written: nothing is queued and the first image goes again.
  runtime_->outbox().set_file_writer_for_tests([](const fs::path& path, std::string_view bytes) -> Status {
    if (path.filename().string().find("-second") != std::string::npos) return fail("disk full");
    testing::write_file(path, std::string(bytes));
    return {};
  });
  const Status queued = runtime_->tasks().block_on(records::append_event_outbox(
      runtime_->outbox(), json{{"event_id", "ev-1"}}, "FIRST", {records::KeyframeImage{"second", "SECOND"}}));
  EXPECT_FALSE(queued);
  EXPECT_TRUE(names_in(runtime_->folder(), ".jpg").empty());

  // Left by a run that ended between an image and its entry: gone when the outbox is opened.
  testing::write_file(runtime_->folder() / "kf-ev-2-left.jpg", "LEFT");
  testing::write_file(runtime_->folder() / "snapshot.jpg", "NOT A KEYFRAME");
  const records::DetectOutbox reopened(runtime_->folder());
  EXPECT_EQ(names_in(runtime_->folder(), ".jpg"), std::set<std::string>{"snapshot.jpg"});
}

}  // namespace
}  // namespace corvane::vision
