#include "core/lumetra/cameras/camera_list.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "core/capture/recorder_args.hpp"

namespace corvane::lumetra {
namespace {

bool has_id(const std::optional<std::string>& id) { return id && !text::is_blank(*id); }

config::LocalCameraEntry single_camera(const config::LumetraSection& section, std::string local_key,
                                       std::optional<std::string> camera_id) {
  config::LocalCameraEntry entry;
  entry.local_key = std::move(local_key);
  entry.camera_id = std::move(camera_id);
  entry.source_type = section.source_type;
  entry.device_ref = section.device;
  entry.width = section.width;
  entry.height = section.height;
  entry.fps = section.fps;
  entry.capture_auto = section.capture_auto;
  entry.live_enabled = section.live_enabled;
  return entry;
}

}  // namespace

std::vector<config::LocalCameraEntry> effective_camera_list(const config::LumetraSection& section) {
  if (!section.cameras.empty()) return section.cameras;
  if (has_id(section.camera_id)) {
    std::string id(text::trim_white(*section.camera_id));
    return {single_camera(section, std::string(kCloudCameraKeyPrefix) + id, id)};
  }
  if (!text::is_blank(section.device)) return {single_camera(section, std::string(kLegacyCameraKey), std::nullopt)};
  return {};
}

config::LumetraSection camera_settings_for(const config::LocalCameraEntry& entry,
                                           const config::LumetraSection& section) {
  config::LumetraSection settings = section;
  settings.source_type = entry.source_type;
  settings.device = entry.device_ref;
  settings.camera_id = entry.camera_id;
  settings.width = entry.width;
  settings.height = entry.height;
  settings.fps = entry.fps;
  settings.capture_auto = entry.capture_auto;
  settings.live_enabled = entry.live_enabled;
  settings.cameras.clear();
  return settings;
}

capture::CaptureInputConfig capture_input_config_for(const config::LumetraSection& section,
                                                     std::optional<capture::RtspCredentials> credentials,
                                                     std::optional<std::string> detected_device) {
  return capture::CaptureInputConfig{
      .device = section.device,
      .rtsp_credentials = std::move(credentials),
      .detected_device = std::move(detected_device),
      .width = section.width,
      .height = section.height,
      .fps = section.fps,
      .capture_auto = section.capture_auto,
  };
}

std::string camera_folder_name(const config::LocalCameraEntry& entry) {
  std::string name;
  capture::push_sanitized_chars(name, has_id(entry.camera_id) ? *entry.camera_id : entry.local_key);
  return name;
}

std::optional<std::string> segment_camera_id(const config::LumetraSection& section, std::string_view segment_name) {
  const auto slash = segment_name.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view folder = segment_name.substr(0, slash);
    for (const config::LocalCameraEntry& entry : effective_camera_list(section)) {
      if (camera_folder_name(entry) == folder) return entry.camera_id;
    }
    return std::nullopt;
  }
  if (has_id(section.camera_id)) return section.camera_id;
  const auto cameras = effective_camera_list(section);
  if (cameras.empty()) return std::nullopt;
  return cameras.front().camera_id;
}

std::string settings_fingerprint(const config::LumetraSection& section) {
  return fmt::format("{}|{}|{}|{}x{}@{}|{}|{}|auto:{}|live:{}@{}", section.source_type, section.device,
                     lumetra_data_dir(section).string(), section.width, section.height, section.fps,
                     section.segment_seconds, section.enabled, section.capture_auto, section.live_enabled,
                     section.live_bitrate_kbps);
}

bool is_rtsp_source_type(std::string_view source_type) {
  const auto backend = capture::capture_backend_for(source_type);
  return backend && backend->name() == "rtsp";
}

std::chrono::seconds recorder_restart_delay(std::uint64_t attempt) {
  constexpr std::uint64_t kBase = 3;
  constexpr std::uint64_t kCap = 60;
  if (attempt <= 1) return std::chrono::seconds(kBase);
  // The exponent stops at 5, so the product stays small for any attempt count.
  const std::uint64_t exponent = std::min<std::uint64_t>(attempt - 1, 5);
  return std::chrono::seconds(std::min(kBase << exponent, kCap));
}

std::optional<std::string> lumetra_camera_key(std::span<const config::CameraIdentityEntry> identities,
                                              const capture::CaptureDevice& device) {
  if (device.stable_id && !device.stable_id->empty()) return device.stable_id;
  if (!device.local_key.empty()) return device.local_key;

  // An empty port path counts as none, on either side.
  const bool has_port = device.port_path && !device.port_path->empty();
  std::vector<const config::CameraIdentityEntry*> candidates;
  for (const config::CameraIdentityEntry& entry : identities) {
    if (entry.descriptor != device.id || entry.label != device.label) continue;
    if (has_port && !entry.port_path.empty() && entry.port_path != *device.port_path) continue;
    candidates.push_back(&entry);
  }
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() > 1 && has_port) {
    const auto exact = std::ranges::find_if(
        candidates, [&](const config::CameraIdentityEntry* e) { return e->port_path == *device.port_path; });
    if (exact != candidates.end()) return (*exact)->local_key;
  }
  return candidates.front()->local_key;
}

std::optional<std::string> nested_ref_text_for_tests(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto value = object.find(key);
  if (value == object.end() || !value->is_object()) return std::nullopt;
  const auto ref = value->find("ref");
  if (ref == value->end() || !ref->is_string()) return std::nullopt;
  const auto& text = ref->get_ref<const std::string&>();
  if (text::is_blank(text)) return std::nullopt;
  return text;
}

}  // namespace corvane::lumetra
