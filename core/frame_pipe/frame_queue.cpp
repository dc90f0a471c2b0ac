#include "core/frame_pipe/frame_queue.hpp"

#include <algorithm>
#include <utility>

#include "core/base/instant.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cloud_api/lumetra_hub_api.hpp"

namespace corvane::frame_pipe {
namespace {

const logging::Logger kLog{"corvane_core::framepipe"};

// The upload URL of the first grant element of the frame's camera; none when that element
// refuses it or there is no such element.
std::optional<std::string> find_grant(const nlohmann::json& grants, const PendingFrame& frame) {
  for (const nlohmann::json& item : grants) {
    if (!item.is_object()) continue;
    const auto origin = item.find("origin");
    const auto camera = item.find("cameraId");
    if (origin == item.end() || !origin->is_string() || origin->get_ref<const std::string&>() != frame.origin) continue;
    if (camera == item.end() || !camera->is_string() || camera->get_ref<const std::string&>() != frame.camera_id)
      continue;
    const auto ok = item.find("ok");
    const auto url = item.find("uploadUrl");
    if (ok == item.end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
    if (url == item.end() || !url->is_string()) return std::nullopt;
    return url->get<std::string>();
  }
  return std::nullopt;
}

nlohmann::json uploaded_item(const PendingFrame& frame) {
  return {{"origin", frame.origin},
          {"cameraId", frame.camera_id},
          {"capturedAt", format_rfc3339(frame.captured_at, TimeForm::kOffset)},
          {"delayed", frame.delayed},
          {"bytes", frame.jpeg.size()}};
}

nlohmann::json failed_item(std::string_view origin, std::string_view camera_id, std::string_view code) {
  return {{"origin", origin}, {"cameraId", camera_id}, {"errorCode", code}};
}

}  // namespace

void queue_pending_frame(PendingFrames& queue, PendingFrame frame) {
  std::string key = camera_key(frame.origin, frame.camera_id);
  const auto it = queue.find(key);
  if (it == queue.end()) {
    queue.emplace(std::move(key), std::move(frame));
    return;
  }
  if (it->second.captured_at > frame.captured_at) return;
  it->second = std::move(frame);
}

void remove_uploaded_frame(PendingFrames& queue, std::string_view origin, std::string_view camera_id,
                           WallTime captured_at) {
  const auto it = queue.find(camera_key(origin, camera_id));
  if (it != queue.end() && it->second.captured_at == captured_at) queue.erase(it);
}

void mark_pending_delayed(PendingFrames& queue) {
  for (auto& [key, frame] : queue) frame.delayed = true;
}

std::vector<PendingFrame> pending_frames_oldest_first(const PendingFrames& queue) {
  std::vector<PendingFrame> frames;
  frames.reserve(queue.size());
  for (const auto& [key, frame] : queue) frames.push_back(frame);
  std::ranges::stable_sort(frames, {}, &PendingFrame::captured_at);
  return frames;
}

nlohmann::json frame_sign_items(const std::vector<PendingFrame>& frames) {
  nlohmann::json items = nlohmann::json::array();
  for (const PendingFrame& frame : frames) items.push_back({{"origin", frame.origin}, {"cameraId", frame.camera_id}});
  return items;
}

nlohmann::json frame_failure_report(std::string_view origin, std::string_view camera_id, std::string_view code) {
  return {{"items", nlohmann::json::array({failed_item(origin, camera_id, code)})}};
}

boost::asio::awaitable<void> flush_pending_frames(PendingQueue& queue, FramePipeShared& shared,
                                                  const lumetra::HubApiTarget& api) {
  std::vector<PendingFrame> frames;
  {
    auto held = co_await queue.write();
    if (held->empty()) co_return;
    frames = pending_frames_oldest_first(*held);
  }
  const Clock& clock = shared.clock();
  for (std::size_t start = 0; start < frames.size(); start += kSignChunk) {
    const std::vector<PendingFrame> chunk(
        frames.begin() + static_cast<std::ptrdiff_t>(start),
        frames.begin() + static_cast<std::ptrdiff_t>(std::min(frames.size(), start + kSignChunk)));
    auto signed_reply = co_await lumetra::hub_authenticated_post(
        api, std::string(kSignPath), nlohmann::json{{"items", frame_sign_items(chunk)}}, false);
    if (!signed_reply) {
      kLog.warn("framepipe: sign 失败，本轮保留队列待补推：{}", signed_reply.error().text);
      auto held = co_await queue.write();
      mark_pending_delayed(*held);
      co_return;
    }
    nlohmann::json grants = nlohmann::json::array();
    if (const auto items = signed_reply->find("items"); items != signed_reply->end() && items->is_array())
      grants = *items;

    nlohmann::json report = nlohmann::json::array();
    for (const PendingFrame& frame : chunk) {
      const std::optional<std::string> url = find_grant(grants, frame);
      if (!url) {
        co_await shared.record_frame_error(frame.origin, frame.camera_id, std::string(kFrameSourceUnavailable),
                                           clock.wall_now());
        auto held = co_await queue.write();
        remove_uploaded_frame(*held, frame.origin, frame.camera_id, frame.captured_at);
        continue;
      }
      const Status put = co_await lumetra::put_signed_keyframe(api, *url, frame.jpeg, "image/jpeg");
      if (!put) {
        kLog.warn("framepipe: 直传失败（相机 {}）：{}", frame.camera_id, put.error().text);
        report.push_back(failed_item(frame.origin, frame.camera_id, kFrameUploadFailed));
        co_await shared.record_frame_error(frame.origin, frame.camera_id, std::string(kFrameUploadFailed),
                                           clock.wall_now());
        continue;
      }
      report.push_back(uploaded_item(frame));
      co_await shared.record_frame_ok(frame.origin, frame.camera_id, clock.wall_now());
      auto held = co_await queue.write();
      remove_uploaded_frame(*held, frame.origin, frame.camera_id, frame.captured_at);
    }
    if (report.empty()) continue;
    auto reported = co_await lumetra::hub_authenticated_post(api, std::string(kReportPath),
                                                             nlohmann::json{{"items", std::move(report)}}, false);
    if (!reported) kLog.warn("framepipe: report 回填失败（帧已直传、下轮自愈）：{}", reported.error().text);
  }
  shared.framepipe_mark_flush_ok(clock.wall_now());
}

}  // namespace corvane::frame_pipe
