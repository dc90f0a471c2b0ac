#pragma once
// One cycle of the standalone runner, awaited by the supervisor at the end of its cloud step: it
// retries fetch-request writebacks that failed earlier (when due), retries window-flag writebacks
// (every cycle), serves the queued fetch requests (fetch_requests.hpp) and answers split and merge
// flags (window_ops.hpp), in this order; a failure in one stage never stops the next. The stores
// are loaded at the start of the cycle and rewritten after each change; the audit file is the
// runner's only record.
//
// Threading: runs inside the supervisor's task; the index is lent for the cycle and may be changed
// by split and merge (saving it is the supervisor's business).
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/config/hub_config.hpp"
#include "core/standalone/backend/standalone_rest.hpp"
#include "core/standalone/files/local_index.hpp"
#include "core/standalone/runner/runner_cycle.hpp"
#include "core/standalone/runner/standalone_command.hpp"

namespace corvane::standalone {

struct RunnerOptions {
  const Clock* clock = &system_clock();
  std::chrono::milliseconds ffmpeg_limit = kRetrievalFfmpegLimit;
};

// Stage 1: every due stored writeback of a fetch request, sent again.
boost::asio::awaitable<void> retry_fetch_writebacks(RunnerCycle& cycle);

// Stage 2: every stored window-flag writeback, sent again.
boost::asio::awaitable<void> retry_flag_writebacks(RunnerCycle& cycle);

// One cycle. Without a `hub_row_id` in `settings` it returns at once, without a call and without
// loading a store; likewise when the standalone folder cannot be found.
boost::asio::awaitable<void> run_standalone_cycle(const StandaloneRestContext& rest,
                                                  const config::StandaloneSection& settings,
                                                  const config::HubConfig& config, LocalIndex& index,
                                                  RunnerOptions options = {});

}  // namespace corvane::standalone
