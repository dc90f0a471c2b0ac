#pragma once
// The claim pass's watch over the sessions it already serves: the cloud's status of each tracked
// session (ended ones dropped without a receipt), the push-muxer self-test started once, the relay
// probes with their failure and no-evidence verdicts, the relay confirmations, the stream health
// lines, the confirmation fallback and the camera fork frame probes. A verdict posts one failure
// outcome, submits one error event and drops the session locally; a session gets one verdict.
// Also the local drop itself, shared with the start watchdog.
//
// Threading: coroutines inside the claim pass's task; the gateway's, the report's and the fork
// registry's locks are taken inside their own operations. The self-test runs as a task of its own.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/live/live_gateway.hpp"
#include "core/live/live_session_start.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"

namespace corvane::live {

// (sub_kind, fail code) of a relay failure class.
std::pair<std::string_view, std::string_view> relay_failure_kind(std::string_view relay_class);

// Which always-on line a drop logs when the session drove an always-on camera.
enum class DropReason { ended, relay_failed, no_push_evidence, fork_failed, start_timeout };

// The session dropped locally: its frame probe, its tracker entry, its camera fork, its ingest
// splits (when `release_splits`), its always-on driver (logged), its media server path and its
// direct push. Failures of these steps are only logged by them.
boost::asio::awaitable<void> drop_live_session(const LiveClaimContext& context, std::string session_id,
                                               DropReason reason, bool release_splits);

struct VerdictInputs {
  lumetra::HubApiTarget hub_api;
  std::string hub_row_id;
  std::string relay_url;
  std::vector<std::string> tracked;  // non-empty
  std::filesystem::path mediamtx_log;
};

// The steps above over the tracked sessions. A failing status query skips all of them.
boost::asio::awaitable<void> run_live_session_verdicts(const LiveClaimContext& context, VerdictInputs inputs);

// live/mediamtx.log of the context's media server search.
std::filesystem::path live_mediamtx_log(const LiveClaimContext& context);

}  // namespace corvane::live
