#include "core/vision/workers/vision_event_guard.hpp"

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"

namespace corvane::vision {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace ga = guard_action;
namespace gs = guard_state;

// t = 0 is 2026-12-15T01:00:00Z.
WallTime guard_time(double s) {
  static const WallTime base = parse_rfc3339("2026-12-15T01:00:00Z").value();
  return base + std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(s));
}

const EventKey kKey{"cam-1", "dock_door_open", ""};

EventDetail detail(std::string priority = "P2", json observation = nullptr) {
  EventDetail d;
  d.category = "ops";
  d.priority = std::move(priority);
  d.detector_code = "dock_door_open";
  d.detector_version = "1.2.0";
  d.pack_version = "2.0.1";
  d.confidence = 0.75f;
  d.observation = std::move(observation);
  d.shadow = true;
  return d;
}

EventKey key_for(std::string subject) { return EventKey{"cam-1", "dock_door_open", std::move(subject)}; }

// A fresh guard (12, 30) with the key's timing set.
EventGuard guard_with(EventPolicy timing, const EventKey& key = kKey) {
  EventGuard guard = new_event_guard(12, 30);
  set_guard_timing(guard, key, timing);
  return guard;
}

std::vector<GuardAction> signal(EventGuard& guard, double t, bool active, const EventDetail& d = detail(),
                                const EventKey& key = kKey) {
  return run_event_guard(guard, key, active, guard_time(t), d);
}

std::vector<std::size_t> tags(const std::vector<GuardAction>& actions) {
  std::vector<std::size_t> out;
  for (const auto& a : actions) out.push_back(a.index());
  return out;
}

constexpr std::size_t kTriggered = 0, kUpdated = 1, kRecovered = 2, kRetriggered = 3, kAutoPause = 4;

const EventEpisode& episode(const std::vector<GuardAction>& actions, std::size_t i = 0) {
  const EventEpisode* e = action_episode(actions.at(i));
  if (e == nullptr) throw std::runtime_error("action carries no episode");
  return *e;
}

const GuardState& state_of(const EventGuard& guard, const EventKey& key = kKey) { return guard.states.at(key).state; }

// One flap of the key at t: a pending condition (persistence 5 s) that goes away at t.
void flap(EventGuard& guard, double t, const EventKey& key, std::vector<GuardAction>* out = nullptr) {
  set_guard_timing(guard, key, {5, 30, 300});
  EXPECT_TRUE(signal(guard, t, true, detail(), key).empty());
  auto actions = signal(guard, t, false, detail(), key);
  if (out != nullptr) *out = std::move(actions);
}

TEST(EventGuard, PersistenceZeroOpensInTheSameCall) {
  for (const bool timing_set : {true, false}) {
    SCOPED_TRACE(timing_set ? "timing set" : "entry made by the guard (0 s, 30 s, 300 s)");
    EventGuard guard = timing_set ? guard_with({0, 30, 300}) : new_event_guard(12, 30);
    const auto actions = signal(guard, 0, true, detail("P1", json{{"open_ratio", 0.5}}));
    ASSERT_EQ(tags(actions), std::vector<std::size_t>{kTriggered});
    const EventEpisode& e = episode(actions);
    EXPECT_TRUE(
        std::regex_match(e.event_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << e.event_id;
    EXPECT_EQ(e.code, "dock_door_open");
    EXPECT_EQ(e.category, "ops");
    EXPECT_EQ(e.priority, "P1");
    EXPECT_EQ(e.status, "triggered");
    EXPECT_EQ(e.detector_code, "dock_door_open");
    EXPECT_EQ(e.detector_version, "1.2.0");
    EXPECT_EQ(e.pack_version, "2.0.1");
    EXPECT_EQ(e.confidence, 0.75f);
    EXPECT_EQ(e.context, (json{{"entity_key", ""}, {"open_ratio", 0.5}}));
    EXPECT_EQ(e.started_at, guard_time(0));
    EXPECT_EQ(e.last_seen, guard_time(0));
    EXPECT_FALSE(e.ended_at.has_value());
    EXPECT_EQ(e.occurrences, 1u);
    EXPECT_TRUE(e.shadow);
    const auto* active = std::get_if<gs::Active>(&state_of(guard));
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active->episode, e);
    EXPECT_FALSE(active->absent_since.has_value());
  }
}

TEST(EventGuard, PersistenceOpensWithTheStartOfTheCondition) {
  EventGuard guard = guard_with({5, 30, 300});
  EXPECT_TRUE(signal(guard, 0, true).empty());
  EXPECT_TRUE(signal(guard, 2, true).empty());
  // 4.9 s is 4 whole seconds: still pending.
  EXPECT_TRUE(signal(guard, 4.9, true).empty());
  EXPECT_EQ(state_of(guard), GuardState{gs::Pending{guard_time(0)}});
  const auto actions = signal(guard, 6, true);
  ASSERT_EQ(tags(actions), std::vector<std::size_t>{kTriggered});
  EXPECT_EQ(episode(actions).started_at, guard_time(0));
  EXPECT_EQ(episode(actions).last_seen, guard_time(6));
  // Already open: a further tick with nothing new is silent.
  EXPECT_TRUE(signal(guard, 7, true).empty());
}

TEST(EventGuard, ConditionGoneBeforeItOpensIsAFlapAndThe31stPausesTheDetector) {
  EventGuard guard = guard_with({5, 30, 300});
  EXPECT_TRUE(signal(guard, 0, true).empty());
  EXPECT_TRUE(signal(guard, 2, false).empty());
  EXPECT_EQ(state_of(guard), GuardState{gs::Idle{}});
  EXPECT_EQ(guard.flap_counters.at("cam-1|dock_door_open").size(), 1u);

  // 29 more flaps of the same detector (other subjects count toward the same pause key).
  for (int i = 1; i < 30; ++i) {
    std::vector<GuardAction> actions;
    flap(guard, 2 + i * 10, key_for("zone-" + std::to_string(i)), &actions);
    EXPECT_TRUE(actions.empty()) << "flap " << i + 1;
  }
  std::vector<GuardAction> actions;
  flap(guard, 500, key_for("zone-last"), &actions);
  ASSERT_EQ(tags(actions), std::vector<std::size_t>{kAutoPause});
  const auto& pause = std::get<ga::AutoPause>(actions[0]);
  EXPECT_EQ(pause.camera_id, "cam-1");
  EXPECT_EQ(pause.detector_code, "dock_door_open");
  EXPECT_EQ(pause.reason, "条件反复抖动（疑似机位/光影故障）");

  // Paused: every key of the detector is ignored and left as it was; other detectors go on.
  EXPECT_TRUE(signal(guard, 510, true).empty());
  EXPECT_TRUE(run_event_guard(guard, key_for("new-subject"), true, guard_time(511), detail()).empty());
  EXPECT_FALSE(guard.states.contains(key_for("new-subject")));
  EventDetail other = detail();
  other.detector_code = "camera_occlusion";
  EXPECT_EQ(tags(run_event_guard(guard, {"cam-1", "camera_occlusion", ""}, true, guard_time(512), other)),
            std::vector<std::size_t>{kTriggered});
}

TEST(EventGuard, FlapWindowKeepsTimesUpTo600SecondsOld) {
  struct Case {
    double last_flap;
    bool pauses;
  };
  for (const Case c : {Case{600, true}, Case{600.9, true}, Case{601, false}}) {
    SCOPED_TRACE(c.last_flap);
    EventGuard guard = new_event_guard(12, 30);
    for (int i = 0; i < 30; ++i) flap(guard, 0, key_for("z" + std::to_string(i)));
    std::vector<GuardAction> actions;
    flap(guard, c.last_flap, key_for("last"), &actions);
    EXPECT_EQ(tags(actions), c.pauses ? std::vector<std::size_t>{kAutoPause} : std::vector<std::size_t>{});
  }
}

TEST(EventGuard, RecoveryHoldClosesAtTheFirstMissingTick) {
  EventGuard guard = guard_with({0, 30, 300});
  ASSERT_EQ(tags(signal(guard, 0, true)), std::vector<std::size_t>{kTriggered});
  for (int t = 10; t <= 39; ++t) EXPECT_TRUE(signal(guard, t, false).empty()) << t;
  const auto* open = std::get_if<gs::Active>(&state_of(guard));
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->absent_since, guard_time(10));

  const auto actions = signal(guard, 40, false);
  ASSERT_EQ(tags(actions), std::vector<std::size_t>{kRecovered});
  EXPECT_EQ(episode(actions).status, "recovered");
  EXPECT_EQ(episode(actions).ended_at, guard_time(10));
  EXPECT_EQ(episode(actions).last_seen, guard_time(0));
  const auto* closed = std::get_if<gs::Closed>(&state_of(guard));
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->closed_at, guard_time(10));
  EXPECT_EQ(closed->episode, episode(actions));
  EXPECT_TRUE(signal(guard, 41, false).empty());
}

TEST(EventGuard, UpdatesOnReturnWithinTheHoldAndOnPriorityOrContextChanges) {
  EventGuard guard = guard_with({0, 30, 300});
  const auto opened = signal(guard, 0, true);
  const std::string id = episode(opened).event_id;
  EXPECT_TRUE(signal(guard, 5, false).empty());

  // Back inside the hold: one more occurrence and a flap, Updated although nothing else changed.
  auto actions = signal(guard, 8, true);
  ASSERT_EQ(tags(actions), std::vector<std::size_t>{kUpdated});
  EXPECT_EQ(episode(actions).event_id, id);
  EXPECT_EQ(episode(actions).occurrences, 2u);
  EXPECT_EQ(episode(actions).status, "ongoing");
  EXPECT_EQ(episode(actions).last_seen, guard_time(8));
  EXPECT_EQ(guard.flap_counters.at("cam-1|dock_door_open").size(), 1u);

  EXPECT_TRUE(signal(guard, 9, true).empty());  // nothing changed

  actions = signal(guard, 10, true, detail("P1"));
  ASSERT_EQ(tags(actions), std::vector<std::size_t>{kUpdated});
  EXPECT_EQ(episode(actions).priority, "P1");
  EXPECT_EQ(episode(actions).occurrences, 2u);

  actions = signal(guard, 11, true, detail("P1", json{{"open_ratio", 0.9}}));
  ASSERT_EQ(tags(actions), std::vector<std::size_t>{kUpdated});
  EXPECT_EQ(episode(actions).context, (json{{"entity_key", ""}, {"open_ratio", 0.9}}));
  EXPECT_EQ(episode(actions).last_seen, guard_time(11));
  EXPECT_EQ(episode(actions).event_id, id);
  EXPECT_TRUE(signal(guard, 12, true, detail("P1", json{{"open_ratio", 0.9}})).empty());
}

TEST(EventGuard, ClosedEventReopensWithinTheAggregationWindowElseANewOneOpens) {
  struct Case {
    double back;  // closed at 10 s
    std::size_t tag;
  };
  for (const Case c :
       {Case{210, kRetriggered}, Case{310, kRetriggered}, Case{310.9, kRetriggered}, Case{311, kTriggered}}) {
    SCOPED_TRACE(c.back);
    EventGuard guard = guard_with({0, 0, 300});
    const std::string id = episode(signal(guard, 0, true)).event_id;
    ASSERT_EQ(tags(signal(guard, 10, false)), std::vector<std::size_t>{kRecovered});
    const auto actions = signal(guard, c.back, true);
    ASSERT_EQ(tags(actions), std::vector<std::size_t>{c.tag});
    const EventEpisode& e = episode(actions);
    if (c.tag == kRetriggered) {
      EXPECT_EQ(e.event_id, id);
      EXPECT_EQ(e.status, "ongoing");
      EXPECT_EQ(e.occurrences, 2u);
      EXPECT_FALSE(e.ended_at.has_value());
      EXPECT_EQ(e.started_at, guard_time(0));
      EXPECT_EQ(e.last_seen, guard_time(c.back));
    } else {
      EXPECT_NE(e.event_id, id);
      EXPECT_EQ(e.status, "triggered");
      EXPECT_EQ(e.occurrences, 1u);
      EXPECT_EQ(e.started_at, guard_time(c.back));
    }
  }
}

TEST(EventGuard, ReturnAfterCloseWaitsForThePersistenceAndFlapsWhenItGoesAgain) {
  EventGuard guard = guard_with({5, 0, 300});
  EXPECT_TRUE(signal(guard, 0, true).empty());
  const std::string id = episode(signal(guard, 5, true)).event_id;
  ASSERT_EQ(tags(signal(guard, 10, false)), std::vector<std::size_t>{kRecovered});

  EXPECT_TRUE(signal(guard, 100, true).empty());
  EXPECT_EQ(state_of(guard).index(), 4u);  // Reappearing
  EXPECT_TRUE(signal(guard, 102, false).empty());
  EXPECT_EQ(guard.flap_counters.at("cam-1|dock_door_open").size(), 1u);
  const auto* closed = std::get_if<gs::Closed>(&state_of(guard));
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->closed_at, guard_time(10));

  EXPECT_TRUE(signal(guard, 103, true).empty());
  EXPECT_TRUE(signal(guard, 107, true).empty());
  const auto actions = signal(guard, 108, true);
  ASSERT_EQ(tags(actions), std::vector<std::size_t>{kRetriggered});
  EXPECT_EQ(episode(actions).event_id, id);
  EXPECT_EQ(episode(actions).occurrences, 2u);

  // Back again after the window ran out while it was reappearing: a fresh pending condition.
  ASSERT_EQ(tags(signal(guard, 110, false)), std::vector<std::size_t>{kRecovered});
  EXPECT_TRUE(signal(guard, 300, true).empty());
  EXPECT_TRUE(signal(guard, 411, true).empty());
  EXPECT_EQ(state_of(guard), GuardState{gs::Pending{guard_time(411)}});
}

TEST(EventGuard, ThirteenthEventWithinTheHourPausesTheDetector) {
  EventGuard guard = new_event_guard(12, 30);
  // One key reopened five times: Retriggered does not count.
  set_guard_timing(guard, kKey, {0, 0, 300});
  ASSERT_EQ(tags(signal(guard, 0, true)), std::vector<std::size_t>{kTriggered});
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(tags(signal(guard, i * 10, false)), std::vector<std::size_t>{kRecovered});
    ASSERT_EQ(tags(signal(guard, i * 10 + 1, true)), std::vector<std::size_t>{kRetriggered});
  }
  for (int i = 1; i < 12; ++i) {
    EXPECT_EQ(tags(signal(guard, 100 * i, true, detail(), key_for("z" + std::to_string(i)))),
              std::vector<std::size_t>{kTriggered})
        << "event " << i + 1;
  }
  const auto actions = signal(guard, 3599, true, detail(), key_for("z13"));
  ASSERT_EQ(tags(actions), (std::vector<std::size_t>{kTriggered, kAutoPause}));
  const auto& pause = std::get<ga::AutoPause>(actions[1]);
  EXPECT_EQ(pause.camera_id, "cam-1");
  EXPECT_EQ(pause.detector_code, "dock_door_open");
  EXPECT_EQ(pause.reason, "事件频次异常（疑似故障）");
  EXPECT_TRUE(signal(guard, 3600, false).empty());
  EXPECT_TRUE(signal(guard, 3601, true, detail(), key_for("z14")).empty());
}

TEST(EventGuard, HourlyWindowKeepsTimesUpTo3600SecondsOld) {
  for (const auto& [last, pauses] : {std::pair{3600.0, true}, std::pair{3601.0, false}}) {
    SCOPED_TRACE(last);
    EventGuard guard = new_event_guard(12, 30);
    for (int i = 0; i < 12; ++i) signal(guard, 0, true, detail(), key_for("z" + std::to_string(i)));
    const auto actions = signal(guard, last, true, detail(), key_for("last"));
    EXPECT_EQ(tags(actions),
              pauses ? (std::vector<std::size_t>{kTriggered, kAutoPause}) : std::vector<std::size_t>{kTriggered});
  }
}

TEST(EventGuard, PersistedPausesAreSilentForever) {
  EventGuard guard = new_event_guard(12, 30);
  apply_persisted_pauses(guard, {"cam-1|dock_door_open"});
  EXPECT_TRUE(guard.paused.contains("cam-1|dock_door_open"));
  EXPECT_TRUE(guard.notified.contains("cam-1|dock_door_open"));
  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(signal(guard, i, true).empty());
    EXPECT_TRUE(signal(guard, i + 0.5, false).empty());
  }
  EXPECT_FALSE(guard.states.contains(kKey));
  EXPECT_TRUE(guard.flap_counters.empty());
  EXPECT_TRUE(guard.hourly_counters.empty());
}

TEST(EventGuard, NvrEventPausesUnderAnEmptyCameraId) {
  EventGuard guard = new_event_guard(0, 30);
  EventDetail nvr = detail();
  nvr.detector_code = "camera_offline";
  const auto actions = run_event_guard(guard, {"", "nvr_offline", "nvr:192.0.2.10"}, true, guard_time(0), nvr);
  ASSERT_EQ(tags(actions), (std::vector<std::size_t>{kTriggered, kAutoPause}));
  const auto& pause = std::get<ga::AutoPause>(actions[1]);
  EXPECT_EQ(pause.camera_id, "");
  EXPECT_EQ(pause.detector_code, "camera_offline");
  EXPECT_TRUE(guard.paused.contains("|camera_offline"));
}

TEST(EventGuard, FlapOnReturnWithinTheHoldPausesBeforeTheUpdate) {
  EventGuard guard = new_event_guard(12, 0);
  set_guard_timing(guard, kKey, {0, 30, 300});
  signal(guard, 0, true);
  signal(guard, 1, false);
  const auto actions = signal(guard, 2, true);
  ASSERT_EQ(tags(actions), (std::vector<std::size_t>{kAutoPause, kUpdated}));
  EXPECT_EQ(episode(actions, 1).occurrences, 2u);
}

TEST(EventGuard, EpisodeContext) {
  struct Case {
    json observation;
    json context;
  };
  const std::vector<Case> cases = {
      {nullptr, json{{"entity_key", "zone-a"}}},
      {json{{"entity_key", "track-7"}, {"area", 0.4}}, json{{"entity_key", "track-7"}, {"area", 0.4}}},
      {json{{"count", 3}, {"nested", {{"x", 1}}}},
       json{{"entity_key", "zone-a"}, {"count", 3}, {"nested", {{"x", 1}}}}},
      {json(0.25), json{{"entity_key", "zone-a"}, {"observation", 0.25}}},
      {json("text"), json{{"entity_key", "zone-a"}, {"observation", "text"}}},
      {json::array({1, 2}), json{{"entity_key", "zone-a"}, {"observation", {1, 2}}}},
      {json::object(), json{{"entity_key", "zone-a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.observation.dump());
    EXPECT_EQ(episode_context("zone-a", c.observation), c.context);
  }
}

TEST(EventGuard, ClockSteppedBackActsAtOnce) {
  {
    SCOPED_TRACE("pending opens");
    EventGuard guard = guard_with({5, 30, 300});
    signal(guard, 100, true);
    const auto actions = signal(guard, 50, true);
    ASSERT_EQ(tags(actions), std::vector<std::size_t>{kTriggered});
    EXPECT_EQ(episode(actions).started_at, guard_time(100));
  }
  {
    SCOPED_TRACE("absent event recovers");
    EventGuard guard = guard_with({0, 30, 300});
    signal(guard, 0, true);
    EXPECT_TRUE(signal(guard, 100, false).empty());
    const auto actions = signal(guard, 99.5, false);  // -0.5 s rounds to 0 s: still held
    EXPECT_TRUE(actions.empty());
    const auto later = signal(guard, 98, false);
    ASSERT_EQ(tags(later), std::vector<std::size_t>{kRecovered});
    EXPECT_EQ(episode(later).ended_at, guard_time(100));
  }
  {
    SCOPED_TRACE("closed event restarts");
    EventGuard guard = guard_with({0, 0, 300});
    const std::string id = episode(signal(guard, 0, true)).event_id;
    signal(guard, 100, false);
    const auto actions = signal(guard, 50, true);
    ASSERT_EQ(tags(actions), std::vector<std::size_t>{kTriggered});
    EXPECT_NE(episode(actions).event_id, id);
    EXPECT_EQ(episode(actions).started_at, guard_time(50));
  }
  {
    SCOPED_TRACE("counter entries ahead of now are kept");
    EventGuard guard = new_event_guard(12, 30);
    for (int i = 0; i < 12; ++i) signal(guard, 10'000, true, detail(), key_for("z" + std::to_string(i)));
    const auto actions = signal(guard, 0, true, detail(), key_for("now"));
    EXPECT_EQ(tags(actions), (std::vector<std::size_t>{kTriggered, kAutoPause}));
    EXPECT_EQ(guard.hourly_counters.at("cam-1|dock_door_open").size(), 13u);
  }
}

}  // namespace
}  // namespace corvane::vision
