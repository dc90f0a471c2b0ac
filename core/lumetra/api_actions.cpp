#include "core/lumetra/api_actions.hpp"

#include <algorithm>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/base/text.hpp"
#include "core/config/config_store.hpp"
#include "core/config/hub_config.hpp"
#include "core/hub/hub_state.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cameras/camera_list.hpp"
#include "core/lumetra/recorder/snapshot.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/ws/actions/action_params.hpp"

namespace corvane::lumetra {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

const logging::Logger kLog{"corvane_core::lumetra"};

using Runtime = std::shared_ptr<LumetraRuntime>;
using Deps = std::shared_ptr<const LumetraActionDeps>;

constexpr std::string_view kNoPasswordText = "还没有填写摄像头密码，凭证未保存";
constexpr std::string_view kSetNoCameraText = "还没有指定摄像头（camera_id），请先在打包录像设置里登记摄像头";
constexpr std::string_view kClearNoCameraText = "还没有指定摄像头（camera_id），无法清除凭证";
constexpr std::string_view kSetMismatchText =
    "这台电脑当前登记的摄像头与这台对不上，凭证没有保存；请先在 Corvane 里对齐摄像头登记，或改登记到本台电脑当前使用的摄像头";
constexpr std::string_view kClearMismatchText =
    "这台电脑当前登记的摄像头与这台对不上，凭证没有清除；请先在 Corvane 里对齐摄像头登记，或改登记到本台电脑当前使用的摄像头";
constexpr std::string_view kSaveFailedHead = "保存摄像头凭证失败：";
constexpr std::string_view kClearFailedHead = "清除摄像头凭证失败：";
constexpr std::string_view kNoSessionText = "缺少 sessionId";

json time_text(WallTime time) { return format_rfc3339(time, TimeForm::kOffset); }

json optional_time(const std::optional<WallTime>& time) { return time ? time_text(*time) : json(nullptr); }

json params_of(const ws::ActionCall& call) { return call.request.params.value_or(json()); }

// What the status reads of the configuration, copied under one read lock.
struct StatusConfig {
  bool rtsp_secret_set = false;
  std::string inference_mode;
  bool endpoint_configured = false;
  std::vector<config::CameraIdentityEntry> identities;
};

asio::awaitable<StatusConfig> status_config(hub::HubState& state) {
  const auto config = co_await state.config.read();
  StatusConfig out;
  const std::optional<std::string>& camera_id = config->lumetra.camera_id;
  out.rtsp_secret_set = camera_id && config::has_rtsp_secret(*config, *camera_id);
  out.inference_mode = config->lumetra.inference_mode;
  out.endpoint_configured = !text::trim_white(config->lumetra.inference_endpoint).empty();
  out.identities = config->camera_identity_map;
  co_return out;
}

asio::awaitable<ws::WsReply> status_action(Runtime runtime, Deps deps, ws::ActionCall& call) {
  const bool enabled = (co_await runtime->cloud_recording_switch()).value_or(false);
  const StatusConfig config = co_await status_config(*call.state);

  // Refreshes the shared cache (or reuses it while fresh); the reply reads the cache below.
  (void)co_await capture::list_capture_devices(runtime->capture_device_cache(), runtime->clock(), deps->device_listing);
  const RecorderStatus recorder = co_await runtime->recorder_status();
  std::vector<capture::CaptureDevice> cached = runtime->capture_device_cache().slot.with(
      [](const std::optional<capture::CachedList<capture::CaptureDevice>>& slot) {
        return slot ? slot->items : std::vector<capture::CaptureDevice>{};
      });
  const std::vector<capture::CaptureDevice> devices = complete_capture_devices(std::move(cached), config.identities);

  const StatusSnapshot reason_snapshot = co_await runtime->lumetra_status_snapshot();
  const std::optional<CameraAccess> access = co_await runtime->lumetra_camera_access();
  const StatusSnapshot pending_snapshot = co_await runtime->lumetra_status_snapshot();
  const std::vector<LumetraCameraStatus> cameras = co_await runtime->lumetra_camera_list();

  json reply = json::object();
  reply["state"] = recorder_state_text(recorder.state);
  reply["recording"] = recorder.state == RecorderState::kRecording;
  reply["enabled"] = enabled;
  reply["reasonCode"] = reason_snapshot.reason_code ? json(*reason_snapshot.reason_code) : json(nullptr);
  reply["cameraAccess"] = access ? json(camera_access_text(*access)) : json(nullptr);
  reply["pendingSegments"] = pending_snapshot.pending_segments;
  reply["detail"] = recorder.detail;
  reply["last_segment_at"] = optional_time(recorder.last_segment_at);
  reply["disk_used_bytes"] = recorder.disk_used_bytes;
  reply["disk_cap_bytes"] = recorder.disk_cap_bytes;
  reply["over_cap_protected"] = recorder.over_cap_protected;
  reply["updated_at"] = time_text(recorder.updated_at);
  json& listed = reply["discovered_devices"] = json::array();
  for (const capture::CaptureDevice& device : devices) listed.push_back(codec::to_json_value(device));
  json& states = reply["cameras"] = json::array();
  for (const LumetraCameraStatus& camera : cameras) states.push_back(codec::to_json_value(camera));
  reply["rtsp_secret_set"] = config.rtsp_secret_set;
  reply["inference"] = {{"mode", ws::normalize_inference_mode(config.inference_mode)},
                        {"endpoint_configured", config.endpoint_configured}};

  const CameraPermission permission = co_await runtime->lumetra_camera_permission();
  if (const std::optional<std::string_view> code = camera_permission_code(permission)) reply["reasonCode"] = *code;
  co_return ws::ok_reply(call.request.id, std::move(reply));
}

asio::awaitable<ws::WsReply> snapshot_action(Runtime runtime, ws::ActionCall& call) {
  const std::optional<CameraSnapshot> snapshot = co_await read_camera_snapshot(*runtime);
  co_return ws::ok_reply(call.request.id, lumetra_snapshot_reply(snapshot));
}

// The texts of one credential action.
struct CredentialTexts {
  std::string_view no_camera;
  std::string_view mismatch;
  std::string_view save_failed_head;
};

// Under the configuration write lock: resolves the camera, adopts it when this computer has none,
// applies `change`, saves. On success the camera id used; otherwise the failure reply.
template <class Change>
asio::awaitable<std::expected<std::string, ws::WsReply>> change_camera_credentials(ws::ActionCall& call,
                                                                                   const CredentialTexts& texts,
                                                                                   Change change) {
  hub::HubState& state = *call.state;
  const json params = params_of(call);
  auto config = co_await state.config.write();
  std::optional<std::string> camera_id = config::resolve_camera_param(*config, params);
  if (!camera_id) {
    co_return std::unexpected(
        ws::error_reply(call.request.id, ws::ErrorCode::kBadRequest, std::string(texts.no_camera)));
  }
  switch (config::compare_camera_id(config->lumetra.camera_id, *camera_id)) {
    case config::CameraIdMatch::kDifferent:
      co_return std::unexpected(
          ws::error_reply(call.request.id, ws::ErrorCode::kBadRequest, std::string(texts.mismatch)));
    case config::CameraIdMatch::kNoneRegistered:
      config->lumetra.camera_id = *camera_id;  // this computer adopts the camera
      break;
    case config::CameraIdMatch::kSame: break;
  }
  change(*config, *camera_id);
  const config::HubConfig& live = *config;
  const codec::Sealer* sealer = state.sealer();
  // The change stays in memory when the file cannot be written: the recorder already runs on it.
  if (Status saved = co_await runtime::run_blocking([&] { return config::save_config(live, sealer); }); !saved) {
    co_return std::unexpected(ws::error_reply(call.request.id, ws::ErrorCode::kInternal,
                                              std::string(texts.save_failed_head) + saved.error().text));
  }
  co_return std::move(*camera_id);
}

asio::awaitable<ws::WsReply> set_secret_action(ws::ActionCall& call) {
  const json params = params_of(call);
  std::string username = ws::text_param(params, "username");
  std::string password = ws::text_param(params, "password");
  if (password.empty())
    co_return ws::error_reply(call.request.id, ws::ErrorCode::kBadRequest, std::string(kNoPasswordText));
  auto done = co_await change_camera_credentials(call, {kSetNoCameraText, kSetMismatchText, kSaveFailedHead},
                                                 [&](config::HubConfig& config, const std::string& camera_id) {
                                                   config::set_rtsp_secret(config, camera_id, std::move(username),
                                                                           std::move(password));
                                                 });
  if (!done) co_return std::move(done.error());
  kLog.info("lumetra: 已更新网络摄像头凭证（camera {}）", *done);
  co_return ws::ok_reply(call.request.id, json{{"camera_id", *done}, {"rtsp_secret_set", true}});
}

asio::awaitable<ws::WsReply> clear_secret_action(ws::ActionCall& call) {
  auto done = co_await change_camera_credentials(
      call, {kClearNoCameraText, kClearMismatchText, kClearFailedHead},
      [](config::HubConfig& config, const std::string& camera_id) { config::remove_rtsp_secret(config, camera_id); });
  if (!done) co_return std::move(done.error());
  kLog.info("lumetra: 已清除网络摄像头凭证（camera {}）", *done);
  co_return ws::ok_reply(call.request.id, json{{"camera_id", *done}, {"rtsp_secret_set", false}});
}

asio::awaitable<ws::WsReply> play_start_action(Deps deps, ws::ActionCall& call) {
  co_return co_await deps->play_lumetra_segment(call);
}

asio::awaitable<ws::WsReply> play_stop_action(Runtime runtime, ws::ActionCall& call) {
  const std::string session_id = ws::text_param(params_of(call), "sessionId");
  if (session_id.empty())
    co_return ws::error_reply(call.request.id, ws::ErrorCode::kBadRequest, std::string(kNoSessionText));
  const bool stopped = co_await runtime->cancel_play_session(session_id);
  // The connection serves one request at a time: its slot needs no lock of its own here.
  std::optional<std::string>& slot = call.connection.play_session_slot;
  if (slot == session_id) slot.reset();
  co_return ws::ok_reply(call.request.id, json{{"stopped", stopped}});
}

}  // namespace

std::vector<capture::CaptureDevice> complete_capture_devices(std::vector<capture::CaptureDevice> devices,
                                                             std::span<const config::CameraIdentityEntry> identities) {
  for (capture::CaptureDevice& device : devices) {
    if (std::optional<std::string> key = lumetra_camera_key(identities, device)) device.local_key = std::move(*key);
    if ((device.stable_id && !device.stable_id->empty()) || device.local_key.empty()) continue;
    const auto entry = std::ranges::find(identities, device.local_key, &config::CameraIdentityEntry::local_key);
    if (entry != identities.end() && entry->capability_override) device.capability = *entry->capability_override;
  }
  return devices;
}

Status register_lumetra_actions(hub::HubState& state, LumetraActionDeps deps) {
  const Runtime runtime = state.lumetra_runtime.get();
  if (!runtime) return fail("lumetra actions need the main Lumetra runtime");
  const Deps shared = std::make_shared<const LumetraActionDeps>(std::move(deps));
  // Each lambda only copies what its coroutine keeps in its own frame.
  const std::pair<std::string_view, ws::ActionHandler> handlers[] = {
      {"lumetra.status", [runtime, shared](ws::ActionCall& call) { return status_action(runtime, shared, call); }},
      {"lumetra.snapshot", [runtime](ws::ActionCall& call) { return snapshot_action(runtime, call); }},
      {"lumetra.set_rtsp_secret", set_secret_action},
      {"lumetra.clear_rtsp_secret", clear_secret_action},
      {"lumetra.play.start", [shared](ws::ActionCall& call) { return play_start_action(shared, call); }},
      {"lumetra.play.stop", [runtime](ws::ActionCall& call) { return play_stop_action(runtime, call); }},
  };
  for (const auto& [name, handler] : handlers) {
    if (Status added = state.actions().register_action(name, handler); !added) return added;
  }
  return ok();
}

}  // namespace corvane::lumetra
