#include "app/commands/lumetra_state.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/lumetra_settings.hpp"
#include "core/base/instant.hpp"
#include "core/base/text.hpp"
#include "core/capture/rtsp_url.hpp"
#include "core/config/camera_secrets.hpp"
#include "core/config/hub_config.hpp"
#include "core/devices/pack_camera_card.hpp"
#include "core/hub/hub_state.hpp"
#include "core/lumetra/api_actions.hpp"
#include "core/lumetra/cameras/status_reason.hpp"
#include "core/lumetra/recorder/recorder_launch.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::app {
namespace {

namespace asio = boost::asio;
using capture::CaptureDevice;
using capture::CaptureMode;

struct ConfigCopy {
  config::LumetraSection section;
  bool has_secret = false;
  std::vector<config::CameraIdentityEntry> identities;
};

asio::awaitable<ConfigCopy> copy_config(hub::HubState& hub) {
  const auto config = co_await hub.config.read();
  ConfigCopy out;
  out.section = config->lumetra;
  // The id as stored, blanks included: the secret list is keyed by it byte for byte.
  out.has_secret = out.section.camera_id && config::has_rtsp_secret(*config, *out.section.camera_id);
  out.identities = config->camera_identity_map;
  co_return out;
}

// The modes of the selected USB camera; only the cache while recording, since the device is busy.
asio::awaitable<std::vector<CaptureMode>> device_modes(lumetra::LumetraRuntime& runtime,
                                                       const config::LumetraSection& section,
                                                       const std::vector<CaptureDevice>& devices, bool recording,
                                                       const capture::ModeQueryOptions& options) {
  if (section.source_type != "uvc") co_return std::vector<CaptureMode>{};
  std::string name(text::trim_white(section.device));
  if (name.empty()) {
    const std::optional<CaptureDevice> first = lumetra::first_camera_device(devices);
    if (!first) co_return std::vector<CaptureMode>{};
    name = first->id;
  }
  if (recording) {
    co_return runtime.capture_mode_cache().entries.with([&](const auto& entries) {
      const auto found = entries.find(name);
      return found == entries.end() ? std::vector<CaptureMode>{} : found->second.items;
    });
  }
  co_return co_await capture::list_capture_modes(runtime.capture_mode_cache(), runtime.clock(), name, options);
}

Json device_json(const CaptureDevice& device) {
  Json out = Json(codec::to_json_value(device));
  if (!out.is_object()) return out;
  const std::optional<std::string> tail =
      devices::identity_tail(device.stable_id ? std::optional<std::string_view>(*device.stable_id) : std::nullopt);
  out["identityTail"] = tail ? Json(*tail) : Json(nullptr);
  out["isScreenCapture"] = lumetra::is_screen_capture_device(device.label);
  return out;
}

Json cloud_camera_json(const std::optional<lumetra::CloudCamera>& camera) {
  if (!camera) return Json(nullptr);
  Json out = Json::object();
  out["name"] = camera->name;
  out["sourceType"] = camera->source_type;
  out["total"] = camera->total;
  out["stationId"] = camera->station_id ? Json(*camera->station_id) : Json(nullptr);
  out["stationName"] = camera->station_name ? Json(*camera->station_name) : Json(nullptr);
  return out;
}

}  // namespace

asio::awaitable<Json> cmd_get_lumetra_state(std::shared_ptr<hub::HubState> hub, CaptureListingDeps deps) {
  std::shared_ptr<lumetra::LumetraRuntime> runtime = hub->lumetra_runtime.get();
  // Without a recorder runtime every source reads as empty.
  if (!runtime) runtime = lumetra::LumetraRuntime::create(hub->clock_ptr());

  std::vector<CaptureDevice> listed =
      co_await capture::list_capture_devices(runtime->capture_device_cache(), runtime->clock(), deps.devices);
  const ConfigCopy config = co_await copy_config(*hub);
  const std::vector<CaptureDevice> devices = lumetra::complete_capture_devices(std::move(listed), config.identities);
  const lumetra::RecorderStatus recorder = co_await runtime->recorder_status();
  const lumetra::StatusSnapshot snapshot = co_await runtime->lumetra_status_snapshot();
  const lumetra::CameraPermission permission = co_await runtime->lumetra_camera_permission();
  std::optional<std::string> reason = snapshot.reason_code;
  if (const std::optional<std::string_view> code = lumetra::camera_permission_code(permission))
    reason = std::string(*code);
  const std::optional<lumetra::CloudCamera> cloud_camera = co_await runtime->cloud_camera();
  const bool recording = recorder.state == lumetra::RecorderState::kRecording;
  const std::vector<CaptureMode> modes =
      co_await device_modes(*runtime, config.section, devices, recording, deps.modes);
  const bool enabled = (co_await runtime->cloud_recording_switch()).value_or(false);

  const config::LumetraSection& section = config.section;
  Json out = Json::object();
  out["enabled"] = enabled;
  out["sourceType"] = section.source_type;
  // A login typed into the address never reaches the page.
  out["device"] = capture::redact_url_credentials(section.device);
  out["width"] = section.width;
  out["height"] = section.height;
  out["fps"] = section.fps;
  out["captureAuto"] = section.capture_auto;
  Json& mode_list = out["deviceModes"] = Json::array();
  for (const CaptureMode& mode : modes) mode_list.push_back(Json(codec::to_json_value(mode)));
  out["cameraLinked"] = section.camera_id && !text::trim_white(*section.camera_id).empty();
  out["hasRtspSecret"] = config.has_secret;

  const std::optional<lumetra::CameraAccess> access = co_await runtime->lumetra_camera_access();
  Json& status = out["status"] = Json::object();
  status["state"] = lumetra::recorder_state_text(recorder.state);
  status["recording"] = recording;
  status["reasonCode"] = reason ? Json(*reason) : Json(nullptr);
  status["cameraAccess"] = access ? Json(lumetra::camera_access_text(*access)) : Json(nullptr);
  status["pendingSegments"] = snapshot.pending_segments;
  status["detail"] = recorder.detail;
  status["lastSegmentAt"] =
      recorder.last_segment_at ? Json(format_rfc3339(*recorder.last_segment_at, TimeForm::kOffset)) : Json(nullptr);
  status["diskUsedBytes"] = recorder.disk_used_bytes;
  status["diskCapBytes"] = recorder.disk_cap_bytes;

  const std::uint64_t used = recorder.disk_used_bytes;
  out["storage"] =
      co_await runtime::run_blocking([&section, used] { return lumetra_storage_recommendation(section, used); });
  Json& listed_json = out["discoveredDevices"] = Json::array();
  for (const CaptureDevice& device : devices) listed_json.push_back(device_json(device));
  out["cloudCamera"] = cloud_camera_json(cloud_camera);
  co_return out;
}

}  // namespace corvane::app
