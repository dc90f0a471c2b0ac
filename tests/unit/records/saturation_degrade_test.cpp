/*
 * Pins the JSON written for a saturation level, alone and in a map by camera id. The whole text is
 * compared, so member order, the null for "no cap" and the ".0" of whole-number caps are all part
 * of the check.
 */
#include "core/records/saturation_degrade.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/json_writer.hpp"

using namespace corvane::records;
namespace codec = corvane::codec;

// Level 0 has no cap; levels 1, 2 and 3 give 5, 3 and 2. A level above 3, such as 9, keeps the cap
// of 3 but is still written as 9. The advised flag is passed through and does not depend on the
// level.
TEST(SaturationDegrade, CapFollowsLevel) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, R"({"level":0,"ops_fps_cap":null,"pack_check_degrade_advised":true})"},
      {1, R"({"level":1,"ops_fps_cap":5.0,"pack_check_degrade_advised":true})"},
      {2, R"({"level":2,"ops_fps_cap":3.0,"pack_check_degrade_advised":true})"},
      {3, R"({"level":3,"ops_fps_cap":2.0,"pack_check_degrade_advised":true})"},
      {9, R"({"level":9,"ops_fps_cap":2.0,"pack_check_degrade_advised":true})"},
  };
  for (const auto& [level, text] : cases) {
    EXPECT_EQ(codec::json_text(codec::to_json_value(saturation_for_level(static_cast<std::uint8_t>(level), true))),
              text);
  }
  EXPECT_EQ(codec::write_json(saturation_for_level(0, false)),
            R"({"level":0,"ops_fps_cap":null,"pack_check_degrade_advised":false})");
}

TEST(SaturationDegrade, MapByCameraId) {
  // cam-b is listed first on purpose: std::map sorts its keys, so cam-a comes first in the output.
  const std::map<std::string, SaturationDegrade> by_camera = {
      {"cam-b", saturation_for_level(3, true)},
      {"cam-a", saturation_for_level(0, false)},
  };
  EXPECT_EQ(codec::json_text(saturation_map_json(by_camera)),
            R"({"cam-a":{"level":0,"ops_fps_cap":null,"pack_check_degrade_advised":false},)"
            R"("cam-b":{"level":3,"ops_fps_cap":2.0,"pack_check_degrade_advised":true}})");
}
