#include "core/live/live_report.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/instant.hpp"
#include "core/base/json_optional.hpp"
#include "core/cloud/supervisor.hpp"
#include "core/frame_pipe/frame_records.hpp"
#include "core/live/live_debug.hpp"
#include "core/lumetra/cloud_api/lumetra_hub_api.hpp"

namespace corvane::live {
namespace {

namespace asio = boost::asio;

// A signalled session is listed for a claim failure from 20 s and given up silently at 600 s.
constexpr std::uint64_t kSignalledDueSecs = 20;
constexpr std::uint64_t kSignalledDropSecs = 600;

// Claimed and started entries counted under the id (byte-equal); the signalled table is not counted.
std::uint64_t pending_verdicts(const LiveReportData& data, std::string_view hub_row_id) {
  std::uint64_t count = 0;
  for (const PendingTable* table : {&data.claimed_sessions, &data.started_sessions}) {
    for (const auto& [session, pending] : *table) {
      if (pending.hub_row_id == hub_row_id) ++count;
    }
  }
  return count;
}

HubClaimStats& stats_of(LiveReportData& data, std::string_view hub_row_id) {
  auto found = data.hub_stats.find(hub_row_id);
  if (found == data.hub_stats.end()) found = data.hub_stats.emplace(std::string(hub_row_id), HubClaimStats{}).first;
  return found->second;
}

void erase_session(PendingTable& table, std::string_view session_id) {
  if (const auto found = table.find(session_id); found != table.end()) table.erase(found);
}

}  // namespace

std::optional<nlohmann::json> framepipe_status_snapshot(frame_pipe::FramePipeShared& framepipe) {
  const frame_pipe::FramePipeStatus status = framepipe.status();
  std::vector<std::pair<std::string, frame_pipe::CameraFrameStatus>> cameras;
  if (auto table = framepipe.frame_status_map().try_read()) {
    // The map's keys compare as bytes: its order is the report's.
    for (const auto& [key, camera] : **table) cameras.emplace_back(key, camera);
  }
  return frame_pipe::framepipe_status(status, cameras);
}

std::optional<nlohmann::json> build_live_status_report(LiveReportState& state, frame_pipe::FramePipeShared* framepipe,
                                                       const cloud::SupervisedRestarts* restarts, const Clock& clock,
                                                       std::string_view hub_row_id) {
  return state.with([&](LiveReportData& data) -> std::optional<nlohmann::json> {
    std::optional<nlohmann::json> framepipe_status;
    if (framepipe) framepipe_status = framepipe_status_snapshot(*framepipe);
    const auto found = data.hub_stats.find(hub_row_id);
    if (found == data.hub_stats.end() && !framepipe_status) return std::nullopt;
    const HubClaimStats stats = found == data.hub_stats.end() ? HubClaimStats{} : found->second;

    // nlohmann's objects keep their keys in byte order, which is the order the report is read in.
    nlohmann::json report = {
        {"v", 1},
        {"sent_at", format_rfc3339(clock.wall_now(), TimeForm::kOffset)},
        {"rounds", stats.rounds},
        {"last_round_at", codec::value_or_null(stats.last_round_at)},
        {"last_claim_outcome", codec::value_or_null(stats.last_claim_outcome)},
        {"last_claim_rows", stats.last_claim_rows},
        {"claim_fetch_fail_streak", stats.claim_fetch_fail_streak},
        {"verdicts_active", stats.verdicts_active},
        {"verdicts_failed", stats.verdicts_failed},
        {"watchdog_timeouts", stats.watchdog_timeouts},
        {"pending_verdicts", pending_verdicts(data, hub_row_id)},
        {"diag_last_flush_ok_at", codec::value_or_null(data.diag_last_flush_ok_at)},
        {"diag_flush_fail_streak", data.diag_flush_fail_streak},
        {"diag_queue_depth", data.diag_queue_depth},
        {"diag_reporting_disabled", data.diag_reporting_disabled},
        {"live_task_restarts", restarts ? restarts->count("live") : 0},
        {"diag_task_restarts", restarts ? restarts->count("diag") : 0},
    };
    if (framepipe_status) report["framepipe"] = std::move(*framepipe_status);
    return nlohmann::json{{"live_status_report", std::move(report)}};
  });
}

std::function<std::optional<nlohmann::json>(const std::string& hub_row_id)> live_status_report_builder(
    const hub::HubState& hub) {
  return [report = hub.live_report.get(), framepipe = hub.framepipe.get(), restarts = hub.supervised_restarts.get(),
          clock = hub.clock_ptr()](const std::string& hub_row_id) -> std::optional<nlohmann::json> {
    if (!report) return std::nullopt;
    return build_live_status_report(*report, framepipe.get(), restarts.get(), *clock, hub_row_id);
  };
}

bool live_heartbeat_due(LiveReportState& state, std::string_view hub_row_id, MonoTime now) {
  return state.with([&](LiveReportData& data) {
    const auto found = data.heartbeat_stamps.find(hub_row_id);
    if (found == data.heartbeat_stamps.end()) {
      data.heartbeat_stamps.emplace(std::string(hub_row_id), now);
      return true;
    }
    // Whole seconds; a stamp in the future counts as 0 s old.
    if (elapsed_secs(found->second, now) < static_cast<std::uint64_t>(kHeartbeatInterval.count())) return false;
    found->second = now;
    return true;
  });
}

std::optional<std::string> live_heartbeat_summary(LiveReportState& state, std::string_view hub_row_id) {
  return state.with([&](const LiveReportData& data) -> std::optional<std::string> {
    const auto found = data.hub_stats.find(hub_row_id);
    if (found == data.hub_stats.end()) return std::nullopt;
    const HubClaimStats& s = found->second;
    return fmt::format(
        "直播循环存活：rounds={} 最近领取={}（{} 行）待裁={} 回执 active={} failed={} 看门狗自裁={} diag连败={} diag队列={}",
        s.rounds, s.last_claim_outcome.value_or("none"), s.last_claim_rows, pending_verdicts(data, hub_row_id),
        s.verdicts_active, s.verdicts_failed, s.watchdog_timeouts, data.diag_flush_fail_streak, data.diag_queue_depth);
  });
}

void record_claim_round(LiveReportState& state, std::string_view hub_row_id, std::string_view outcome,
                        std::uint64_t rows, WallTime now) {
  std::string at = format_rfc3339(now, TimeForm::kOffset);
  state.with([&](LiveReportData& data) {
    HubClaimStats& stats = stats_of(data, hub_row_id);
    ++stats.rounds;
    stats.last_round_at = std::move(at);
    stats.last_claim_outcome = std::string(outcome);
    stats.last_claim_rows = rows;
    if (outcome == "ok_rows" || outcome == "ok_empty") {
      stats.claim_fetch_fail_streak = 0;
    } else if (outcome == "fetch_failed" || outcome == "proof_invalid" || outcome == "proof_not_enrolled") {
      ++stats.claim_fetch_fail_streak;
    }
  });
}

ClaimFetchFailure classify_claim_fetch_error(const Error& error) {
  if (error.peer_code == "HUB_PROOF_INVALID") {
    return {"proof_invalid", "claim_proof_invalid", "LIVE_CLAIM_FETCH_FAILED"};
  }
  if (error.peer_code == "HUB_PROOF_NOT_ENROLLED") {
    return {"proof_not_enrolled", "claim_proof_not_enrolled", "LIVE_CLAIM_FETCH_FAILED"};
  }
  return {"fetch_failed", "claim_fetch", "LIVE_CLAIM_FETCH_FAILED"};
}

std::uint64_t get_claim_fetch_fail_streak(const LiveReportState& state, std::string_view hub_row_id) {
  return state.with([&](const LiveReportData& data) -> std::uint64_t {
    const auto found = data.hub_stats.find(hub_row_id);
    return found == data.hub_stats.end() ? 0 : found->second.claim_fetch_fail_streak;
  });
}

void record_watchdog_timeout(LiveReportState& state, std::string_view hub_row_id) {
  state.with([&](LiveReportData& data) { ++stats_of(data, hub_row_id).watchdog_timeouts; });
}

void record_live_verdict(LiveReportState& state, std::string_view hub_row_id, bool active) {
  state.with([&](LiveReportData& data) {
    HubClaimStats& stats = stats_of(data, hub_row_id);
    ++(active ? stats.verdicts_active : stats.verdicts_failed);
  });
}

void mark_live_session_claimed(LiveReportState& state, std::string_view hub_row_id, std::string_view session_id,
                               MonoTime now) {
  state.with([&](LiveReportData& data) {
    erase_session(data.signalled_sessions, session_id);
    if (!data.claimed_sessions.contains(session_id)) {
      data.claimed_sessions.emplace(std::string(session_id), PendingVerdict{std::string(hub_row_id), now});
    }
  });
}

void mark_live_session_started(LiveReportState& state, std::string_view hub_row_id, std::string_view session_id,
                               MonoTime now) {
  state.with([&](LiveReportData& data) {
    if (data.started_sessions.contains(session_id)) return;
    PendingVerdict entry{std::string(hub_row_id), now};
    if (const auto claimed = data.claimed_sessions.find(session_id); claimed != data.claimed_sessions.end()) {
      entry = std::move(claimed->second);
      data.claimed_sessions.erase(claimed);
    }
    data.started_sessions.emplace(std::string(session_id), std::move(entry));
  });
}

bool is_live_session_started(const LiveReportState& state, std::string_view session_id) {
  return state.with([&](const LiveReportData& data) { return data.started_sessions.contains(session_id); });
}

bool confirm_live_session_active(LiveReportState& state, std::string_view session_id) {
  std::optional<std::string> hub_row_id = state.with([&](LiveReportData& data) -> std::optional<std::string> {
    const auto started = data.started_sessions.find(session_id);
    if (started == data.started_sessions.end()) return std::nullopt;
    std::string row = std::move(started->second.hub_row_id);
    data.started_sessions.erase(started);
    return row;
  });
  if (!hub_row_id) return false;
  // The entry is gone, so no other caller can count this session's verdict a second time.
  record_live_verdict(state, *hub_row_id, true);
  return true;
}

void clear_pending_verdict(LiveReportState& state, std::string_view session_id) {
  state.with([&](LiveReportData& data) {
    erase_session(data.claimed_sessions, session_id);
    erase_session(data.started_sessions, session_id);
  });
}

void drop_signalled_session(LiveReportState& state, std::string_view session_id) {
  state.with([&](LiveReportData& data) { erase_session(data.signalled_sessions, session_id); });
}

std::vector<std::string> started_sessions_due(LiveReportState& state, MonoTime now) {
  const std::uint64_t deadline = current_live_debug_params().verdict_deadline_secs;
  return state.with([&](const LiveReportData& data) {
    std::vector<std::string> due;
    for (const auto& [session, pending] : data.started_sessions) {
      if (elapsed_secs(pending.since, now) >= deadline) due.push_back(session);
    }
    return due;
  });
}

std::vector<std::string> claimed_sessions_due(LiveReportState& state, MonoTime now) {
  return state.with([&](const LiveReportData& data) {
    std::vector<std::string> due;
    for (const auto& [session, pending] : data.claimed_sessions) {
      // The knob store's shared lock is taken under the state's mutex, never the reverse.
      if (elapsed_secs(pending.since, now) >= current_live_debug_params().verdict_deadline_secs) {
        due.push_back(session);
      }
    }
    return due;
  });
}

std::vector<std::string> signalled_sessions_due(LiveReportState& state, MonoTime now) {
  return state.with([&](LiveReportData& data) {
    std::erase_if(data.signalled_sessions,
                  [&](const auto& entry) { return elapsed_secs(entry.second.since, now) >= kSignalledDropSecs; });
    std::vector<std::string> due;
    for (const auto& [session, pending] : data.signalled_sessions) {
      if (elapsed_secs(pending.since, now) >= kSignalledDueSecs) due.push_back(session);
    }
    return due;
  });
}

asio::awaitable<void> post_live_session_outcome(LiveReportState& state, lumetra::HubApiTarget target,
                                                std::string hub_row_id, std::string session_id,
                                                std::optional<std::string> end_reason,
                                                std::optional<std::string> fail_code,
                                                std::optional<nlohmann::json> fail_detail) {
  const Result<nlohmann::json> posted = co_await lumetra::post_live_session_status(
      std::move(target), session_id, "failed", std::move(fail_code), std::move(end_reason), std::move(fail_detail));
  // A refused post is dropped here: the session is not watched again either way.
  if (posted) record_live_verdict(state, hub_row_id, false);
  clear_pending_verdict(state, session_id);
}

void record_diag_flush(LiveReportState& state, bool ok, std::uint64_t queue_depth, WallTime now) {
  std::string at = format_rfc3339(now, TimeForm::kOffset);
  state.with([&](LiveReportData& data) {
    if (ok) {
      data.diag_last_flush_ok_at = std::move(at);
      data.diag_flush_fail_streak = 0;
    } else {
      ++data.diag_flush_fail_streak;
    }
    data.diag_queue_depth = queue_depth;
  });
}

void set_diag_queue_depth(LiveReportState& state, std::uint64_t depth) {
  state.with([&](LiveReportData& data) { data.diag_queue_depth = depth; });
}

void mark_diag_reporting_disabled(LiveReportState& state) {
  state.with([](LiveReportData& data) { data.diag_reporting_disabled = true; });
}

void mark_diag_reporting_enabled(LiveReportState& state) {
  state.with([](LiveReportData& data) { data.diag_reporting_disabled = false; });
}

std::uint64_t get_diag_flush_fail_streak(const LiveReportState& state) {
  return state.with([](const LiveReportData& data) { return data.diag_flush_fail_streak; });
}

}  // namespace corvane::live
