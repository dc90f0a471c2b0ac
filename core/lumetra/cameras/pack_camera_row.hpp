#pragma once
// The cloud's pack camera rows (`pack_cameras`) as the recorder's roster reads them. Fields are
// picked by key with defaults for missing or mistyped ones; only a row without a usable id yields
// nothing.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::lumetra {

struct PackCameraRow {
  std::string id;                   // trimmed
  std::string name;                 // "" when missing
  std::string source_type = "uvc";  // default when missing or not a text
  std::optional<std::string> source_ref;
  bool enabled = false;
  std::optional<std::string> stable_id;  // trimmed; absent when blank
  std::optional<std::string> station_id;
  std::optional<std::string> station_name;  // `station`.`name`

  bool operator==(const PackCameraRow&) const = default;
};

// One row; none when `id` is missing, not a text or blank after trimming.
std::optional<PackCameraRow> pack_camera_row(const nlohmann::json& row);
// The entries of a reply: its array elements that yield one, in order; any other reply gives none.
std::vector<PackCameraRow> pack_camera_rows(const nlohmann::json& reply);

}  // namespace corvane::lumetra
