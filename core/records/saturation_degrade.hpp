#pragma once
// Saturation state of one camera's detection worker, as the `saturation` member of the vision
// detection status reply shows it (a map from camera id to this record). Only ever written.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/base/record_codec.hpp"

namespace corvane::records {

struct SaturationDegrade {
  std::uint8_t level = 0;            // 0: no degradation
  std::optional<float> ops_fps_cap;  // frames per second left to the operations detectors; none at level 0
  bool pack_check_degrade_advised = false;

  bool operator==(const SaturationDegrade&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<SaturationDegrade>);

// The record for a level: cap 5 at level 1, 3 at level 2, 2 from level 3 on, none at level 0.
SaturationDegrade saturation_for_level(std::uint8_t level, bool pack_check_degrade_advised);

// The reply's `saturation` value: one member per camera id (ids in byte order), `ops_fps_cap`
// always present (null when none, else the widened 32-bit value).
nlohmann::json saturation_map_json(const std::map<std::string, SaturationDegrade>& by_camera);

}  // namespace corvane::records
