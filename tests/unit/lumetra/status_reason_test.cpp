// The recorder's state text, reason code and user text, and their order of precedence.
#include "core/lumetra/cameras/status_reason.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane::lumetra {
namespace {

// Feeds tables of recorder facts to recorder_status_reason and compares the state, reason code and
// user text it returns, then checks the published text of the single enum values. The rows show
// the order of the decisions: the cloud gate first, then a blocked recorder, a missing camera,
// missing ffmpeg, camera permission, a stall, a link that is not ready, and last the recorder's
// own state. The suffix below is expected only for a missing camera or missing ffmpeg while the
// link is not ready.
constexpr const char* kSuffix = "；同时与云端的连接未就绪（绑定丢失），请检查网络和配对";

using enum CloudGate;
using enum RecorderState;
using enum CameraPermission;

// Rows named "beats" set several conditions at once, so they fail if two checks in the function
// change places.
TEST(RecorderStatusReason, PrecedenceTable) {
  struct Case {
    const char* name;
    // In a row's order: gate, recorder state, detail text, the flags blocked, stalled and link
    // ready, and the camera permission.
    RecorderFacts facts;
    // The state here can differ from the recorder's own: a stalled kRecording is reported as
    // "error".
    RecorderReason expected;
  };
  // Both gate texts replace the recorder's detail, so "相机坏了" in the first row must not show up.
  const std::string cloud_off = "打包录像未开启（在云端为这台摄像头打开 Enabled 后自动开始）";
  const std::string waiting = "等待云端状态同步（Hub 尚未连上云端名册）";
  // A detail made only of blanks, the wide U+3000 included, counts as empty and gives way to the
  // state's own text. Any other detail is passed on untouched, with its surrounding spaces.
  const Case cases[] = {
      {"switch off beats everything",
       {kCloudOff, kNoCamera, "相机坏了", true, true, false, kDenied},
       {"stopped", "cloud_disabled", cloud_off}},
      {"switch unknown",
       {kUnknown, kRecording, "x", true, true, true, kNoFrames},
       {"stopped", "binding_not_ready", waiting}},
      {"blocked beats a denied permission and a missing camera",
       {kOpen, kNoCamera, "", true, true, false, kDenied},
       {"error", "recorder_blocked", "没有发现可用的摄像头"}},
      {"blanks only: the state's own text",
       {kOpen, kRecording, " \u3000\t", false, false, true, kOk},
       {"recording", "ok", "正在录像"}},
      {"no camera, link not ready: the binding suffix",
       {kOpen, kNoCamera, "", false, false, false, kOk},
       {"no_camera", "no_camera", std::string("没有发现可用的摄像头") + kSuffix}},
      {"no camera, ready: no suffix",
       {kOpen, kNoCamera, " 摄像头拔了 ", false, true, true, kDenied},
       {"no_camera", "no_camera", " 摄像头拔了 "}},
      {"ffmpeg beats a denied permission",
       {kOpen, kFfmpegMissing, "", false, true, true, kDenied},
       {"ffmpeg_missing", "ffmpeg_missing", "录像组件异常（ffmpeg 不可用）"}},
      {"ffmpeg, link not ready",
       {kOpen, kFfmpegMissing, "找不到 ffmpeg", false, false, false, kOk},
       {"ffmpeg_missing", "ffmpeg_missing", std::string("找不到 ffmpeg") + kSuffix}},
      {"denied permission",
       {kOpen, kRecording, "", false, true, false, kDenied},
       {"blocked", "camera_permission_denied", "正在录像"}},
      {"no frames beats stalled",
       {kOpen, kRecording, "", false, true, true, kNoFrames},
       {"error", "no_frames", "正在录像"}},
      {"frames missing despite permission",
       {kOpen, kError, "无画面", false, true, false, kFramesMissingDespitePermission},
       {"error", "frames_missing_despite_permission", "无画面"}},
      {"stalled beats the link",
       {kOpen, kRecording, "", false, true, false, kOk},
       {"error", "recorder_stalled", "正在录像"}},
      {"link not ready: the recorder's state, no suffix",
       {kOpen, kStopped, "", false, false, false, kOk},
       {"stopped", "binding_not_ready", "打包录像未开启（在云端启用）"}},
      {"recording", {kOpen, kRecording, "录像中", false, false, true, kOk}, {"recording", "ok", "录像中"}},
      {"stopped",
       {kOpen, kStopped, "", false, false, true, kOk},
       {"stopped", "recorder_not_running", "打包录像未开启（在云端启用）"}},
      {"error with its detail",
       {kOpen, kError, " 编码器崩溃 ", false, false, true, kOk},
       {"error", "recorder_error", " 编码器崩溃 "}},
      {"error without a detail",
       {kOpen, kError, "", false, false, true, kOk},
       {"error", "recorder_error", "录像模块异常"}},
  };
  // EXPECT, not ASSERT, so one wrong row does not hide the rows after it.
  for (const Case& c : cases) EXPECT_EQ(recorder_status_reason(c.facts), c.expected) << c.name;
}

TEST(RecorderStatusReason, PublishedTexts) {
  EXPECT_EQ(recorder_state_text(kRecording), "recording");
  EXPECT_EQ(recorder_state_text(kStopped), "stopped");
  EXPECT_EQ(recorder_state_text(kNoCamera), "no_camera");
  EXPECT_EQ(recorder_state_text(kFfmpegMissing), "ffmpeg_missing");
  EXPECT_EQ(recorder_state_text(kError), "error");
  // A working camera has no code at all; the other permissions return the same strings that the
  // table expects as reason codes.
  EXPECT_EQ(camera_permission_code(kOk), std::nullopt);
  EXPECT_EQ(camera_permission_code(kDenied), "camera_permission_denied");
  EXPECT_EQ(camera_permission_code(kNoFrames), "no_frames");
  EXPECT_EQ(camera_permission_code(kFramesMissingDespitePermission), "frames_missing_despite_permission");
  // CameraAccess is written out because its kDenied and kUnknown would clash with the enumerators
  // brought in from CameraPermission and CloudGate.
  EXPECT_EQ(camera_access_text(CameraAccess::kGranted), "granted");
  EXPECT_EQ(camera_access_text(CameraAccess::kDenied), "denied");
  EXPECT_EQ(camera_access_text(CameraAccess::kNotDetermined), "not_determined");
  EXPECT_EQ(camera_access_text(CameraAccess::kUnknown), "unknown");
}

}  // namespace
}  // namespace corvane::lumetra
