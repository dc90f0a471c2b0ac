#include "core/live/live_verdicts.hpp"

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/live/live_claim_support.hpp"
#include "core/live/live_debug.hpp"
#include "core/live/live_media_wiring.hpp"
#include "core/live/live_report.hpp"
#include "core/live/mediamtx_api.hpp"
#include "core/live/mediamtx_process.hpp"
#include "core/live/push_selftest.hpp"
#include "core/live/relay_push.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cloud_api/lumetra_hub_api.hpp"
#include "core/lumetra/shared_state/live_fork_registry.hpp"
#include "core/records/diag_journal.hpp"

namespace corvane::live {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

const logging::Logger kLog{"corvane_core::live_gateway"};

constexpr std::string_view kWhipFailed = "LIVE_WHIP_PUBLISH_FAILED";
constexpr std::string_view kRelayFailed = "LIVE_RELAY_PUSH_FAILED";
constexpr std::string_view kNoFork = "LIVE_SOURCE_NO_FORK";
constexpr std::string_view kStreamAbsent = "LIVE_STREAM_ABSENT";

std::string show(std::optional<bool> value) {
  if (!value) return "None";
  return *value ? "Some(true)" : "Some(false)";
}
json as_json(std::optional<bool> value) { return value ? json(*value) : json(nullptr); }

bool alive(const std::string& status) { return status == "active" || status == "starting"; }

asio::awaitable<void> submit_error(const LiveGateway& gateway, std::string_view code, std::string message) {
  co_await submit_live_event(gateway, records::diag_event_error("vision_live", std::string(code), std::move(message)));
}

void log_always_on_drop(DropReason reason, const std::string& session, const std::string& camera) {
  switch (reason) {
    case DropReason::ended: kLog.info("live: 常开驱动会话 {} 已终态，摘除驱动账（相机 {}）", session, camera); break;
    case DropReason::relay_failed:
      kLog.info("live: 常开驱动会话 {} 转推探针落败，摘除驱动账（相机 {}）", session, camera);
      break;
    case DropReason::no_push_evidence:
      kLog.info("live: 常开驱动会话 {} 转推零证据裁决，摘除驱动账（相机 {}）", session, camera);
      break;
    case DropReason::fork_failed:
      kLog.info("live: 常开驱动会话 {} 真帧探针落败，摘除驱动账（相机 {}）", session, camera);
      break;
    case DropReason::start_timeout: break;
  }
}

struct Pass {
  const LiveClaimContext& context;
  const VerdictInputs& inputs;
  LiveGateway& gateway;
  LiveReportState& report;
  LiveDebugParams knobs;
  std::map<std::string, std::string, std::less<>> status;  // session id -> cloud status

  std::string status_of(std::string_view id) const {
    const auto found = status.find(id);
    return found == status.end() ? std::string() : found->second;
  }

  asio::awaitable<void> fail(const std::string& session, std::string end_reason, std::string_view code, json detail) {
    co_await post_live_session_outcome(report, inputs.hub_api, inputs.hub_row_id, session, std::move(end_reason),
                                       std::string(code), std::move(detail));
  }

  asio::awaitable<void> probe(const std::string& id, MonoTime now);
  asio::awaitable<void> fork_probe(const std::string& id, const std::string& camera, MonoTime now);
};

asio::awaitable<void> Pass::probe(const std::string& id, MonoTime now) {
  const std::optional<MonoTime> claimed_at = gateway.tracked_since(id);
  const std::optional<RelayHealthMark> mark = gateway.relay_health_mark(id);
  if (!relay_health_due(knobs, claimed_at, mark ? std::optional(mark->probed_at) : std::nullopt, now)) co_return;
  const std::optional<MonoTime> last_stream = gateway.anomaly_reported_at(id);
  const bool stream_due = stream_health_due(knobs, claimed_at, last_stream, now);
  const std::uint64_t age = claimed_at ? elapsed_secs(*claimed_at, now) : 0;

  const std::optional<DirectPushStatusValue> direct = gateway.direct_push_status(id);
  std::optional<bool> path_ready;
  PushEvidence evidence;
  if (direct) {
    path_ready = direct->running;
    evidence.log_offset = mark ? mark->log_offset : 0;
  } else {
    if (auto state = co_await query_mediamtx_path(gateway, id)) path_ready = state->ready;
    evidence = classify_mediamtx_log(inputs.mediamtx_log, id, mark ? mark->log_offset : 0);
  }

  gateway.mark_relay_health_probe(id, evidence.log_offset);
  const PushHealth health = gateway.record_push_health(id, evidence);
  gateway.record_relay_evidence(id, evidence);

  const RelaySteps steps = gateway.relay_steps(id);
  if (steps.started_at && !steps.handshake_at && !steps.first_failure_class) {
    if (direct) {
      if (direct->running) gateway.mark_push_handshake(id);
    } else if (auto state = co_await query_mediamtx_path(gateway, id); state && state->readers > 0) {
      gateway.mark_push_handshake(id);
    }
  }

  if (const std::optional<RelayClass> relay_class = relay_failure_class_name(health, now)) {
    if (gateway.failure_verdict(id)) co_return;
    gateway.set_failure_verdict(id, *relay_class);
    const auto [sub_kind, code] = relay_failure_kind(*relay_class);
    kLog.warn(
        "live: 会话 {} 转推探针落败：sub_reason={} sub_kind={} runonavailable_exits={} path_ready={}（证据在本机 live/mediamtx.log），落 failed（{}）",
        id, *relay_class, sub_kind, health.exits, show(path_ready), code);
    json detail = json::object();
    detail["stage"] = "relay_health_probe";
    detail["sub_reason"] = *relay_class;
    detail["sub_kind"] = sub_kind;
    detail["session_id"] = id;
    detail["runonavailable_exits"] = health.exits;
    detail["path_ready"] = as_json(path_ready);
    co_await fail(id, "relay_push_failed", code, std::move(detail));
    co_await submit_error(
        gateway, code,
        fmt::format(
            "Vision 直播会话 {} 转推腿失败（子因 {}／{}，runOnAvailable 退出 {} 次）：云端会话已落 failed＋{}（Hub 本地 mediamtx 证据，日志原文留本机 live/mediamtx.log）",
            id, *relay_class, sub_kind, health.exits, code));
    co_await drop_live_session(context, id, DropReason::relay_failed, true);
    co_return;
  }

  const bool no_evidence = health == PushHealth{} && !steps.started_at;
  if (!direct && !gateway.failure_verdict(id) && path_ready == true && no_evidence && claimed_at &&
      age >= knobs.no_push_evidence_grace_secs) {
    gateway.set_failure_verdict(id, "no_push_evidence");
    kLog.warn(
        "live: 会话 {} 转推零证据裁决：path_ready=true 而转推步零证据满 {}s（台账 started 无、证据账全空），落 failed（{}）",
        id, knobs.no_push_evidence_grace_secs, kRelayFailed);
    json detail = json::object();
    detail["stage"] = "relay_health_probe";
    detail["sub_reason"] = "no_push_evidence";
    detail["sub_kind"] = "no_evidence";
    detail["session_id"] = id;
    detail["runonavailable_exits"] = health.exits;
    detail["path_ready"] = as_json(path_ready);
    co_await fail(id, "no_push_evidence", kRelayFailed, std::move(detail));
    co_await submit_error(
        gateway, kRelayFailed,
        fmt::format(
            "Vision 直播会话 {} 转推步零证据（path 已就绪、推流件从未启动、转推台账与证据账全空满宽限）：云端会话已落 failed＋{}、sub_reason=no_push_evidence（Hub 本地证据，日志原文留本机 live/mediamtx.log）",
            id, kRelayFailed));
    co_await drop_live_session(context, id, DropReason::no_push_evidence, true);
    co_return;
  }

  if (path_ready == true && is_live_session_started(report, id) && confirm_live_session_active(report, id)) {
    kLog.info("live: 会话 {} 中继确认成立（path ready＋转推探针零失败证据），计 verdicts_active", id);
  }

  if (status_of(id) != "active" || !stream_due) co_return;
  std::string issue;
  if (evidence.relay_class) {
    issue = "push_failed";
  } else if (path_ready == true) {
    co_return;
  } else {
    issue = "source_absent";
  }
  gateway.mark_anomaly_reported(id);
  const std::string shown_class = evidence.relay_class ? fmt::format("Some(\"{}\")", *evidence.relay_class) : "None";
  kLog.warn("live: 会话 {} 流健康探针异常：issue={} class={} path_ready={}（证据在本机 live/mediamtx.log）", id, issue,
            shown_class, show(path_ready));
  co_await submit_error(
      gateway, kStreamAbsent,
      fmt::format(
          "Vision 直播会话 {} 起流后无流抵达中继：issue={} log_class={} path_ready={}（Hub 本地 mediamtx 证据，日志原文留本机 live/mediamtx.log）",
          id, issue, evidence.relay_class ? std::string(*evidence.relay_class) : "-", show(path_ready)));
}

asio::awaitable<void> Pass::fork_probe(const std::string& id, const std::string& camera, MonoTime now) {
  if (status_of(id) != "active") {
    gateway.clear_frame_probe(id);
    co_return;
  }
  const MediamtxPathLookup lookup = co_await lookup_mediamtx_path_named(gateway, "cam/" + camera);
  using Outcome = MediamtxPathLookup::Outcome;
  if (lookup.outcome == Outcome::unknown) {
    kLog.info("live: 会话 {} 真帧探针无证据顺延（相机 {} cam path bytesReceived=unknown），下轮再查", id, camera);
    co_return;
  }
  if (lookup.outcome == Outcome::found && lookup.state.bytes_received > 0) {
    const std::optional<MonoTime> claimed_at = gateway.tracked_since(id);
    const std::string after =
        claimed_at ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - *claimed_at).count())
                   : "unknown";
    kLog.info(
        "live: 会话 {} 真帧探针销账（相机 {} cam path bytesReceived={} fork_online_after_claim_ms={}），fork 已产帧、会话继续",
        id, camera, lookup.state.bytes_received, after);
    gateway.clear_frame_probe(id);
    co_return;
  }
  const bool missing = lookup.outcome == Outcome::missing;
  const std::string_view sub_reason = missing ? "fork_path_missing" : "fork_no_frames";
  const std::optional<bool> ready = missing ? std::nullopt : std::optional(lookup.state.ready);
  kLog.warn("live: 会话 {} 真帧探针落败（相机 {} sub_reason={} cam path bytesReceived=0 ready={}），落 failed（{}）",
            id, camera, sub_reason, show(ready), kNoFork);
  json detail = json::object();
  detail["stage"] = "fork_frame_probe";
  detail["sub_reason"] = sub_reason;
  detail["session_id"] = id;
  detail["camera_id"] = camera;
  detail["bytes_received"] = 0;
  detail["path_ready"] = as_json(ready);
  co_await fail(id, "start_failed", kNoFork, std::move(detail));
  co_await submit_error(
      gateway, kNoFork,
      fmt::format(
          "Vision 直播会话 {} 真帧探针落败（相机 {}，sub_reason={}）：fork 未产帧，云端会话已落 failed＋LIVE_SOURCE_NO_FORK（Hub 本地 mediamtx 证据，日志原文留本机 live/mediamtx.log）",
          id, camera, sub_reason));
  co_await drop_live_session(context, id, DropReason::fork_failed, false);
}

}  // namespace

std::pair<std::string_view, std::string_view> relay_failure_kind(std::string_view relay_class) {
  if (relay_class == relay_class::whip_push_failed) return {"http", kWhipFailed};
  if (relay_class == relay_class::tls_verify_failed) return {"tls", kWhipFailed};
  if (relay_class == relay_class::spawn_failed || relay_class == relay_class::hook_exec_failed ||
      relay_class == relay_class::push_connect_failed || relay_class == relay_class::run_on_ready_failed) {
    return {"other", kWhipFailed};
  }
  if (relay_class == "no_push_evidence") return {"no_evidence", kRelayFailed};
  return {"other", kRelayFailed};
}

asio::awaitable<void> drop_live_session(const LiveClaimContext& context, std::string session_id, DropReason reason,
                                        bool release_splits) {
  LiveGateway& gateway = *context.wiring.gateway;
  gateway.clear_frame_probe(session_id);
  gateway.untrack(session_id);
  co_await lumetra::lumetra_live_fork_release(*context.wiring.forks, session_id);
  if (release_splits && context.wiring.vision) release_session_splits(*context.wiring.vision, session_id);
  if (const auto camera = gateway.drop_always_on_driver_of_session(session_id)) {
    log_always_on_drop(reason, session_id, *camera);
  }
  co_await delete_mediamtx_path(gateway, session_id);
  gateway.stop_direct_push(session_id);
  // The read login no longer opens what this view read (untrack dropped its paths).
  co_await update_readable_paths(gateway);
}

std::filesystem::path live_mediamtx_log(const LiveClaimContext& context) {
  const MediamtxSearch search = context.mediamtx_search ? *context.mediamtx_search : process_mediamtx_search();
  return mediamtx_log_path(search.config_folder.value_or(std::filesystem::path{}));
}

asio::awaitable<void> run_live_session_verdicts(const LiveClaimContext& context, VerdictInputs inputs) {
  LiveGateway& gateway = *context.wiring.gateway;
  Pass pass{context, inputs, gateway, *context.report, current_live_debug_params(), {}};

  auto rows = co_await lumetra::list_vision_live_sessions(inputs.hub_api, inputs.tracked);
  if (!rows) co_return;
  for (const json& row : *rows) {
    if (!row.is_object()) continue;
    const auto id = row.find("id");
    const auto status = row.find("status");
    if (id == row.end() || !id->is_string()) continue;
    pass.status.try_emplace(id->get<std::string>(),
                            status != row.end() && status->is_string() ? status->get<std::string>() : "");
  }

  std::vector<std::string> alive_sessions;
  for (const std::string& id : inputs.tracked) {
    if (alive(pass.status_of(id))) {
      alive_sessions.push_back(id);
    } else {
      co_await drop_live_session(context, id, DropReason::ended, true);
    }
  }

  if (gateway.begin_push_selftest_once()) {
    auto shared = context.wiring.gateway;
    asio::co_spawn(co_await asio::this_coro::executor,
                   run_push_selftest(inputs.relay_url, shared, gateway.submit_diagnostic()), asio::detached);
  }

  const MonoTime now = gateway.clock().mono_now();
  for (const std::string& id : alive_sessions) co_await pass.probe(id, now);

  for (const std::string& id : started_sessions_due(pass.report, now)) {
    if (confirm_live_session_active(pass.report, id)) {
      kLog.warn(
          "live: 会话 {} 中继待确认账龄到期、无转推证据——无证据兜底确认，计 verdicts_active（兜底口径，非探针证实）",
          id);
    }
  }

  for (const auto& [id, camera] : gateway.due_frame_probes(now)) co_await pass.fork_probe(id, camera, now);
}

}  // namespace corvane::live
