#pragma once
// The frame pipe's roster choice, its status object for the live status report, and the
// conversions the frame-pipeline roster loop makes cloud rows with. Pure functions.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/lumetra_section.hpp"
#include "core/config/vision_sections.hpp"
#include "core/hub/framepipe_shared.hpp"
#include "core/vision/ingest/vision_camera_row.hpp"

namespace corvane::frame_pipe {

inline constexpr std::string_view kRosterCloud = "cloud";
inline constexpr std::string_view kRosterLocal = "local";
// The status object lists at most this many camera statuses.
inline constexpr std::size_t kStatusCameraLimit = 50;

struct EffectiveRoster {
  std::vector<config::FrameCameraEntry> cameras;
  bool enabled = false;
  std::string source;  // kRosterCloud or kRosterLocal

  bool operator==(const EffectiveRoster&) const = default;
};

// The cloud roster when one is stored (its cameras and switch), else the configured ones.
EffectiveRoster framepipe_effective_roster(const std::vector<config::FrameCameraEntry>& configured_cameras,
                                           bool configured_enabled, const std::optional<CloudFrameRoster>& cloud);

// {"v":1, enabled, roster_source, roster_count, last_roster_sync_at, last_flush_ok_at, cameras}
// with the first kStatusCameraLimit of `cameras` (sorted by key by the caller), instants as
// RFC 3339 texts with "+00:00"; none while the roster source is empty and there is no camera.
std::optional<nlohmann::json> framepipe_status(const FramePipeStatus& status,
                                               const std::vector<std::pair<std::string, CameraFrameStatus>>& cameras);

enum class SwitchValue : std::uint8_t { kUnknown, kYes, kNo };

// A value of the cloud's switch table: a boolean; a text "true"/"false" (trimmed, ASCII case
// ignored); an object's boolean `enabled`. Anything else is unknown.
SwitchValue parse_switch_value(const nlohmann::json& value);

// A cloud vision camera as a frame camera of origin "vision": nvr_channel and usb_hub rows keep
// their kind, every other row is a direct stream; the sub stream's address goes first; enabled
// only while the row is "active".
config::FrameCameraEntry vision_camera_frame_entry(const vision::VisionCameraRow& row);

// The "snapshot.jpg" the recorder keeps for the pack camera with this cloud id: in the camera's
// own folder with a `cameras` list, in the data folder without one; none when no camera has the id.
std::optional<std::filesystem::path> lumetra_snapshot_path(const config::LumetraSection& section,
                                                           std::string_view camera_id);

}  // namespace corvane::frame_pipe
