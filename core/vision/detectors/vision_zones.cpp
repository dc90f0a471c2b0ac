#include "core/vision/detectors/vision_zones.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/records/row_fields.hpp"

namespace corvane::vision {

std::vector<ZoneConfig> read_zones(const nlohmann::json& params) {
  std::vector<ZoneConfig> zones;
  const nlohmann::json* list = records::row_member(params, "zones");
  if (list == nullptr || !list->is_array()) return zones;
  for (const nlohmann::json& entry : *list) {
    std::optional<std::string> id = records::row_text(entry, "id");
    if (!id || id->empty()) continue;
    ZoneConfig zone;
    zone.id = std::move(*id);
    if (std::optional<std::string> kind = records::row_text(entry, "kind"); kind && !kind->empty()) {
      zone.kind = std::move(*kind);
    }
    if (const nlohmann::json* roi = records::row_member(entry, "roi")) {
      constexpr std::string_view keys[] = {"x", "y", "w", "h"};
      for (std::size_t i = 0; i < 4; ++i) {
        const nlohmann::json* value = records::row_member(*roi, keys[i]);
        // Every JSON number kind (unsigned, signed, fraction) goes through a double.
        if (value != nullptr && value->is_number()) zone.roi[i] = static_cast<float>(value->get<double>());
      }
    }
    zones.push_back(std::move(zone));
  }
  return zones;
}

}  // namespace corvane::vision
