#include "core/live/live_report.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/instant.hpp"
#include "core/cloud/supervisor.hpp"
#include "core/frames/frame_records.hpp"

namespace corvane::live {
namespace {

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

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

}  // namespace

std::optional<nlohmann::json> framepipe_status_snapshot(frames::FramePipeShared& framepipe) {
  const frames::FramePipeStatus status = framepipe.status();
  std::vector<std::pair<std::string, frames::CameraFrameStatus>> cameras;
  if (auto table = framepipe.frame_status_map().try_read()) {
    // The map's keys compare as bytes: its order is the report's.
    for (const auto& [key, camera] : **table) cameras.emplace_back(key, camera);
  }
  return frames::framepipe_status(status, cameras);
}

std::optional<nlohmann::json> build_live_status_report(LiveReportState& state, frames::FramePipeShared* framepipe,
                                                       const Clock& clock, std::string_view hub_row_id) {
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
        {"last_round_at", text_or_null(stats.last_round_at)},
        {"last_claim_outcome", text_or_null(stats.last_claim_outcome)},
        {"last_claim_rows", stats.last_claim_rows},
        {"claim_fetch_fail_streak", stats.claim_fetch_fail_streak},
        {"verdicts_active", stats.verdicts_active},
        {"verdicts_failed", stats.verdicts_failed},
        {"watchdog_timeouts", stats.watchdog_timeouts},
        {"pending_verdicts", pending_verdicts(data, hub_row_id)},
        {"diag_last_flush_ok_at", text_or_null(data.diag_last_flush_ok_at)},
        {"diag_flush_fail_streak", data.diag_flush_fail_streak},
        {"diag_queue_depth", data.diag_queue_depth},
        {"diag_reporting_disabled", data.diag_reporting_disabled},
        {"live_task_restarts", cloud::supervised_restart_count("live")},
        {"diag_task_restarts", cloud::supervised_restart_count("diag")},
    };
    if (framepipe_status) report["framepipe"] = std::move(*framepipe_status);
    return nlohmann::json{{"live_status_report", std::move(report)}};
  });
}

std::function<std::optional<nlohmann::json>(const std::string& hub_row_id)> live_status_report_builder(
    const hub::HubState& hub) {
  return [report = hub.live_report.get(), framepipe = hub.framepipe.get(),
          clock = hub.clock_ptr()](const std::string& hub_row_id) -> std::optional<nlohmann::json> {
    if (!report) return std::nullopt;
    return build_live_status_report(*report, framepipe.get(), *clock, hub_row_id);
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
    const auto age = now > found->second ? std::chrono::duration_cast<std::chrono::seconds>(now - found->second)
                                         : std::chrono::seconds{0};
    if (age < kHeartbeatInterval) return false;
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
