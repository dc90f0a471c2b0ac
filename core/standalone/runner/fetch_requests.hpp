#pragma once
// The queued fetch requests of this hub (`pack_video_fetch_requests`, at most 20 a cycle, oldest
// first): each request of a window with a local segment is claimed with a conditional update
// (only while still "queued"), its copy cut by the "retrieval.request" command, and the outcome
// written back ("ready" with the copy's digest and the LAN access token, or "failed" with the
// error). Failures are counted per request in the fetch-job store, with growing pauses; a final
// write that fails is kept there for the runner's writeback retry stage.
//
// The access token is the requester's when it is 64 lower-case hex digits, otherwise one made
// here (then written back with `lan_token_issued_at`). It reaches no log or audit line; a ready
// body waiting for its retry sits in the 0600 fetch-job file.
//
// Threading: runs inside one runner cycle, one call or command at a time.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/standalone/runner/runner_cycle.hpp"

namespace corvane::standalone {

inline constexpr std::string_view kMissingExpiry = "调取任务缺过期时间参数";

// Whether a requester's token is one the hub would make itself: 64 lower-case hex digits.
bool usable_access_token(std::string_view token);

// Serves the queued requests of `hub_row_id`.
boost::asio::awaitable<void> serve_fetch_requests(RunnerCycle& cycle, std::string hub_row_id);

}  // namespace corvane::standalone
