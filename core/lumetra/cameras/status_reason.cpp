#include "core/lumetra/cameras/status_reason.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace corvane::lumetra {
namespace {

constexpr std::string_view kBindingSuffixFormat = "{}；同时与云端的连接未就绪（绑定丢失），请检查网络和配对";

RecorderReason reason(std::string_view state, std::string_view code, std::string message) {
  return RecorderReason{std::string(state), std::string(code), std::move(message)};
}

}  // namespace

std::string_view recorder_state_text(RecorderState state) {
  switch (state) {
    case RecorderState::kRecording: return "recording";
    case RecorderState::kStopped: return "stopped";
    case RecorderState::kNoCamera: return "no_camera";
    case RecorderState::kFfmpegMissing: return "ffmpeg_missing";
    case RecorderState::kError: return "error";
  }
  return "error";
}

std::string_view recorder_state_default_text(RecorderState state) {
  switch (state) {
    case RecorderState::kRecording: return "正在录像";
    case RecorderState::kStopped: return "打包录像未开启（在云端启用）";
    case RecorderState::kNoCamera: return "没有发现可用的摄像头";
    case RecorderState::kFfmpegMissing: return "录像组件异常（ffmpeg 不可用）";
    case RecorderState::kError: return "录像模块异常";
  }
  return "录像模块异常";
}

std::optional<std::string_view> camera_permission_code(CameraPermission permission) {
  switch (permission) {
    case CameraPermission::kOk: return std::nullopt;
    case CameraPermission::kDenied: return "camera_permission_denied";
    case CameraPermission::kNoFrames: return "no_frames";
    case CameraPermission::kFramesMissingDespitePermission: return "frames_missing_despite_permission";
  }
  return std::nullopt;
}

std::string_view camera_access_text(CameraAccess access) {
  switch (access) {
    case CameraAccess::kGranted: return "granted";
    case CameraAccess::kDenied: return "denied";
    case CameraAccess::kNotDetermined: return "not_determined";
    case CameraAccess::kUnknown: return "unknown";
  }
  return "unknown";
}

RecorderReason recorder_status_reason(const RecorderFacts& facts) {
  const std::string base = text::trim_white(facts.detail).empty()
                               ? std::string(recorder_state_default_text(facts.state))
                               : std::string(facts.detail);
  if (facts.gate == CloudGate::kCloudOff) return reason("stopped", "cloud_disabled", std::string(kCloudDisabledText));
  if (facts.gate == CloudGate::kUnknown)
    return reason("stopped", "binding_not_ready", std::string(kAwaitingRosterText));
  if (facts.blocked) return reason("error", "recorder_blocked", base);
  if (facts.state == RecorderState::kNoCamera || facts.state == RecorderState::kFfmpegMissing) {
    const std::string_view text = recorder_state_text(facts.state);
    return reason(text, text, facts.ready ? base : fmt::format(kBindingSuffixFormat, base));
  }
  switch (facts.permission) {
    case CameraPermission::kDenied: return reason("blocked", "camera_permission_denied", base);
    case CameraPermission::kNoFrames: return reason("error", "no_frames", base);
    case CameraPermission::kFramesMissingDespitePermission:
      return reason("error", "frames_missing_despite_permission", base);
    case CameraPermission::kOk: break;
  }
  if (facts.stalled) return reason("error", "recorder_stalled", base);
  if (!facts.ready) return reason(recorder_state_text(facts.state), "binding_not_ready", base);
  switch (facts.state) {
    case RecorderState::kRecording: return reason("recording", "ok", base);
    case RecorderState::kStopped: return reason("stopped", "recorder_not_running", base);
    default: return reason("error", "recorder_error", base);
  }
}

}  // namespace corvane::lumetra
