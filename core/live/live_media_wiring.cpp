#include "core/live/live_media_wiring.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/frame_pipe/frame_capture.hpp"
#include "core/live/live_path_commands.hpp"
#include "core/live/mediamtx_api.hpp"
#include "core/live/relay_push.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cloud_api/lumetra_hub_api.hpp"

namespace corvane::live {

namespace asio = boost::asio;

namespace {

const logging::Logger kLog{"corvane_core::live_gateway"};

constexpr std::string_view kFanOutFailCode = "LIVE_FANOUT_PATH_FAILED";
constexpr std::string_view kStartTimeoutCode = "LIVE_START_TIMEOUT";
constexpr std::string_view kNotRtspText = "拉源地址不是 rtsp:// 或 rtsps://，未添加 path";

// Posts "failed" straight to the cloud (no verdict is counted here), then untracks the session.
asio::awaitable<void> close_session(const LiveWiringContext& context, const std::string& session_id,
                                    std::string_view fail_code) {
  if (context.hub_api) {
    (void)co_await lumetra::post_live_session_status(*context.hub_api, session_id, "failed", std::string(fail_code),
                                                     "start_failed", std::nullopt);
  }
  context.gateway->untrack(session_id);
  co_await update_readable_paths(*context.gateway);
}

asio::awaitable<bool> wire_fan_out(const LiveWiringContext& context, const std::string& session_id,
                                   const std::string& camera_id, const AlwaysOnDriver& driver,
                                   const std::string& relay_base, const std::string& hub_token) {
  LiveGateway& gateway = *context.gateway;
  // A pack driver pushes from the camera's fork path; the others have a session path of their own.
  co_await allow_reading(gateway, session_id,
                         {session_path_name(session_id),
                          driver.kind == 0 ? camera_path_name(camera_id) : session_path_name(driver.session_id)});
  const nlohmann::json body =
      driver.kind == 0
          ? pull_path_body(gateway, session_id, local_camera_rtsp_url(gateway, camera_id), relay_base, hub_token)
          : fan_out_path_body(gateway, session_id, driver.session_id, relay_base, hub_token);
  const Status added = co_await add_fanout_path(gateway, session_id, body);
  if (added) co_return true;
  kLog.warn("live: 常开扇出 path 添加失败，收口观看会话: {}", added.error().text);
  co_await close_session(context, session_id, kFanOutFailCode);
  co_return false;
}

asio::awaitable<void> wire_pack_push(const LiveWiringContext& context, const std::string& session_id,
                                     const std::string& camera_id, const std::string& relay_base,
                                     const std::string& hub_token) {
  const std::shared_ptr<LiveGateway>& gateway = context.gateway;
  co_await lumetra::live_fork_set_session(*context.forks, camera_id, session_id,
                                          local_camera_publish_url(*gateway, camera_id));
  const auto t0 = std::chrono::steady_clock::now();
  co_await allow_reading(*gateway, session_id, {camera_path_name(camera_id)});
  const auto executor = co_await asio::this_coro::executor;
  if (start_direct_push(gateway, executor, session_id, camera_id, relay_base, hub_token)) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    kLog.info("live: 会话 {} 起流分段 claim_to_push_ms={}（领取→监督式直推启动，相机 {}）", session_id, elapsed.count(),
              camera_id);
    gateway->register_frame_probe(session_id, camera_id);
    co_return;
  }
  kLog.warn("live: pack 监督式直推启动失败，收口会话: {}",
            "监督式直推启动失败：无可用推流件（候选 ffmpeg 全无 WHIP muxer，muxer_missing）");
  gateway->stop_direct_push(session_id);
  co_await lumetra::lumetra_live_fork_release(*context.forks, session_id);
  co_await close_session(context, session_id, kStartTimeoutCode);
}

asio::awaitable<void> wire_usb_publish(const LiveWiringContext& context, const std::string& session_id,
                                       const std::string& camera_id, const std::string& relay_base,
                                       const std::string& hub_token) {
  LiveGateway& gateway = *context.gateway;
  if (context.vision) {
    vision::LiveSplit split{session_id, live_path_publish_url(gateway, session_id)};
    context.vision->with_registry(
        [&](vision::IngestRegistry& registry) { registry.live_splits[camera_id] = std::move(split); });
  }
  const nlohmann::json body{
      {"source", "publisher"},
      {"runOnReady", run_on_ready_command(gateway, session_id, relay_base, hub_token)},
      {"runOnReadyRestart", true},
  };
  co_await allow_reading(gateway, session_id, {session_path_name(session_id)});
  const Status added = co_await add_mediamtx_path(gateway, PathAddKind::publish, session_id, body);
  if (added) {
    gateway.mark_push_armed(session_id);
    co_return;
  }
  kLog.warn("live: vision usb 发布 path 添加失败，收口会话: {}", added.error().text);
  if (context.vision) release_session_splits(*context.vision, session_id);
  co_await close_session(context, session_id, kStartTimeoutCode);
}

asio::awaitable<void> wire_pull_source(const LiveWiringContext& context, const std::string& session_id,
                                       const std::string& camera_id, bool nvr_resolved, const std::string& source_ref,
                                       const std::string& relay_base, const std::string& hub_token) {
  LiveGateway& gateway = *context.gateway;
  // The reference comes from the cloud: the media server is asked to pull RTSP only, never another
  // scheme it also speaks (HTTP, UDP, ...). The address may hold credentials: it is never logged.
  Status added = fail(std::string(kNotRtspText));
  if (frame_pipe::is_rtsp_url(source_ref)) {
    co_await allow_reading(gateway, session_id, {session_path_name(session_id)});
    const nlohmann::json body = pull_path_body(gateway, session_id, source_ref, relay_base, hub_token);
    added = co_await add_mediamtx_path(gateway, PathAddKind::pull_source, session_id, body);
  }
  if (added) {
    gateway.mark_push_armed(session_id);
    co_return;
  }
  kLog.warn("live: vision 拉源 path 添加失败，收口会话: {}", added.error().text);
  if (nvr_resolved && context.vision) {
    invalidate_nvr_resolve_cache(context.vision->onvif_adapter()->cache(), camera_id);
    kLog.info("live: 会话 {} NVR 解析缓存已失效（相机 {}，path 添加失败触发）", session_id, camera_id);
  }
  co_await close_session(context, session_id, kStartTimeoutCode);
}

}  // namespace

asio::awaitable<void> wire_live_session_media(LiveWiringContext context, std::string session_id, std::string camera_id,
                                              std::string camera_source, bool usb_hub, bool nvr_resolved,
                                              std::optional<std::string> source_ref, std::string relay_base,
                                              std::string hub_token, std::optional<AlwaysOnDriver> driver) {
  LiveGateway& gateway = *context.gateway;
  const bool pack = camera_source == "pack";
  if (driver) {
    // A fanned-out session never becomes a driver, however its path add ends.
    (void)co_await wire_fan_out(context, session_id, camera_id, *driver, relay_base, hub_token);
    co_return;
  }
  if (pack) {
    co_await wire_pack_push(context, session_id, camera_id, relay_base, hub_token);
  } else if (usb_hub) {
    co_await wire_usb_publish(context, session_id, camera_id, relay_base, hub_token);
  } else if (source_ref) {
    co_await wire_pull_source(context, session_id, camera_id, nvr_resolved, *source_ref, relay_base, hub_token);
  }

  // A closed session is no longer tracked, so a failed wiring registers no driver.
  if (!gateway.is_tracked(session_id) || !gateway.is_always_on(camera_id)) co_return;
  const std::uint8_t kind = pack ? 0 : usb_hub ? 1 : 2;
  if (kind == 2 && !source_ref) co_return;
  gateway.put_always_on_driver(camera_id, AlwaysOnDriver{session_id, relay_base, hub_token, source_ref, kind});
  kLog.info("live: 常开驱动已登记（相机 {}，会话 {}）", camera_id, session_id);
}

void invalidate_nvr_resolve_cache(vision::OnvifResolutionCache& cache, std::string_view camera_id) {
  vision::remove_resolved_streams(cache, camera_id);
}

void release_session_splits(vision::VisionRingState& vision, std::string_view session_id) {
  vision.with_registry([&](vision::IngestRegistry& registry) {
    std::erase_if(registry.live_splits, [&](const auto& entry) { return entry.second.owner == session_id; });
  });
}

}  // namespace corvane::live
