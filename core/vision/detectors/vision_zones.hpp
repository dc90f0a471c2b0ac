#pragma once
// The zones of the tracking detectors, read from the "zones" member of a detector's effective
// parameters. Lenient: entries without a usable id are skipped, every other missing or mistyped
// piece takes its default, and the rectangle is kept exactly as given (no clamp, no check).
#include <array>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::vision {

struct ZoneConfig {
  std::string id;                                    // as given (not trimmed), never empty; duplicates allowed
  std::array<float, 4> roi{0.0f, 0.0f, 1.0f, 1.0f};  // x, y, w, h, normalised to the frame
  std::string kind = "generic";                      // as given when a non-empty text

  bool operator==(const ZoneConfig&) const = default;
};

// The zones of params["zones"] in array order; empty when that member is not an array.
std::vector<ZoneConfig> read_zones(const nlohmann::json& params);

}  // namespace corvane::vision
