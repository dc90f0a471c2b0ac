#pragma once
// One picture of one frame-pipe camera into the pending queue. A usb_snapshot camera is a JPEG
// file that another part of the hub keeps fresh (read as it is, queued only when its modification
// time moved); a direct_rtsp or nvr_channel camera is one frame grabbed by ffmpeg, 640 pixels
// wide, into a file of the process's private temporary folder. A failure is recorded for the
// camera and reported to the hub API at once.
//
// Only rtsp:// and rtsps:// addresses reach ffmpeg (with its protocol whitelist): a camera address
// comes from the cloud and must not make ffmpeg read local files or other protocols. Passwords of
// camera URLs never reach a log line.
//
// Threading: called by the frame pipe task, one call at a time.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/config/camera_secrets.hpp"
#include "core/config/hub_config.hpp"
#include "core/frame_pipe/frame_queue.hpp"
#include "core/hub/framepipe_shared.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"

namespace corvane::frame_pipe {

inline constexpr std::chrono::milliseconds kGrabLimit{std::chrono::seconds{15}};

using UsbSnapshotTimes = std::map<std::string, WallTime, std::less<>>;

// What one capture reaches; all of it belongs to the calling tick.
struct FrameCaptureContext {
  const config::HubConfig& config;
  FramePipeShared& shared;
  PendingQueue& queue;
  UsbSnapshotTimes& usb_snapshot_times;  // last queued modification time per camera key
  const lumetra::HubApiTarget& api;
  std::chrono::milliseconds grab_limit = kGrabLimit;
};

// The URL build_rtsp_url makes of the entry's `source_ref` with the login; `source_ref` unchanged
// when it refuses (a blank address or another scheme).
std::string effective_source_url(const config::FrameCameraEntry& entry,
                                 const std::optional<config::CameraLogin>& login);

// Whether the URL starts with "rtsp://" or "rtsps://" (ASCII case ignored).
bool is_rtsp_url(std::string_view url);

// "-hide_banner" "-loglevel" "error", the RTSP input of `url` (with_live_decoding), then "-frames:v" "1" "-vf"
// "scale=640:-2" "-q:v" "5" "-y" <output>.
std::vector<std::string> frame_grab_args(std::string url, std::string output_path);

boost::asio::awaitable<void> capture_frame(config::FrameCameraEntry entry, FrameCaptureContext& context);

}  // namespace corvane::frame_pipe
