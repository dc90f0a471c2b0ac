// The hub row's heartbeat body, its report segments, the ladder of bodies and the per-row delivery
// tables. The tables are process-wide, so every test uses row ids of its own.
#include "core/cloud/report_segments.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hub/report_memory.hpp"
#include "tests/fakes/test_clock.hpp"

namespace corvane::cloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// 2023-11-14T22:13:20Z
const WallTime kNow = TestClock().wall_now();

// When no warehouse is passed, the body must have no warehouse_id member at all, not a null one.
CloudContext context(std::optional<std::string> warehouse = std::nullopt) {
  CloudContext c;
  c.url = "https://backend.example";
  c.anon_key = "anon";
  c.org_id = "org-1";
  c.hub_name = "PACK-01-0b6f1c2e";
  c.platform = "linux";
  c.warehouse_id = std::move(warehouse);
  return c;
}

TEST(HeartbeatBody, MembersAndExtras) {
  TestClock clock;
  // A quarter second past the whole second makes the millisecond digits visible: the expected time
  // ends in .250Z, where an unmoved clock would give .000Z.
  clock.advance(250ms);
  struct Case {
    const char* name;
    std::optional<std::string> warehouse;
    std::optional<json> first;
    std::optional<json> second;
    json expected;
  };
  // Bodies are compared whole, so a member too many fails just as a missing one does. The
  // context's url, anon_key and org_id are not listed here and so must not reach the body.
  const json base = {{"name", "PACK-01-0b6f1c2e"},
                     {"platform", "linux"},
                     {"hub_version", CORVANE_VERSION},
                     {"last_heartbeat_at", "2023-11-14T22:13:20.250Z"}};
  const auto with = [&base](json extra) {
    json out = base;
    out.update(extra);
    return out;
  };
  // The extras are applied in order, after the hub's own members. In the third case {a:1, b:1}
  // followed by {a:2} leaves a at 2 and b at 1. An array or a string given as an extra is skipped
  // without an error.
  const Case cases[] = {
      {"bare, no warehouse member", std::nullopt, std::nullopt, std::nullopt, base},
      {"extra's name wins, its other members join", std::nullopt, json{{"name", "from-extra"}, {"clock_offset_ms", 12}},
       std::nullopt, with({{"name", "from-extra"}, {"clock_offset_ms", 12}})},
      {"warehouse; second extra wins over the first", "wh-1", json{{"a", 1}, {"b", 1}}, json{{"a", 2}},
       with({{"warehouse_id", "wh-1"}, {"a", 2}, {"b", 1}})},
      {"extras that are not objects change nothing", std::nullopt, json::array({1}), json("text"), base},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(hub_heartbeat_body(context(k.warehouse), k.first, k.second, clock), k.expected);
  }
}

TEST(HeartbeatBody, MergeIsShallowAndNeedsTwoObjects) {
  const json base = {{"name", "hub"}, {"nested", {{"a", 1}, {"b", 2}}}};
  EXPECT_EQ(merge_json_objects(base, json{{"name", "other"}}),
            (json{{"name", "other"}, {"nested", {{"a", 1}, {"b", 2}}}}));
  // The nested object is replaced, not joined: {a:1, b:2} merged with {c:3} leaves c alone, so an
  // extra that should keep a and b has to repeat them.
  EXPECT_EQ(merge_json_objects(base, json{{"nested", {{"c", 3}}}}), (json{{"name", "hub"}, {"nested", {{"c", 3}}}}));
  EXPECT_EQ(merge_json_objects(base, std::nullopt), base);
  EXPECT_EQ(merge_json_objects(base, json::array()), base);
  // A base that is no object comes back as it was, null included; the extra does not turn it into
  // an object.
  for (const json& not_object : {json::array({1, 2}), json("text"), json(nullptr), json(3)}) {
    EXPECT_EQ(merge_json_objects(not_object, json{{"name", "x"}}), not_object);
  }
}

// Segments whose members name them in the rung summaries below.
ReportSegments segments_of(std::string_view letters) {
  // Segments whose letter is not given stay unset. The order of the letters does not matter, since
  // each one sets a field of its own.
  ReportSegments s;
  for (const char letter : letters) {
    switch (letter) {
      case 'E': s.env = json{{"os_version", "Debian 12"}, {"arch", "x86_64"}, {"env_report", {{"v", 1}}}}; break;
      case 'D': s.dim = json{{"dim_status_report", {{"state", "idle"}}}}; break;
      case 'N': s.nvr = json{{"supports_nvr_discovery", true}}; break;
      case 'C': s.node_class = json{{"node_class", "edge_box"}}; break;
      case 'L': s.live = json{{"live_status_report", {{"rounds", 3}}}}; break;
      case 'S':
        s.settle =
            json{{"hub_settle_state", "active"}, {"hub_settle_confirmed_at", nullptr}, {"hub_settle_roster_epoch", 4}};
        break;
      case 'B': s.browser_slots = json{{"browser_slots", json::array()}}; break;
      // A mistyped letter fails the test here instead of quietly giving a smaller ladder.
      default: ADD_FAILURE() << letter;
    }
  }
  return s;
}

// "EDN|110": the segments a rung's body carries, then its three flags.
std::string summary(const HeartbeatRung& rung) {
  // The order of this table, not of the body, fixes the order of the letters, so expected texts
  // must be written in the order E, D, N, C, L, S, B.
  static const std::pair<char, const char*> kMembers[] = {
      {'E', "os_version"},         {'D', "dim_status_report"}, {'N', "supports_nvr_discovery"}, {'C', "node_class"},
      {'L', "live_status_report"}, {'S', "hub_settle_state"},  {'B', "browser_slots"}};
  std::string out;
  for (const auto& [letter, member] : kMembers) {
    if (rung.body.contains(member)) out += letter;
  }
  out += '|';
  // The flags come from the rung's own fields and the letters from its body, so a flag that
  // disagrees with the body shows up as a wrong text, such as ED|000 in place of ED|100.
  out += rung.has_dim_report ? '1' : '0';
  out += rung.has_nvr_capability ? '1' : '0';
  out += rung.has_node_class ? '1' : '0';
  return out;
}

TEST(HeartbeatLadder, RungsFromRichestToLeanest) {
  TestClock clock;
  struct Case {
    const char* segments;
    std::vector<std::string> rungs;
  };
  // Traced for EDNSB: the full body, then without S, then without B but with S again, then without
  // both; after that N goes, leaving ED, and the last rung holds E alone. N and C leave together,
  // as the step from EDNCL to EDL shows, and L outlasts them but goes with D. A step that would
  // drop nothing adds no rung, so E by itself gives one rung.
  const Case cases[] = {
      {"", {"|000"}},
      {"E", {"E|000"}},
      {"D", {"D|100", "|000"}},
      {"ES", {"ES|000", "E|000"}},
      {"EDS", {"EDS|100", "ED|100", "E|000"}},
      {"ENLS", {"ENLS|010", "ENL|010", "EL|000", "E|000"}},
      {"EB", {"EB|000", "E|000"}},
      {"ENB", {"ENB|010", "EN|010", "E|000"}},
      {"EDNSB", {"EDNSB|110", "EDNB|110", "EDNS|110", "EDN|110", "ED|100", "E|000"}},
      {"EDNCLSB", {"EDNCLSB|111", "EDNCLB|111", "EDNCLS|111", "EDNCL|111", "EDL|100", "E|000"}},
      {"ENC", {"ENC|011", "E|000"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.segments);
    const auto ladder = heartbeat_body_ladder(context("wh-1"), segments_of(k.segments), clock);
    std::vector<std::string> got;
    for (const HeartbeatRung& rung : ladder) {
      got.push_back(summary(rung));
      // Even the leanest rung keeps the name, the warehouse and the time: the ladder sheds report
      // segments, not the hub's own members.
      EXPECT_EQ(rung.body["name"], "PACK-01-0b6f1c2e");
      EXPECT_EQ(rung.body["warehouse_id"], "wh-1");
      EXPECT_EQ(rung.body["last_heartbeat_at"], "2023-11-14T22:13:20.000Z");
    }
    EXPECT_EQ(got, k.rungs);
  }
}

// Four segments set x, so the survivor tells the merge order: settle beats the other three, and
// live beats env and dim. Env also overrides the name from the context, so a segment member that
// reuses a hub member's name replaces it.
TEST(HeartbeatLadder, LaterSegmentsWinOnEqualMembers) {
  TestClock clock;
  ReportSegments s;
  s.env = json{{"name", "env"}, {"x", "env"}};
  s.dim = json{{"x", "dim"}};
  s.live = json{{"x", "live"}};
  s.settle = json{{"x", "settle"}, {"hub_settle_state", "active"}};
  const json body = heartbeat_ladder_rung(context(), s, true, true, clock);
  EXPECT_EQ(body["name"], "env");
  EXPECT_EQ(body["x"], "settle");
  // With the first flag false the settle segment is left out, and x falls back to the value from
  // live.
  EXPECT_EQ(heartbeat_ladder_rung(context(), s, false, true, clock)["x"], "live");
}

TEST(Declarations, OfferedPerRowUntilMarked) {
  ReportMemory memory{system_clock_ptr()};
  const std::string a = "row-decl";
  const std::string b = "row-decl-2";
  // Asking does not record a delivery; the mark functions do. The capability of row a is asked for
  // three times in this test and offered each time.
  EXPECT_EQ(node_class_segment(memory, a), (json{{"node_class", "edge_box"}}));
  EXPECT_EQ(nvr_capability_segment(memory, a), (json{{"supports_nvr_discovery", true}}));

  mark_node_class_delivered(memory, a);
  EXPECT_EQ(node_class_segment(memory, a), std::nullopt);
  EXPECT_TRUE(nvr_capability_segment(memory, a));  // its own table
  EXPECT_TRUE(node_class_segment(memory, b));      // its own row

  mark_nvr_capability_delivered(memory, b);
  EXPECT_EQ(nvr_capability_segment(memory, b), std::nullopt);
  EXPECT_TRUE(nvr_capability_segment(memory, a));
  EXPECT_TRUE(node_class_segment(memory, b));
}

// A dimensioning report whose content and fingerprint the test sets.
struct DimFake {
  // Read when the hook runs, not when hooks() is called, so a test can change it later and the
  // next report carries the new value in both its body and its fingerprint.
  std::uint64_t fingerprint = 7;
  std::vector<WallTime> asked_at;
  ReportHooks hooks() {
    ReportHooks h;
    // The lambda keeps a pointer to this object, so the DimFake must outlive the hooks it hands
    // out.
    h.dim_status_report = [this](const config::HubConfig& config, WallTime now) {
      asked_at.push_back(now);
      return DimStatusReport{json{{"python", config.dimensioning.python}, {"fp", fingerprint}}, fingerprint};
    };
    return h;
  }
};

TEST(DimensioningSegment, DueAtFirstThenOnChangeOrAfterTenMinutes) {
  ReportMemory memory{system_clock_ptr()};
  TestClock clock;
  DimFake fake;
  const ReportHooks hooks = fake.hooks();
  config::HubConfig config;
  config.dimensioning.python = "/opt/py/bin/python3";
  const std::string row = "row-dim";
  const std::string other = "row-dim-2";

  const auto first = dim_report_segment_if_due(memory, hooks, config, row, clock);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->segment, (json{{"dim_status_report", {{"python", "/opt/py/bin/python3"}, {"fp", 7}}}}));
  EXPECT_EQ(first->fingerprint, 7u);
  EXPECT_EQ(fake.asked_at, std::vector<WallTime>{clock.wall_now()});
  mark_dim_report_delivered(memory, row, first->fingerprint, clock);

  clock.advance(10s);
  // Fingerprint 7 was marked as delivered 10 s ago and has not changed, so nothing is due for this
  // row.
  EXPECT_FALSE(dim_report_segment_if_due(memory, hooks, config, row, clock));
  EXPECT_TRUE(dim_report_segment_if_due(memory, hooks, config, other, clock));  // per row
  clock.advance(590s - 1ms);                                                    // 599.999 s: not yet 600 whole seconds
  EXPECT_FALSE(dim_report_segment_if_due(memory, hooks, config, row, clock));
  clock.advance(1ms);
  // Exactly 600 s after the mark the unchanged report is due again. The calls in between that
  // returned nothing did not restart the count, which runs from the mark.
  EXPECT_TRUE(dim_report_segment_if_due(memory, hooks, config, row, clock));

  // A second mark restarts the ten minutes, so one second later it is the change from 7 to 8 that
  // makes the report due.
  mark_dim_report_delivered(memory, row, 7, clock);
  clock.advance(1s);
  fake.fingerprint = 8;
  const auto changed = dim_report_segment_if_due(memory, hooks, config, row, clock);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->fingerprint, 8u);
  // The unconditional builder ignores deliveries.
  fake.fingerprint = 7;
  // Fingerprint 7 was marked a second ago, so the checked variant would hold it back; this one is
  // given no memory to look in.
  EXPECT_TRUE(dim_report_segment(hooks, config, clock));
}

TEST(DimensioningSegment, NoneWithoutTheReportHook) {
  ReportMemory memory{system_clock_ptr()};
  TestClock clock;
  EXPECT_FALSE(dim_report_segment(ReportHooks{}, config::HubConfig{}, clock));
  EXPECT_FALSE(dim_report_segment_if_due(memory, ReportHooks{}, config::HubConfig{}, "row-dim", clock));
}

// The starting point that the cases below change one way at a time. Its confirmation lies exactly
// 300 s back, an age that still counts as active.
ws::BindingEntry settled_entry() {
  ws::BindingEntry e;
  e.local_key = "row-1";
  e.hub_row_id = "row-1";
  e.state = ws::BindingState::kActive;
  e.cloud_state = "active";
  e.device_token_hash = std::string(64, 'd');
  e.last_confirmed_at = kNow - 300s;
  return e;
}

TEST(SettleSegment, StateConfirmationAndEpoch) {
  struct Case {
    const char* name;
    std::function<void(ws::BindingEntry&)> change;
    const char* state;
    json confirmed_at;
  };
  // The age limit lies between 300 s, still active, and 301 s, stale. A missing confirmation is
  // not treated as an old one: the state stays active and the time is null. Suspended comes from
  // the cloud's state, while a local revoking state wins over a cloud state of active.
  const Case cases[] = {
      {"confirmed exactly 300 s ago", [](auto&) {}, "active", "2023-11-14T22:08:20.000Z"},
      {"confirmed 301 s ago", [](auto& e) { e.last_confirmed_at = kNow - 301s; }, "stale", "2023-11-14T22:08:19.000Z"},
      {"credential missing",
       [](auto& e) {
         // The confirmation is set to now so that its age plays no part: the missing credential
         // alone gives diverged.
         e.credential_missing = true;
         e.last_confirmed_at = kNow;
       },
       "diverged", "2023-11-14T22:13:20.000Z"},
      {"never confirmed", [](auto& e) { e.last_confirmed_at.reset(); }, "active", nullptr},
      {"millisecond form", [](auto& e) { e.last_confirmed_at = kNow - 1500ms; }, "active", "2023-11-14T22:13:18.500Z"},
      {"suspended", [](auto& e) { e.cloud_state = "suspended"; }, "suspended", "2023-11-14T22:08:20.000Z"},
      {"revoking", [](auto& e) { e.state = ws::BindingState::kRevoking; }, "revoking", "2023-11-14T22:08:20.000Z"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ws::BindingEntry entry = settled_entry();
    k.change(entry);
    EXPECT_EQ(settle_segment(entry, 42, kNow), (json{{"hub_settle_state", k.state},
                                                     {"hub_settle_confirmed_at", k.confirmed_at},
                                                     {"hub_settle_roster_epoch", 42}}));
  }
}

TEST(BrowserSlots, SlotsWithoutTheirTokenHashes) {
  ws::BindingEntry entry = settled_entry();
  // The braces fill the slot by position: id, token hash, label, time of issue, last use. A use
  // 250 ms before 22:13:20 must read 22:13:19.750.
  ws::BrowserSlot used{"slot-a", std::string(64, 'a'), "Desk A", kNow - 1h, kNow - 250ms};
  ws::BrowserSlot idle{"slot-b", std::string(64, 'b'), "Desk B", kNow, std::nullopt};
  entry.browser_slots = {used, idle};

  EXPECT_EQ(browser_slot_json(idle), (json{{"slot_id", "slot-b"},
                                           {"label", "Desk B"},
                                           {"issued_at", "2023-11-14T22:13:20.000Z"},
                                           {"last_used_at", nullptr}}));
  const json segment = browser_slots_segment(entry);
  EXPECT_EQ(segment, (json{{"browser_slots",
                            {{{"slot_id", "slot-a"},
                              {"label", "Desk A"},
                              {"issued_at", "2023-11-14T21:13:20.000Z"},
                              {"last_used_at", "2023-11-14T22:13:19.750Z"}},
                             browser_slot_json(idle)}}}));
  // The searches state the rule on its own: neither this slot's hash nor the word token may stand
  // in the text, even if the expected shape above is extended one day.
  EXPECT_EQ(segment.dump().find(std::string(64, 'a')), std::string::npos);
  EXPECT_EQ(segment.dump().find("token"), std::string::npos);
  // Without slots the member is still there, holding an empty list.
  EXPECT_EQ(browser_slots_segment(ws::BindingEntry{}), (json{{"browser_slots", json::array()}}));
}

TEST(SettleAndSlotDeliveries, LastDeliveredTextPerRow) {
  ReportMemory memory{system_clock_ptr()};
  const std::string row = "row-settle";
  const std::string other = "row-settle-2";
  const ws::BindingEntry entry = settled_entry();
  const json settle = settle_segment(entry, 1, kNow);
  const json slots = browser_slots_segment(entry);
  EXPECT_FALSE(settle_segment_delivered(memory, row, settle));

  remember_settle_segment(memory, row, settle);
  EXPECT_TRUE(settle_segment_delivered(memory, row, settle));
  EXPECT_FALSE(settle_segment_delivered(memory, other, settle));
  EXPECT_FALSE(settle_segment_delivered(memory, row, settle_segment(entry, 2, kNow)));  // the epoch moved
  EXPECT_FALSE(browser_slots_segment_delivered(memory, row, slots));                    // its own table

  remember_browser_slots_segment(memory, row, slots);
  EXPECT_TRUE(browser_slots_segment_delivered(memory, row, slots));
  // A row remembers one text. Once the segment of epoch 2 is remembered, the one of epoch 1 counts
  // as undelivered again.
  remember_settle_segment(memory, row, settle_segment(entry, 2, kNow));
  EXPECT_FALSE(settle_segment_delivered(memory, row, settle));  // replaced
}

// Each hub state remembers its own deliveries: a second hub in the same process (another test,
// another program instance's state) offers every segment again.
TEST(ReportMemoryPerHub, AnotherHubsMemoryHasDeliveredNothing) {
  ReportMemory first{system_clock_ptr()};
  ReportMemory second{system_clock_ptr()};
  const ws::BindingEntry entry = settled_entry();
  const json settle = settle_segment(entry, 1, kNow);
  // Both memories are asked about the same row id, so it is the memory object alone that separates
  // the answers.
  mark_node_class_delivered(first, "row-1");
  mark_nvr_capability_delivered(first, "row-1");
  remember_settle_segment(first, "row-1", settle);
  EXPECT_FALSE(node_class_segment(first, "row-1"));
  EXPECT_FALSE(nvr_capability_segment(first, "row-1"));
  EXPECT_TRUE(settle_segment_delivered(first, "row-1", settle));
  EXPECT_TRUE(node_class_segment(second, "row-1"));
  EXPECT_TRUE(nvr_capability_segment(second, "row-1"));
  EXPECT_FALSE(settle_segment_delivered(second, "row-1", settle));
}

}  // namespace
}  // namespace corvane::cloud
