#pragma once
// The download package builder: one MP4 cut from the recorded segments of a range with the trace
// line, the brand picture and the brand text burnt in, or for the kind "evidence" a stored ZIP of
// that video, the window's snapshots signed by the cloud and "timeline.json".
//
// Threading: build_download_package is one task on a task runtime; file work runs on the blocking
// pool and ffmpeg is awaited without holding a thread. Cancelling the task kills ffmpeg's process
// group at once (the product is dropped anyway) and ends the task at the step it waits on.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/lumetra/segments/segment_files.hpp"

namespace corvane::lumetra {

struct PackageJob {
  HubApiTarget target;  // snapshot signing and downloads (evidence only)
  std::filesystem::path ffmpeg_path;
  std::vector<SegmentFile> segments;  // ascending start
  std::string watermark_text;         // the trace line, from the cloud
  std::string session_id;             // names the work files
  std::string download_kind;          // "evidence" gives the archive
  std::string window_id;
  std::string shipment_no;
  std::string hub_id;
  std::string video_name;  // the video's entry name in the archive
  std::optional<std::string> event_id;
  std::optional<std::string> event_type;
  std::optional<std::string> event_at;  // RFC 3339 text as received
  double axis_start = 0;                // trim plan inside the joined segments, seconds
  double axis_dur = 0;
  WallTime range_start_at;
  WallTime range_end_at;
  std::optional<WallTime> window_opened_at;
  std::optional<WallTime> window_closed_at;
};

struct PackageBuildOptions {
  // The folder of the work files and the archive (the process's private temporary folder).
  std::function<Result<std::filesystem::path>()> work_dir;
  std::vector<std::filesystem::path> font_candidates;  // watermark_font_candidates() by default
  const Clock* clock = nullptr;                        // the system clock by default
};

PackageBuildOptions default_package_build_options();

// A session id that may name work files: one plain file-name component of at most 128 bytes
// without control bytes.
bool usable_package_session_id(std::string_view session_id);

// The path of the finished file (the MP4, or the ZIP for "evidence") or the failure text for the
// viewer: "组包准备失败：…", "组包转码启动失败：…", the two transcoding failures, or the archive
// writer's text. Snapshot trouble never fails a package; it shows in the timeline.
boost::asio::awaitable<Result<std::filesystem::path>> build_download_package(
    PackageJob job, PackageBuildOptions options = default_package_build_options());

// The brand picture burnt into every package (a wide RGBA PNG), embedded at build time.
std::string_view package_brand_image();

}  // namespace corvane::lumetra
