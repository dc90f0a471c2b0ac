#pragma once
// The event guard: turns a stream of active/inactive signals per event key into events with a
// persistence time, a recovery hold and an aggregation window, and pauses a detector of a camera
// that opens too many events per hour or flaps too often per ten minutes.
//
// Pure: no clock (every call takes now), no I/O, no lock. A guard is used by one task at a time: a
// detection worker owns its own; the runtime's NVR guard is used only under the runtime's lock.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"

namespace corvane::vision {

// Whole seconds each.
struct EventPolicy {
  std::uint64_t persistence = 0;           // the condition holds this long before an event opens
  std::uint64_t recovery_hold = 30;        // and is absent this long before it recovers
  std::uint64_t aggregation_window = 300;  // a return within this long after the end reopens the event

  bool operator==(const EventPolicy&) const = default;
};
using GuardTiming = EventPolicy;

// One condition: the NVR event has an empty camera id and the NVR key as subject.
struct EventKey {
  std::string camera_id;
  std::string event_code;
  std::string subject;  // the entity the condition is about (zone, track, ...); may be empty

  bool operator==(const EventKey&) const = default;
};

struct EventKeyHash {
  std::size_t operator()(const EventKey& key) const noexcept;
};

// What a signal tells the guard besides its key and active flag.
struct EventDetail {
  std::string category;
  std::string priority;  // "P1", "P2" or "P3"
  std::string detector_code;
  std::string detector_version;
  std::string pack_version;
  std::optional<float> confidence;
  nlohmann::json observation;  // the detector's value for this signal
  bool shadow = false;
};

// One event as the guard keeps it.
struct EventEpisode {
  std::string event_id;  // random UUID, lower-case hyphenated
  std::string code;
  std::string category;
  std::string priority;
  std::string status;  // "triggered", "ongoing" or "recovered"
  std::string detector_code;
  std::string detector_version;
  std::string pack_version;
  std::optional<float> confidence;
  nlohmann::json context = nlohmann::json::object();  // see episode_context
  WallTime started_at{};
  WallTime last_seen{};
  std::optional<WallTime> ended_at;
  std::uint32_t occurrences = 1;
  bool shadow = false;

  bool operator==(const EventEpisode&) const = default;
};

namespace guard_state {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Pending {
  WallTime since{};
  bool operator==(const Pending&) const = default;
};
struct Active {
  EventEpisode episode;
  std::optional<WallTime> absent_since;
  bool operator==(const Active&) const = default;
};
struct Closed {
  EventEpisode episode;
  WallTime closed_at{};
  bool operator==(const Closed&) const = default;
};
struct Reappearing {
  EventEpisode episode;
  WallTime closed_at{};
  WallTime back_since{};
  bool operator==(const Reappearing&) const = default;
};
}  // namespace guard_state

using GuardState = std::variant<guard_state::Idle, guard_state::Pending, guard_state::Active, guard_state::Closed,
                                guard_state::Reappearing>;

struct GuardEntry {
  GuardState state;
  GuardTiming timing;
};

// Actions; the variant's index is the action's tag (0 Triggered ... 4 AutoPause). Each episode is a
// copy as it stood when the action was made.
namespace guard_action {
struct Triggered {
  EventEpisode episode;
};
struct Updated {
  EventEpisode episode;
};
struct Recovered {
  EventEpisode episode;
};
struct Retriggered {
  EventEpisode episode;
};
struct AutoPause {
  std::string camera_id;
  std::string detector_code;
  std::string reason;
};
}  // namespace guard_action

using GuardAction = std::variant<guard_action::Triggered, guard_action::Updated, guard_action::Recovered,
                                 guard_action::Retriggered, guard_action::AutoPause>;

// The episode an action carries; null for AutoPause.
const EventEpisode* action_episode(const GuardAction& action);

inline constexpr std::string_view kFlapPauseReason = "条件反复抖动（疑似机位/光影故障）";
inline constexpr std::string_view kFrequencyPauseReason = "事件频次异常（疑似故障）";

struct EventGuard {
  std::unordered_map<EventKey, GuardEntry, EventKeyHash> states;
  std::unordered_map<std::string, std::deque<WallTime>> hourly_counters;  // pause key -> times, oldest first
  std::unordered_map<std::string, std::deque<WallTime>> flap_counters;
  std::unordered_set<std::string> paused;    // signals of these pause keys are ignored
  std::unordered_set<std::string> notified;  // AutoPause already emitted (or paused at start)
  std::uint64_t hourly_limit = 12;
  std::uint64_t flap_limit = 30;
};

EventGuard new_event_guard(std::uint64_t hourly_limit, std::uint64_t flap_limit);

// "<camera id>|<detector code>".
std::string pause_key(std::string_view camera_id, std::string_view detector_code);

// Pauses persisted by an earlier worker: ignored from now on, and never announced again.
void apply_persisted_pauses(EventGuard& guard, std::vector<std::string> keys);

// Sets a key's timing, creating an Idle entry for a new key.
void set_guard_timing(EventGuard& guard, const EventKey& key, const GuardTiming& timing);

// One step of the key's state machine for one signal; the actions in the order they were made.
// A key first seen here gets the timing 0 s, 30 s, 300 s.
std::vector<GuardAction> run_event_guard(EventGuard& guard, const EventKey& key, bool active, WallTime now,
                                         const EventDetail& detail);

// The event's context: {"entity_key": entity_key} with an object observation's members written over
// it in order, any other non-null observation under "observation".
nlohmann::json episode_context(std::string_view entity_key, const nlohmann::json& observation);

}  // namespace corvane::vision
