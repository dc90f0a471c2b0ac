/*
 * Feeds fixed UTC instants to the closed-hours check, the event classifier and the NVR outage
 * tracker, and compares the answers with tables or scripted sequences. Schedules hold
 * minute-of-day windows and local times without a zone, which gain their meaning from the
 * schedule's zone name. The schedule tests carry no state between rows. The outage tests push a
 * series of reports into one NvrGroupTable, where a result depends on the reports before it, so
 * their calls must stay in order.
 */
#include "core/vision/workers/vision_event_priority.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/instant.hpp"

namespace corvane::vision {
namespace {

using namespace std::chrono;

WallTime priority_utc(const char* text) { return parse_rfc3339(text).value(); }

// Stores both ends as minutes since midnight, so 18:30 becomes 18 * 60 + 30 = 1110. Days count
// from 0 for Sunday. The end may lie below the start, which makes a window that runs past
// midnight.
WeeklyWindow window(std::vector<std::uint8_t> days, int start_h, int start_m, int end_h, int end_m) {
  return WeeklyWindow{std::move(days), static_cast<std::uint16_t>(start_h * 60 + start_m),
                      static_cast<std::uint16_t>(end_h * 60 + end_m)};
}

LocalDateTime local(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return LocalDateTime{local_days{year{y} / month{mo} / day{d}}.time_since_epoch() + hours{h} + minutes{mi} +
                       seconds{s}};
}

// 2024-03-04 is a Monday.
TEST(ClosedWindow, WeeklyWindowsAcrossMidnightAndWholeDays) {
  // Runs from minute 1080 to minute 480, so it crosses midnight and belongs to the day it starts
  // on. Friday's window therefore still closes Saturday at 07:00, while Monday at 07:00 is open
  // because Sunday is not listed.
  const ClosedSchedule evenings{{window({1, 2, 3, 4, 5}, 18, 0, 8, 0)}, {}, "UTC"};
  // Equal start and end stand for the whole day, not for an empty window.
  const ClosedSchedule sundays{{window({0}, 0, 0, 0, 0)}, {}, "UTC"};
  const ClosedSchedule office{{window({1}, 9, 0, 17, 0)}, {}, "UTC"};
  struct Case {
    const char* name;
    const ClosedSchedule* schedule;
    const char* now;
    bool closed;
  };
  // Times compare by whole minutes, start included and end excluded: 17:59:59 is minute 1079 and
  // still open, 07:59:59 is minute 479 and still closed.
  const Case cases[] = {
      {"Monday 19:00", &evenings, "2024-03-04T19:00:00Z", true},
      {"Monday 18:00, start inclusive", &evenings, "2024-03-04T18:00:00Z", true},
      {"Monday 17:59:59, seconds ignored", &evenings, "2024-03-04T17:59:59Z", false},
      {"Tuesday 07:59 (Monday listed)", &evenings, "2024-03-05T07:59:59Z", true},
      {"Tuesday 08:00, end exclusive", &evenings, "2024-03-05T08:00:00Z", false},
      {"Saturday 07:00 (Friday listed)", &evenings, "2024-03-09T07:00:00Z", true},
      {"Saturday 19:00", &evenings, "2024-03-09T19:00:00Z", false},
      {"Sunday 07:00", &evenings, "2024-03-10T07:00:00Z", false},
      {"Monday 07:00 (Sunday not listed)", &evenings, "2024-03-04T07:00:00Z", false},
      {"Sunday 00:00", &sundays, "2024-03-10T00:00:00Z", true},
      {"Sunday 12:00", &sundays, "2024-03-10T12:00:00Z", true},
      {"Sunday 23:59", &sundays, "2024-03-10T23:59:59Z", true},
      {"Monday 00:00 after a closed Sunday", &sundays, "2024-03-11T00:00:00Z", false},
      {"Saturday 23:59 before it", &sundays, "2024-03-09T23:59:00Z", false},
      {"same-day window, inside", &office, "2024-03-04T12:00:00Z", true},
      {"same-day window, other day", &office, "2024-03-05T12:00:00Z", false},
      {"same-day window, end", &office, "2024-03-04T17:00:00Z", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_closed_window_for_tests(*c.schedule, priority_utc(c.now)), c.closed) << c.name;
  }
  EXPECT_FALSE(in_closed_window_for_tests(ClosedSchedule{}, priority_utc("2024-03-04T19:00:00Z")));
}

TEST(ClosedWindow, ReadsNowInTheScheduleZone) {
  // 2024-03-04 10:30 UTC is Monday 18:30 in Asia/Shanghai.
  const WeeklyWindow monday_1830 = window({1}, 18, 30, 18, 31);
  // The same instant read as UTC is 10:30, so this window tells an unconverted time from a
  // converted one. Both windows last one minute, which leaves no room for a wrong offset.
  const WeeklyWindow monday_1030 = window({1}, 10, 30, 10, 31);
  struct Case {
    const char* zone;
    WeeklyWindow window;
    const char* now;
    bool closed;
  };
  // An unknown zone name, or a known one in the wrong case, is read as UTC and so matches the
  // 10:30 window. The New York row needs the summer offset of four hours; with the winter offset
  // of five, 22:30 UTC would read 17:30 and miss the window.
  const Case cases[] = {
      {"Asia/Shanghai", monday_1830, "2024-03-04T10:30:00Z", true},
      {"Asia/Shanghai", monday_1830, "2024-03-04T10:29:59Z", false},
      {"Asia/Shanghai", monday_1030, "2024-03-04T10:30:00Z", false},
      {"UTC", monday_1030, "2024-03-04T10:30:00Z", true},
      {"Mars/Olympus_Mons", monday_1030, "2024-03-04T10:30:00Z", true},
      {"asia/shanghai", monday_1030, "2024-03-04T10:30:00Z", true},
      {"", monday_1030, "2024-03-04T10:30:00Z", true},
      // Daylight saving time: 2024-07-01 (Monday) 22:30 UTC is 18:30 in New York.
      {"America/New_York", monday_1830, "2024-07-01T22:30:00Z", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_closed_window_for_tests(ClosedSchedule{{c.window}, {}, c.zone}, priority_utc(c.now)), c.closed)
        << c.zone << " at " << c.now;
  }
}

TEST(EventPriority, ClosedHoursAndExemptions) {
  // Closed every evening Monday-Friday 18:00-08:00 in Shanghai; exempt 2024-03-04 19:00 to 20:00 local.
  const ClosedSchedule schedule{{window({1, 2, 3, 4, 5}, 18, 0, 8, 0)},
                                {DateTimeRange{local(2024, 3, 4, 19, 0, 0), local(2024, 3, 4, 20, 0, 0)}},
                                "Asia/Shanghai"};
  const char* open = "2024-03-04T04:00:00Z";    // Monday 12:00 local
  const char* closed = "2024-03-04T10:30:00Z";  // Monday 18:30 local
  const char* exempt = "2024-03-04T11:30:00Z";  // Monday 19:30 local, closed too
  struct Case {
    const char* code;
    bool active;
    const char* now;
    PriorityDecision expected;
  };
  // The exempt instant is also a closed one. There the exemption lowers an active dock_door_open
  // to P3, below the P2 it has in open hours, but leaves camera_offline at P1. For intrusion the
  // priority stays P1 and the exemption turns the flag false instead. Inactive rows expect a false
  // flag.
  const Case cases[] = {
      {"intrusion", true, closed, {"P1", true}},          {"intrusion", true, open, {"P1", false}},
      {"intrusion", true, exempt, {"P1", false}},         {"intrusion", false, closed, {"P1", false}},
      {"dock_door_open", true, exempt, {"P3", true}},     {"dock_door_open", true, closed, {"P1", true}},
      {"dock_door_open", true, open, {"P2", true}},       {"dock_door_open", false, closed, {"P1", false}},
      {"camera_offline", true, closed, {"P1", true}},     {"camera_offline", true, exempt, {"P1", true}},
      {"camera_offline", false, open, {"P2", false}},     {"nvr_offline", true, closed, {"P1", true}},
      {"nvr_offline", true, open, {"P2", true}},          {"zone_activity", true, closed, {"P2", true}},
      {"camera_occlusion", false, closed, {"P2", false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_event_priority(c.code, c.active, schedule, priority_utc(c.now)), c.expected)
        << c.code << " active=" << c.active << " at " << c.now;
  }
}

TEST(EventPriority, ExemptionsAreLocalTimesOfTheZone) {
  // 2025-02-01 00:00:00 to 2025-02-03 00:00:00 in Shanghai (UTC+8), no closed windows.
  const ClosedSchedule schedule{
      {}, {DateTimeRange{local(2025, 2, 1, 0, 0, 0), local(2025, 2, 3, 0, 0, 0)}}, "Asia/Shanghai"};
  struct Case {
    const char* now;
    bool exempt;
  };
  // Midnight in Shanghai is 16:00 UTC on the day before. Fractions must not round up: one
  // nanosecond before the start is still outside, half a second before the end still inside. The
  // last row is 07:00 on 3 February locally, past the end.
  const Case cases[] = {
      {"2025-01-31T15:59:59.999999999Z", false}, {"2025-01-31T16:00:00Z", true},   // local start, inclusive
      {"2025-02-02T15:59:59.5Z", true},          {"2025-02-02T16:00:00Z", false},  // local end, exclusive
      {"2025-02-02T23:00:00Z", false},                                             // inside when read as UTC
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_event_priority("dock_door_open", true, schedule, priority_utc(c.now)).priority,
              c.exempt ? "P3" : "P2")
        << c.now;
  }
  ClosedSchedule unknown_zone = schedule;
  // With an unknown zone the same range is read as UTC, so 23:00 on 2 February falls before its
  // end and becomes exempt.
  unknown_zone.timezone = "Nowhere/Special";
  EXPECT_EQ(
      classify_event_priority("dock_door_open", true, unknown_zone, priority_utc("2025-02-02T23:00:00Z")).priority,
      "P3");
}

std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(NvrOutage, GroupJudgement) {
  const std::string group = "nvr:192.0.2.10";
  const WallTime t0 = priority_utc("2024-03-04T10:00:00Z");
  struct Case {
    const char* name;
    std::optional<std::uint64_t> planned;
    std::vector<int> offline_after_s;  // one camera each, in order
    std::vector<bool> judged;          // after each
  };
  // The 60 s run from the first offline member and include their last second. With a planned count
  // of 2 or 4, half is enough; 2 of 5 is below half, and with a planned count of 1 the single
  // camera makes no outage. Without a count, three are needed.
  const Case cases[] = {
      {"3 of 5 within 60 s", 5, {0, 30, 60}, {false, false, true}},
      {"2 of 5", 5, {0, 10}, {false, false}},
      {"1 of 2", 2, {0}, {true}},
      {"2 of 4", 4, {0, 60}, {false, true}},
      {"2 of 4, second 61 s late", 4, {0, 61}, {false, false}},
      {"planned 1", 1, {0}, {false}},
      {"no planned count: three needed", std::nullopt, {0, 1, 2}, {false, false, true}},
      {"no planned count, third 61 s late", std::nullopt, {0, 1, 61}, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NvrGroupTable table;
    if (c.planned) table.planned_counts[group] = *c.planned;
    for (std::size_t i = 0; i < c.offline_after_s.size(); ++i) {
      EXPECT_EQ(track_nvr_member(table, group, "cam-" + std::to_string(i), true, t0 + seconds{c.offline_after_s[i]}),
                c.judged[i])
          << "after camera " << i;
    }
    // Members too late for the judgement are still listed: the row at 61 s expects false, yet two
    // offline members.
    EXPECT_EQ(nvr_offline_members(table, group).size(), c.offline_after_s.size());
  }
}

TEST(NvrOutage, FirstOfflineMovesWhenTheEarlyMembersComeBack) {
  const std::string group = "nvr:192.0.2.10";
  const WallTime t0 = priority_utc("2024-03-04T10:00:00Z");
  NvrGroupTable table;
  table.planned_counts[group] = 8;
  EXPECT_FALSE(track_nvr_member(table, group, "a", true, t0));
  // Two minutes is past the 60 s that run from "a", so these three do not count and the result
  // stays false with four members offline.
  for (const char* late : {"b", "c", "d"}) EXPECT_FALSE(track_nvr_member(table, group, late, true, t0 + minutes{2}));
  EXPECT_EQ(sorted(nvr_offline_members(table, group)), (std::vector<std::string>{"a", "b", "c", "d"}));

  // Removing "a" makes the earliest remaining time the new start. Now "b", "c" and "d" all lie
  // within 60 s of it, so a camera coming back online turns the result true. It also shows that
  // three members suffice although eight are planned.
  EXPECT_TRUE(track_nvr_member(table, group, "a", false, t0 + minutes{3}));
  EXPECT_EQ(table.first_offline.at(group), t0 + minutes{2});
  EXPECT_EQ(sorted(nvr_offline_members(table, group)), (std::vector<std::string>{"b", "c", "d"}));

  // A member within 60 s of the first coming back keeps the first time.
  EXPECT_FALSE(track_nvr_member(table, group, "b", false, t0 + minutes{4}));
  EXPECT_EQ(table.first_offline.at(group), t0 + minutes{2});

  // The last one back ends the outage; the next offline member starts a new one.
  EXPECT_FALSE(track_nvr_member(table, group, "c", false, t0 + minutes{5}));
  EXPECT_FALSE(track_nvr_member(table, group, "d", false, t0 + minutes{5}));
  // The entry is erased rather than kept with its old time, or "e" at nine minutes would be
  // measured from the second minute.
  EXPECT_FALSE(table.first_offline.contains(group));
  EXPECT_TRUE(nvr_offline_members(table, group).empty());
  EXPECT_FALSE(track_nvr_member(table, group, "e", true, t0 + minutes{9}));
  EXPECT_EQ(table.first_offline.at(group), t0 + minutes{9});
}

TEST(NvrOutage, RepeatedOfflineKeepsItsTimeAndGroupsStayApart) {
  const WallTime t0 = priority_utc("2024-03-04T10:00:00Z");
  NvrGroupTable table;
  track_nvr_member(table, "nvr:a", "cam-1", true, t0);
  track_nvr_member(table, "nvr:a", "cam-1", true, t0 + seconds{90});
  EXPECT_EQ(table.offline_members.at("nvr:a").at("cam-1"), t0);
  track_nvr_member(table, "nvr:a", "cam-2", true, t0 + seconds{30});
  // Another group's members do not count here.
  track_nvr_member(table, "nvr:b", "cam-3", true, t0 + seconds{30});
  // cam-1 and cam-2 make two; counting cam-3 from the other group would already reach the three
  // needed without a planned count. cam-4, 40 s after t0, is the one that completes them.
  EXPECT_FALSE(nvr_group_offline(table, "nvr:a"));
  EXPECT_TRUE(track_nvr_member(table, "nvr:a", "cam-4", true, t0 + seconds{40}));
  EXPECT_FALSE(nvr_group_offline(table, "nvr:b"));
  EXPECT_FALSE(nvr_group_offline(table, "nvr:unknown"));
  EXPECT_TRUE(nvr_offline_members(table, "nvr:unknown").empty());
  // Online for a camera the group never had changes nothing.
  EXPECT_TRUE(track_nvr_member(table, "nvr:a", "cam-9", false, t0 + seconds{50}));
}

}  // namespace
}  // namespace corvane::vision
