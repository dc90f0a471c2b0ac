#pragma once
// The facts that describe a recorder (its state, the camera permission and privacy verdicts, the
// hub gate) and the one rule that condenses them into the state text, reason code and user text
// that the local API, the window, the supervisor's log and the cloud status show. Pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::lumetra {

// A recorder's own state; the texts below are what is published for it.
enum class RecorderState : std::uint8_t {
  kRecording = 0,
  kStopped = 1,
  kNoCamera = 2,
  kFfmpegMissing = 3,
  kError = 4,
};
// "recording", "stopped", "no_camera", "ffmpeg_missing", "error".
std::string_view recorder_state_text(RecorderState state);
// The user text of a state whose detail is blank.
std::string_view recorder_state_default_text(RecorderState state);

// The recorder's verdict on missing frames.
enum class CameraPermission : std::uint8_t {
  kOk = 0,
  kDenied = 1,                          // "camera_permission_denied"
  kNoFrames = 2,                        // "no_frames"
  kFramesMissingDespitePermission = 3,  // "frames_missing_despite_permission"
};
// The published code; none for kOk.
std::optional<std::string_view> camera_permission_code(CameraPermission permission);

// The camera privacy setting as last checked.
enum class CameraAccess : std::uint8_t {
  kGranted = 0,
  kDenied = 1,
  kNotDetermined = 2,
  kUnknown = 3,
};
// "granted", "denied", "not_determined", "unknown".
std::string_view camera_access_text(CameraAccess access);

// The hub gate, from the runtime's cloud recording switch: set and true (open), set and false,
// unset (no cloud state received yet).
enum class CloudGate : std::uint8_t {
  kOpen = 0,
  kCloudOff = 1,
  kUnknown = 2,
};

inline constexpr std::string_view kCloudDisabledText = "打包录像未开启（在云端为这台摄像头打开 Enabled 后自动开始）";
inline constexpr std::string_view kAwaitingRosterText = "等待云端状态同步（Hub 尚未连上云端名册）";

struct RecorderReason {
  std::string state;
  std::string reason;
  std::string message;

  bool operator==(const RecorderReason&) const = default;
};

struct RecorderFacts {
  CloudGate gate = CloudGate::kUnknown;
  RecorderState state = RecorderState::kStopped;
  std::string_view detail;  // the recorder status's detail; blank means the state's default text
  bool blocked = false;     // the restart latch holds the current fingerprint
  bool stalled = false;     // the watchdog found the recorder stalled
  bool ready = false;       // the cloud link is ready for this hub
  CameraPermission permission = CameraPermission::kOk;
};

// First match wins: cloud switch off, switch unknown, restart latch, missing camera or ffmpeg (with
// a binding hint while the link is not ready), the permission verdicts, the watchdog, the cloud
// link, and last the recorder's own state. The message is the detail as given when it is not blank,
// else the state's default text, except for the two gate texts.
RecorderReason recorder_status_reason(const RecorderFacts& facts);

}  // namespace corvane::lumetra
