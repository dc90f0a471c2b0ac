#pragma once
// What the live loops tell the cloud about themselves: the live status report merged into the hub's
// own row ("live_status_report"), the heartbeat summary of the claim pass, the claim figures and
// the pending-verdict tables with their deadlines, the failure outcome post of a session, and the
// writers of the diagnostics upload figures. The figures live in hub::HubState::live_report
// (core/hub/live_report_state.hpp); restart counts come from the cloud supervisor.
//
// Threading: any thread; every synchronous operation takes the state's mutex once and never waits
// under it (confirm_live_session_active releases it before it counts the verdict).
// The report takes the frame pipe's status mutex under it and only tries its camera table.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/hub/framepipe_shared.hpp"
#include "core/hub/hub_state.hpp"
#include "core/hub/live_report_state.hpp"
#include "core/hub/supervised_restarts.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"

namespace corvane::live {

// The heartbeat summary is due at most once per this long per hub row id.
inline constexpr std::chrono::seconds kHeartbeatInterval{300};

// The frame pipe's status object for the report: its status copied under its own mutex, and its
// camera statuses in key byte order when the camera table is free at once (none when it is busy).
// None while the pipe is idle (no roster source and no camera).
std::optional<nlohmann::json> framepipe_status_snapshot(frame_pipe::FramePipeShared& framepipe);

// {"live_status_report": {...}} for the hub row id, or none when the claim pass never counted
// that id and there is no frame pipe status. `framepipe` may be null (no frame pipe status),
// `restarts` too (no restarts counted).
std::optional<nlohmann::json> build_live_status_report(LiveReportState& state, frame_pipe::FramePipeShared* framepipe,
                                                       const cloud::SupervisedRestarts* restarts, const Clock& clock,
                                                       std::string_view hub_row_id);

// The report builder over this hub's parts, for the cloud's device sync; none when the hub state
// has no live report part.
std::function<std::optional<nlohmann::json>(const std::string& hub_row_id)> live_status_report_builder(
    const hub::HubState& hub);

// True, and the stamp set to `now`, when the id has no stamp or its stamp is 300 s old or more;
// false otherwise with the stamp unchanged.
bool live_heartbeat_due(LiveReportState& state, std::string_view hub_row_id, MonoTime now);

// The one-line summary of the id's claim figures; none when the claim pass never counted the id.
std::optional<std::string> live_heartbeat_summary(LiveReportState& state, std::string_view hub_row_id);

// ---- claim pass figures ----
// Why a claim fetch failed: the outcome word, the word of the claim pass's message and detail, and
// the diagnostic and fail code.
struct ClaimFetchFailure {
  std::string outcome;
  std::string sub_reason;
  std::string code;

  bool operator==(const ClaimFetchFailure&) const = default;
};

// One claim pass of the hub row: one more round, its time text, outcome word and rows. "ok_rows" and
// "ok_empty" reset the fail streak; "fetch_failed", "proof_invalid" and "proof_not_enrolled" add 1
// to it; any other word (among them "machine_not_ready") leaves it as it is.
void record_claim_round(LiveReportState& state, std::string_view hub_row_id, std::string_view outcome,
                        std::uint64_t rows, WallTime now);
// By the code the hub API's reply names (`peer_code`): "HUB_PROOF_INVALID" or
// "HUB_PROOF_NOT_ENROLLED"; anything else is a plain fetch failure.
ClaimFetchFailure classify_claim_fetch_error(const Error& error);
// 0 for a hub row the claim pass never counted.
std::uint64_t get_claim_fetch_fail_streak(const LiveReportState& state, std::string_view hub_row_id);
void record_watchdog_timeout(LiveReportState& state, std::string_view hub_row_id);
void record_live_verdict(LiveReportState& state, std::string_view hub_row_id, bool active);

// ---- pending verdicts ----
// Each is one step under the state's mutex; between two steps another task may move the session.
// Out of the signalled table into the claimed one; an existing claimed entry is kept as it is.
void mark_live_session_claimed(LiveReportState& state, std::string_view hub_row_id, std::string_view session_id,
                               MonoTime now);
// Into the started table, taking over its claimed entry (hub row and since) when there is one;
// nothing when the session is started already.
void mark_live_session_started(LiveReportState& state, std::string_view hub_row_id, std::string_view session_id,
                               MonoTime now);
bool is_live_session_started(const LiveReportState& state, std::string_view session_id);
// Out of the started table with an active verdict counted; false, and nothing counted, when the
// session was not started.
bool confirm_live_session_active(LiveReportState& state, std::string_view session_id);
// Out of the claimed and started tables (the signalled table is left alone).
void clear_pending_verdict(LiveReportState& state, std::string_view session_id);
void drop_signalled_session(LiveReportState& state, std::string_view session_id);
// Copies of the due session ids, in no fixed order. Ages are whole seconds on the monotonic clock,
// compared "at least". The started and claimed tables are due at `verdict_deadline_secs` (the
// process's live knobs); the signalled table drops its entries of 600 s and lists those of 20 s.
std::vector<std::string> started_sessions_due(LiveReportState& state, MonoTime now);
std::vector<std::string> claimed_sessions_due(LiveReportState& state, MonoTime now);
std::vector<std::string> signalled_sessions_due(LiveReportState& state, MonoTime now);

// A failure outcome of the session to the hub API ("failed" with the end reason, fail code and
// detail). An accepted post counts a failed verdict under the hub row; accepted or not, the session
// leaves the claimed and started tables. The post's failure is not reported. No lock is held while
// the post is in flight; `state` must outlive the call.
boost::asio::awaitable<void> post_live_session_outcome(LiveReportState& state, lumetra::HubApiTarget target,
                                                       std::string hub_row_id, std::string session_id,
                                                       std::optional<std::string> end_reason,
                                                       std::optional<std::string> fail_code,
                                                       std::optional<nlohmann::json> fail_detail);

// ---- diagnostics upload figures ----
// A flush: on success the last-success time becomes `now` and the fail streak 0, on failure the
// streak grows by 1; both store the queue depth.
void record_diag_flush(LiveReportState& state, bool ok, std::uint64_t queue_depth, WallTime now);
void set_diag_queue_depth(LiveReportState& state, std::uint64_t depth);
void mark_diag_reporting_disabled(LiveReportState& state);
void mark_diag_reporting_enabled(LiveReportState& state);
std::uint64_t get_diag_flush_fail_streak(const LiveReportState& state);

}  // namespace corvane::live
