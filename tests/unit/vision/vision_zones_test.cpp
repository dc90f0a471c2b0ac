/*
 * Runs read_zones over a table of JSON texts and compares the whole zone list, order included,
 * with the expected one. zone_params parses each text first, so the reader works on real JSON
 * values. As the cases show, an entry counts if it is an object with a non-empty text id; its kind
 * and the four roi numbers then fall back one by one to "generic" and 0, 0, 1, 1. Unusable input
 * costs an entry or a field and does not fail the call. describe serves the failure message alone.
 */
#include "core/vision/detectors/vision_zones.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"

using namespace corvane::vision;

namespace {

// Parameters as the cloud's text gives them (numbers keep their integer or fraction form).
nlohmann::json zone_params(std::string_view text) { return corvane::codec::parse_json(text).value(); }

// Prints id, kind, then x, y, w, h. std::to_string gives six decimals, so two rois that differ by
// less look alike here although the comparison fails.
std::string describe(const std::vector<ZoneConfig>& zones) {
  std::string text;
  for (const auto& z : zones) {
    text += "[" + z.id + " " + z.kind + " " + std::to_string(z.roi[0]) + "," + std::to_string(z.roi[1]) + "," +
            std::to_string(z.roi[2]) + "," + std::to_string(z.roi[3]) + "]";
  }
  return text;
}

}  // namespace

TEST(ReadZones, ReadsLenientlyInArrayOrder) {
  struct Case {
    const char* name;
    const char* params;
    std::vector<ZoneConfig> zones;
  };
  // In the case with every number kind, -9007199254740993 lies halfway between two doubles and
  // rounds to the even one, -9007199254740992, which a float holds exactly; 1e-50 is below the
  // smallest float and becomes 0.
  const std::vector<Case> cases = {
      {"an id alone", R"({"zones":[{"id":"A"}]})", {{"A", {0, 0, 1, 1}, "generic"}}},
      {"unusable entries skipped, later ones read",
       R"({"zones":[{"id":""},{"id":7,"kind":"aisle"},"B",null,[{"id":"C"}],{"kind":"dock"},{"id":"D","kind":"dock"}]})",
       {{"D", {0, 0, 1, 1}, "dock"}}},
      {"empty kind and a partial roi",
       R"({"zones":[{"id":"A","kind":"","roi":{"x":0.25,"w":0.5}}]})",
       {{"A", {0.25f, 0, 0.5f, 1}, "generic"}}},
      {"a text number takes the default",
       R"({"zones":[{"id":"A","roi":{"x":"0.2","y":0.3,"w":true,"h":null}}]})",
       {{"A", {0, 0.3f, 1, 1}, "generic"}}},
      {"no clamp", R"({"zones":[{"id":"A","roi":{"x":2,"y":-1,"w":0,"h":3}}]})", {{"A", {2, -1, 0, 3}, "generic"}}},
      {"every number kind through a double",
       R"({"zones":[{"id":"A","roi":{"x":18446744073709551615,"y":-9007199254740993,"w":1e-50,"h":0.1}}]})",
       {{"A", {18446744073709551616.0f, -9007199254740992.0f, 0.0f, 0.1f}, "generic"}}},
      {"a roi that is not an object",
       R"({"zones":[{"id":"A","roi":[0.1,0.2,0.3,0.4]},{"id":"B","roi":"x"}]})",
       {{"A", {0, 0, 1, 1}, "generic"}, {"B", {0, 0, 1, 1}, "generic"}}},
      {"an unknown kind and an untrimmed id kept",
       R"({"zones":[{"id":" A ","kind":"loading bay","extra":1}]})",
       {{" A ", {0, 0, 1, 1}, "loading bay"}}},
      {"duplicate ids kept",
       R"({"zones":[{"id":"A","kind":"restricted"},{"id":"A","kind":"aisle","roi":{"x":0.5,"y":0.5,"w":0.5,"h":0.5}}]})",
       {{"A", {0, 0, 1, 1}, "restricted"}, {"A", {0.5f, 0.5f, 0.5f, 0.5f}, "aisle"}}},
      {"kind not a text", R"({"zones":[{"id":"A","kind":3}]})", {{"A", {0, 0, 1, 1}, "generic"}}},
      {"zones missing", R"({"other":[{"id":"A"}]})", {}},
      {"zones null", R"({"zones":null})", {}},
      {"zones an object", R"({"zones":{"id":"A"}})", {}},
      {"zones a text", R"({"zones":"[{\"id\":\"A\"}]"})", {}},
      {"zones empty", R"({"zones":[]})", {}},
      {"params not an object", R"([{"zones":[{"id":"A"}]}])", {}},
  };
  for (const Case& c : cases) {
    const auto zones = read_zones(zone_params(c.params));
    EXPECT_EQ(zones, c.zones) << c.name << ": " << describe(zones);
  }
}
