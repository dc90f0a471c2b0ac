#pragma once
// The live loops' figures for the cloud (hub::HubState::live_report): claim statistics per hub row
// id, the diagnostics upload figures, the three pending-verdict tables keyed by live session id,
// and when each hub row's heartbeat summary was last due. Nothing is persisted. Restart counts are
// not kept here: they are the cloud supervisor's (cloud::supervised_restart_count).
// Report building and the heartbeat live in core/live/live_report.hpp.
//
// Threading: one plain mutex around all of it, taken once per operation and never held across a
// wait; any thread. The report takes the frame pipe's status lock under it (never the reverse).
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/clock.hpp"

namespace corvane::live {

struct HubClaimStats {
  std::optional<std::string> last_round_at;       // time text of the last claim pass
  std::optional<std::string> last_claim_outcome;  // outcome word of the last claim pass
  std::uint64_t rounds = 0;
  std::uint64_t last_claim_rows = 0;
  std::uint64_t claim_fetch_fail_streak = 0;
  std::uint64_t verdicts_active = 0;
  std::uint64_t verdicts_failed = 0;
  std::uint64_t watchdog_timeouts = 0;

  bool operator==(const HubClaimStats&) const = default;
};

// A session waiting for its verdict: the hub row it counts under, and since when it waits.
struct PendingVerdict {
  std::string hub_row_id;
  MonoTime since;

  bool operator==(const PendingVerdict&) const = default;
};

using PendingTable = std::map<std::string, PendingVerdict, std::less<>>;

struct LiveReportData {
  std::optional<std::string> diag_last_flush_ok_at;
  std::uint64_t diag_flush_fail_streak = 0;
  std::uint64_t diag_queue_depth = 0;
  bool diag_reporting_disabled = false;
  std::map<std::string, HubClaimStats, std::less<>> hub_stats;
  PendingTable claimed_sessions;
  PendingTable started_sessions;
  PendingTable signalled_sessions;
  std::map<std::string, MonoTime, std::less<>> heartbeat_stamps;
};

class LiveReportState {
 public:
  // Runs `f` on the figures under the mutex; `f` must not wait, suspend or log.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(data_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(static_cast<const LiveReportData&>(data_));
  }

  // A "live_requested" sync signal: the session enters the signalled table with (hub row id, now)
  // unless it is there already (the first signal wins). True when inserted.
  bool mark_live_session_signalled(std::string_view hub_row_id, std::string_view session_id, MonoTime now) {
    std::lock_guard lock(mutex_);
    return data_.signalled_sessions.try_emplace(std::string(session_id), PendingVerdict{std::string(hub_row_id), now})
        .second;
  }

  std::optional<PendingVerdict> signalled_session_for_tests(std::string_view session_id) const {
    std::lock_guard lock(mutex_);
    const auto found = data_.signalled_sessions.find(session_id);
    if (found == data_.signalled_sessions.end()) return std::nullopt;
    return found->second;
  }

 private:
  mutable std::mutex mutex_;
  LiveReportData data_;
};

}  // namespace corvane::live
