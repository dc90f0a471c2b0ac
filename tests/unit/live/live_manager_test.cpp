// The Lumetra live manager against the fake cloud: a private configuration folder, a test clock
// that each recorded wait moves forward (unless a wake ended it), and recording stand-ins for the
// ingest and bridge starts. Claims and refusals go to the fake's scripted hub API routes.
#include "core/live/live_manager.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/capture/recorder_args.hpp"
#include "core/hub/lumetra_state.hpp"
#include "core/hub/sync_signal_state.hpp"
#include "core/live/live_debug.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/lumetra/supervisor.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::live {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr const char* kLiveClaimPath = "/api/wms/lumetra/sessions/claim";
constexpr const char* kManagerStatusPath = "/api/wms/lumetra/sessions/live/status";
constexpr const char* kUnconfigured = "lm-live: 机器通道未配置，本轮跳过 live 领取";

json live_session(const std::string& id, std::optional<std::string> camera) {
  json s = {{"session_id", id}, {"expires_at", "2026-12-19T15:00:00Z"}, {"ice_servers", json::array({"stun:x"})}};
  if (camera) s["camera_id"] = *camera;
  return s;
}
json claim_reply(json sessions) { return {{"json", {{"ok", true}, {"sessions", std::move(sessions)}}}}; }
json empty_reply() { return claim_reply(json::array()); }

config::LocalCameraEntry camera(std::string id, std::uint32_t fps = 30, bool live = true) {
  config::LocalCameraEntry entry;
  entry.local_key = "key-" + id;
  entry.camera_id = std::move(id);
  entry.fps = fps;
  entry.live_enabled = live;
  return entry;
}

// Two camera ids whose taps would listen on one port.
std::pair<std::string, std::string> ids_sharing_a_port() {
  std::map<std::uint16_t, std::string> seen;
  for (int n = 0;; ++n) {
    std::string id = "cam-" + std::to_string(n);
    const auto [it, fresh] = seen.emplace(capture::live_ingest_tap_helper(id), id);
    if (!fresh) return {it->second, id};
  }
}

struct Wait {
  std::chrono::nanoseconds delay;
  bool woken;
};

struct IngestStart {
  std::string camera;
  std::shared_ptr<LiveFrameRing> tap;
  StopFlag stop;
};

class LiveManagerTest : public ::testing::Test {
 protected:
  LiveManagerTest() {
    cloud_.add_route(
        {{"method", "POST"}, {"path", kManagerStatusPath}, {"responses", json::array({{{"json", {{"ok", true}}}}})}});
    config_ = testing::paired_cloud_config(cloud_.base_url(), cloud_.anon_key(), "org-1", "row-1");
    config_.cloud.api_base = cloud_.base_url();
    config_.lumetra.cameras = {camera("cam-a", 0), camera("cam-b", 25), camera("cam-off", 30, false)};
  }

  void script_claims(std::vector<json> responses, const std::string& row = "row-1") {
    cloud_.add_route({{"method", "POST"},
                      {"path", kLiveClaimPath},
                      {"headers", {{"x-hub-id", row}}},
                      {"responses", std::move(responses)}});
  }

  LiveManager& manager() {
    if (!manager_) {
      hub_ = ws::create_hub_state(config_, {.clock = clock_});
      hub_->lumetra_runtime.set(lumetra_);
      manager_ = std::make_unique<LiveManager>(hub_, seams());
      rt_.block_on(manager_->start());
    }
    return *manager_;
  }
  void rounds(int count = 1) {
    for (int i = 0; i < count; ++i) rt_.block_on(manager().round());
  }

  LiveManagerSeams seams() {
    LiveManagerSeams s;
    s.clock = clock_;
    s.live_debug = live_debug_hooks(LiveDebugInputs{.config_folder = dir_.path() / "QuilloryHub"});
    // A wake already given ends the wait at once; otherwise the wait lasts its whole delay.
    s.wait = [this](std::chrono::nanoseconds delay) -> boost::asio::awaitable<bool> {
      const bool woken = co_await hub_->lumetra.get()->lumetra_live_helper(0ns);
      if (!woken) clock_->advance(delay);
      std::lock_guard lock(mutex_);
      waits_.push_back({delay, woken});
      co_return woken;
    };
    s.start_ingest = [this](std::string id, std::shared_ptr<LiveFrameRing> tap, StopFlag stop) {
      std::lock_guard lock(mutex_);
      ingests_.push_back({std::move(id), std::move(tap), std::move(stop)});
    };
    s.start_bridge = [this](LiveBridgeInputs inputs) {
      std::lock_guard lock(mutex_);
      if (on_bridge_) on_bridge_();
      bridges_.push_back(std::move(inputs));
    };
    return s;
  }

  std::vector<std::string> bridge_ids() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& b : bridges_) out.push_back(b.session.session_id);
    return out;
  }
  std::vector<json> claims() const {
    std::vector<json> out;
    for (const json& e : cloud_.log({{"kind", "http"}, {"method", "POST"}, {"path", kLiveClaimPath}})) out.push_back(e);
    return out;
  }
  // The refusal bodies once `count` have arrived, by session id.
  std::map<std::string, json> refusals(std::size_t count) const {
    std::map<std::string, json> out;
    for (const json& e : cloud_.wait_log({{"kind", "http"}, {"method", "POST"}, {"path", kManagerStatusPath}},
                                         static_cast<int>(count), 60s)) {
      const json body = json::parse(e.at("body").get<std::string>());
      out[body.at("sessionId").get<std::string>()] = body;
    }
    return out;
  }
  // What a bridge does when its session ends.
  void release(const std::string& session) {
    LiveRegistry& registry = *manager().registry();
    std::lock_guard lock(registry.mutex);
    const auto found = registry.session_cameras.find(session);
    ASSERT_NE(found, registry.session_cameras.end());
    if (auto ingest = registry.camera_ingests.find(found->second); ingest != registry.camera_ingests.end()) {
      ingest->second.last_used = registry.clock->mono_now();
    }
    registry.session_cameras.erase(found);
  }
  std::vector<std::string> claim_warnings(const testing::LogCapture& log) const {
    std::vector<std::string> out;
    for (auto& line : log.messages("WARN")) {
      if (line.starts_with("lm-live claim failed")) out.push_back(std::move(line));
    }
    return out;
  }

  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::FakeCloud cloud_;
  config::HubConfig config_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<lumetra::LumetraRuntime> lumetra_ = lumetra::LumetraRuntime::create(clock_);
  std::shared_ptr<hub::HubState> hub_;
  std::unique_ptr<LiveManager> manager_;
  std::mutex mutex_;
  std::vector<Wait> waits_;
  std::vector<IngestStart> ingests_;
  std::vector<LiveBridgeInputs> bridges_;
  std::function<void()> on_bridge_;
  runtime::Notify never_;  // outlives the runtime, whose tasks may still wait on it
  runtime::TaskRuntime rt_{2, "live-manager"};
};

TEST_F(LiveManagerTest, StartLoadsTheKnobsAndLogsThem) {
  testing::LogCapture log;
  manager();
  log.stop();
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "QuilloryHub" / "live-debug.toml"));
  EXPECT_THAT(log.messages("INFO"),
              ::testing::Contains("lm-live manager started claim_poll_interval_secs=5 claim_fallback_interval_secs=60 "
                                  "live_log_level=info verdict_deadline_secs=120 fork_frame_probe_delay_secs=25 "
                                  "(source: live-debug.toml/env, see live_debug)"));
  EXPECT_EQ(hub_->config.read_blocking()->live_debug_last_effective, default_live_debug_params());
}

TEST_F(LiveManagerTest, TheChannelsHealthPacesTheClaims) {
  script_claims({empty_reply()});
  rounds(3);
  ASSERT_EQ(waits_.size(), 3u);
  for (const Wait& wait : waits_) EXPECT_EQ(wait.delay, 5s);
  const std::vector<json> sent = claims();
  ASSERT_EQ(sent.size(), 3u);
  for (const json& claim : sent) {
    EXPECT_EQ(json::parse(claim.at("body").get<std::string>()), (json{{"mode", "live"}}));
  }

  hub_->sync_signals.get()->signals_live = true;
  rounds(4);
  ASSERT_EQ(waits_.size(), 7u);
  for (std::uint64_t attempt = 3; attempt < 7; ++attempt) {
    const auto delay = waits_[attempt].delay;
    EXPECT_GE(delay, 30s);
    EXPECT_LE(delay, 90s);
    // The jitter follows the key and the attempt alone.
    EXPECT_EQ(delay, claim_round_delay(default_live_debug_params(), true, "lm-live:org-1:row-1", attempt));
  }
  EXPECT_NE(waits_[3].delay, waits_[4].delay);
  EXPECT_EQ(claims().size(), 7u);
}

TEST_F(LiveManagerTest, AWakeDuringARoundGivesOneEarlyRound) {
  script_claims({claim_reply(json::array({live_session("s1", "cam-a")})), empty_reply()});
  // Two wakes while the first round admits its session.
  on_bridge_ = [this] {
    hub_->lumetra.get()->lumetra_live_wake.notify_one();
    hub_->lumetra.get()->lumetra_live_wake.notify_one();
  };
  rounds(3);
  ASSERT_EQ(waits_.size(), 3u);
  EXPECT_FALSE(waits_[0].woken);
  EXPECT_TRUE(waits_[1].woken);
  EXPECT_FALSE(waits_[2].woken);
  EXPECT_EQ(claims().size(), 3u);
}

TEST_F(LiveManagerTest, ClaimFailuresAreLoggedOncePerText) {
  const json no_sessions = {{"json", {{"ok", true}}}};
  const json text_sessions = {{"json", {{"ok", true}, {"sessions", "none"}}}};
  script_claims({no_sessions,
                 no_sessions,
                 text_sessions,
                 no_sessions,
                 empty_reply(),
                 no_sessions,
                 {{"status", 503}, {"text", "down"}},
                 empty_reply(),
                 {{"status", 503}, {"text", "down"}}});
  manager();  // its start logs the knob load
  testing::LogCapture log;
  rounds(9);
  log.stop();
  const std::vector<std::string> warnings = claim_warnings(log);
  ASSERT_EQ(warnings.size(), 6u) << ::testing::PrintToString(warnings);
  const std::string parse = "live claim 响应解析失败：";
  EXPECT_EQ(warnings[0], "lm-live claim failed round=0: " + parse + "invalid type: null, expected a sequence");
  EXPECT_TRUE(warnings[1].starts_with("lm-live claim failed round=2: " + parse)) << warnings[1];
  EXPECT_NE(warnings[1], warnings[0]);
  EXPECT_EQ(warnings[2], "lm-live claim failed round=3: " + parse + "invalid type: null, expected a sequence");
  // After the empty success in round 4 the same text is logged again.
  EXPECT_EQ(warnings[3], "lm-live claim failed round=5: " + parse + "invalid type: null, expected a sequence");
  EXPECT_TRUE(warnings[4].starts_with("lm-live claim failed round=6: 机器通道被拒 503")) << warnings[4];
  EXPECT_TRUE(warnings[5].starts_with("lm-live claim failed round=8: 机器通道被拒 503")) << warnings[5];
  EXPECT_THAT(bridge_ids(), IsEmpty());
  EXPECT_THAT(ingests_, IsEmpty());
}

TEST_F(LiveManagerTest, AdmissionRefusesWithTheViewersTexts) {
  json first = json::array({live_session("s-none", std::nullopt), live_session("s-blank", " \t "),
                            live_session("s-case", "CAM-A"), live_session("s-pad", " cam-a"),
                            live_session("s-unknown", "cam-z"), live_session("s-off", "cam-off")});
  for (int n = 1; n <= 6; ++n) first.push_back(live_session("s" + std::to_string(n), n == 1 ? "cam-a" : "cam-b"));
  first.push_back(live_session("s1", "cam-a"));  // already running: skipped
  first.push_back(live_session("s7", "cam-a"));  // one too many
  // With six running: a running id is skipped silently, a blank camera is still refused as missing.
  const json second = json::array({live_session("s3", "cam-b"), live_session("s-late", " ")});
  script_claims({claim_reply(first), claim_reply(second)});
  manager();  // its start logs the knob load
  testing::LogCapture log;
  rounds(2);

  EXPECT_THAT(bridge_ids(), ElementsAre("s1", "s2", "s3", "s4", "s5", "s6"));
  const std::map<std::string, json> refused = refusals(8);
  log.stop();
  const std::map<std::string, std::string_view> expected = {{"s-none", kRefuseNoCamera},
                                                            {"s-blank", kRefuseNoCamera},
                                                            {"s-case", kRefuseNotRecordedHere},
                                                            {"s-pad", kRefuseNotRecordedHere},
                                                            {"s-unknown", kRefuseNotRecordedHere},
                                                            {"s-off", kRefuseLiveOff},
                                                            {"s7", kRefuseLimit},
                                                            {"s-late", kRefuseNoCamera}};
  ASSERT_EQ(refused.size(), expected.size());
  for (const auto& [id, text] : expected) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(refused.contains(id));
    EXPECT_EQ(refused.at(id), (json{{"sessionId", id}, {"status", "failed"}, {"error", std::string(text)}}));
  }
  EXPECT_EQ(cloud_.log({{"kind", "http"}, {"method", "POST"}, {"path", kManagerStatusPath}}).size(), expected.size());
  // Admissions, skips and refusals write nothing.
  for (const auto& line : log.lines()) EXPECT_FALSE(line.message.starts_with("lm-live")) << line.message;

  std::lock_guard lock(mutex_);
  ASSERT_EQ(bridges_.size(), 6u);
  const LiveBridgeInputs& s1 = bridges_[0];
  EXPECT_EQ(s1.fps, kLiveDefaultFps);  // the camera's rate is 0
  EXPECT_EQ(bridges_[1].fps, 25u);
  EXPECT_EQ(s1.session, records::read_claimed_live_sessions(claim_reply(first)["json"])->at(6));
  EXPECT_EQ(s1.api.hub_id, "row-1");
  EXPECT_EQ(s1.api.api_base, cloud_.base_url());
  EXPECT_EQ(s1.hub, hub_);
  EXPECT_EQ(s1.registry, manager().registry());
  // One ingest per camera, its ring handed to every session on it.
  ASSERT_EQ(ingests_.size(), 2u);
  EXPECT_EQ(ingests_[0].camera, "cam-a");
  EXPECT_EQ(s1.tap, ingests_[0].tap);
  for (std::size_t n = 1; n < 6; ++n) EXPECT_EQ(bridges_[n].tap, ingests_[1].tap);
  const LiveRegistry& registry = *manager().registry();
  EXPECT_EQ(registry.session_cameras.size(), 6u);
  EXPECT_EQ(registry.session_cameras.at("s1"), "cam-a");
}

TEST_F(LiveManagerTest, CamerasShareOneIngestUntilItIdles) {
  script_claims({claim_reply(json::array({live_session("sa", "cam-a"), live_session("sb", "cam-a")})), empty_reply(),
                 empty_reply(), empty_reply(), empty_reply(), empty_reply(), empty_reply(), empty_reply(),
                 empty_reply(), claim_reply(json::array({live_session("sc", "cam-a")}))});
  rounds();
  ASSERT_EQ(ingests_.size(), 1u);
  const StopFlag stop = ingests_[0].stop;
  ASSERT_THAT(bridge_ids(), ElementsAre("sa", "sb"));
  EXPECT_EQ(bridges_[0].tap, bridges_[1].tap);

  release("sa");
  rounds(2);  // 10 s later
  release("sb");
  // Rounds come every 5 s: the reap at 25 s after the later end keeps the ingest, the one at 30 s stops it.
  for (int n = 1; n <= 5; ++n) {
    rounds();
    EXPECT_FALSE(stop->load()) << n * 5 << " s after the later end";
  }
  rounds();
  EXPECT_TRUE(stop->load());
  EXPECT_THAT(manager().registry()->camera_ingests, IsEmpty());

  rounds();  // a new session on the camera starts a new ingest
  ASSERT_EQ(ingests_.size(), 2u);
  EXPECT_NE(ingests_[1].tap, ingests_[0].tap);
  EXPECT_FALSE(ingests_[1].stop->load());
}

TEST_F(LiveManagerTest, WithoutAHubChannelTheWarningIsSpacedAndReapingGoesOn) {
  config_.cloud.hub_row_id.reset();
  script_claims({empty_reply()});
  const StopFlag idle = std::make_shared<std::atomic<bool>>(false);
  {
    LiveRegistry& registry = *manager().registry();
    std::lock_guard lock(registry.mutex);
    registry.camera_ingests.emplace("cam-a", IngestEntry{std::make_shared<LiveFrameRing>(), idle, clock_->mono_now()});
  }
  manager();  // its start logs the knob load
  testing::LogCapture log;
  rounds(30);  // 150 s at the poll cadence
  log.stop();
  EXPECT_THAT(log.messages("WARN"), ElementsAre(kUnconfigured, kUnconfigured, kUnconfigured));
  EXPECT_TRUE(idle->load());
  EXPECT_THAT(claims(), IsEmpty());
  for (const Wait& wait : waits_) EXPECT_EQ(wait.delay, 5s);

  // A published roster identity supplies the missing row.
  rt_.block_on(lumetra_->set_roster_identity(lumetra::RosterIdentity{"org-r", "row-r"}));
  script_claims({empty_reply()}, "row-r");
  rounds();
  ASSERT_EQ(claims().size(), 1u);
}

TEST_F(LiveManagerTest, ASharedTapPortRefusesTheLaterCamera) {
  const auto [earlier, later] = ids_sharing_a_port();
  config_.lumetra.cameras = {camera(earlier), camera(later)};
  script_claims({claim_reply(json::array({live_session("s-later", later), live_session("s-earlier", earlier)})),
                 claim_reply(json::array({live_session("s-later-2", later)}))});
  manager();  // its start logs the knob load
  testing::LogCapture log;
  rounds(2);
  EXPECT_THAT(bridge_ids(), ElementsAre("s-earlier"));
  const auto refused = refusals(2);
  log.stop();
  ASSERT_EQ(refused.size(), 2u);
  for (const char* id : {"s-later", "s-later-2"}) EXPECT_EQ(refused.at(id).at("error"), kRefuseNotRecordedHere);
  const std::vector<std::string> warnings = log.messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(earlier), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find(later), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find(std::to_string(capture::live_ingest_tap_helper(later))), std::string::npos);
}

TEST_F(LiveManagerTest, ACameraWithoutATapTakesNoPort) {
  const auto [earlier, later] = ids_sharing_a_port();
  // The earlier camera's recorder serves no tap while its live switch is off.
  config_.lumetra.cameras = {camera(earlier, 30, false), camera(later)};
  script_claims({claim_reply(json::array({live_session("s-later", later)}))});
  manager();  // its start logs the knob load
  testing::LogCapture log;
  rounds();
  log.stop();
  EXPECT_THAT(bridge_ids(), ElementsAre("s-later"));
  EXPECT_THAT(log.messages("WARN"), IsEmpty());
}

TEST_F(LiveManagerTest, AFailedRoundIsLoggedAndTheNextOneRuns) {
  script_claims({empty_reply()});
  hub_ = ws::create_hub_state(config_, {.clock = clock_});
  hub_->lumetra_runtime.set(lumetra_);
  std::atomic<int> waits{0};
  LiveManagerSeams s = seams();
  s.wait = [&](std::chrono::nanoseconds) -> boost::asio::awaitable<bool> {
    if (++waits == 1) throw std::runtime_error("the first wait broke");
    if (waits > 2) co_await never_.notified();
    co_return false;
  };
  testing::LogCapture log;
  rt_.spawn(run_live_manager(hub_, std::move(s)));
  ASSERT_TRUE(testing::eventually([&] { return waits.load() >= 3; }, 60s));
  log.stop();
  EXPECT_THAT(log.messages("ERROR"), ElementsAre("lm-live claim round failed unexpectedly: the first wait broke"));
  // The round after the failed one claimed.
  EXPECT_EQ(claims().size(), 1u);
}

// The supervisor's restart wrapper runs the supervisor again after it ended; the manager it started
// on its first run keeps running, and no second one starts.
TEST_F(LiveManagerTest, ASupervisorRestartStartsNoSecondManager) {
  script_claims({empty_reply()});
  hub_ = ws::create_hub_state(config_, {.clock = clock_});  // no Lumetra runtime: every run fails at once
  std::atomic<int> started{0};
  lumetra::SupervisorHooks hooks;
  hooks.live_manager = [&](std::shared_ptr<hub::HubState> hub) -> boost::asio::awaitable<void> {
    ++started;
    LiveManagerSeams s = seams();
    s.wait = [&](std::chrono::nanoseconds) -> boost::asio::awaitable<bool> {
      co_await never_.notified();
      co_return false;
    };
    co_await run_live_manager(std::move(hub), std::move(s));
  };
  testing::LogCapture log;
  auto task = runtime::TaskHandle::spawn(rt_.executor(), lumetra::lumetra_supervisor_task(hub_, hooks));
  // Two runs have ended once the second restart pause is announced.
  ASSERT_TRUE(testing::eventually([&] { return log.messages("ERROR").size() >= 2; }, 120s));
  task.abort();
  ASSERT_TRUE(testing::eventually([&] { return task.finished(); }));
  log.stop();
  EXPECT_EQ(started.load(), 1);
  int lines = 0;
  for (const auto& line : log.messages("INFO")) lines += line.starts_with("lm-live manager started") ? 1 : 0;
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace corvane::live
