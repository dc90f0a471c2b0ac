#include "core/live/live_claim_pass.hpp"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cloud/rest_client.hpp"
#include "core/live/always_on_keeper.hpp"
#include "core/live/live_claim_support.hpp"
#include "core/live/live_debug.hpp"
#include "core/live/live_plane_upkeep.hpp"
#include "core/live/live_report.hpp"
#include "core/live/live_session_start.hpp"
#include "core/live/live_verdicts.hpp"
#include "core/live/mediamtx_api.hpp"
#include "core/live/relay_push.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cameras/camera_list.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/lumetra/cloud_api/lumetra_hub_api.hpp"
#include "core/lumetra/recorder/recording_gate.hpp"
#include "core/lumetra/shared_state/live_fork_registry.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/records/diag_journal.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "core/ws/bindings_store.hpp"

namespace corvane::live {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

const logging::Logger kLog{"corvane_core::live_gateway"};

constexpr const char* kHubRowCode = "LIVE_HUB_ROW_UNRESOLVED";
constexpr const char* kMachineCode = "LIVE_MACHINE_NOT_READY";
constexpr const char* kStartTimeoutCode = "LIVE_START_TIMEOUT";
constexpr const char* kHeartbeatCode = "LIVE_LOOP_HEARTBEAT";

// The machine channel for the row, and the configured pack cameras' cloud ids.
struct PassSetup {
  std::optional<lumetra::HubApiTarget> hub_api;
  std::vector<std::string> camera_ids;
};

asio::awaitable<PassSetup> setup_pass(hub::HubState& hub, const cloud::CloudContext& snapshot,
                                      const std::string& hub_row_id, const std::optional<std::string>& roster_org) {
  PassSetup setup;
  std::optional<std::string> configured_proof;
  {
    auto config = co_await hub.config.read();
    config::CloudSection cloud = config->cloud;
    cloud.hub_row_id = hub_row_id;
    if (roster_org && !roster_org->empty()) cloud.organization_id = *roster_org;
    setup.hub_api = lumetra::resolve_wms_api_base(cloud, config->hub.brand);
    configured_proof = config->hub.token_hash;
    for (const auto& camera : lumetra::effective_camera_list(config->lumetra)) {
      if (auto id = lumetra::camera_cloud_id(camera)) setup.camera_ids.push_back(std::move(*id));
    }
  }
  if (setup.hub_api) {
    std::optional<std::string> binding_proof;
    {
      auto file = co_await hub.roster().file().read();
      if (const ws::BindingEntry* entry = ws::find_binding_by_row_id(*file, hub_row_id)) {
        binding_proof = entry->device_token_hash;
      }
    }
    setup.hub_api =
        with_device_proof(std::move(*setup.hub_api),
                          pick_live_device_proof(binding_proof, snapshot.hub_row_id, hub_row_id, configured_proof));
  }
  co_return setup;
}

std::vector<json> claimed_rows(const json& reply) {
  std::vector<json> rows;
  if (!reply.is_object()) return rows;
  const auto sessions = reply.find("sessions");
  if (sessions == reply.end() || !sessions->is_array()) return rows;
  for (const json& row : *sessions) rows.push_back(row);
  return rows;
}

asio::awaitable<void> after_claim_failure(const LiveClaimContext& context, const lumetra::HubApiTarget& hub_api,
                                          const std::string& hub_row_id, const Error& error, WallTime wall_now,
                                          MonoTime now) {
  LiveReportState& report = *context.report;
  kLog.warn("live: 会话拉取失败（下轮重试）: {}", error.text);
  const ClaimFetchFailure failure = classify_claim_fetch_error(error);
  record_claim_round(report, hub_row_id, failure.outcome, 0, wall_now);
  const std::uint64_t streak = get_claim_fetch_fail_streak(report, hub_row_id);
  co_await emit_vision_live_warning(
      *context.wiring.gateway,
      fmt::format("Vision 直播会话拉取失败（sub_reason={}，连败 {} 轮，机器通道 claim 端点/网络异常，原文见本机日志）",
                  failure.sub_reason, streak),
      failure.code, failure.code);
  for (const std::string& session : signalled_sessions_due(report, now)) {
    kLog.warn(
        "live: 会话 {} 信号待领过宽限仍领取失败（sub_reason={} 连败 {} 轮），尝试落 failed＋{}（回执走同一故障通道、未达时靠新信号或云端 sweeper 兜底）",
        session, failure.sub_reason, streak, failure.code);
    json detail = json::object();
    detail["stage"] = "claim";
    detail["sub_reason"] = failure.sub_reason;
    detail["claim_fetch_fail_streak"] = streak;
    detail["hub_row_id"] = hub_row_id;
    co_await post_live_session_outcome(report, hub_api, hub_row_id, session, std::string("claim_fetch_failed"),
                                       failure.code, std::move(detail));
    drop_signalled_session(report, session);
  }
}

asio::awaitable<void> start_watchdog(const LiveClaimContext& context, const lumetra::HubApiTarget& hub_api,
                                     const std::string& hub_row_id, MonoTime now) {
  LiveReportState& report = *context.report;
  const std::vector<std::string> due = claimed_sessions_due(report, now);
  if (due.empty()) co_return;
  auto rows = co_await lumetra::list_vision_live_sessions(hub_api, due);
  if (!rows) {
    kLog.warn("live: 看门狗对账查询失败（下轮再试）: {}", rows.error().text);
    co_return;
  }
  const std::uint64_t deadline = current_live_debug_params().verdict_deadline_secs;
  for (const std::string& session : due) {
    bool starting = false;
    for (const json& row : *rows) {
      if (row.is_object() && row.value("id", json()) == session) {
        starting = row.value("status", json()) == "starting";
        break;
      }
    }
    if (!starting) {
      clear_pending_verdict(report, session);
      continue;
    }
    kLog.warn("live: 会话 {} 领取后超 {}s 未落回执，看门狗自裁（LIVE_START_TIMEOUT）", session, deadline);
    json detail = json::object();
    detail["watchdog"] = "hub_local";
    detail["waited_secs"] = deadline;
    co_await post_live_session_outcome(report, hub_api, hub_row_id, session, std::string("start_failed"),
                                       std::string(kStartTimeoutCode), std::move(detail));
    record_watchdog_timeout(report, hub_row_id);
    co_await drop_live_session(context, session, DropReason::start_timeout, true);
  }
}

}  // namespace

asio::awaitable<void> run_vision_live_claim_pass(std::shared_ptr<hub::HubState> hub, cloud::CloudContext snapshot,
                                                 ClaimPassOptions options) {
  const std::shared_ptr<lumetra::LumetraRuntime> lumetra = hub->lumetra_runtime.get();
  std::optional<lumetra::RosterIdentity> roster;
  if (lumetra) roster = co_await lumetra->roster_identity();

  LiveClaimContext context = live_claim_context(*hub, std::nullopt);
  context.mediamtx_search = std::move(options.mediamtx_search);
  LiveGateway& gateway = *context.wiring.gateway;
  LiveReportState& report = *context.report;

  const std::optional<std::string> row_id =
      pick_live_hub_row_id(snapshot.hub_row_id, roster ? std::optional(roster->hub_row_id) : std::nullopt);
  if (!row_id) {
    if (co_await emit_vision_live_warning(
            gateway,
            "Vision 直播轮跳过：本地无有效云端 Hub 行 id（名册解析槽与单槽皆空，未配对或身份未收敛），本轮无会话可领",
            kHubRowCode, kHubRowCode)) {
      kLog.warn("live: 本地无有效云端 Hub 行 id，本轮跳过（已节流上云 LIVE_HUB_ROW_UNRESOLVED）");
    }
    co_return;
  }
  const std::string& hub_row_id = *row_id;
  const cloud::RestClient rest = cloud::new_rest_client(snapshot.url, snapshot.anon_key, snapshot.org_id);
  PassSetup setup =
      co_await setup_pass(*hub, snapshot, hub_row_id, roster ? std::optional(roster->org_id) : std::nullopt);
  context.wiring.hub_api = setup.hub_api;

  const LivePlane plane = co_await refresh_live_distribution_plane(context, rest, std::move(setup.camera_ids));

  if (!gateway.tracked_sessions().empty()) {
    if (setup.hub_api) {
      co_await run_live_session_verdicts(context, {*setup.hub_api, hub_row_id, plane.relay_url,
                                                   gateway.tracked_sessions(), live_mediamtx_log(context)});
    }
    const std::vector<std::string> tracked = gateway.tracked_sessions();
    gateway.retain_sessions(tracked);
    gateway.retain_frame_probes(tracked);
    prune_untracked_direct_pushes(gateway, tracked);
    co_await update_readable_paths(gateway);
    co_await clear_live_requests_after_media_exit(context);
  }

  co_await always_on_keeper(context, setup.hub_api);

  if (!setup.hub_api) {
    record_claim_round(report, hub_row_id, "machine_not_ready", 0, hub->clock().wall_now());
    co_await emit_vision_live_warning(gateway,
                                      "Vision 直播轮跳过：机器通道未就绪（未配对或 Hub 行未锚定），会话面本轮跳过",
                                      kMachineCode, kMachineCode);
    co_return;
  }
  const lumetra::HubApiTarget& hub_api = *setup.hub_api;

  auto reply = co_await lumetra::claim_vision_live_rows(hub_api);
  if (!reply) {
    co_await after_claim_failure(context, hub_api, hub_row_id, reply.error(), hub->clock().wall_now(),
                                 hub->clock().mono_now());
    co_return;
  }

  const std::vector<json> rows = claimed_rows(*reply);
  record_claim_round(report, hub_row_id, rows.empty() ? "ok_empty" : "ok_rows", rows.size(), hub->clock().wall_now());
  for (const json& row : rows) {
    if (!row.is_object()) continue;
    const auto id = row.find("id");
    if (id != row.end() && id->is_string()) {
      mark_live_session_claimed(report, hub_row_id, id->get<std::string>(), hub->clock().mono_now());
    }
  }

  if (live_heartbeat_due(report, hub_row_id, hub->clock().mono_now())) {
    if (const auto summary = live_heartbeat_summary(report, hub_row_id)) {
      co_await submit_live_event(gateway, records::diag_event_warning("vision_live", kHeartbeatCode, *summary));
    }
  }

  co_await start_claimed_sessions(rows, {context, hub_row_id, plane.relay_url, plane.live_enabled_code()});

  co_await start_watchdog(context, hub_api, hub_row_id, hub->clock().mono_now());
}

}  // namespace corvane::live
