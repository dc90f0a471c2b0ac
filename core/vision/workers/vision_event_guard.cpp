/*
 * Turns a stream of present-or-absent samples per event key into event actions, using a small
 * state machine. A key moves from Idle through Pending to Active, then to Closed after a held
 * absence, and through Reappearing back to Active if it returns soon enough. run_event_guard takes
 * the stored state out, lets a short-lived Step compute the next state and collect actions, and
 * puts the result back. The counters and pause sets in EventGuard are shared by all keys with the
 * same camera and detector, and nothing here locks them, so callers must not step one guard
 * concurrently.
 */
#include "core/vision/workers/vision_event_guard.hpp"

#include <chrono>
#include <functional>
#include <type_traits>
#include <utility>

#include "core/base/random.hpp"

namespace corvane::vision {
namespace {

namespace gs = guard_state;
namespace ga = guard_action;

// Whole seconds from `since` to `now`, rounded toward zero.
std::int64_t elapsed_seconds(WallTime since, WallTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

// elapsed >= limit, with a negative elapsed time (the clock stepped back) beyond every limit.
bool reached(WallTime since, WallTime now, std::uint64_t limit) {
  // With a limit of 3, a gap of 2.9 s counts as 2 and is not enough. A clock set back by 0.5 s
  // gives 0, while one set back by 2 s gives -2 and counts as reached.
  const std::int64_t elapsed = elapsed_seconds(since, now);
  return elapsed < 0 || static_cast<std::uint64_t>(elapsed) >= limit;
}

// elapsed <= limit, a negative elapsed time being beyond it.
bool within(WallTime since, WallTime now, std::uint64_t limit) {
  const std::int64_t elapsed = elapsed_seconds(since, now);
  return elapsed >= 0 && static_cast<std::uint64_t>(elapsed) <= limit;
}

// Drops the times `max_age` seconds old or more from the front (a time ahead of now stays and stops
// the sweep), appends now, and tells whether the queue is over the limit.
bool count_in_window(std::deque<WallTime>& queue, WallTime now, std::int64_t max_age, std::uint64_t limit) {
  while (!queue.empty()) {
    const std::int64_t age = elapsed_seconds(queue.front(), now);
    if (age < max_age) break;
    queue.pop_front();
  }
  queue.push_back(now);
  return queue.size() > limit;
}

// Lives for one run_event_guard call and keeps references to the guard, key and detail, so it must
// not outlast them. Handlers return the next state and append actions in the order they should be
// handled.
class Step {
 public:
  Step(EventGuard& guard, const EventKey& key, WallTime now, const EventDetail& detail, std::string pause_key)
      : guard_(guard), key_(key), now_(now), detail_(detail), pause_key_(std::move(pause_key)) {}

  std::vector<GuardAction> take_actions() { return std::move(actions_); }

  // The handlers may move the episode out of the state they are given, so the argument is spent
  // afterwards.
  GuardState transition(GuardState state, bool active, const GuardTiming& timing) {
    return std::visit([&](auto& s) { return on(s, active, timing); }, state);
  }

  // The two same-call follow-ups when the persistence is zero.
  GuardState follow_up(GuardState state) {
    // Reached from Closed, whose handler returns Pending or Reappearing without testing the
    // persistence; this finishes the step in the same call. Idle needs no such help, and an Active
    // result passes through unchanged.
    if (auto* pending = std::get_if<gs::Pending>(&state)) return open(pending->since);
    if (auto* back = std::get_if<gs::Reappearing>(&state)) return reopen(std::move(back->episode));
    return state;
  }

 private:
  // Runs the Pending rule at once, so a persistence of 0 opens the event on its first active
  // sample.
  GuardState on(gs::Idle&, bool active, const GuardTiming& timing) {
    if (!active) return gs::Idle{};
    gs::Pending pending{now_};
    return on(pending, true, timing);
  }

  // A single absent sample discards the wait and counts as a flap. The event starts at the first
  // active sample, not when the persistence was met.
  GuardState on(gs::Pending& pending, bool active, const GuardTiming& timing) {
    if (!active) {
      count_flap();
      return gs::Idle{};
    }
    if (reached(pending.since, now_, timing.persistence)) return open(pending.since);
    return pending;
  }

  GuardState on(gs::Active& state, bool active, const GuardTiming& timing) {
    if (active) return update(std::move(state.episode), state.absent_since.has_value());
    const WallTime absent = state.absent_since.value_or(now_);
    // With a hold of 10 s and absence since 100 s, a sample at 109 s stays Active and one at 110 s
    // closes the event with ended_at 100. Any active sample in between clears the absence.
    if (!reached(absent, now_, timing.recovery_hold)) return gs::Active{std::move(state.episode), absent};
    EventEpisode episode = std::move(state.episode);
    episode.status = "recovered";
    episode.ended_at = absent;
    actions_.emplace_back(ga::Recovered{episode});
    return gs::Closed{std::move(episode), absent};
  }

  GuardState on(gs::Closed& state, bool active, const GuardTiming& timing) {
    if (!active) return std::move(state);
    // The window runs from when the condition vanished, not from when the recovery was reported.
    // With a window of 300 s and closed_at 100, a return at 400 s rejoins the old event and one at
    // 401 s starts a new one.
    if (within(state.closed_at, now_, timing.aggregation_window)) {
      return gs::Reappearing{std::move(state.episode), state.closed_at, now_};
    }
    return gs::Pending{now_};
  }

  // closed_at is carried along unchanged, so brief returns do not extend the window. The window is
  // tested before the persistence: if it runs out during the wait, a fresh Pending starts from
  // now.
  GuardState on(gs::Reappearing& state, bool active, const GuardTiming& timing) {
    if (!active) {
      count_flap();
      return gs::Closed{std::move(state.episode), state.closed_at};
    }
    if (!within(state.closed_at, now_, timing.aggregation_window)) return gs::Pending{now_};
    if (reached(state.back_since, now_, timing.persistence)) return reopen(std::move(state.episode));
    return std::move(state);
  }

  GuardState open(WallTime since) {
    EventEpisode episode;
    episode.event_id = uuid_v4();
    episode.code = key_.event_code;
    episode.category = detail_.category;
    episode.priority = detail_.priority;
    episode.status = "triggered";
    episode.detector_code = detail_.detector_code;
    episode.detector_version = detail_.detector_version;
    episode.pack_version = detail_.pack_version;
    episode.confidence = detail_.confidence;
    episode.context = episode_context(key_.subject, detail_.observation);
    episode.started_at = since;
    episode.last_seen = now_;
    episode.occurrences = 1;
    episode.shadow = detail_.shadow;
    // An age of 3600 whole seconds is still inside the window. With a limit of 12, the thirteenth
    // opening within it pauses the detector for this camera; Triggered is queued first, so that
    // event is still reported.
    const bool too_many = count_in_window(guard_.hourly_counters[pause_key_], now_, 3601, guard_.hourly_limit);
    actions_.emplace_back(ga::Triggered{episode});
    if (too_many) queue_auto_pause(kFrequencyPauseReason);
    return gs::Active{std::move(episode), std::nullopt};
  }

  // Continues the earlier event under its event_id and started_at. Returns are not added to the
  // hourly counter.
  GuardState reopen(EventEpisode episode) {
    episode.status = "ongoing";
    episode.ended_at.reset();
    episode.occurrences += 1;
    episode.last_seen = now_;
    actions_.emplace_back(ga::Retriggered{episode});
    return gs::Active{std::move(episode), std::nullopt};
  }

  // A sample that changes just last_seen queues no action. A return before the recovery hold ran
  // out counts as another occurrence and as a flap, so an AutoPause can precede the Updated
  // action.
  GuardState update(EventEpisode episode, bool came_back) {
    bool changed = false;
    if (came_back) {
      episode.occurrences += 1;
      count_flap();
      changed = true;
    }
    if (detail_.priority != episode.priority) {
      episode.priority = detail_.priority;
      changed = true;
    }
    nlohmann::json context = episode_context(key_.subject, detail_.observation);
    if (context != episode.context) {
      episode.context = std::move(context);
      changed = true;
    }
    episode.last_seen = now_;
    episode.status = "ongoing";
    if (changed) actions_.emplace_back(ga::Updated{episode});
    return gs::Active{std::move(episode), std::nullopt};
  }

  void count_flap() {
    if (count_in_window(guard_.flap_counters[pause_key_], now_, 601, guard_.flap_limit)) {
      queue_auto_pause(kFlapPauseReason);
    }
  }

  // notified lets the AutoPause action out once per key, while paused is what blocks later steps.
  // A key "cam1|door" is split at the first bar into camera cam1 and detector door.
  void queue_auto_pause(std::string_view reason) {
    guard_.paused.insert(pause_key_);
    if (!guard_.notified.insert(pause_key_).second) return;
    const std::size_t bar = pause_key_.find('|');
    ga::AutoPause pause;
    if (bar == std::string::npos) {
      pause.camera_id = pause_key_;
    } else {
      pause.camera_id = pause_key_.substr(0, bar);
      pause.detector_code = pause_key_.substr(bar + 1);
    }
    pause.reason = std::string(reason);
    actions_.emplace_back(std::move(pause));
  }

  EventGuard& guard_;
  const EventKey& key_;
  WallTime now_;
  const EventDetail& detail_;
  std::string pause_key_;
  std::vector<GuardAction> actions_;
};

}  // namespace

std::size_t EventKeyHash::operator()(const EventKey& key) const noexcept {
  const std::hash<std::string> hash;
  std::size_t seed = hash(key.camera_id);
  for (const std::string* part : {&key.event_code, &key.subject}) {
    seed ^= hash(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

// The pointer refers into the action, so it holds just as long as the action lives and is not
// changed.
const EventEpisode* action_episode(const GuardAction& action) {
  return std::visit(
      [](const auto& a) -> const EventEpisode* {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, ga::AutoPause>) {
          return nullptr;
        } else {
          return &a.episode;
        }
      },
      action);
}

EventGuard new_event_guard(std::uint64_t hourly_limit, std::uint64_t flap_limit) {
  EventGuard guard;
  guard.hourly_limit = hourly_limit;
  guard.flap_limit = flap_limit;
  return guard;
}

// queue_auto_pause splits this format again, and persisted pauses must use it to match.
std::string pause_key(std::string_view camera_id, std::string_view detector_code) {
  std::string key;
  key.reserve(camera_id.size() + 1 + detector_code.size());
  key.append(camera_id).append("|").append(detector_code);
  return key;
}

void apply_persisted_pauses(EventGuard& guard, std::vector<std::string> keys) {
  for (std::string& key : keys) {
    // Copied here before the next line moves the key away. Marking it as notified keeps a known
    // pause from being announced again.
    guard.notified.insert(key);
    guard.paused.insert(std::move(key));
  }
}

// An existing entry gets the new timing but keeps its state, so an open event is not lost.
void set_guard_timing(EventGuard& guard, const EventKey& key, const GuardTiming& timing) {
  auto [it, created] = guard.states.try_emplace(key, GuardEntry{guard_state::Idle{}, timing});
  if (!created) it->second.timing = timing;
}

std::vector<GuardAction> run_event_guard(EventGuard& guard, const EventKey& key, bool active, WallTime now,
                                         const EventDetail& detail) {
  std::string pkey = pause_key(key.camera_id, detail.detector_code);
  // A paused key returns before its state is touched: an open event stays as it was, without
  // updates or recovery.
  if (guard.paused.contains(pkey)) return {};
  auto [it, created] = guard.states.try_emplace(key, GuardEntry{guard_state::Idle{}, GuardTiming{}});
  // The entry holds Idle while the step runs; the counters live in other maps, so `it` stays valid.
  GuardState state = std::exchange(it->second.state, guard_state::Idle{});
  const GuardTiming timing = it->second.timing;
  Step step(guard, key, now, detail, std::move(pkey));
  GuardState next = step.transition(std::move(state), active, timing);
  if (active && timing.persistence == 0) next = step.follow_up(std::move(next));
  it->second.state = std::move(next);
  return step.take_actions();
}

// The observation's fields are copied after entity_key, so one of the same name replaces it. A
// non-object value goes under "observation", and null adds nothing. update() compares the result
// with the stored context to detect a change.
nlohmann::json episode_context(std::string_view entity_key, const nlohmann::json& observation) {
  nlohmann::json context = nlohmann::json::object();
  context["entity_key"] = std::string(entity_key);
  if (observation.is_object()) {
    for (const auto& [name, value] : observation.items()) context[name] = value;
  } else if (!observation.is_null()) {
    context["observation"] = observation;
  }
  return context;
}

}  // namespace corvane::vision
