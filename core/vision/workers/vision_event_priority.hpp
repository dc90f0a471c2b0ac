#pragma once
// Two decisions a detection worker takes for every signal before the event guard sees it: the
// event's priority (with intrusion counting only in closed hours outside exemptions), and whether
// the NVR a camera belongs to is judged offline as a whole. Pure: times are arguments.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/clock.hpp"
#include "core/vision/workers/vision_detect_plan.hpp"

namespace corvane::vision {

struct PriorityDecision {
  std::string priority;  // "P1", "P2" or "P3"
  bool active = false;   // the signal's flag after gating

  bool operator==(const PriorityDecision&) const = default;
};

// Whether a weekly window of the schedule covers now, read in the schedule's zone (UTC when the
// zone does not resolve). Seconds are ignored.
bool in_closed_window_for_tests(const ClosedSchedule& schedule, WallTime now);

// "intrusion" is P1 and counts only while closed and not exempt; "dock_door_open" is P3 when
// exempt, else P1 when closed, else P2; "camera_offline" and "nvr_offline" are P1 when closed, else
// P2; any other code P2. An exemption covers from <= now < to, now read in the schedule's zone.
PriorityDecision classify_event_priority(std::string_view event_code, bool active, const ClosedSchedule& schedule,
                                         WallTime now);

// The NVR groups: who is offline since when, and how many planned cameras each group has. Written
// by the detection workers (members) and the runtime's reconcile (planned counts); callers hold the
// runtime's lock around every use.
struct NvrGroupTable {
  std::unordered_map<std::string, std::unordered_map<std::string, WallTime>>
      offline_members;  // group -> camera -> since
  std::unordered_map<std::string, std::uint64_t> planned_counts;
  std::unordered_map<std::string, WallTime> first_offline;  // group -> start of the current outage
};

// Records a camera of a group going offline or online and returns nvr_group_offline for the group.
bool track_nvr_member(NvrGroupTable& table, const std::string& group_key, const std::string& camera_id, bool offline,
                      WallTime now);

// Offline when three members went offline within 60 s of the first, or when those members are at
// least half of a planned count of two or more.
bool nvr_group_offline(const NvrGroupTable& table, const std::string& group_key);

// The camera ids of the group's offline members, in no defined order.
std::vector<std::string> nvr_offline_members(const NvrGroupTable& table, const std::string& group_key);

}  // namespace corvane::vision
