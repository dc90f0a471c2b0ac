/*
 * Builds saturation records from a level and turns a map of them into JSON through the codec's
 * field table.
 */
#include "core/records/saturation_degrade.hpp"

#include <nlohmann/json.hpp>

namespace corvane::records {

const codec::RecordInfo& describe(codec::Tag<SaturationDegrade>) {
  static const codec::RecordInfo info =
      codec::record<SaturationDegrade>("SaturationDegrade")
          .field("level", &SaturationDegrade::level)
          .field("ops_fps_cap", &SaturationDegrade::ops_fps_cap)  // null when none
          .field("pack_check_degrade_advised", &SaturationDegrade::pack_check_degrade_advised);
  return info;
}

SaturationDegrade saturation_for_level(std::uint8_t level, bool pack_check_degrade_advised) {
  // The advice flag is passed through and does not depend on the level. Levels 3 and 255 both end
  // with a cap of 2; level 0 matches no branch and keeps the empty cap set here.
  SaturationDegrade record{level, std::nullopt, pack_check_degrade_advised};
  if (level == 1) {
    record.ops_fps_cap = 5.0f;
  } else if (level == 2) {
    record.ops_fps_cap = 3.0f;
  } else if (level >= 3) {
    record.ops_fps_cap = 2.0f;
  }
  return record;
}

nlohmann::json saturation_map_json(const std::map<std::string, SaturationDegrade>& by_camera) {
  return codec::to_json_value(by_camera);
}

}  // namespace corvane::records
