// The pending frame queue and its flush against the fake cloud: chunks, grants, uploads, reports
// and what stays queued when a step fails.
#include "core/frame_pipe/frame_queue.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime/task_runtime.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/unit/frame_pipe/frames_support.hpp"

namespace corvane::frame_pipe {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

const WallTime kBase{std::chrono::seconds{1'700'000'000}};

PendingFrame frame(std::string camera, WallTime at, std::string origin = "pack") {
  return PendingFrame{std::move(origin), camera, "\xFF\xD8jpeg-of-" + camera + "\xFF\xD9", at, false};
}

TEST(PendingQueue, KeepsTheNewestPictureOfACamera) {
  PendingFrames queue;
  queue_pending_frame(queue, frame("c1", kBase + 2s));
  PendingFrame older = frame("c1", kBase + 1s);
  older.jpeg = "older";
  queue_pending_frame(queue, older);
  EXPECT_EQ(queue.at("pack:c1").captured_at, kBase + 2s);

  PendingFrame same = frame("c1", kBase + 2s);
  same.jpeg = "same instant";
  queue_pending_frame(queue, same);
  EXPECT_EQ(queue.at("pack:c1").jpeg, "same instant");

  // A camera id with a colon and another origin make other keys.
  queue_pending_frame(queue, frame("c1", kBase, "vision"));
  queue_pending_frame(queue, frame("a:b", kBase + 5s));
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_TRUE(queue.contains("pack:a:b"));

  mark_pending_delayed(queue);
  for (const auto& [key, f] : queue) EXPECT_TRUE(f.delayed) << key;

  // Removal needs the instant the queued frame was taken at.
  remove_uploaded_frame(queue, "pack", "c1", kBase + 2s + 1ns);
  EXPECT_TRUE(queue.contains("pack:c1"));
  remove_uploaded_frame(queue, "pack", "c1", kBase + 2s);
  EXPECT_FALSE(queue.contains("pack:c1"));

  const auto ordered = pending_frames_oldest_first(queue);
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered[0].origin, "vision");
  EXPECT_EQ(ordered[1].camera_id, "a:b");
  EXPECT_EQ(frame_sign_items(ordered),
            json::parse(R"([{"cameraId":"c1","origin":"vision"},{"cameraId":"a:b","origin":"pack"}])"));
}

class FlushTest : public ::testing::Test, protected test::CloudFixture {
 protected:
  void flush() { runtime_.block_on(flush_pending_frames(queue_, shared_, target())); }
  void put(PendingFrame f) { queue_pending_frame(*queue_.write_blocking(), std::move(f)); }
  PendingFrames queued() { return *queue_.read_blocking(); }
  std::string upload_url(const std::string& camera) const {
    return cloud.base_url() + "/upload/" + camera + ".jpg?sig=s";
  }
  json grant(const PendingFrame& f) const {
    return {{"origin", f.origin}, {"cameraId", f.camera_id}, {"ok", true}, {"uploadUrl", upload_url(f.camera_id)}};
  }
  void report_ok() const { route("POST", "/api/wms/vision/frames/report", json::array({{{"json", {{"ok", true}}}}})); }
  std::optional<CameraFrameStatus> status_of(const std::string& key) {
    for (auto& [k, s] : runtime_.block_on(shared_.frame_status_entries_for_tests())) {
      if (k == key) return s;
    }
    return std::nullopt;
  }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(kBase + 1h);
  FramePipeShared shared_{clock_};
  PendingQueue queue_;
  runtime::TaskRuntime runtime_{2};
};

TEST_F(FlushTest, SignsInChunksOfFiftyOldestFirstAndUploadsEveryPicture) {
  // Keys and capture times run in opposite directions, so the order shows which one the flush used.
  std::vector<PendingFrame> oldest_first;
  for (int i = 119; i >= 0; --i) {
    PendingFrame f = frame(fmt::format("c{:03}", i), kBase + std::chrono::seconds(119 - i));
    oldest_first.push_back(f);
    put(std::move(f));
  }
  json replies = json::array();
  for (std::size_t start = 0; start < 120; start += 50) {
    json items = json::array();
    for (std::size_t i = start; i < std::min<std::size_t>(120, start + 50); ++i)
      items.push_back(grant(oldest_first[i]));
    replies.push_back({{"json", {{"ok", true}, {"items", items}}}});
  }
  route("POST", "/api/wms/vision/frames/sign", replies);
  route("PUT", "/upload/{object}", json::array({{{"status", 200}}}));
  report_ok();

  flush();

  const json signs = requests("/api/wms/vision/frames/sign");
  ASSERT_EQ(signs.size(), 3u);
  std::size_t next = 0;
  for (std::size_t n = 0; n < 3; ++n) {
    const json body = json::parse(test::body_of(signs[n]));
    ASSERT_EQ(body["items"].size(), n < 2 ? 50u : 20u);
    for (const json& item : body["items"]) {
      EXPECT_EQ(item, (json{{"origin", "pack"}, {"cameraId", oldest_first[next].camera_id}}));
      ++next;
    }
    EXPECT_EQ(test::header_of(signs[n], "authorization"), "Bearer " + cloud.anon_key());
    EXPECT_EQ(test::header_of(signs[n], "x-hub-id"), "hub-1");
    EXPECT_EQ(test::header_of(signs[n], "x-hub-device-proof"), std::nullopt);
  }
  const json puts = cloud.log({{"kind", "http"}, {"method", "PUT"}});
  ASSERT_EQ(puts.size(), 120u);
  for (std::size_t i = 0; i < 120; ++i) {
    EXPECT_EQ(puts[i]["path"], "/upload/" + oldest_first[i].camera_id + ".jpg");
    EXPECT_EQ(test::body_of(puts[i]), oldest_first[i].jpeg);
    EXPECT_EQ(test::header_of(puts[i], "content-type"), "image/jpeg");
  }
  EXPECT_EQ(requests("/api/wms/vision/frames/report").size(), 3u);
  const json items = reported_items();
  ASSERT_EQ(items.size(), 120u);
  EXPECT_EQ(items[0], (json{{"origin", "pack"},
                            {"cameraId", "c119"},
                            {"capturedAt", "2023-11-14T22:13:20+00:00"},
                            {"delayed", false},
                            {"bytes", oldest_first[0].jpeg.size()}}));
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(shared_.status().last_flush_ok_at, clock_->wall_now());
  const auto c0 = status_of("pack:c000");
  ASSERT_TRUE(c0);
  EXPECT_EQ(c0->last_ok_at, clock_->wall_now());
  EXPECT_EQ(c0->last_err_code, std::nullopt);
}

TEST_F(FlushTest, CapturedAtCarriesTheOffsetAndTheFewestFractionDigits) {
  const struct {
    std::chrono::nanoseconds fraction;
    const char* text;
  } cases[] = {
      {0ns, "2023-11-14T22:13:20+00:00"},
      {250ms, "2023-11-14T22:13:20.250+00:00"},
      {250000001ns, "2023-11-14T22:13:20.250000001+00:00"},
      {250001us, "2023-11-14T22:13:20.250001+00:00"},
  };
  json grants = json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    PendingFrame f = frame("c" + std::to_string(i), kBase + cases[i].fraction);
    grants.push_back(grant(f));
    put(std::move(f));
  }
  route("POST", "/api/wms/vision/frames/sign", json::array({{{"json", {{"ok", true}, {"items", grants}}}}}));
  route("PUT", "/upload/{object}", json::array({{{"status", 201}}}));
  report_ok();
  flush();
  const json items = reported_items();
  ASSERT_EQ(items.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(items[i]["capturedAt"], cases[i].text) << i;
}

TEST_F(FlushTest, AFrameWithoutAGrantIsGivenUp) {
  const struct {
    const char* name;
    json reply;
  } cases[] = {
      {"items missing", {{"ok", true}}},
      {"items not an array", {{"ok", true}, {"items", {{"origin", "pack"}}}}},
      {"first match refuses",
       json::parse(R"({"ok":true,"items":[7,{"origin":"vision","cameraId":"c1","ok":true,"uploadUrl":"x"},
          {"origin":"pack","cameraId":"c1","ok":false},{"origin":"pack","cameraId":"c1","ok":true,"uploadUrl":"URL"}]})")},
      {"first match without a text URL",
       json::parse(R"({"ok":true,"items":[{"origin":"pack","cameraId":"c1","ok":true,"uploadUrl":5},
          {"origin":"pack","cameraId":"c1","ok":true,"uploadUrl":"URL"}]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clear_log();
    route("POST", "/api/wms/vision/frames/sign", json::array({{{"json", c.reply}}}));
    route("PUT", "/upload/{object}", json::array({{{"status", 200}}}));
    put(frame("c1", kBase));
    flush();
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(cloud.log({{"kind", "http"}, {"method", "PUT"}}).empty());
    EXPECT_TRUE(requests("/api/wms/vision/frames/report").empty());
    const auto status = status_of("pack:c1");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->last_err_code, "FRAME_SOURCE_UNAVAILABLE");
    EXPECT_EQ(status->last_ok_at, std::nullopt);
  }
}

TEST_F(FlushTest, AFailedUploadIsReportedAtEveryFlushAndStaysQueued) {
  const PendingFrame f = frame("c1", kBase);
  put(f);
  route("POST", "/api/wms/vision/frames/sign", json::array({{{"json", {{"ok", true}, {"items", {grant(f)}}}}}}));
  route("PUT", "/upload/{object}", json::array({{{"status", 403}, {"text", "<Error>denied</Error>"}}}));
  report_ok();
  testing::LogCapture log;
  for (int round = 0; round < 3; ++round) flush();
  log.stop();

  EXPECT_EQ(reported_items(),
            json::array({{{"origin", "pack"}, {"cameraId", "c1"}, {"errorCode", "FRAME_UPLOAD_FAILED"}},
                         {{"origin", "pack"}, {"cameraId", "c1"}, {"errorCode", "FRAME_UPLOAD_FAILED"}},
                         {{"origin", "pack"}, {"cameraId", "c1"}, {"errorCode", "FRAME_UPLOAD_FAILED"}}}));
  EXPECT_EQ(queued().at("pack:c1"), f);
  EXPECT_EQ(status_of("pack:c1")->last_err_code, "FRAME_UPLOAD_FAILED");
  const auto warnings = log.messages("WARN");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("framepipe: 直传失败（相机 c1）："));
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("sig=s")));
}

TEST_F(FlushTest, ASignFailureKeepsTheRestQueuedAndMarkedDelayed) {
  std::vector<PendingFrame> frames;
  for (int i = 0; i < 60; ++i) {
    frames.push_back(frame(fmt::format("c{:02}", i), kBase + std::chrono::seconds(i)));
    put(frames.back());
  }
  json first = json::array();
  for (int i = 0; i < 50; ++i) first.push_back(grant(frames[static_cast<std::size_t>(i)]));
  route("POST", "/api/wms/vision/frames/sign",
        json::array({{{"json", {{"ok", true}, {"items", first}}}}, {{"status", 503}, {"text", "busy"}}}));
  route("PUT", "/upload/{object}", json::array({{{"status", 200}}}));
  report_ok();
  const WallTime earlier = kBase - 1h;
  shared_.framepipe_mark_flush_ok(earlier);

  testing::LogCapture log;
  flush();
  log.stop();
  EXPECT_EQ(reported_items().size(), 50u);
  const PendingFrames left = queued();
  ASSERT_EQ(left.size(), 10u);
  for (const auto& [key, f] : left) EXPECT_TRUE(f.delayed) << key;
  EXPECT_EQ(shared_.status().last_flush_ok_at, earlier);
  EXPECT_THAT(log.messages("WARN"),
              ::testing::ElementsAre(::testing::StartsWith("framepipe: sign 失败，本轮保留队列待补推：")));

  // The next flush sends them, marked delayed.
  json rest = json::array();
  for (int i = 50; i < 60; ++i) rest.push_back(grant(frames[static_cast<std::size_t>(i)]));
  route("POST", "/api/wms/vision/frames/sign", json::array({{{"json", {{"ok", true}, {"items", rest}}}}}));
  cloud.clear_log();
  flush();
  const json items = reported_items();
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items[0]["delayed"], true);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(shared_.status().last_flush_ok_at, clock_->wall_now());
}

TEST_F(FlushTest, AnEmptyQueueSendsNothing) {
  flush();
  EXPECT_TRUE(cloud.log({{"kind", "http"}}).empty());
  EXPECT_EQ(shared_.status().last_flush_ok_at, std::nullopt);
}

}  // namespace
}  // namespace corvane::frame_pipe
