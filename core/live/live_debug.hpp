#pragma once
// The live components' tuning knobs: their table of defaults and safe ranges, the technician's file
// "live-debug.toml" (template, lenient reading), the two environment overrides, the process-wide
// store every live component copies its knobs from, and the three timing rules of the claim side.
//
// Threading: the store is one reader-writer lock around one record; every function here may be
// called from any thread or task. ensure_live_debug_file does its file I/O in the calling task.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/cloud/cloud_root.hpp"
#include "core/config/hub_config.hpp"

namespace corvane::live {

using cloud::LiveDebugEntry;
using cloud::LiveDebugLoad;
using config::LiveDebugParams;

inline constexpr std::string_view kLiveDebugFileName = "live-debug.toml";
inline constexpr const char* kClaimPollEnv = "CORVANE_LIVE_CLAIM_POLL_SECS";
inline constexpr const char* kLogLevelEnv = "CORVANE_LIVE_LOG_LEVEL";

// One integer knob: its key, its field, its factory default and its inclusive safe range.
struct LiveKnobSpec {
  std::string_view name;
  std::uint64_t LiveDebugParams::* field;
  std::uint64_t default_value;
  std::uint64_t min;
  std::uint64_t max;

  std::uint64_t read(const LiveDebugParams& params) const { return params.*field; }
  void write(LiveDebugParams& params, std::uint64_t value) const { params.*field = value; }
};

// The 25 integer knobs in declaration order (`live_log_level` is not among them).
inline constexpr std::array<LiveKnobSpec, 25> LIVE_KNOB_TABLE = {{
    {"claim_poll_interval_secs", &LiveDebugParams::claim_poll_interval_secs, 5, 1, 15},
    {"peer_offer_wait_secs", &LiveDebugParams::peer_offer_wait_secs, 90, 10, 300},
    {"peer_connect_deadline_secs", &LiveDebugParams::peer_connect_deadline_secs, 45, 5, 180},
    {"peer_disconnect_grace_secs", &LiveDebugParams::peer_disconnect_grace_secs, 10, 2, 60},
    {"signal_poll_interval_ms", &LiveDebugParams::signal_poll_interval_ms, 500, 100, 2000},
    {"signal_poll_max_failures", &LiveDebugParams::signal_poll_max_failures, 120, 10, 600},
    {"meter_report_interval_secs", &LiveDebugParams::meter_report_interval_secs, 15, 5, 120},
    {"peer_diag_drain_timeout_secs", &LiveDebugParams::peer_diag_drain_timeout_secs, 2, 1, 10},
    {"tap_read_timeout_secs", &LiveDebugParams::tap_read_timeout_secs, 2, 1, 10},
    {"ingest_idle_grace_secs", &LiveDebugParams::ingest_idle_grace_secs, 30, 5, 300},
    {"fork_frame_probe_delay_secs", &LiveDebugParams::fork_frame_probe_delay_secs, 25, 5, 120},
    {"stream_health_first_delay_secs", &LiveDebugParams::stream_health_first_delay_secs, 45, 10, 300},
    {"stream_health_recheck_secs", &LiveDebugParams::stream_health_recheck_secs, 1800, 60, 86400},
    {"relay_health_first_delay_secs", &LiveDebugParams::relay_health_first_delay_secs, 8, 3, 30},
    {"relay_health_recheck_secs", &LiveDebugParams::relay_health_recheck_secs, 10, 5, 60},
    {"no_push_evidence_grace_secs", &LiveDebugParams::no_push_evidence_grace_secs, 25, 10, 120},
    {"relay_idle_autostop_secs", &LiveDebugParams::relay_idle_autostop_secs, 60, 10, 600},
    {"mediamtx_api_timeout_secs", &LiveDebugParams::mediamtx_api_timeout_secs, 3, 1, 30},
    {"mediamtx_probe_timeout_ms", &LiveDebugParams::mediamtx_probe_timeout_ms, 700, 100, 5000},
    {"mediamtx_start_wait_secs", &LiveDebugParams::mediamtx_start_wait_secs, 3, 1, 30},
    {"mediamtx_program_probe_secs", &LiveDebugParams::mediamtx_program_probe_secs, 2, 1, 10},
    {"verdict_deadline_secs", &LiveDebugParams::verdict_deadline_secs, 120, 30, 600},
    {"log_pull_process_timeout_secs", &LiveDebugParams::log_pull_process_timeout_secs, 300, 30, 1800},
    {"claim_fallback_interval_secs", &LiveDebugParams::claim_fallback_interval_secs, 60, 30, 600},
    {"sync_fallback_interval_secs", &LiveDebugParams::sync_fallback_interval_secs, 30, 10, 120},
}};

// What a fresh "live-debug.toml" holds: comments only, LF line ends, no byte-order mark.
extern const std::string_view kLiveDebugTemplate;

// "info" and the table's defaults.
LiveDebugParams default_live_debug_params();

// White space trimmed at both ends, ASCII capitals lowered; one of "trace", "debug", "info",
// "warn", "error", else nothing.
std::optional<std::string> normalize_live_log_level(std::string_view text);

// What a load looks at besides the file: the configuration folder and the two variables (absent:
// unset or not UTF-8). Tests fill it in directly.
struct LiveDebugInputs {
  // An error (never the working folder) until it is filled in.
  Result<std::filesystem::path> config_folder = fail("no configuration folder given");
  std::optional<std::string> claim_poll_secs;  // CORVANE_LIVE_CLAIM_POLL_SECS
  std::optional<std::string> log_level;        // CORVANE_LIVE_LOG_LEVEL
};

// config::config_dir() and this process's environment, read now.
LiveDebugInputs process_live_debug_inputs();

// Writes the template when the file is missing, reads the file leniently, applies the environment
// and returns the load. Never fails: problems become warnings (a failed template write is logged at
// once) and the affected knobs keep their defaults.
LiveDebugLoad ensure_live_debug_file(const std::optional<LiveDebugParams>& previous, const LiveDebugInputs& inputs);

// The one INFO line of a load that changed nothing: every knob at its factory default.
inline constexpr std::string_view kLiveDebugAllDefaultsLine = "live-debug: effective all knobs at factory defaults";

// The INFO lines describing a load: one "effective" line per knob, then the state line; one line
// when every knob has its factory default and neither flag nor the environment changed anything.
std::vector<std::string> log_live_debug_state(const LiveDebugLoad& load);

// The hooks with state lines only for knobs other than the process's current ones: a later load
// (the live manager's start) that changes nothing says nothing the first load said.
cloud::LiveDebugHooks quiet_when_unchanged(cloud::LiveDebugHooks hooks);

// One record behind a reader-writer lock; the factory defaults until the first store.
class LiveDebugStore {
 public:
  LiveDebugParams current() const;
  void store(LiveDebugParams params);

 private:
  mutable std::shared_mutex mutex_;
  std::optional<LiveDebugParams> params_;
};

// The process's store: every live component takes its knobs from here.
LiveDebugStore& live_debug_store();
// Replaces the process's knobs whole.
void live_debug_state_changed(const LiveDebugParams& params);
// A copy of the process's knobs; the factory defaults before the first load.
LiveDebugParams current_live_debug_params();

// The load cycle's hooks over these functions. Without inputs, every load reads the process's
// folder and environment afresh.
cloud::LiveDebugHooks live_debug_hooks(std::optional<LiveDebugInputs> inputs = std::nullopt);

// The base pause, in seconds, of the cloud channel's polling leg while realtime is unavailable:
// `sync_fallback_interval_secs` held to its safe range (a remembered copy is taken unchecked).
double sync_fallback_interval_secs(const LiveDebugParams& params);

// Pause between two claim rounds: with a healthy signal channel the cadence jitter of
// `claim_fallback_interval_secs` for the key and attempt, else exactly `claim_poll_interval_secs`.
std::chrono::nanoseconds claim_round_delay(const LiveDebugParams& params, bool signal_healthy,
                                           std::string_view jitter_key, std::uint64_t attempt);

// Whole seconds from `from` to `now`; 0 when `now` is earlier. The ages of the live rules.
std::uint64_t elapsed_secs(MonoTime from, MonoTime now);

// Due checks of the stream and relay health probes, on whole elapsed seconds ("at least" includes
// equality). The forms without params take the process's knobs at the call.
bool stream_health_due(const LiveDebugParams& params, std::optional<MonoTime> stream_start,
                       std::optional<MonoTime> last_probe, MonoTime now);
bool stream_health_due(std::optional<MonoTime> stream_start, std::optional<MonoTime> last_probe, MonoTime now);
bool relay_health_due(const LiveDebugParams& params, std::optional<MonoTime> stream_start,
                      std::optional<MonoTime> last_relay_probe, MonoTime now);
bool relay_health_due(std::optional<MonoTime> stream_start, std::optional<MonoTime> last_relay_probe, MonoTime now);

}  // namespace corvane::live
