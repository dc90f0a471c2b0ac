// The edge automation engine over small applied-automations files, a test clock and a real action
// queue file: which rules fire, cooldowns, the devices an action reaches, routes and statuses, and
// what is queued.
#include "core/edge/automation_engine.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::edge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LogCapture;
using testing::run_coro;

constexpr const char* kTarget = "corvane_core::edge::automation_engine";
constexpr const char* kThisHub = "hub-this";

EdgeAutomationTrigger trigger(std::string event_id = "ev-1", std::string camera = "cam-1",
                              std::string code = "box_detected") {
  EdgeAutomationTrigger t;
  t.event_id = std::move(event_id);
  t.event_code = std::move(code);
  t.detector_code = "box_detector";
  t.camera_id = std::move(camera);
  t.organization_id = "org-trigger";
  t.hub_id = "hub-source";
  t.priority = "P2";
  t.entity_key = "zone-a";
  t.detail = json{{"count", 3}};
  return t;
}

// A device of area `area` driven by an edge box of another hub, reachable.
json device(const std::string& id, const std::string& area) {
  return json{{"device_id", id},
              {"area_id", area},
              {"owner", {{"kind", "edge_box"}, {"hub_id", "hub-other"}}},
              {"endpoint", "http://user:secret@10.0.0.9/"},
              {"health_status", "online"}};
}

json rule(const std::string& id,
          json actions = json::array({{{"code", "light_on"}, {"target_zone", {{"kind", "follow-trigger-zone"}}}}})) {
  return json{{"id", id}, {"trigger_code", "box_detected"}, {"actions", std::move(actions)}};
}

json areas() {
  return json::array({{{"camera_id", "cam-1"}, {"area_id", "A"}}, {{"camera_id", "cam-2"}, {"area_id", "B"}}});
}

AppliedActivations activations(std::vector<AppliedActivation> items, std::optional<std::string> org = "org-act") {
  AppliedActivations a;
  a.hub_id = kThisHub;
  a.organization_id = std::move(org);
  a.activation_source = "manifest";
  a.items = std::move(items);
  return a;
}

std::vector<std::string> rule_ids(const std::vector<EdgeActionRecord>& records) {
  std::vector<std::string> ids;
  for (const EdgeActionRecord& r : records) ids.push_back(r.rule_id.value_or("?") + ":" + r.device_id.value_or("?"));
  return ids;
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() { state_->set_engine_hub_id(kThisHub); }

  // The file as the detection output handling reads it for an event.
  ManifestAutomations automations(json rules, json devices, json camera_areas = areas()) {
    testing::write_file(
        pack_.path() / std::string(kAutomationsFileName),
        json{{"rules", std::move(rules)}, {"devices", std::move(devices)}, {"camera_areas", camera_areas}}.dump());
    auto read = load_applied_automations(pack_.path());
    EXPECT_TRUE(read);
    return read.value_or(ManifestAutomations{});
  }

  std::vector<EdgeActionRecord> run(EdgeAutomationTrigger t, const ManifestAutomations& a,
                                    std::optional<AppliedActivations> act = std::nullopt) {
    return run_coro(engine_.run_edge_automation(std::move(t), a, std::move(act)));
  }

  std::vector<QueueEntry> queued() { return state_->action_queue()->queue().read_blocking()->entries; }
  std::vector<QueueEntry> stored() const { return parse_edge_action_queue(testing::read_file(queue_path())); }
  fs::path queue_path() const { return edge_action_queue_path(dir_.path() / "config"); }

  testing::TempDir dir_;
  testing::TempDir pack_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::optional<std::string> identity_org_ = "org-identity";
  std::shared_ptr<EdgeState> state_ = std::make_shared<EdgeState>(
      std::make_shared<EdgeActionQueueStore>(edge_action_queue_path(dir_.path() / "config")));
  AutomationEngine engine_{
      state_, [this]() -> boost::asio::awaitable<std::optional<std::string>> { co_return identity_org_; }, clock_};
};

TEST_F(EngineTest, ActivationsGateTheEventByCameraAndDetector) {
  const ManifestAutomations a = automations(json::array({rule("r1")}), json::array({device("d1", "A")}));
  const AppliedActivation other_detector{"cam-1", "pack", "1", "other_detector", json()};
  const AppliedActivation other_camera{"cam-2", "pack", "1", "box_detector", json()};
  const AppliedActivation matching{"cam-1", "pack", "1", "box_detector", json()};

  auto log = LogCapture::of_target(kTarget);
  EXPECT_TRUE(run(trigger("ev-blocked"), a, activations({other_detector, other_camera})).empty());
  EXPECT_TRUE(run(trigger("ev-none"), a, activations({})).empty());
  log.stop();
  EXPECT_EQ(
      log.messages("INFO"),
      (std::vector<std::string>{
          "automation.blocked_unsubscribed: 事件 ev-blocked（box_detected／相机 cam-1／检测器 box_detector）无已应用激活项——零动作",
          "automation.blocked_unsubscribed: 事件 ev-none（box_detected／相机 cam-1／检测器 box_detector）无已应用激活项——零动作"}));
  EXPECT_TRUE(queued().empty());

  EXPECT_EQ(rule_ids(run(trigger("ev-allowed"), a, activations({other_camera, matching}))),
            (std::vector<std::string>{"r1:d1"}));
  EXPECT_EQ(rule_ids(run(trigger("ev-open"), a)), (std::vector<std::string>{"r1:d1"}));
}

TEST_F(EngineTest, RulesRunInListOrderAndOnlyWhenCodeAndConditionMatch) {
  json low = rule("r-low");
  low["priority"] = 1;
  json high = rule("r-high");
  high["priority"] = 99;
  json disabled = rule("r-disabled");
  disabled["enabled"] = false;
  disabled["condition"] = {{"severity", "P0"}};
  json prefixed = rule("r-prefixed");
  prefixed["trigger_code"] = "";
  prefixed["trigger_codes"] = {"other", "vision.box_detected"};
  json capitalised = rule("r-capital");
  capitalised["trigger_source"] = "Vision";
  json wrong_code = rule("r-code");
  wrong_code["trigger_code"] = "box_gone";
  json failing = rule("r-cond");
  failing["condition"] = {{"camera_id", "cam-2"}};
  json passing = rule("r-pass");
  passing["condition"] = {{"severity_in", {"P1", "P2"}}, {"detail_eq", {{"count", 3}}}, {"unknown", 1}};
  const ManifestAutomations a =
      automations(json::array({low, high, disabled, prefixed, capitalised, wrong_code, failing, passing}),
                  json::array({device("d1", "A")}));

  auto log = LogCapture::of_target(kTarget);
  EXPECT_EQ(rule_ids(run(trigger(), a)),
            (std::vector<std::string>{"r-low:d1", "r-high:d1", "r-prefixed:d1", "r-pass:d1"}));
  log.stop();
  // Only the rule whose condition failed is logged; the disabled one never reaches its tests.
  std::vector<std::string> skipped;
  for (const std::string& m : log.messages("DEBUG")) {
    if (m.starts_with("automation.rule_skipped")) skipped.push_back(m);
  }
  EXPECT_EQ(skipped, (std::vector<std::string>{"automation.rule_skipped: r-cond"}));
}

TEST_F(EngineTest, CooldownCountsWholeSecondsPerRuleAndArea) {
  json cooled = rule("r-60");
  cooled["cooldown_s"] = 60;
  const ManifestAutomations a =
      automations(json::array({cooled, rule("r-0")}), json::array({device("d1", "A"), device("d2", "B")}));
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Step {
    std::chrono::nanoseconds advance;
    std::string camera;
    std::vector<std::string> fired;
  };
  const std::vector<Step> steps = {
      {seconds(0), "cam-1", {"r-60:d1", "r-0:d1"}},
      {seconds(1), "cam-2", {"r-60:d2", "r-0:d2"}},       // another area of the same rule
      {seconds(58), "cam-1", {"r-0:d1"}},                 // t+59
      {milliseconds(999), "cam-1", {"r-0:d1"}},           // t+59.999: still 59 whole seconds
      {milliseconds(1), "cam-1", {"r-60:d1", "r-0:d1"}},  // t+60
      {seconds(1), "cam-1", {"r-0:d1"}},
  };
  int event = 0;
  for (const Step& step : steps) {
    clock_->advance(step.advance);
    EXPECT_EQ(rule_ids(run(trigger("ev-" + std::to_string(++event), step.camera), a)), step.fired) << "step " << event;
  }
}

TEST_F(EngineTest, TwoWorkersInsideOneCooldownFireTheRuleOnce) {
  json cooled = rule("r-60");
  cooled["cooldown_s"] = 60;
  const ManifestAutomations a = automations(json::array({cooled}), json::array({device("d1", "A")}));
  constexpr int kWorkers = 8;
  std::latch start(kWorkers);
  std::atomic<std::size_t> fired{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&, i] {
      start.arrive_and_wait();
      fired += run(trigger("ev-" + std::to_string(i)), a).size();
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(fired.load(), 1u);
  EXPECT_EQ(queued().size(), 1u);
}

TEST_F(EngineTest, ActionsReachTheDevicesOfTheirArea) {
  const json actions = json::array({
      {{"code", "explicit"}, {"target_zone", {{"kind", "explicit"}, {"zone_id", "B"}}}},
      {{"code", "follow"}, {"target_zone", {{"kind", "follow-trigger-zone"}}}},
      {{"code", "follow-ref"}, {"target_zone", {{"kind", "follow-trigger-zone"}}}, {"params", {{"device_ref", "d1b"}}}},
      {{"code", "ref-other-area"},
       {"target_zone", {{"kind", "explicit"}, {"zone_id", "B"}}},
       {"params", {{"device_ref", "d1"}}}},
      {{"code", "ref-only"}, {"params", {{"device_ref", "code-b"}}}},
      {{"code", "ref-not-text"}, {"params", {{"device_ref", 7}}}},
      {{"code", "nothing"}},
  });
  json b = device("d2", "B");
  b["device_code"] = "code-b";
  // A later device whose code repeats an earlier one's id: a reference still names one device.
  json twin = device("d4", "A");
  twin["device_code"] = "d1b";
  const ManifestAutomations a =
      automations(json::array({rule("r", actions)}),
                  json::array({device("d1", "A"), device("d1b", "A"), b, device("d3", "C"), twin}));
  std::vector<std::string> reached;
  for (const EdgeActionRecord& r : run(trigger(), a)) {
    reached.push_back(r.action_code + ">" + r.device_id.value_or("?") + "@" + r.target_area_id.value_or("-") + "/" +
                      r.device_ref.value_or("-"));
  }
  EXPECT_EQ(reached, (std::vector<std::string>{"explicit>d2@B/-", "follow>d1@A/-", "follow>d1b@A/-", "follow>d4@A/-",
                                               "follow-ref>d1b@A/d1b", "ref-only>d2@-/code-b"}));

  // A camera without an area: following its zone gives no area, so only a reference selects.
  EdgeAutomationTrigger unplaced = trigger("ev-2", "cam-9");
  std::vector<std::string> codes;
  for (const EdgeActionRecord& r : run(unplaced, a)) {
    EXPECT_EQ(r.trigger_area_id, std::nullopt);
    codes.push_back(r.action_code + ">" + r.device_id.value_or("?"));
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"explicit>d2", "follow-ref>d1b", "ref-only>d2"}));
}

TEST_F(EngineTest, OwnerAndHealthDecideRouteAndStatus) {
  struct Case {
    const char* id;
    json owner;
    json endpoint;
    const char* health;
    bool shadow;
    const char* route;
    const char* status;
    std::optional<std::string> error;
  };
  const std::optional<std::string> none;
  const std::string unreachable(kDeviceUnreachable);
  const std::vector<Case> cases = {
      {"relay",
       {{"kind", "edge_box"}, {"hub_id", "hub-other"}},
       "http://d",
       "online",
       false,
       "cloud_relay",
       "pending",
       none},
      {"claim",
       {{"kind", "desktop_hub"}, {"hub_id", "hub-other"}},
       "http://d",
       "",
       false,
       "hub_claim",
       "pending",
       none},
      {"direct", {{"kind", "cloud_direct"}}, "http://d", "degraded", false, "cloud_direct", "pending", none},
      {"local-box",
       {{"kind", "edge_box"}, {"hub_id", kThisHub}},
       "http://d",
       "online",
       false,
       "local",
       "failed",
       std::string(kExecutorUnavailable)},
      {"local-desk",
       {{"kind", "desktop_hub"}, {"hub_id", kThisHub}},
       "http://d",
       "online",
       false,
       "local",
       "failed",
       std::string(kExecutorUnavailable)},
      {"offline",
       {{"kind", "edge_box"}, {"hub_id", "hub-other"}},
       "http://d",
       "offline",
       false,
       "cloud_relay",
       "failed",
       unreachable},
      {"offline-local",
       {{"kind", "edge_box"}, {"hub_id", kThisHub}},
       "http://d",
       "offline",
       false,
       "local",
       "failed",
       unreachable},
      {"Offline", {{"kind", "cloud_direct"}}, "http://d", "Offline", false, "cloud_direct", "pending", none},
      {"empty-endpoint", {{"kind", "cloud_direct"}}, "", "online", false, "cloud_direct", "failed", unreachable},
      {"no-endpoint", {{"kind", "cloud_direct"}}, json(), "online", false, "cloud_direct", "failed", unreachable},
      {"shadow",
       {{"kind", "edge_box"}, {"hub_id", "hub-other"}},
       "http://d",
       "online",
       true,
       "cloud_relay",
       "proposed",
       none},
      {"shadow-local",
       {{"kind", "edge_box"}, {"hub_id", kThisHub}},
       "http://d",
       "online",
       true,
       "local",
       "proposed",
       none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    json d = {{"device_id", c.id}, {"area_id", "A"}, {"owner", c.owner}, {"health_status", c.health}};
    if (!c.endpoint.is_null()) d["endpoint"] = c.endpoint;
    json r = rule(std::string("r-") + c.id);
    r["shadow"] = c.shadow;
    const auto records = run(trigger(std::string("ev-") + c.id), automations(json::array({r}), json::array({d})));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].route, c.route);
    EXPECT_EQ(records[0].status, c.status);
    EXPECT_EQ(records[0].error_code, c.error);
    const bool no_executor = c.error == std::string(kExecutorUnavailable);
    EXPECT_EQ(records[0].error_params,
              no_executor ? std::optional<json>(json{{"reason", "no_local_executor"}}) : std::nullopt);
  }
}

TEST_F(EngineTest, RecordsCarryTheEventAndRuleAndRepeatTheirKeysForTheSameEvent) {
  json r = rule("r-v", json::array({{{"code", "light_on"}, {"target_zone", {{"kind", "follow-trigger-zone"}}}},
                                    {{"code", "buzz"}, {"target_zone", {{"kind", "follow-trigger-zone"}}}}}));
  r["current_version"] = 7;
  const ManifestAutomations a = automations(json::array({r}), json::array({device("d1", "A"), device("d2", "A")}));
  const auto first = run(trigger(), a);
  clock_->advance(std::chrono::seconds(5));
  state_->set_engine_hub_id("hub-renamed");
  const auto again = run(trigger(), a);
  ASSERT_EQ(first.size(), 4u);
  ASSERT_EQ(again.size(), 4u);
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].idempotency_key, again[i].idempotency_key);
    EXPECT_NE(first[i].execution_id, again[i].execution_id);
    keys.push_back(first[i].idempotency_key);
  }
  EXPECT_EQ(keys[0], action_idempotency_key("r-v", "ev-1", 0, "d1"));
  EXPECT_EQ(keys[3], action_idempotency_key("r-v", "ev-1", 1, "d2"));
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 4u);
  EXPECT_NE(run(trigger("ev-other"), a)[0].idempotency_key, keys[0]);

  const EdgeActionRecord& rec = first[0];
  EXPECT_EQ(rec.organization_id, "org-identity");
  EXPECT_EQ(rec.hub_id, kThisHub);
  EXPECT_EQ(again[0].hub_id, "hub-renamed");
  EXPECT_EQ(rec.source_hub_id, "hub-source");
  EXPECT_EQ(rec.rule_id, "r-v");
  EXPECT_EQ(rec.rule_version, 7);
  EXPECT_EQ(rec.event_id, "ev-1");
  EXPECT_EQ(rec.event_type, "box_detected");
  EXPECT_EQ(rec.camera_id, "cam-1");
  EXPECT_EQ(rec.trigger_area_id, "A");
  EXPECT_EQ(rec.action_code, "light_on");
  EXPECT_EQ(rec.executed_at, "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(again[0].executed_at, "2023-11-14T22:13:25.000Z");
  EXPECT_FALSE(rec.delayed);
  EXPECT_EQ(rec.result, std::nullopt);
}

TEST_F(EngineTest, AnEventsRecordsAreQueuedUnderTheirOrganisation) {
  const ManifestAutomations a =
      automations(json::array({rule("r1")}), json::array({device("d1", "A"), device("d2", "A")}));
  const AppliedActivation matching{"cam-1", "pack", "1", "box_detector", json()};
  run(trigger("ev-act"), a, activations({matching}));
  run(trigger("ev-blank"), a, activations({matching}, ""));
  for (const auto& entries : {queued(), stored()}) {
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].record.organization_id, "org-act");
    EXPECT_EQ(entries[1].record.event_id, "ev-act");
    EXPECT_EQ(entries[2].record.organization_id, "org-identity");
    EXPECT_EQ(entries[3].record.event_id, "ev-blank");
    for (const QueueEntry& e : entries) {
      EXPECT_EQ(e.attempts, 0u);
      EXPECT_FALSE(e.delayed);
    }
  }
  // The device's address never reaches the file.
  EXPECT_EQ(testing::read_file(queue_path()).find("secret"), std::string::npos);

  identity_org_.reset();
  auto log = LogCapture::of_target(kTarget);
  EXPECT_EQ(run(trigger("ev-orphan"), a).size(), 2u);
  log.stop();
  EXPECT_EQ(log.messages("WARN"),
            (std::vector<std::string>{"automation: 未解析到组织标识，2 条执行留痕未入队（事件 ev-orphan）"}));
  EXPECT_EQ(queued().size(), 4u);
}

TEST_F(EngineTest, AFailedRewriteKeepsTheRecordsForTheNextOne) {
  auto state = std::make_shared<EdgeState>(
      std::make_shared<EdgeActionQueueStore>(edge_action_queue_path(dir_.path() / "blocked")));
  // The configuration folder turns into a plain file after start, so the queue's folder cannot be made.
  testing::write_file(dir_.path() / "blocked", "");
  AutomationEngine engine(
      state, []() -> boost::asio::awaitable<std::optional<std::string>> { co_return "org"; }, clock_);
  const ManifestAutomations a = automations(json::array({rule("r1")}), json::array({device("d1", "A")}));
  auto log = LogCapture::of_target(kTarget);
  EXPECT_EQ(run_coro(engine.run_edge_automation(trigger(), a, std::nullopt)).size(), 1u);
  log.stop();
  const auto warnings = log.messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("建留痕目录失败：")) << warnings[0];
  EXPECT_EQ(state->action_queue()->queue().read_blocking()->entries.size(), 1u);
}

TEST(AutomationEngineHook, TheInstalledEngineRunsForTheStatesEvents) {
  testing::TempDir dir;
  testing::TempDir pack;
  auto state = std::make_shared<EdgeState>(std::make_shared<EdgeActionQueueStore>(edge_action_queue_path(dir.path())));
  install_automation_engine(
      state, []() -> boost::asio::awaitable<std::optional<std::string>> { co_return "org"; }, nullptr);
  testing::write_file(
      pack.path() / std::string(kAutomationsFileName),
      json{{"rules", {rule("r1")}}, {"devices", {device("d1", "A")}}, {"camera_areas", areas()}}.dump());
  auto a = load_applied_automations(pack.path());
  ASSERT_TRUE(a);
  run_coro(state->run_automation(trigger(), *a, std::nullopt));
  const auto entries = state->action_queue()->queue().read_blocking()->entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].record.rule_id, "r1");
  const auto parsed = parse_rfc3339(entries[0].record.executed_at.value_or(""));
  EXPECT_TRUE(parsed);
}

}  // namespace
}  // namespace corvane::edge
