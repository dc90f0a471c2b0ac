// Keyframe jobs against the fake cloud: pending rows in `pack_video_keyframes`, sign and complete as
// scripted hub API routes, uploads as PUT routes, real segments grabbed by Debian ffmpeg behind the
// fake ffmpeg (which counts the grabs).
#include "core/lumetra/cloud_sync/keyframe_jobs.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/lumetra/cloud_sync/cloud_tick.hpp"
#include "tests/fakes/fake_ffmpeg.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/lumetra/cloud_tick_support.hpp"
#include "tests/unit/lumetra/grab_support.hpp"

namespace corvane::lumetra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LogCapture;
using testing_support::at;
using testing_support::CloudStepWorld;
using testing_support::grab_offsets;

class KeyframeJobs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_dir_ = new testing::TempDir;
    testing_support::make_test_clip(media_dir_->path() / "clip.mp4");
  }
  static void TearDownTestSuite() {
    delete media_dir_;
    media_dir_ = nullptr;
  }

  void SetUp() override {
    fake_.set_exec_on("-frames:v", "/usr/bin/ffmpeg");
    testing_support::place_recorded_segment(w_.folder, media_dir_->path() / "clip.mp4");
  }

  void pending(const json& rows) {
    json full = json::array();
    int n = 0;
    for (json row : rows) {
      row["hub_id"] = "hub-1";
      // Oldest first, in the order given.
      row["created_at"] = "2024-05-01T11:00:0" + std::to_string(n++) + "Z";
      full.push_back(row);
    }
    w_.cloud.insert_rows("pack_video_keyframes", full);
  }

  // Sign answers every id with the object key `key_of(id)`; completion answers every item ok.
  void route_sign(const std::function<std::string(const std::string&)>& key_of, const std::vector<std::string>& ids) {
    json items = json::array();
    for (const auto& id : ids) {
      const std::string key = key_of(id);
      items.push_back({{"keyframeId", id}, {"uploadUrl", w_.cloud.base_url() + "/upload/" + key}, {"objectKey", key}});
      w_.cloud.add_route(
          {{"method", "PUT"}, {"path", "/upload/" + key}, {"responses", json::array({{{"status", 200}}})}});
    }
    w_.cloud.add_route({{"method", "POST"},
                        {"path", std::string(kKeyframeSignPath)},
                        {"headers", {{"x-hub-id", "hub-1"}}},
                        {"responses", json::array({{{"json", {{"ok", true}, {"items", items}}}}})}});
  }
  void route_complete(const json& results) {
    w_.cloud.add_route({{"method", "POST"},
                        {"path", std::string(kKeyframeCompletePath)},
                        {"headers", {{"x-hub-id", "hub-1"}}},
                        {"responses", json::array({{{"json", {{"ok", true}, {"results", results}}}}})}});
  }

  void run() { w_.run(run_keyframe_jobs_with(w_.folder, w_.context, w_.section, w_.rt, KeyframeGrabOptions{30s})); }
  // The id's next failure is its last one: its reason then shows in the give-up warning.
  void one_failure_left(const std::string& id) {
    w_.run([](std::shared_ptr<LumetraRuntime> rt, std::string id) -> boost::asio::awaitable<void> {
      auto retries = co_await rt->keyframe_retries_part().write();
      (*retries)[id] = KeyframeRetry{at("11:50:00"), at("11:59:00"), 19};
    }(w_.rt, id));
  }
  std::optional<KeyframeRetry> entry(const std::string& id) { return w_.run(keyframe_retry_entry(w_.rt, id)); }
  json completions() { return w_.requests("POST", std::string(kKeyframeCompletePath)); }

  static inline testing::TempDir* media_dir_ = nullptr;
  CloudStepWorld w_;
  testing::TempDir bin_;
  testing::FakeFfmpeg fake_{bin_.path() / "ffmpeg"};
  testing::ScopedEnv ffmpeg_env_{"QUILLORY_FFMPEG", fake_.path().c_str()};
};

TEST_F(KeyframeJobs, OneWindowSecondIsOneGrabAndOneObjectPerKey) {
  pending(json::array({{{"id", "k1"}, {"window_id", "w1"}, {"captured_at", "2024-05-01T11:58:01.100+00:00"}},
                       {{"id", "k2"}, {"window_id", "w1"}, {"captured_at", "2024-05-01T11:58:01.500+00:00"}},
                       {{"id", "k3"}, {"window_id", "w1"}, {"captured_at", "2024-05-01T11:58:01.900+00:00"}}}));
  route_sign([](const std::string& id) { return id == "k3" ? std::string("obj-b") : std::string("obj-a"); },
             {"k1", "k2", "k3"});
  route_complete(json::array({{{"keyframeId", "k1"}, {"ok", true}},
                              {{"keyframeId", "k2"}, {"ok", true}},
                              {{"keyframeId", "k3"}, {"ok", true}}}));
  run();
  EXPECT_EQ(fake_.runs(), 1);
  EXPECT_EQ(fake_.last_args()[4], "1.100");
  EXPECT_EQ(w_.requests("PUT", "/upload/obj-a").size(), 1u);
  EXPECT_EQ(w_.requests("PUT", "/upload/obj-b").size(), 1u);
  const json done = completions();
  ASSERT_EQ(done.size(), 1u);
  const json items = CloudStepWorld::body_of(done[0])["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["keyframeId"], "k1");
  EXPECT_EQ(items[0]["objectKey"], "obj-a");
  EXPECT_EQ(items[1]["objectKey"], "obj-a");
  EXPECT_EQ(items[2]["objectKey"], "obj-b");
  EXPECT_EQ(items[0]["capturedAt"], "2024-05-01T11:58:01.100+00:00");
  EXPECT_GT(items[0]["bytes"].get<std::uint64_t>(), 0u);
  for (const char* id : {"k1", "k2", "k3"}) EXPECT_FALSE(entry(id)) << id;
}

TEST_F(KeyframeJobs, RowsWithoutWindowShareAGrabOfOneSecond) {
  pending(json::array({{{"id", "k1"}, {"captured_at", "2024-05-01T11:58:02.100+00:00"}},
                       {{"id", "k2"}, {"captured_at", "2024-05-01T11:58:02.700+00:00"}}}));
  route_sign([](const std::string& id) { return "obj-" + id; }, {"k1", "k2"});
  route_complete(json::array({{{"keyframeId", "k1"}, {"ok", false}}}));
  run();
  EXPECT_EQ(fake_.runs(), 1);
  // k1 refused without a message, k2 left out of the answer: both wait for their next try.
  const auto k1 = entry("k1");
  const auto k2 = entry("k2");
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(k1->failures, 1u);
  EXPECT_EQ(k1->next_attempt_at, at("12:01:00"));
  EXPECT_EQ(k2->failures, 1u);
}

TEST_F(KeyframeJobs, WaitingGoneAndNotYetRows) {
  w_.run([](std::shared_ptr<LumetraRuntime> rt) -> boost::asio::awaitable<void> {
    auto retries = co_await rt->keyframe_retries_part().write();
    (*retries)["waiting"] = KeyframeRetry{at("11:50:00"), at("12:05:00"), 2};
  }(w_.rt));
  pending(json::array({{{"id", "waiting"}, {"captured_at", "2024-05-01T11:58:01+00:00"}},
                       {{"id", "gone"}, {"captured_at", "2024-05-01T11:50:00+00:00"}},
                       {{"id", "later"}, {"captured_at", "2024-05-01T11:59:30+00:00"}}}));
  route_complete(json::array());
  run();
  EXPECT_EQ(fake_.runs(), 0);
  EXPECT_TRUE(w_.requests("POST", std::string(kKeyframeSignPath)).empty());
  const json done = completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(
      CloudStepWorld::body_of(done[0]),
      (json{{"items", json::array({{{"keyframeId", "gone"},
                                    {"error", "这个时刻的录像片段已不在本机（可能已被清理），无法生成快照"}}})}}));
  EXPECT_EQ(entry("waiting")->failures, 2u);
  EXPECT_FALSE(entry("gone"));
  EXPECT_FALSE(entry("later"));
}

TEST_F(KeyframeJobs, EmptyGrabIsAFailureAndNothingIsSigned) {
  testing::FakeFfmpeg plain(bin_.path() / "ffmpeg-empty");
  plain.set_product_bytes(0);
  testing::ScopedEnv env{"QUILLORY_FFMPEG", plain.path().c_str()};
  pending(json::array({{{"id", "k1"}, {"captured_at", "2024-05-01T11:58:01+00:00"}}}));
  run();
  EXPECT_EQ(plain.runs(), 1);
  EXPECT_TRUE(w_.requests("POST", std::string(kKeyframeSignPath)).empty());
  ASSERT_TRUE(entry("k1"));
  EXPECT_EQ(entry("k1")->failures, 1u);
}

TEST_F(KeyframeJobs, BackoffAndGivingUp) {
  route_complete(json::array());
  const HubApiTarget target = w_.hub_api();
  const std::vector<std::chrono::seconds> waits = {60s, 300s, 900s, 3600s, 3600s};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    w_.run(record_keyframe_failure(w_.rt, target, "k1", "grab failed"));
    const auto e = entry("k1");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->failures, i + 1);
    EXPECT_EQ(e->next_attempt_at, w_.clock->wall_now() + waits[i]) << i;
    EXPECT_EQ(e->first_failure_at, at("12:00:00"));
  }
  for (int i = 6; i <= 20; ++i) w_.run(record_keyframe_failure(w_.rt, target, "k1", "grab failed"));
  EXPECT_FALSE(entry("k1"));  // the 20th failure gave up
  json done = completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(CloudStepWorld::body_of(done[0])["items"][0]["error"],
            "这张快照多次处理失败，已停止重试；可以到打包台电脑上直接查看这段录像。");

  // 24 hours after the first failure, any failure gives up.
  w_.run(record_keyframe_failure(w_.rt, target, "k2", "x"));
  w_.clock->advance(24h);
  w_.run(record_keyframe_failure(w_.rt, target, "k2", "x"));
  EXPECT_FALSE(entry("k2"));
  EXPECT_EQ(completions().size(), 2u);
}

TEST_F(KeyframeJobs, NoMachineChannelNoRequest) {
  w_.context.hub_api.reset();
  pending(json::array({{{"id", "k1"}, {"captured_at", "2024-05-01T11:58:01+00:00"}}}));
  LogCapture log;
  run();
  EXPECT_EQ(log.messages("WARN"), std::vector<std::string>{"lumetra: 机器通道未配置，本轮跳过事件快照"});
  EXPECT_TRUE(w_.table_requests("GET", "pack_video_keyframes").empty());
  EXPECT_EQ(fake_.runs(), 0);
}

TEST_F(KeyframeJobs, RefusalsAndMissingAnswersCarryTheirReasons) {
  pending(json::array({{{"id", "k1"}, {"captured_at", "2024-05-01T11:58:01+00:00"}},
                       {{"id", "k2"}, {"captured_at", "2024-05-01T11:58:01+00:00"}},
                       {{"id", "k3"}, {"captured_at", "2024-05-01T11:58:01+00:00"}},
                       {{"id", "k4"}, {"captured_at", "2024-05-01T11:58:01+00:00"}}}));
  for (const char* id : {"k1", "k2", "k3", "k4"}) one_failure_left(id);
  // k4 gets no upload grant; k1 is refused without a message, k2 with one, k3 is not answered.
  route_sign([](const std::string& id) { return "obj-" + id; }, {"k1", "k2", "k3"});
  route_complete(json::array(
      {{{"keyframeId", "k1"}, {"ok", false}}, {{"keyframeId", "k2"}, {"ok", false}, {"message", "对象不存在"}}}));
  LogCapture log;
  run();
  EXPECT_EQ(fake_.runs(), 1);  // one second of one segment: the picture is shared
  EXPECT_TRUE(w_.requests("PUT", "/upload/obj-k4").empty());
  const std::vector<std::string> warnings = log.messages("WARN");
  for (const std::string& expected :
       {std::string("lumetra: 快照 k1 多次处理失败放弃，最后原因：云端回写被拒"),
        std::string("lumetra: 快照 k2 多次处理失败放弃，最后原因：对象不存在"),
        std::string("lumetra: 快照 k3 多次处理失败放弃，最后原因：云端回执里没有这张快照的结果"),
        std::string("lumetra: 快照 k4 多次处理失败放弃，最后原因：云端没有为这张快照签发上传授权")}) {
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), expected), warnings.end()) << expected;
  }
  for (const char* id : {"k1", "k2", "k3", "k4"}) EXPECT_FALSE(entry(id)) << id;
}

TEST_F(KeyframeJobs, AFailedGrabNearTheEndIsTriedJustBeforeIt) {
  // The segment ends at 3.000 s: a moment in its last 0.15 s is tried again at 2.800, one 0.2 s
  // from the end is not.
  fake_.set_exec_on("-never-given", "/usr/bin/ffmpeg");
  fake_.set_exit_code(1);
  pending(json::array({{{"id", "k1"}, {"captured_at", "2024-05-01T11:58:02.900+00:00"}},
                       {{"id", "k2"}, {"captured_at", "2024-05-01T11:58:02.800+00:00"}}}));
  run();
  EXPECT_EQ(grab_offsets(fake_), (std::vector<std::string>{"2.900", "2.800", "2.800"}));
  EXPECT_EQ(entry("k1")->failures, 1u);
  EXPECT_EQ(entry("k2")->failures, 1u);
  EXPECT_TRUE(w_.requests("POST", std::string(kKeyframeSignPath)).empty());
}

TEST_F(KeyframeJobs, ATableWithoutWindowsFallsBackToOneGroupPerRow) {
  std::ifstream file(testing::fakes_dir() / "cloud" / "schema" / "pack_video_keyframes.json");
  json schema = json::parse(file);
  json& columns = schema["columns"];
  columns.erase(std::remove_if(columns.begin(), columns.end(), [](const json& c) { return c["name"] == "window_id"; }),
                columns.end());
  w_.cloud.put_table(schema);
  pending(json::array({{{"id", "k1"}, {"captured_at", "2024-05-01T11:58:01.100+00:00"}},
                       {{"id", "k2"}, {"captured_at", "2024-05-01T11:58:02.100+00:00"}}}));
  route_sign([](const std::string& id) { return "obj-" + id; }, {"k1", "k2"});
  route_complete(json::array({{{"keyframeId", "k1"}, {"ok", true}}, {{"keyframeId", "k2"}, {"ok", true}}}));
  LogCapture log;
  run();
  const std::vector<std::string> warnings = log.messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("lumetra: 快照待办全列集拉取失败（")) << warnings[0];
  EXPECT_EQ(grab_offsets(fake_), (std::vector<std::string>{"1.100", "2.100"}));
  ASSERT_EQ(completions().size(), 1u);
  EXPECT_EQ(CloudStepWorld::body_of(completions()[0])["items"].size(), 2u);
}

TEST_F(KeyframeJobs, APendingReplyThatIsNoListDoesNothing) {
  w_.cloud.add_fault({{"method", "GET"},
                      {"path", "/rest/v1/pack_video_keyframes"},
                      {"json", {{"id", "k1"}, {"captured_at", "2024-05-01T11:58:01+00:00"}}}});
  run();
  EXPECT_EQ(fake_.runs(), 0);
  EXPECT_TRUE(w_.requests("POST", std::string(kKeyframeSignPath)).empty());
  EXPECT_TRUE(completions().empty());
}

TEST_F(KeyframeJobs, AHubIdWithAnAmpersandStaysOneFilter) {
  w_.context.hub_row_id = "hub&status=eq.done";
  run();
  const json reads = w_.table_requests("GET", "pack_video_keyframes");
  ASSERT_FALSE(reads.empty());
  const std::string query = reads[0]["query"].get<std::string>();
  EXPECT_TRUE(query.starts_with("hub_id=eq.hub%26status%3Deq.done&status=eq.pending&")) << query;
}

TEST_F(KeyframeJobs, TheCloudTickServesTheRows) {
  w_.set_roster({"cam-a"});
  w_.cloud.add_route({{"method", "POST"},
                      {"path", "/api/wms/lumetra/sessions/claim"},
                      {"responses", json::array({{{"json", {{"ok", true}, {"sessions", json::array()}}}}})}});
  w_.cloud.add_route({{"method", "POST"},
                      {"path", "/api/wms/lumetra/segments/reconcile"},
                      {"responses", json::array({{{"json", {{"ok", true}}}}})}});
  pending(json::array({{{"id", "k1"}, {"captured_at", "2024-05-01T11:58:01+00:00"}}}));
  route_sign([](const std::string& id) { return "obj-" + id; }, {"k1"});
  route_complete(json::array({{{"keyframeId", "k1"}, {"ok", true}}}));
  ChainTickMemo memo;
  CameraStatusLogMemo camera_memo;
  w_.run(lumetra_cloud_tick(
      w_.context, w_.section, w_.rt,
      CloudTickHooks{.keyframe_jobs = run_keyframe_jobs, .memo = &memo, .camera_memo = &camera_memo}));
  EXPECT_EQ(fake_.runs(), 1);
  EXPECT_EQ(w_.requests("PUT", "/upload/obj-k1").size(), 1u);
  ASSERT_EQ(completions().size(), 1u);
  EXPECT_EQ(CloudStepWorld::body_of(completions()[0])["items"][0]["objectKey"], "obj-k1");
}

}  // namespace
}  // namespace corvane::lumetra
