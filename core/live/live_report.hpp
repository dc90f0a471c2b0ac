#pragma once
// What the live loops tell the cloud about themselves: the live status report merged into the hub's
// own row ("live_status_report"), the heartbeat summary of the claim pass, and the writers of the
// diagnostics upload figures. The figures live in hub::HubState::live_report
// (core/hub/live_report_state.hpp); restart counts come from the cloud supervisor.
//
// Threading: any thread; every operation takes the state's mutex once and never waits under it.
// The report takes the frame pipe's status mutex under it and only tries its camera table.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/hub/framepipe_shared.hpp"
#include "core/hub/hub_state.hpp"
#include "core/hub/live_report_state.hpp"

namespace corvane::live {

// The heartbeat summary is due at most once per this long per hub row id.
inline constexpr std::chrono::seconds kHeartbeatInterval{300};

// The frame pipe's status object for the report: its status copied under its own mutex, and its
// camera statuses in key byte order when the camera table is free at once (none when it is busy).
// None while the pipe is idle (no roster source and no camera).
std::optional<nlohmann::json> framepipe_status_snapshot(frames::FramePipeShared& framepipe);

// {"live_status_report": {...}} for the hub row id, or none when the claim pass never counted
// that id and there is no frame pipe status. `framepipe` may be null (no frame pipe status).
std::optional<nlohmann::json> build_live_status_report(LiveReportState& state, frames::FramePipeShared* framepipe,
                                                       const Clock& clock, std::string_view hub_row_id);

// The report builder over this hub's parts, for the cloud's device sync; none when the hub state
// has no live report part.
std::function<std::optional<nlohmann::json>(const std::string& hub_row_id)> live_status_report_builder(
    const hub::HubState& hub);

// True, and the stamp set to `now`, when the id has no stamp or its stamp is 300 s old or more;
// false otherwise with the stamp unchanged.
bool live_heartbeat_due(LiveReportState& state, std::string_view hub_row_id, MonoTime now);

// The one-line summary of the id's claim figures; none when the claim pass never counted the id.
std::optional<std::string> live_heartbeat_summary(LiveReportState& state, std::string_view hub_row_id);

// ---- diagnostics upload figures ----
// A flush: on success the last-success time becomes `now` and the fail streak 0, on failure the
// streak grows by 1; both store the queue depth.
void record_diag_flush(LiveReportState& state, bool ok, std::uint64_t queue_depth, WallTime now);
void set_diag_queue_depth(LiveReportState& state, std::uint64_t depth);
void mark_diag_reporting_disabled(LiveReportState& state);
void mark_diag_reporting_enabled(LiveReportState& state);
std::uint64_t get_diag_flush_fail_streak(const LiveReportState& state);

}  // namespace corvane::live
