#pragma once
// The computer's V4L2 cameras and their capture modes, for the recorder, the window's camera card,
// the local API and the self-check.
//
// Devices: ffmpeg's own listing ("ffmpeg -hide_banner -sources v4l2", limited to 8 s), each node
// given a stable identity from sysfs; cached for 30 s for every caller together. Modes: the
// driver's enumeration of formats, sizes and frame intervals (limited to 5 s, no ffmpeg), cached
// per device name for 300 s. Whatever goes wrong, callers get a list, possibly empty; each kind of
// trouble is logged once per process run (target corvane_core::video_source).
//
// Threading: the coroutines run on any task runtime and move their blocking work (ffmpeg checks,
// child waits, sysfs reads, ioctls) to the blocking pool. A listing abandoned by its caller (asio
// cancellation, or its coroutine frame destroyed) kills its ffmpeg and reaps it; cancellation
// reaches the coroutine as asio's operation_aborted.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/capture/capture_cache.hpp"
#include "core/capture/capture_device.hpp"
#include "core/platform/v4l2.hpp"

namespace corvane::capture {

// The ffmpeg input format of the device listing.
inline constexpr const char* kV4l2Format = "v4l2";
inline constexpr std::chrono::milliseconds kDeviceListingLimit{8'000};
inline constexpr std::chrono::milliseconds kModeQueryLimit{5'000};

inline constexpr const char* kNoUsableFfmpegDetail = "无可用 ffmpeg（解析/校验未过）";

// --- records and texts -------------------------------------------------------------------------

// "depth" when the name (ASCII case ignored) holds realsense, orbbec, kinect, astra, femto,
// gemini or depth; otherwise "standard".
std::string camera_capability(std::string_view name);

// kind "uvc", empty local_key, capability of the label, no stable_id or port_path.
CaptureDevice new_capture_device(std::string id, std::string label);

// The last 300 characters of the text, line breaks turned into spaces, trimmed; "<empty>" when
// nothing is left.
std::string output_tail(std::string_view text);

// --- one-time warnings (shared by the cached listing and the self-check probe) ------------------

void warn_device_listing_failed_once(std::string_view detail);
void warn_device_listing_timeout_once();
void warn_empty_device_list_once(std::string_view format, std::string_view raw_text);
void warn_mode_listing_timeout_once();
// Clears the four flags. Tests only.
void reset_video_source_warnings_for_tests();

// --- devices ------------------------------------------------------------------------------------

// The devices of ffmpeg's "-sources" listing: after the line
// "Auto-detected sources for video4linux2,v4l2:",
// each line "* " or "  ", the node path (below /dev), the card name in "[...]" and the media types
// in "(...)". Lines whose media types leave out video are skipped. id = node path, label = card
// name (new_capture_device).
std::vector<CaptureDevice> parse_v4l2_source_list(std::string_view listing);

struct CaptureIdentity {
  std::optional<std::string> port_path;
  std::optional<std::string> stable_id;

  bool operator==(const CaptureIdentity&) const = default;
};

// port_path: the node's device path, ASCII lower-cased. stable_id: for a USB camera
// "v4l-usb:vid_<vid>&pid_<pid>#" and its serial (or, without one, its USB device name such as
// "1-1.2"); for another parent "v4l-dev:" and the port path. A virtual node gets neither.
CaptureIdentity v4l2_identity(const platform::V4l2NodeFacts& facts);

// Drops nodes whose sysfs index is not 0 (a UVC camera's metadata node) and fills in the
// identities of the others. Reads sysfs: blocks.
std::vector<CaptureDevice> apply_sysfs_identities(std::vector<CaptureDevice> devices,
                                                  const std::filesystem::path& sysfs_root);

// What a device listing needs besides ffmpeg's search; tests replace the parts.
struct DeviceListingOptions {
  std::filesystem::path sysfs_root = platform::kSysfsRoot;
  // From the start of the listing's ffmpeg (the "-version" checks before it do not count).
  std::chrono::milliseconds limit = kDeviceListingLimit;
};

// One uncached listing with ffmpeg for the input format (the hub passes kV4l2Format). Never fails.
boost::asio::awaitable<std::vector<CaptureDevice>> list_devices(std::string format, DeviceListingOptions options = {});

// The cached listing every caller uses: a list stored less than 30 s ago (by `clock`) is served
// as it is. An empty listing does not replace a stored list: that list is served again and counts
// as fresh. `cache` must outlive the call.
boost::asio::awaitable<std::vector<CaptureDevice>> list_capture_devices(CaptureDeviceCache& cache, const Clock& clock,
                                                                        DeviceListingOptions options = {});

// The self-check's uncached listing: no list at all when `enumerate` is false (nothing runs),
// otherwise list_devices(kV4l2Format). Leaves the device cache alone.
boost::asio::awaitable<std::optional<std::vector<CaptureDevice>>> probe_capture_devices_for_selfcheck(
    bool enumerate, DeviceListingOptions options = {});

// --- modes --------------------------------------------------------------------------------------

// ffmpeg's name for a V4L2 pixel format (YUYV yuyv422, MJPG mjpeg, H264 h264, NV12 nv12,
// YU12 yuv420p, UYVY uyvy422), else the fourcc lower-cased without trailing spaces.
std::string ffmpeg_pixel_format_name(std::uint32_t fourcc);

// The mode list of a driver's enumeration: discrete sizes only, fps_max = the highest frame rate
// (denominator / numerator of an interval) rounded half away from zero; one entry per size, the
// first format seen for a size kept with the larger rate; stable-sorted by area, then rate.
std::vector<CaptureMode> build_mode_list(const std::vector<platform::V4l2Format>& formats);

// Enumerates a node's capture formats; blocks. The hub's is platform::query_capture_formats.
using ModeQuery = std::function<Result<std::vector<platform::V4l2Format>>(const std::string& node)>;

struct ModeQueryOptions {
  ModeQuery query;  // empty: platform::query_capture_formats
  std::chrono::milliseconds limit = kModeQueryLimit;
};

// One uncached query for a device (its node path), on the blocking pool. A blank name gives an
// empty list without a query; past the limit the list is empty, the query is left to end on its
// thread and its result is dropped. Never fails.
boost::asio::awaitable<std::vector<CaptureMode>> list_video_modes(std::string name, ModeQueryOptions options = {});

// The cached query: an entry for exactly this name stored less than 300 s ago is served; any
// result, empty ones too, is stored. `cache` must outlive the call.
boost::asio::awaitable<std::vector<CaptureMode>> list_capture_modes(CaptureModeCache& cache, const Clock& clock,
                                                                    std::string name, ModeQueryOptions options = {});

}  // namespace corvane::capture
