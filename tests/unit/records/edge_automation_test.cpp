/*
 * Checks how edge automation records are read from JSON and how their rules are matched against
 * events. The PackFolder tests write a document into a temporary folder and load it through the
 * folder that VISION_PACK_DIR names, so finding the file and parsing it are tested together. The
 * reader tests call codec::read_json on a string instead, because they compare error text, which
 * the optional returned by load does not carry. The matching tests build their rules and events in
 * memory, except that the area lookup reads a small document first. Many records are fed in two
 * forms, as an object and as an array of fields in order.
 */
#include "core/records/edge_automation.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/record_codec.hpp"
#include "tests/support/test_support.hpp"

namespace codec = corvane::codec;
using namespace corvane::edge;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;

namespace {

// The pack folder as the hub finds it: through VISION_PACK_DIR.
class PackFolder : public ::testing::Test {
 protected:
  // Writes the text under kAutomationsFileName and reads it back through vision_pack_dir(), so the
  // result depends on env_ still naming dir_. An empty optional means the document was refused.
  std::optional<ManifestAutomations> load(const std::string& text) {
    write_file(dir_ / std::string(kAutomationsFileName), text);
    return load_applied_automations(vision_pack_dir());
  }
  TempDir dir_;
  // Must stay below dir_: members are built in declaration order and this one takes its path from
  // dir_. They are destroyed in reverse, so the variable is let go before the folder.
  ScopedEnv env_{"VISION_PACK_DIR", dir_.path().c_str()};
};

// A document with no members is a success with three empty lists, which callers can tell apart
// from a refused file. The array form may stop before its first field, and blanks on either side
// of the value are allowed.
TEST_F(PackFolder, EmptyDocumentsAreValidAndEmpty) {
  for (const char* text : {"{}", "[]", " \r\n{}\t"}) {
    auto automations = load(text);
    ASSERT_TRUE(automations) << text;
    EXPECT_TRUE(automations->rules.empty() && automations->devices.empty() && automations->camera_areas.empty());
  }
}

// Only id is required. Note the two kinds of empty: actions and trigger_codes become empty lists,
// while condition and binding_scope become JSON null, not an empty object.
TEST_F(PackFolder, RuleOfOnlyIdTakesTheDefaults) {
  auto automations = load(R"({"rules":[{"id":"r1"}]})");
  ASSERT_TRUE(automations);
  ASSERT_EQ(automations->rules.size(), 1u);
  const EdgeRule& rule = automations->rules[0];
  EXPECT_EQ(rule.id, "r1");
  EXPECT_EQ(rule.name, "");
  EXPECT_EQ(rule.trigger_source, "vision");
  EXPECT_EQ(rule.trigger_code, "");
  EXPECT_TRUE(rule.trigger_codes.empty());
  EXPECT_TRUE(rule.condition.is_null());
  EXPECT_TRUE(rule.actions.empty());
  EXPECT_TRUE(rule.binding_scope.is_null());
  EXPECT_EQ(rule.priority, 0);
  EXPECT_TRUE(rule.enabled);
  EXPECT_FALSE(rule.shadow);
  EXPECT_EQ(rule.current_version, 1);
  EXPECT_EQ(rule.cooldown_s, 0u);
  // The array form fills the same defaults; only an empty rule array fails.
  auto array = codec::read_json<EdgeRule>(R"(["r1"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->current_version, 1);
  auto empty = codec::read_json<EdgeRule>("[]");
  ASSERT_FALSE(empty);
  // Length 0 is the number of elements found before the required id was missed, 13 the number of
  // fields in the record. Column 2 is the closing bracket of "[]".
  EXPECT_EQ(empty.error().text, "invalid length 0, expected struct EdgeRule with 13 elements at line 1 column 2");
}

// Loading is all or nothing: in the first case the good rule "ok" is lost because its neighbour
// has no id.
TEST_F(PackFolder, OneBadElementSpoilsTheWholeFile) {
  // A null is not the same as an absent member: enabled, shadow and priority have defaults when
  // left out, yet null is refused for each. Numbers are not rounded or clamped (1.5, -1), and a
  // UTF-8 byte order mark or text after the document also makes the load fail.
  const char* cases[] = {
      R"({"rules":[{"id":"ok"},{"name":"no id"}]})",
      R"({"rules":[{"id":"r","enabled":null}]})",
      R"({"rules":[{"id":"r","shadow":null}]})",
      R"({"rules":[{"id":"r","priority":null}]})",
      R"({"rules":[{"id":"r","priority":1.5}]})",
      R"({"rules":[{"id":"r","cooldown_s":-1}]})",
      R"({"rules":[{"id":"r","trigger_codes":["a",null]}]})",
      R"({"rules":[{"id":"r","actions":[{"params":{}}]}]})",
      R"({"devices":[{"device_id":"d"}]})",
      R"({"camera_areas":[["cam"]]})",
      "\xEF\xBB\xBF{}",
      R"({} x)",
  };
  for (const char* text : cases) EXPECT_FALSE(load(text)) << text;
  // Parsed a second time without the folder, to see that the missing id is the reason for the
  // refusal.
  auto missing = codec::read_json<ManifestAutomations>(cases[0]);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("missing field `id`")) << missing.error().text;
}

TEST_F(PackFolder, TargetZoneNullIsNoTarget) {
  auto automations = load(
      R"({"rules":[{"id":"r","actions":[{"code":"a","target_zone":null},{"code":"b"},)"
      R"({"code":"c","target_zone":{"zone_id":"z9","kind":"explicit"}},["d",null,{"kind":"follow-trigger-zone"}]]}]})");
  ASSERT_TRUE(automations);
  // The four actions cover a null zone, an absent zone, an explicit zone in object form, and an
  // action in array form. In the array the order is code, params, target_zone, so the null in
  // ["d",null,{...}] is the params value and the zone comes third.
  const auto& actions = automations->rules[0].actions;
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_FALSE(actions[0].target_zone.has_value());
  EXPECT_FALSE(actions[1].target_zone.has_value());
  EXPECT_TRUE(actions[1].params.is_null());
  EXPECT_EQ(actions[2].target_zone, TargetZone(ExplicitZone{"z9"}));
  EXPECT_EQ(actions[3].target_zone, TargetZone(FollowTriggerZone{}));
}

TEST_F(PackFolder, MissingFileAndReplacedFile) {
  // Has to run before the first load, while the folder is still empty: a missing file gives an
  // empty optional, not an empty set of automations.
  EXPECT_FALSE(load_applied_automations(dir_.path()));
  ASSERT_TRUE(load(R"({"rules":[{"id":"first"}]})"));
  // The second write replaces the file, and the next load must show the new rule, so a result
  // remembered from the first load would fail here.
  auto second = load(R"({"rules":[{"id":"second"}]})");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rules[0].id, "second");
}

// The variable wins and is used as it stands, with nothing appended. Only the two fallbacks add
// the .cache part, first below HOME and then below the current folder.
TEST(VisionPackDir, EnvironmentThenHomeThenCurrentFolder) {
  {
    ScopedEnv pack("VISION_PACK_DIR", "/packs/here");
    EXPECT_EQ(vision_pack_dir(), "/packs/here");
  }
  // An empty value counts as not set. It stays in force to the end of the test, so both fallback
  // cases below run under it.
  ScopedEnv pack("VISION_PACK_DIR", "");
  {
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(vision_pack_dir(), "/home/u/.cache/quillory-vision/packs");
  }
  ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(vision_pack_dir(), "./.cache/quillory-vision/packs");
}

// ---- DeviceOwner and TargetZone ----

struct OwnerCase {
  // JSON text that is pasted unquoted into a device document, so a string case has to bring its
  // own quotes.
  const char* owner;
  std::variant<DeviceOwner, const char*> expected;  // the owner, or the start of the error text
};

// The kind member selects the alternative and may come after the other members in an object, but
// must come first in an array. Lengths in the array errors leave the kind out:
// ["edge_box","a","b"] has three elements and reports length 2. A cloud_direct object may carry a
// hub_id, which is ignored, while an extra array element is an error.
TEST(DeviceOwnerReader, ObjectAndArrayForms) {
  const OwnerCase cases[] = {
      {R"({"kind":"edge_box","hub_id":"h1"})", EdgeBoxOwner{"h1"}},
      {R"({"hub_id":"h1","kind":"edge_box"})", EdgeBoxOwner{"h1"}},
      {R"({"kind":"cloud_direct","hub_id":"h1"})", CloudDirectOwner{}},
      {R"(["desktop_hub","h1"])", DesktopHubOwner{"h1"}},
      {R"(["cloud_direct"])", CloudDirectOwner{}},
      {R"({"hub_id":"h1"})", "missing field `kind`"},
      {R"({"kind":"edge_box"})", "missing field `hub_id`"},
      {R"({"kind":"edge_box","hub_id":"a","hub_id":"b"})", "duplicate field `hub_id`"},
      {R"({"kind":"edge_box","kind":"edge_box","hub_id":"a"})", "duplicate field `kind`"},
      {R"("edge_box")", "invalid type: string \"edge_box\", expected internally tagged enum DeviceOwner"},
      {R"({"kind":"EDGE_BOX","hub_id":"a"})",
       "unknown variant `EDGE_BOX`, expected one of `edge_box`, `desktop_hub`, `cloud_direct`"},
      {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"(["cloud_direct","x"])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["edge_box"])", "invalid length 0, expected struct variant DeviceOwner::EdgeBox with 1 element"},
      {R"(["desktop_hub"])", "invalid length 0, expected struct variant DeviceOwner::DesktopHub with 1 element"},
      {R"(["edge_box","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {"[]", "missing field `kind`"},
  };
  for (const auto& c : cases) {
    // The owner is read as part of the smallest device that is otherwise complete, so a failure
    // can only come from the owner.
    const std::string device = std::string(R"({"device_id":"d","owner":)") + c.owner + "}";
    auto read = codec::read_json<EdgeDevice>(device);
    // The alternative held by expected decides the branch: an owner means the read must succeed
    // with that value, a string means it must fail.
    if (const auto* owner = std::get_if<DeviceOwner>(&c.expected)) {
      ASSERT_TRUE(read) << c.owner << ": " << read.error().text;
      EXPECT_EQ(read->owner, *owner) << c.owner;
    } else {
      ASSERT_FALSE(read) << c.owner;
      // Only the start is compared, because the reader adds the position in the text after the
      // message.
      EXPECT_TRUE(read.error().text.starts_with(std::get<const char*>(c.expected)))
          << c.owner << ": " << read.error().text;
    }
  }
}

// Follows the same rules as the owner: kind in any place of an object, first in an array, and
// array lengths counted without it. The kind is case-sensitive and is checked before the members
// that belong to it, so {"kind":"Explicit"} reports the unknown variant and not the zone_id it
// also lacks.
TEST(TargetZoneReader, ObjectAndArrayForms) {
  const struct {
    const char* zone;
    std::variant<TargetZone, const char*> expected;
  } cases[] = {
      {R"({"kind":"explicit","zone_id":"z","other":1})", ExplicitZone{"z"}},
      {R"({"zone_id":"z","kind":"explicit"})", ExplicitZone{"z"}},
      {R"({"kind":"follow-trigger-zone","zone_id":"z"})", FollowTriggerZone{}},
      {R"(["explicit","z"])", ExplicitZone{"z"}},
      {R"(["follow-trigger-zone"])", FollowTriggerZone{}},
      {R"({"zone_id":"z"})", "missing field `kind`"},
      {R"({"kind":"explicit"})", "missing field `zone_id`"},
      {R"({"kind":"explicit","zone_id":1})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"explicit","zone_id":"a","zone_id":"b"})", "duplicate field `zone_id`"},
      {R"({"kind":"Explicit"})", "unknown variant `Explicit`, expected `explicit` or `follow-trigger-zone`"},
      {R"(["explicit"])", "invalid length 0, expected struct variant TargetZone::Explicit with 1 element"},
      {R"(["explicit","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["follow-trigger-zone","a"])", "invalid length 1, expected 0 elements in sequence"},
      {"7", "invalid type: integer `7`, expected internally tagged enum TargetZone"},
  };
  for (const auto& c : cases) {
    const std::string action = std::string(R"({"code":"a","target_zone":)") + c.zone + "}";
    auto read = codec::read_json<EdgeAction>(action);
    if (const auto* zone = std::get_if<TargetZone>(&c.expected)) {
      ASSERT_TRUE(read) << c.zone << ": " << read.error().text;
      // target_zone is an optional, and an empty one is unequal to any zone, so this also proves
      // that a zone was stored.
      EXPECT_EQ(read->target_zone, *zone) << c.zone;
    } else {
      ASSERT_FALSE(read) << c.zone;
      EXPECT_TRUE(read.error().text.starts_with(std::get<const char*>(c.expected)))
          << c.zone << ": " << read.error().text;
    }
  }
}

// Separates two sorts of members that may be left out: area_id and endpoint also accept null,
// while name, device_code and health_status fall back to "" only when absent.
TEST(EdgeDeviceReader, DefaultsNullsAndShortArrays) {
  auto device = codec::read_json<EdgeDevice>(
      R"({"device_id":"d","owner":{"kind":"cloud_direct"},"area_id":null,"endpoint":null})");
  ASSERT_TRUE(device) << device.error().text;
  EXPECT_EQ(device->device_code, "");
  EXPECT_EQ(device->name, "");
  EXPECT_FALSE(device->area_id);
  EXPECT_FALSE(device->endpoint);
  EXPECT_TRUE(device->capabilities.empty());
  EXPECT_EQ(device->health_status, "");

  for (const char* member : {"name", "device_code", "health_status"}) {
    const std::string text = std::string(R"({"device_id":"d","owner":["cloud_direct"],")") + member + R"(":null})";
    auto read = codec::read_json<EdgeDevice>(text);
    ASSERT_FALSE(read) << member;
    EXPECT_TRUE(read.error().text.starts_with("invalid type: null, expected a string")) << read.error().text;
  }
  // The owner is the fifth field and has no default. The arrays have one to four elements, yet
  // each reports length 4: that is the index of the owner, the first field that cannot be filled,
  // and not the length of the array.
  for (const char* text : {R"(["d"])", R"(["d","c"])", R"(["d","c","n"])", R"(["d","c","n",null])"}) {
    auto read = codec::read_json<EdgeDevice>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_TRUE(read.error().text.starts_with("invalid length 4, expected struct EdgeDevice with 8 elements"))
        << read.error().text;
  }
  // Five elements are enough, since the three fields after the owner have defaults.
  auto five = codec::read_json<EdgeDevice>(R"(["d","c","n","a1",["edge_box","h"]])");
  ASSERT_TRUE(five) << five.error().text;
  EXPECT_EQ(five->area_id, "a1");
  EXPECT_EQ(five->owner, DeviceOwner(EdgeBoxOwner{"h"}));
}

// ---- Matching ----

TEST(RuleMatchesEventCode, PrefixAndCodes) {
  EdgeRule rule;
  rule.id = "r";
  // The "vision." prefix is taken off the rule's code, not off the event's. So this rule matches
  // the event code "person" and does not match "vision.person".
  rule.trigger_code = "vision.person";
  rule.trigger_codes = {"dock_open"};
  const struct {
    const char* code;
    bool matches;
  } cases[] = {{"person", true}, {"dock_open", true}, {"vision.person", false}, {"", false}, {"Person", false}};
  for (const auto& c : cases) EXPECT_EQ(rule_matches_event_code(rule, c.code), c.matches) << c.code;

  EdgeRule with_empty = rule;
  with_empty.trigger_code = "";
  // Unlike trigger_code, an empty entry in this list does count as a code and matches an empty
  // event code. "vision.dock_open" is compared as "dock_open", and "vision" without its dot
  // matches none of the three entries.
  with_empty.trigger_codes = {"", "vision.dock_open", "vision."};
  EXPECT_TRUE(rule_matches_event_code(with_empty, ""));
  EXPECT_TRUE(rule_matches_event_code(with_empty, "dock_open"));
  EXPECT_FALSE(rule_matches_event_code(with_empty, "vision"));
  with_empty.trigger_codes = {"x"};
  EXPECT_FALSE(rule_matches_event_code(with_empty, ""));  // an empty trigger_code is no code

  // The source is checked as well as the code: "person" would match this rule by code, but the
  // source must be exactly "vision", in lower case.
  EdgeRule other = rule;
  other.trigger_source = "wms";
  EXPECT_FALSE(rule_matches_event_code(other, "person"));
  other.trigger_source = "Vision";
  EXPECT_FALSE(rule_matches_event_code(other, "person"));
}

TEST(ConditionMatches, TableOfTests) {
  // n is an integer and f a float on purpose, so that the detail_eq cases can tell 1 from 1.0.
  const nlohmann::json detail = nlohmann::json::parse(R"({"n":1,"f":1.0,"o":{"a":1,"b":[1,2]},"s":"x"})");
  EdgeEvent event;
  event.code = "person";
  event.severity = "P1";
  event.camera_id = "cam1";
  event.entity_key = "k";
  // The event keeps only a pointer, so detail has to outlive the calls below.
  event.detail = &detail;
  // A condition that is not an object passes, unknown members are ignored, and the known tests
  // must all hold. An empty severity_in list is still a test, and no event passes it. detail_eq
  // needs only the members it names, but compares each value whole: {"o":{"a":1}} fails because
  // the event's o also has b, and {"missing":null} fails because an absent member is not null.
  const struct {
    const char* condition;
    bool passes;
  } cases[] = {
      {"null", true},
      {"[1]", true},
      {"{}", true},
      {R"({"colour":"red"})", true},
      {R"({"severity_in":[]})", false},
      {R"({"severity_in":["P2","P1"]})", true},
      {R"({"severity_in":"P1"})", false},
      {R"({"severity_in":[1,"P2"]})", false},
      {R"({"severity":"P1","camera_id":"cam1"})", true},
      {R"({"severity":"P1","camera_id":"cam2"})", false},
      {R"({"severity":"p1"})", false},
      {R"({"severity":1})", false},
      {R"({"camera_id_in":["cam1"]})", true},
      {R"({"camera_id_in":[]})", false},
      {R"({"entity_key":"k","entity_key_eq":"k"})", true},
      {R"({"entity_key_eq":"k "})", false},
      {R"({"detail_eq":{}})", true},
      {R"({"detail_eq":{"n":1}})", true},
      {R"({"detail_eq":{"n":1.0}})", false},
      {R"({"detail_eq":{"f":1}})", false},
      {R"({"detail_eq":{"f":1.0}})", true},
      {R"({"detail_eq":{"o":{"b":[1,2],"a":1}}})", true},
      {R"({"detail_eq":{"o":{"b":[2,1],"a":1}}})", false},
      {R"({"detail_eq":{"o":{"a":1}}})", false},
      {R"({"detail_eq":{"missing":null}})", false},
      {R"({"detail_eq":[]})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(condition_matches(nlohmann::json::parse(c.condition), event), c.passes) << c.condition;
  }
  const nlohmann::json not_object = nlohmann::json::array();
  event.detail = &not_object;
  EXPECT_FALSE(condition_matches(nlohmann::json::parse(R"({"detail_eq":{"n":1}})"), event));
  // With no member to look up, detail_eq passes even when the detail is an array.
  EXPECT_TRUE(condition_matches(nlohmann::json::parse(R"({"detail_eq":{}})"), event));
  // An event may have no detail at all; a named member then fails the condition.
  event.detail = nullptr;
  EXPECT_FALSE(condition_matches(nlohmann::json::parse(R"({"detail_eq":{"n":1}})"), event));
}

// Needed because the == of nlohmann::json treats 1 and 1.0 as equal. Here integers are compared by
// value whether stored signed or unsigned, and a float never equals an integer, also inside
// arrays.
TEST(JsonStrictlyEqual, IntegersByValueFloatsApart) {
  using nlohmann::json;
  EXPECT_TRUE(json_strictly_equal(json(std::uint64_t{5}), json(std::int64_t{5})));
  // Both numbers have the same 64 bits, so casting one side to the type of the other would wrongly
  // make them equal.
  EXPECT_FALSE(json_strictly_equal(json(std::int64_t{-1}), json(std::uint64_t{18446744073709551615ull})));
  EXPECT_TRUE(json_strictly_equal(json(std::int64_t{-3}), json(std::int64_t{-3})));
  EXPECT_FALSE(json_strictly_equal(json(1), json(1.0)));
  EXPECT_FALSE(json_strictly_equal(json(true), json(1)));
  EXPECT_FALSE(json_strictly_equal(json("1"), json(1)));
  EXPECT_FALSE(json_strictly_equal(json::parse("[1,1.0]"), json::parse("[1,1]")));
}

TEST(TriggerArea, FirstEntryNamingTheCamera) {
  auto automations = codec::read_json<ManifestAutomations>(
      R"({"camera_areas":[["c1","a1"],{"camera_id":"c1","area_id":"a2"},["c2","b"]]})");
  ASSERT_TRUE(automations) << automations.error().text;
  // c1 is listed twice, first in array form with a1 and then in object form with a2. The earlier
  // entry wins, so the order of camera_areas matters.
  EXPECT_EQ(trigger_area_of(*automations, "c1"), "a1");
  EXPECT_EQ(trigger_area_of(*automations, "c3"), std::nullopt);
}

}  // namespace
