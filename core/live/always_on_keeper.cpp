#include "core/live/always_on_keeper.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/frame_pipe/frame_capture.hpp"
#include "core/live/live_claim_support.hpp"
#include "core/live/live_path_commands.hpp"
#include "core/live/mediamtx_api.hpp"
#include "core/live/relay_push.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cloud_api/lumetra_hub_api.hpp"
#include "core/lumetra/shared_state/live_fork_registry.hpp"
#include "core/vision/ingest/vision_ingest.hpp"

namespace corvane::live {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

const logging::Logger kLog{"corvane_core::live_gateway"};

constexpr std::string_view kNoPushProgramText =
    "监督式直推启动失败：无可用推流件（候选 ffmpeg 全无 WHIP muxer，muxer_missing）";

std::set<std::string> open_sessions(const std::vector<json>& rows) {
  std::set<std::string> open;
  for (const json& row : rows) {
    if (!row.is_object()) continue;
    const auto status = row.find("status");
    const auto id = row.find("id");
    if (status == row.end() || !status->is_string() || id == row.end() || !id->is_string()) continue;
    if (*status == "active" || *status == "starting") open.insert(id->get<std::string>());
  }
  return open;
}

asio::awaitable<bool> fork_registered(const LiveClaimContext& context, const std::string& camera_id,
                                      const AlwaysOnDriver& driver) {
  if (driver.kind == 1) {
    if (!context.wiring.vision) co_return false;
    const auto split = vision::live_split_source(*context.wiring.vision, camera_id);
    co_return split && split->owner == driver.session_id;
  }
  if (driver.kind == 0) {
    const auto fork = co_await lumetra::lumetra_live_fork(*context.wiring.forks, camera_id);
    co_return fork && fork->owner == driver.session_id;
  }
  co_return true;
}

asio::awaitable<bool> media_present(LiveGateway& gateway, const AlwaysOnDriver& driver) {
  if (driver.kind == 0) {
    const auto status = gateway.direct_push_status(driver.session_id);
    co_return status && status->running;
  }
  co_return co_await mediamtx_path_present(gateway, driver.session_id);
}

// The driver's pieces put back; a failure text when a step failed (earlier steps stay done).
asio::awaitable<Status> redrive(const LiveClaimContext& context, const std::string& camera_id,
                                const AlwaysOnDriver& driver) {
  const std::shared_ptr<LiveGateway>& gateway = context.wiring.gateway;
  const std::string& session = driver.session_id;
  // A pack driver's push reads the camera's fork path; the others' hooks read their session path.
  co_await allow_reading(*gateway, session,
                         {driver.kind == 0 ? camera_path_name(camera_id) : session_path_name(session)});
  if (driver.kind == 0) {
    co_await lumetra::live_fork_set_session(*context.wiring.forks, camera_id, session,
                                            local_camera_publish_url(*gateway, camera_id));
    const auto executor = co_await asio::this_coro::executor;
    // Stops the session's earlier push first; without a program it leaves "muxer_missing" behind.
    if (!start_direct_push(gateway, executor, session, camera_id, driver.relay_base_url, driver.hub_token)) {
      co_return fail(std::string(kNoPushProgramText));
    }
    co_return Status{};
  }
  if (driver.kind == 1) {
    if (context.wiring.vision) {
      vision::LiveSplit split{session, live_path_publish_url(*gateway, session)};
      context.wiring.vision->with_registry(
          [&](vision::IngestRegistry& registry) { registry.live_splits[camera_id] = std::move(split); });
    }
    const json body{
        {"source", "publisher"},
        {"runOnReady", run_on_ready_command(*gateway, session, driver.relay_base_url, driver.hub_token)},
        {"runOnReadyRestart", true},
    };
    const Status added = co_await add_mediamtx_path(*gateway, PathAddKind::publish, session, body);
    if (added) gateway->mark_push_armed(session);
    co_return added;
  }
  const std::string source = driver.source_ref.value_or("");
  // The media server is asked to pull RTSP only (the reference came from the cloud).
  if (!source.empty() && !frame_pipe::is_rtsp_url(source)) {
    co_return fail("拉源地址不是 rtsp:// 或 rtsps://，未添加 path");
  }
  const json body = pull_path_body(*gateway, session, source, driver.relay_base_url, driver.hub_token);
  const Status added = co_await add_mediamtx_path(*gateway, PathAddKind::pull_source, session, body);
  if (added) gateway->mark_push_armed(session);
  co_return added;
}

asio::awaitable<void> check_driver(const LiveClaimContext& context, const std::set<std::string>& open,
                                   const std::string& camera_id, const AlwaysOnDriver& driver) {
  LiveGateway& gateway = *context.wiring.gateway;
  const std::string& session = driver.session_id;
  if (!open.contains(session)) {
    if (gateway.drop_always_on_driver_of_session(session)) {
      kLog.info("live: 常开驱动会话 {} 已终态（保持器巡检摘账，相机 {}）", session, camera_id);
    }
    co_return;
  }
  const bool plane_up = gateway.mediamtx_plane_up();
  const bool registered = co_await fork_registered(context, camera_id, driver);
  const bool present = co_await media_present(gateway, driver);
  if (plane_up && registered && present) co_return;

  if (auto started = co_await ensure_media_server(context); !started) {
    kLog.warn("live: 常开重驱前 mediamtx 拉起失败（相机 {}，下轮重试）: {}", camera_id, started.error().message);
    co_return;
  }
  const Status done = co_await redrive(context, camera_id, driver);
  if (done) {
    gateway.track(session);
    if (driver.kind == 0) gateway.register_frame_probe(session, camera_id);
    kLog.info("live: 常开驱动已重驱（相机 {}，会话 {}）", camera_id, session);
    co_return;
  }
  kLog.warn("live: 常开重驱失败（相机 {}，会话 {}，下轮重试）: {}", camera_id, session, done.error().text);
  co_await emit_vision_live_warning(
      gateway, fmt::format("Vision 常开驱动重驱失败（相机 {}，会话 {}，下轮重试）", camera_id, session),
      "LIVE_ALWAYS_ON_REDRIVE_FAILED:" + session, "LIVE_ALWAYS_ON_REDRIVE_FAILED");
}

}  // namespace

asio::awaitable<void> always_on_keeper(LiveClaimContext context, std::optional<lumetra::HubApiTarget> hub_api) {
  const auto drivers = context.wiring.gateway->always_on_drivers();
  if (!hub_api || drivers.empty()) co_return;
  std::vector<std::string> ids;
  ids.reserve(drivers.size());
  for (const auto& [camera, driver] : drivers) ids.push_back(driver.session_id);
  const auto rows = co_await lumetra::list_vision_live_sessions(*hub_api, std::move(ids));
  if (!rows) co_return;
  const std::set<std::string> open = open_sessions(*rows);
  for (const auto& [camera, driver] : drivers) co_await check_driver(context, open, camera, driver);
}

}  // namespace corvane::live
