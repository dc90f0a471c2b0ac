#include "core/frame_pipe/frame_records.hpp"

#include "core/base/instant.hpp"
#include "core/base/text.hpp"
#include "core/lumetra/cameras/camera_list.hpp"

namespace corvane::frame_pipe {
namespace {

nlohmann::json instant_or_null(const std::optional<WallTime>& at) {
  if (!at) return nullptr;
  return format_rfc3339(*at, TimeForm::kOffset);
}

}  // namespace

EffectiveRoster framepipe_effective_roster(const std::vector<config::FrameCameraEntry>& configured_cameras,
                                           bool configured_enabled, const std::optional<CloudFrameRoster>& cloud) {
  if (cloud) return EffectiveRoster{cloud->cameras, cloud->enabled, std::string(kRosterCloud)};
  return EffectiveRoster{configured_cameras, configured_enabled, std::string(kRosterLocal)};
}

std::optional<nlohmann::json> framepipe_status(const FramePipeStatus& status,
                                               const std::vector<std::pair<std::string, CameraFrameStatus>>& cameras) {
  if (status.roster_source.empty() && cameras.empty()) return std::nullopt;
  nlohmann::json listed = nlohmann::json::array();
  for (std::size_t i = 0; i < cameras.size() && i < kStatusCameraLimit; ++i) {
    const auto& [key, camera] = cameras[i];
    listed.push_back({{"camera", key},
                      {"last_ok_at", instant_or_null(camera.last_ok_at)},
                      {"last_err_at", instant_or_null(camera.last_err_at)},
                      {"last_err_code", camera.last_err_code ? nlohmann::json(*camera.last_err_code) : nullptr}});
  }
  // nlohmann's objects keep their keys sorted, which is the order the cloud expects.
  return nlohmann::json{{"v", 1},
                        {"enabled", status.enabled},
                        {"roster_source", status.roster_source},
                        {"roster_count", status.roster_count},
                        {"last_roster_sync_at", instant_or_null(status.last_roster_sync_at)},
                        {"last_flush_ok_at", instant_or_null(status.last_flush_ok_at)},
                        {"cameras", std::move(listed)}};
}

SwitchValue parse_switch_value(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? SwitchValue::kYes : SwitchValue::kNo;
  if (value.is_string()) {
    const std::string text = text::ascii_lower(text::trim_white(value.get_ref<const std::string&>()));
    if (text == "true") return SwitchValue::kYes;
    if (text == "false") return SwitchValue::kNo;
    return SwitchValue::kUnknown;
  }
  if (value.is_object()) {
    const auto enabled = value.find("enabled");
    if (enabled != value.end() && enabled->is_boolean())
      return enabled->get<bool>() ? SwitchValue::kYes : SwitchValue::kNo;
  }
  return SwitchValue::kUnknown;
}

config::FrameCameraEntry vision_camera_frame_entry(const vision::VisionCameraRow& row) {
  config::FrameCameraEntry entry;
  entry.origin = "vision";
  entry.camera_id = row.id;
  if (row.source_type == "nvr_channel") {
    entry.source_kind = config::FrameSourceKind::kNvrChannel;
  } else if (row.source_type == "usb_hub") {
    entry.source_kind = config::FrameSourceKind::kUsbSnapshot;
  } else {
    entry.source_kind = config::FrameSourceKind::kDirectRtsp;
  }
  if (entry.source_kind != config::FrameSourceKind::kUsbSnapshot) {
    entry.source_ref = row.stream_sub.value_or(row.source_ref.value_or(std::string()));
  }
  entry.nvr_host = row.nvr_host;
  entry.enabled = row.status == "active";
  return entry;
}

std::optional<std::filesystem::path> lumetra_snapshot_path(const config::LumetraSection& section,
                                                           std::string_view camera_id) {
  for (const config::LocalCameraEntry& camera : lumetra::effective_camera_list(section)) {
    if (!camera.camera_id || *camera.camera_id != camera_id) continue;
    const std::filesystem::path folder = lumetra::lumetra_data_dir(section);
    if (section.cameras.empty()) return folder / "snapshot.jpg";
    return folder / lumetra::camera_folder_name(camera) / "snapshot.jpg";
  }
  return std::nullopt;
}

}  // namespace corvane::frame_pipe
