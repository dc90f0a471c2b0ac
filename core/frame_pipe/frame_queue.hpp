#pragma once
// The frame pipe's pending pictures, newest one per camera key, and the flush that sends them:
// signed upload URLs in chunks of 50, one PUT per picture straight to its URL, one report per
// chunk. The queue lives in the frame pipe task and is lost with it.
//
// Threading: the queue sits behind an async lock owned by the task; the operations below marked
// "held" are called with it held, and no network call runs while it is held.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/hub/framepipe_shared.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/runtime/rw_lock.hpp"

namespace corvane::frame_pipe {

inline constexpr std::string_view kSignPath = "/api/wms/vision/frames/sign";
inline constexpr std::string_view kReportPath = "/api/wms/vision/frames/report";
inline constexpr std::size_t kSignChunk = 50;

inline constexpr std::string_view kFrameSourceUnavailable = "FRAME_SOURCE_UNAVAILABLE";
inline constexpr std::string_view kFrameCaptureFailed = "FRAME_CAPTURE_FAILED";
inline constexpr std::string_view kFrameUploadFailed = "FRAME_UPLOAD_FAILED";

struct PendingFrame {
  std::string origin;
  std::string camera_id;
  std::string jpeg;
  WallTime captured_at{};
  bool delayed = false;

  bool operator==(const PendingFrame&) const = default;
};

using PendingFrames = std::map<std::string, PendingFrame, std::less<>>;
using PendingQueue = runtime::RwValue<PendingFrames>;

// Held. Inserts the frame unless its key holds a later one; an equal or earlier one is replaced.
void queue_pending_frame(PendingFrames& queue, PendingFrame frame);
// Held. Removes the key's frame only when it was captured at exactly `captured_at`.
void remove_uploaded_frame(PendingFrames& queue, std::string_view origin, std::string_view camera_id,
                           WallTime captured_at);
// Held. Marks every queued frame delayed.
void mark_pending_delayed(PendingFrames& queue);
// Held. Copies of the frames, oldest capture first.
std::vector<PendingFrame> pending_frames_oldest_first(const PendingFrames& queue);

// [{"origin", "cameraId"}, ...] in order.
nlohmann::json frame_sign_items(const std::vector<PendingFrame>& frames);
// {"items": [{"origin", "cameraId", "errorCode"}]}: the report of one failed capture.
nlohmann::json frame_failure_report(std::string_view origin, std::string_view camera_id, std::string_view code);

// Signs, uploads and reports the queued frames (see the file comment); stops at the first failed
// sign, marking every frame delayed. Records successes and failures in the shared capture status
// map and, when every chunk was signed, the flush time in the shared status.
boost::asio::awaitable<void> flush_pending_frames(PendingQueue& queue, FramePipeShared& shared,
                                                  const lumetra::HubApiTarget& api);

}  // namespace corvane::frame_pipe
