// The always-on keeper's rounds against the fake cloud's session list, the mediamtx and push
// doubles, the fork registry and the vision split table.
#include "core/live/always_on_keeper.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/live/live_path_commands.hpp"
#include "core/live/mediamtx_api.hpp"
#include "core/live/relay_push.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/unit/live/live_claim_rig.hpp"

using namespace corvane;
using namespace corvane::live;
using corvane::testing::eventually;
using corvane::testing::kLiveListPath;
using corvane::testing::kLiveRelay;
using corvane::testing::kLiveToken;
using corvane::testing::LogCapture;
using nlohmann::json;

namespace {

constexpr const char* kKeeperTarget = "corvane_core::live_gateway";

AlwaysOnDriver driver(const std::string& session, std::uint8_t kind, std::optional<std::string> ref = std::nullopt) {
  return AlwaysOnDriver{session, kLiveRelay, kLiveToken, std::move(ref), kind};
}

class AlwaysOnKeeper : public corvane::testing::LiveClaimRig {
 protected:
  // The list route answers these session rows (a whole reply object when `reply` is given).
  void list_answers(const json& sessions) {
    cloud_.add_route({{"method", "POST"},
                      {"path", kLiveListPath},
                      {"responses", {{{"json", {{"ok", true}, {"sessions", sessions}}}}}}});
  }
  void list_replies(const json& response) {
    cloud_.add_route({{"method", "POST"}, {"path", kLiveListPath}, {"responses", {response}}});
  }
  static json open_row(const std::string& id, const std::string& status = "active") {
    return {{"id", id}, {"status", status}};
  }

  void round(bool with_hub_api = true) {
    std::optional<lumetra::HubApiTarget> hub_api;
    if (with_hub_api) hub_api = corvane::testing::fake_hub_api_target(cloud_, "proof-1");
    rt_.block_on(always_on_keeper(context(), hub_api));
  }

  json list_requests() { return cloud_.log({{"kind", "http"}, {"path", kLiveListPath}}); }

  // The session's path as a working USB or pull driver leaves it.
  void add_path(const std::string& session) {
    const json body = pull_path_body(*gateway_, session, "rtsp://127.0.0.1:9/x", kLiveRelay, kLiveToken);
    ASSERT_TRUE(rt_.block_on(add_mediamtx_path(*gateway_, PathAddKind::pull_source, session, body)));
  }

  // A running direct push of the session, as the wiring leaves it.
  void run_push(const std::string& session, const std::string& camera) {
    ASSERT_TRUE(start_direct_push(gateway_, rt_.executor(), session, camera, kLiveRelay, kLiveToken));
    ASSERT_TRUE(eventually([&] {
      const auto status = gateway_->direct_push_status(session);
      return status && status->running;
    }));
  }
};

}  // namespace

TEST_F(AlwaysOnKeeper, NothingIsAskedWithoutDriversOrWithoutTheMachineChannel) {
  make_gateway();
  list_answers(json::array());
  round();
  EXPECT_TRUE(list_requests().empty());

  gateway_->put_always_on_driver("c1", driver("s1", 2, "rtsp://127.0.0.1:9/a"));
  round(/*with_hub_api=*/false);
  EXPECT_TRUE(list_requests().empty());
  EXPECT_TRUE(gateway_->always_on_driver("c1").has_value());
}

TEST_F(AlwaysOnKeeper, AFailingListLeavesEveryDriverSilently) {
  make_gateway();
  LogCapture log = LogCapture::of_target(kKeeperTarget);
  gateway_->put_always_on_driver("c1", driver("s1", 2, "rtsp://127.0.0.1:9/a"));
  gateway_->put_always_on_driver("c2", driver("s2", 1));
  for (const json& response : {json{{"status", 500}, {"text", "down"}}, json{{"json", {{"ok", false}}}}}) {
    list_replies(response);
    round();
  }
  EXPECT_EQ(list_requests().size(), 2u);
  EXPECT_EQ(gateway_->always_on_drivers().size(), 2u);
  EXPECT_TRUE(log.lines().empty()) << log.text();
  EXPECT_EQ(requests_starting("POST /v3/config/paths/add/"), 0u);
}

TEST_F(AlwaysOnKeeper, DriversOfSessionsTheCloudNoLongerListsAsOpenAreDropped) {
  make_gateway();
  LogCapture log = LogCapture::of_target(kKeeperTarget);
  for (const char* session : {"s-start", "s-ended", "s-missing", "s-noid"}) {
    gateway_->put_always_on_driver(std::string("c-") + session, driver(session, 2, "rtsp://127.0.0.1:9/a"));
    add_path(session);
  }
  list_answers(json::array({open_row("s-start", "starting"), open_row("s-ended", "ended"), json{{"status", "active"}},
                            json{{"id", 5}, {"status", "active"}}}));
  round();
  const json sent = json::parse(list_requests().at(0)["body"].get<std::string>());
  EXPECT_EQ(sent["ids"].size(), 4u);
  EXPECT_TRUE(gateway_->always_on_driver("c-s-start").has_value());
  for (const char* gone : {"s-ended", "s-missing", "s-noid"}) {
    EXPECT_FALSE(gateway_->always_on_driver(std::string("c-") + gone).has_value()) << gone;
    EXPECT_TRUE(log.contains(fmt::format("live: 常开驱动会话 {} 已终态（保持器巡检摘账，相机 c-{}）", gone, gone)));
    EXPECT_FALSE(path_config(gone).is_null()) << "nothing is torn down: " << gone;
  }

  // A reply without a "sessions" array drops every driver.
  list_replies({{"json", {{"ok", true}, {"sessions", "none"}}}});
  round();
  EXPECT_TRUE(gateway_->always_on_drivers().empty());
}

TEST_F(AlwaysOnKeeper, HealthyDriversCostOneGetOrNothing) {
  make_gateway();
  push_.set_control({{"run", {{"hold", true}}}});
  // USB: its split and path; pull: its path; pack: its fork and a running push.
  gateway_->put_always_on_driver("u1", driver("s-usb", 1));
  vision_->with_registry(
      [&](vision::IngestRegistry& r) { r.live_splits["u1"] = {"s-usb", live_path_rtsp_url(*gateway_, "s-usb")}; });
  add_path("s-usb");
  gateway_->put_always_on_driver("c1", driver("s-pull", 2, "rtsp://127.0.0.1:9/a"));
  add_path("s-pull");
  gateway_->put_always_on_driver("p1", driver("s-pack", 0));
  set_fork("p1", "s-pack");
  run_push("s-pack", "p1");
  list_answers(json::array({open_row("s-usb"), open_row("s-pull"), open_row("s-pack")}));

  const auto before = mediamtx_.requests().size();
  round();
  const auto requests = mediamtx_.requests();
  const std::vector<std::string> made(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end());
  std::vector<std::string> sorted = made;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"GET /v3/paths/get/live%2Fs-pull", "GET /v3/paths/get/live%2Fs-usb"}));
  EXPECT_TRUE(eventually([&] { return push_.runs_of("s-pack").size() == 1; }));
  EXPECT_EQ(push_.runs().size(), 1u);
}

TEST_F(AlwaysOnKeeper, MissingPathsAreAddedAgain) {
  make_gateway();
  LogCapture log = LogCapture::of_target(kKeeperTarget);
  gateway_->put_always_on_driver("c1", driver("s-pull", 2));  // no reference: an empty source
  gateway_->put_always_on_driver("u1", driver("s-usb", 1));
  vision_->with_registry([](vision::IngestRegistry& r) { r.live_splits["u1"] = {"other", "rtsp://x"}; });
  list_answers(json::array({open_row("s-pull"), open_row("s-usb", "starting")}));
  round();

  const json pull = path_config("s-pull");
  EXPECT_EQ(pull["source"], "");
  EXPECT_EQ(pull["sourceProtocol"], "tcp");
  EXPECT_EQ(pull["runOnReady"], run_on_ready_command(*gateway_, "s-pull", kLiveRelay, kLiveToken));
  EXPECT_EQ(pull["runOnReadyRestart"], true);
  const json usb = path_config("s-usb");
  EXPECT_EQ(usb["source"], "publisher");
  EXPECT_EQ(usb["runOnReady"], run_on_ready_command(*gateway_, "s-usb", kLiveRelay, kLiveToken));
  EXPECT_EQ(vision::live_split_source(*vision_, "u1"),
            (vision::LiveSplit{"s-usb", live_path_publish_url(*gateway_, "s-usb")}));
  for (const char* session : {"s-pull", "s-usb"}) {
    EXPECT_TRUE(gateway_->is_tracked(session)) << session;
    EXPECT_TRUE(gateway_->relay_steps(session).armed_at.has_value()) << session;
  }
  EXPECT_TRUE(log.contains("live: 常开驱动已重驱（相机 c1，会话 s-pull）"));
  EXPECT_TRUE(log.contains("live: 常开驱动已重驱（相机 u1，会话 s-usb）"));

  // A refused add (the USB path is there but its split went away again) is retried each round,
  // its warning event once per 1800 s.
  list_answers(json::array({open_row("s-usb")}));
  for (int i = 0; i < 2; ++i) {
    vision_->with_registry([](vision::IngestRegistry& r) { r.live_splits.erase("u1"); });
    round();
  }
  EXPECT_EQ(log.messages("WARN").size(), 2u) << log.text();
  EXPECT_TRUE(
      log.contains("live: 常开重驱失败（相机 u1，会话 s-usb，下轮重试）: mediamtx 加发布 path 被拒：400 Bad Request"));
  EXPECT_EQ(event_codes(), std::vector<std::string>{"LIVE_ALWAYS_ON_REDRIVE_FAILED"});
  EXPECT_EQ(events()[0].message, "Vision 常开驱动重驱失败（相机 u1，会话 s-usb，下轮重试）");
  EXPECT_TRUE(vision::live_split_source(*vision_, "u1").has_value());  // the split stays set
}

TEST_F(AlwaysOnKeeper, APackDriverGetsItsForkBackAndAFreshPush) {
  make_gateway();
  push_.set_control({{"run", {{"hold", true}}}});
  gateway_->put_always_on_driver("p1", driver("s1", 0));
  set_fork("p1", "s1");
  run_push("s1", "p1");
  ASSERT_TRUE(eventually([&] { return push_.runs_of("s1").size() == 1; }));
  const int old_pid = push_.runs_of("s1")[0].pid;
  set_fork("p1", "intruder");
  const auto generation = generation_of("p1");
  list_answers(json::array({open_row("s1")}));
  round();

  const std::string cam_url = local_camera_rtsp_url(*gateway_, "p1");
  EXPECT_EQ(fork_of("p1"), (lumetra::LiveFork{"s1", local_camera_publish_url(*gateway_, "p1")}));
  EXPECT_EQ(generation_of("p1"), generation + 1);
  EXPECT_TRUE(corvane::testing::process_gone(static_cast<std::uint32_t>(old_pid)));
  ASSERT_TRUE(eventually([&] { return push_.runs_of("s1").size() == 2; }));
  const std::vector<std::string> argv = push_.runs_of("s1")[1].argv;
  EXPECT_EQ(argv, corvane::testing::FakePush::as_spawned(build_push_args(cam_url, "s1", kLiveRelay, kLiveToken), argv));
  EXPECT_TRUE(gateway_->is_tracked("s1"));
  const auto far = gateway_->clock().mono_now() + std::chrono::hours(1);
  EXPECT_EQ(gateway_->due_frame_probes(far), (std::vector<std::pair<std::string, std::string>>{{"s1", "p1"}}));

  // A push that stopped with the fork in place: the same fork again raises no generation.
  gateway_->stop_direct_push("s1");
  const auto settled = generation_of("p1");
  round();
  EXPECT_EQ(generation_of("p1"), settled);
  ASSERT_TRUE(eventually([&] { return push_.runs_of("s1").size() == 3; }));
}

TEST_F(AlwaysOnKeeper, WithTheMediaServerFailingEachRoundWarnsWithoutAnEvent) {
  search_ = MediamtxSearch{};  // finds no program
  make_gateway(true, /*server_up=*/false);
  LogCapture log = LogCapture::of_target(kKeeperTarget);
  gateway_->put_always_on_driver("c1", driver("s1", 2, "rtsp://127.0.0.1:9/a"));
  list_answers(json::array({open_row("s1")}));
  for (int i = 0; i < 3; ++i) {
    round();
    clock_->advance(std::chrono::seconds(20));  // past the start-failure cache too
  }
  const auto warnings = log.messages("WARN");
  std::size_t keeper_lines = 0;
  for (const auto& line : warnings)
    keeper_lines += line.starts_with("live: 常开重驱前 mediamtx 拉起失败（相机 c1，下轮重试）: ");
  EXPECT_EQ(keeper_lines, 3u) << log.text();
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(gateway_->is_tracked("s1"));
  EXPECT_TRUE(gateway_->always_on_driver("c1").has_value());
}

TEST_F(AlwaysOnKeeper, APackDriverWithoutAPushProgramIsRedrivenEveryRound) {
  make_gateway(/*with_push=*/false);
  LogCapture log = LogCapture::of_target(kKeeperTarget);
  gateway_->put_always_on_driver("p1", driver("s1", 0));
  list_answers(json::array({open_row("s1")}));
  const std::string line =
      "live: 常开重驱失败（相机 p1，会话 s1，下轮重试）: 监督式直推启动失败：无可用推流件（候选 ffmpeg 全无 WHIP muxer，muxer_missing）";
  round();
  round();
  const auto warnings = log.messages("WARN");
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), line), 2) << log.text();
  EXPECT_EQ(events().size(), 1u);
  clock_->advance(std::chrono::seconds(1800));
  round();
  EXPECT_EQ(events().size(), 2u);
  EXPECT_EQ(fork_of("p1"), (lumetra::LiveFork{"s1", local_camera_publish_url(*gateway_, "p1")}));
  const auto status = gateway_->direct_push_status("s1");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->last_class, "muxer_missing");
  EXPECT_TRUE(status->start_failed);
  EXPECT_FALSE(status->running);
  EXPECT_EQ(gateway_->relay_steps("s1").first_failure_class, "muxer_missing");
  EXPECT_FALSE(gateway_->is_tracked("s1"));
  EXPECT_TRUE(push_.runs().empty());
}
