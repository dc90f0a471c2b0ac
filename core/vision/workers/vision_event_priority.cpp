/*
 * Decides from a weekly schedule how urgent an event is and whether an intrusion signal counts,
 * and judges from the cameras' offline times whether their NVR is down. For the first,
 * classify_event_priority turns now into local time once and tests windows and exemptions against
 * that one reading. For the second, track_nvr_member updates the table and then asks
 * nvr_group_offline. The table's offline_members and first_offline must change together, since the
 * outage start decides which members count.
 */
#include "core/vision/workers/vision_event_priority.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <date/tz.h>

namespace corvane::vision {
namespace {

using std::chrono::nanoseconds;

// The wall-clock reading of now in the named zone; UTC when the name does not resolve.
LocalDateTime local_reading(const std::string& zone_name, WallTime now) {
  const date::time_zone* zone = nullptr;
  try {
    // locate_zone throws for an unknown name. The catch leaves the pointer null, so a bad zone
    // name falls back to UTC instead of ending the caller.
    zone = date::locate_zone(zone_name);
  } catch (...) {
    zone = nullptr;
  }
  if (zone == nullptr) return LocalDateTime{now.time_since_epoch()};
  try {
    const auto local = zone->to_local(date::sys_time<nanoseconds>{now.time_since_epoch()});
    return LocalDateTime{std::chrono::duration_cast<nanoseconds>(local.time_since_epoch())};
  } catch (...) {
    return LocalDateTime{now.time_since_epoch()};
  }
}

bool has_day(const WeeklyWindow& window, unsigned day) {
  return std::find(window.days.begin(), window.days.end(), day) != window.days.end();
}

// Minutes count from midnight and end is exclusive. With day 1, start 1320 and end 360, Monday
// 23:00 (1380) matches by its own day, Tuesday 05:00 (300) by the day before, and Tuesday 06:00
// (360) not at all.
bool window_covers(const WeeklyWindow& window, unsigned day, unsigned minute) {
  if (window.start < window.end) return has_day(window, day) && window.start <= minute && minute < window.end;
  // Across midnight (or the whole day when start = end): the evening of a listed day and the
  // morning after it.
  const unsigned previous = day == 0 ? 6 : day - 1;
  return (has_day(window, day) && minute >= window.start) || (has_day(window, previous) && minute < window.end);
}

bool closed_at(const ClosedSchedule& schedule, LocalDateTime local) {
  if (schedule.windows.empty()) return false;
  const auto day = std::chrono::floor<std::chrono::days>(local);
  // Sunday is 0 and Saturday 6, so a window's days must use the same numbers; it is also why the
  // day before 0 is 6.
  const unsigned weekday = std::chrono::weekday{day}.c_encoding();
  const auto minute = static_cast<unsigned>(std::chrono::floor<std::chrono::minutes>(local - day).count());
  return std::any_of(schedule.windows.begin(), schedule.windows.end(),
                     [&](const WeeklyWindow& window) { return window_covers(window, weekday, minute); });
}

bool exempt_at(const ClosedSchedule& schedule, LocalDateTime local) {
  return std::any_of(schedule.exemptions.begin(), schedule.exemptions.end(),
                     [&](const DateTimeRange& range) { return range.from <= local && local < range.to; });
}

// Whole seconds from `earlier` to `later`, rounded toward zero; none when negative (the clock
// stepped back), which is beyond every limit.
std::optional<std::int64_t> seconds_between(WallTime earlier, WallTime later) {
  // The cast drops the fraction before the sign is tested: a step back of 0.4 s gives 0 and still
  // counts, one of 1.5 s gives -1 and yields none.
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(later - earlier).count();
  if (seconds < 0) return std::nullopt;
  return seconds;
}

// A member that went offline less than 61 s after the group's first.
bool within_outage_start(WallTime first, WallTime member) {
  const auto gap = seconds_between(first, member);
  // A gap of 60.9 s is cut to 60 and counts, 61.0 s does not.
  return gap && *gap < 61;
}

}  // namespace

bool in_closed_window_for_tests(const ClosedSchedule& schedule, WallTime now) {
  if (schedule.windows.empty()) return false;
  return closed_at(schedule, local_reading(schedule.timezone, now));
}

PriorityDecision classify_event_priority(std::string_view event_code, bool active, const ClosedSchedule& schedule,
                                         WallTime now) {
  const bool is_intrusion = event_code == "intrusion";
  const bool is_dock_door = event_code == "dock_door_open";
  const bool is_offline = event_code == "camera_offline" || event_code == "nvr_offline";
  if (!is_intrusion && !is_dock_door && !is_offline) return {"P2", active};
  const LocalDateTime local = local_reading(schedule.timezone, now);
  const bool closed = closed_at(schedule, local);
  // Taken before exemptions are looked at, so an exemption never lowers an offline event.
  if (is_offline) return {closed ? "P1" : "P2", active};
  const bool exempt = exempt_at(schedule, local);
  if (is_intrusion) return {"P1", active && closed && !exempt};
  return {exempt ? "P3" : (closed ? "P1" : "P2"), active};
}

bool track_nvr_member(NvrGroupTable& table, const std::string& group_key, const std::string& camera_id, bool offline,
                      WallTime now) {
  auto& members = table.offline_members[group_key];
  if (offline) {
    // Must be tested before the insert below, which makes the set non-empty. Later members leave
    // the start alone.
    if (members.empty()) table.first_offline[group_key] = now;
    members.try_emplace(camera_id, now);  // a repeated report keeps the first time
  } else {
    members.erase(camera_id);
    if (members.empty()) {
      table.first_offline.erase(group_key);
    } else if (auto first = table.first_offline.find(group_key); first != table.first_offline.end()) {
      // When the camera that began the outage returns, the others may lie too far from its time to
      // count. With A at 0 s, B at 100 s, C at 110 s and D at 120 s, A's return moves the start to
      // 100 s, and the remaining three then make the group offline. If one remaining member is
      // still within the limit, the start stays.
      const bool all_late = std::none_of(members.begin(), members.end(), [&](const auto& member) {
        return within_outage_start(first->second, member.second);
      });
      if (all_late) {
        first->second = std::min_element(members.begin(), members.end(), [](const auto& a, const auto& b) {
                          return a.second < b.second;
                        })->second;
      }
    }
  }
  return nvr_group_offline(table, group_key);
}

bool nvr_group_offline(const NvrGroupTable& table, const std::string& group_key) {
  const auto members = table.offline_members.find(group_key);
  if (members == table.offline_members.end() || members->second.empty()) return false;
  const auto first = table.first_offline.find(group_key);
  const auto count =
      static_cast<std::uint64_t>(std::count_if(members->second.begin(), members->second.end(), [&](const auto& member) {
        return first == table.first_offline.end() || within_outage_start(first->second, member.second);
      }));
  if (count >= 3) return true;
  const auto planned = table.planned_counts.find(group_key);
  if (planned == table.planned_counts.end() || planned->second < 2) return false;
  // Doubling the count avoids the rounding of a division: 2 of 4 passes (4 >= 4), 2 of 5 does not
  // (4 < 5).
  return 2 * count >= planned->second;
}

// Lists late members too, which nvr_group_offline leaves out of its count.
std::vector<std::string> nvr_offline_members(const NvrGroupTable& table, const std::string& group_key) {
  std::vector<std::string> ids;
  const auto members = table.offline_members.find(group_key);
  if (members == table.offline_members.end()) return ids;
  ids.reserve(members->second.size());
  for (const auto& [camera_id, since] : members->second) ids.push_back(camera_id);
  return ids;
}

}  // namespace corvane::vision
