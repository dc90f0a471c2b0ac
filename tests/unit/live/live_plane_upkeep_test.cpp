// The distribution plane's upkeep against the fake cloud's platform_config and pack_cameras tables,
// the mediamtx double, the fork registry and the vision split table.
#include "core/live/live_plane_upkeep.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/cloud/rest_client.hpp"
#include "core/live/mediamtx_api.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/unit/live/live_claim_rig.hpp"

using namespace corvane;
using namespace corvane::live;
using corvane::testing::LogCapture;
using nlohmann::json;

namespace {

constexpr const char* kUpkeepTarget = "corvane_core::live_gateway";

class PlaneUpkeep : public corvane::testing::LiveClaimRig {
 protected:
  cloud::RestClient rest() const { return cloud::new_rest_client(cloud_.base_url(), cloud_.anon_key(), "org-1"); }
  void set_key(const std::string& key, const json& value) {
    cloud_.delete_rows("platform_config", {{"key", key}});
    cloud_.insert_rows("platform_config", json{{"key", key}, {"value", value}});
  }
  LivePlane refresh(std::vector<std::string> cameras = {"c1", "c2"}) {
    return rt_.block_on(refresh_live_distribution_plane(context(), rest(), std::move(cameras)));
  }
  lumetra::LiveForkRegistry registry() { return *forks_->read_blocking(); }
};

TEST(AlwaysOnValue, ArraysAndTextsHoldingArraysGiveTheirTexts) {
  const struct {
    json value;
    std::vector<std::string> ids;
  } cases[] = {
      {json::array({"c1", 7, "c2"}), {"c1", "c2"}},
      {"[\"c1\",\"c2\"]", {"c1", "c2"}},
      {"not json", {}},
      {"{\"c1\":true}", {}},
      {true, {}},
      {nullptr, {}},
      {std::string(kAlwaysOnTextCap + 1, ' ') + "[]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(always_on_from_config_value(c.value), c.ids) << c.value.dump();
}

TEST_F(PlaneUpkeep, AnUnreachableBackendChangesNothing) {
  make_gateway(true, false);
  (void)gateway_->set_always_on_cameras({"kept"});
  const lumetra::LiveForkRegistry before = registry();
  const LivePlane plane = rt_.block_on(refresh_live_distribution_plane(
      context(), cloud::new_rest_client("https://127.0.0.1:1", cloud_.anon_key(), "org-1"), {"c1"}));
  EXPECT_EQ(plane.live_enabled, std::nullopt);
  EXPECT_EQ(plane.live_enabled_code(), 2);
  EXPECT_EQ(plane.relay_url, "");
  EXPECT_EQ(plane.always_on, std::nullopt);
  EXPECT_TRUE(gateway_->is_always_on("kept"));
  EXPECT_EQ(registry(), before);
  EXPECT_TRUE(mediamtx_.serve_pids().empty());
}

TEST_F(PlaneUpkeep, TheSwitchStartsTheServerRequestsSplitsAndWithdrawsThem) {
  make_gateway(true, false);
  set_key("lumetra.live_enabled", true);
  set_key("vision_live.relay_url", "  https://relay.test/  ");
  cloud_.insert_rows("pack_cameras", json::array({{{"id", "c1"}, {"always_on", true}}, {{"id", "c9"}}}));
  set_fork("c1", "s1");
  rt_.block_on(lumetra::lumetra_suspend_live_forks(*forks_));
  ASSERT_TRUE(registry().suspended);

  LivePlane plane = refresh();
  EXPECT_EQ(plane.live_enabled, true);
  EXPECT_EQ(plane.relay_url, "https://relay.test/");
  EXPECT_EQ(plane.always_on, std::vector<std::string>{"c1"});
  EXPECT_TRUE(gateway_->mediamtx_plane_up());
  EXPECT_FALSE(registry().suspended);
  EXPECT_EQ(registry().always_on_forks, (std::set<std::string, std::less<>>{"c1", "c2"}));
  EXPECT_TRUE(gateway_->is_always_on("c1"));

  // c1 is also forked for a session: leaving the always-on forks does not change its answer.
  set_fork("c1", "s1");
  const std::uint64_t c1 = generation_of("c1");
  const std::uint64_t c2 = generation_of("c2");
  set_key("lumetra.live_enabled", false);
  plane = refresh();
  EXPECT_EQ(plane.live_enabled, false);
  EXPECT_TRUE(registry().always_on_forks.empty());
  EXPECT_EQ(generation_of("c1"), c1);
  EXPECT_EQ(generation_of("c2"), c2 + 1);
  EXPECT_TRUE(gateway_->managed_mediamtx_running());

  // A failed read keeps the last switch.
  cloud_.delete_rows("platform_config", {{"key", "lumetra.live_enabled"}});
  EXPECT_EQ(refresh().live_enabled, false);
}

TEST_F(PlaneUpkeep, WithoutPackCamerasTheConfigKeyGivesTheAlwaysOnSet) {
  make_gateway(true, false);
  cloud_.add_fault({{"path", "/rest/v1/pack_cameras"}, {"status", 503}, {"json", {{"message", "down"}}}});
  gateway_->put_always_on_driver("c3", {"s3", corvane::testing::kLiveRelay, "t", std::nullopt, 0});
  (void)gateway_->set_always_on_cameras({"c3"});
  set_key("vision_live.always_on_cameras", "[\"c1\",\"c2\"]");
  LogCapture log = LogCapture::of_target(kUpkeepTarget);
  EXPECT_EQ(refresh().always_on, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_TRUE(gateway_->is_always_on("c2"));
  EXPECT_FALSE(gateway_->always_on_driver("c3"));
  log.stop();
  EXPECT_NE(log.text().find("live: 相机 c3 已移出常开集，摘除驱动账（会话 s3 不再保持/重驱）"), std::string::npos)
      << log.text();

  set_key("vision_live.always_on_cameras", "c1,c2");
  EXPECT_EQ(refresh().always_on, std::vector<std::string>{});
  EXPECT_FALSE(gateway_->is_always_on("c1"));
}

TEST_F(PlaneUpkeep, TheIdleSweepDeletesOnlyUntrackedSessionPaths) {
  make_gateway();
  const json body{{"source", "publisher"}};
  for (const char* id : {"s-keep", "s-gone", ""}) {
    ASSERT_TRUE(rt_.block_on(add_mediamtx_path(*gateway_, PathAddKind::publish, id, body)));
  }
  const auto cam = corvane::testing::http_request(
      {.method = "POST",
       .url = "http://127.0.0.1:" + std::to_string(mediamtx_.endpoints().api_port) + "/v3/config/paths/add/cam%2Fc1",
       .headers = mediamtx_.api_headers(),
       .body = body.dump()});
  ASSERT_EQ(cam.status, 200) << cam.body;

  // No sweep before an idle raise.
  refresh();
  EXPECT_EQ(requests_starting("DELETE"), 0u);

  gateway_->track("s-old");
  gateway_->untrack("s-old");
  clock_->advance(std::chrono::seconds(600));
  ASSERT_TRUE(gateway_->step_idle_policy(10).idle);
  gateway_->track("s-keep");
  LogCapture log = LogCapture::of_target(kUpkeepTarget);
  refresh();
  log.stop();
  std::vector<std::string> deletes;
  for (const auto& request : mediamtx_.requests()) {
    if (request.starts_with("DELETE")) deletes.push_back(request);
  }
  EXPECT_EQ(deletes, std::vector<std::string>{"DELETE /v3/config/paths/delete/live%2Fs-gone"});
  EXPECT_NE(log.text().find("live: 闲时清扫删除残留会话 path live/s-gone"), std::string::npos) << log.text();

  // One raise, one sweep.
  refresh();
  EXPECT_EQ(requests_starting("DELETE"), 1u);
}

TEST_F(PlaneUpkeep, AGoneServerClearsTheRequestsOncePerClearing) {
  make_gateway(true, false);
  set_fork("c1", "s1");
  rt_.block_on(lumetra::live_fork_want_always_on(*forks_, "c2", true));
  vision_->with_registry([](vision::IngestRegistry& registry) { registry.live_splits["u1"] = {"s2", "rtsp://x"}; });
  LogCapture log = LogCapture::of_target(kUpkeepTarget);
  rt_.block_on(clear_live_requests_after_media_exit(context()));
  rt_.block_on(clear_live_requests_after_media_exit(context()));
  log.stop();
  EXPECT_TRUE(registry().suspended);
  EXPECT_TRUE(registry().session_forks.empty());
  EXPECT_EQ(lumetra::live_fork_lookup(registry(), "c2"), std::nullopt);
  EXPECT_TRUE(vision_->with_registry([](vision::IngestRegistry& registry) { return registry.live_splits.empty(); }));
  EXPECT_EQ(log.messages("WARN"), std::vector<std::string>{"live: mediamtx 已退出，已清直播请求（录像回无分流参数）"});
}

TEST_F(PlaneUpkeep, ARunningServerKeepsTheRequests) {
  make_gateway();
  set_fork("c1", "s1");
  rt_.block_on(clear_live_requests_after_media_exit(context()));
  EXPECT_FALSE(registry().suspended);
  EXPECT_TRUE(fork_of("c1"));
}

}  // namespace
