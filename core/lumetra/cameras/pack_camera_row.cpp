#include "core/lumetra/cameras/pack_camera_row.hpp"

#include <nlohmann/json.hpp>

#include "core/records/row_fields.hpp"

namespace corvane::lumetra {

std::optional<PackCameraRow> pack_camera_row(const nlohmann::json& row) {
  using namespace records;
  auto id = row_trimmed_text(row, "id");
  if (!id) return std::nullopt;
  PackCameraRow out;
  out.id = std::move(*id);
  out.name = row_text_or(row, "name", "");
  out.source_type = row_text_or(row, "source_type", "uvc");
  out.source_ref = row_text(row, "source_ref");
  out.enabled = row_flag(row, "enabled");
  out.stable_id = row_trimmed_text(row, "stable_id");
  out.station_id = row_text(row, "station_id");
  if (const nlohmann::json* station = row_member(row, "station")) out.station_name = row_text(*station, "name");
  return out;
}

std::vector<PackCameraRow> pack_camera_rows(const nlohmann::json& reply) {
  std::vector<PackCameraRow> out;
  if (!reply.is_array()) return out;
  for (const auto& row : reply) {
    if (auto entry = pack_camera_row(row)) out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace corvane::lumetra
