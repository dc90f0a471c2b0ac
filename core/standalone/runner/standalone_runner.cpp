#include "core/standalone/runner/standalone_runner.hpp"

#include <string>
#include <utility>

#include "core/config/env_inputs.hpp"
#include "core/net/url.hpp"
#include "core/standalone/files/standalone_dir.hpp"
#include "core/standalone/runner/fetch_requests.hpp"
#include "core/standalone/runner/window_ops.hpp"

namespace corvane::standalone {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<void> retry_fetch_writebacks(RunnerCycle& cycle) {
  const WallTime now = cycle.clock().wall_now();
  for (FetchWriteback& due : due_fetch_writebacks(cycle.fetch_jobs, now)) {
    Result<json> reply = co_await standalone_rest_call(cycle.rest(), "PATCH", std::string(kFetchRequestsTable),
                                                       "?id=eq." + net::percent_encode(due.job_id), std::move(due.body),
                                                       std::string(kReturnRepresentation));
    if (reply) {
      finish_fetch_writeback(cycle.fetch_jobs, due.job_id);
      cycle.audit("fetch_writeback_retried_ok", json{{"job_id", due.job_id}});
      continue;
    }
    cycle.audit("fetch_writeback_failed", json{{"job_id", due.job_id}, {"error", reply.error().text}});
    record_fetch_job_failure(cycle.fetch_jobs, due.job_id, due.fingerprint, reply.error().text, std::nullopt,
                             cycle.clock().wall_now());
  }
}

asio::awaitable<void> retry_flag_writebacks(RunnerCycle& cycle) {
  for (FlagWriteback& pending : pending_flag_writebacks(cycle.pending_ops)) {
    const Status written = co_await patch_window_flags(cycle.rest(), pending.window_id, std::move(pending.flags));
    if (written) {
      remove_pending_op(cycle.pending_ops, pending.key);
      continue;
    }
    cycle.audit("window_writeback_failed", json{{"window_id", pending.window_id}, {"error", written.error().text}});
  }
}

asio::awaitable<void> run_standalone_cycle(const StandaloneRestContext& rest, const config::StandaloneSection& settings,
                                           const config::HubConfig& config, LocalIndex& index, RunnerOptions options) {
  if (!settings.hub_row_id || settings.hub_row_id->empty()) co_return;
  Result<std::filesystem::path> folder = standalone_dir();
  if (!folder) co_return;
  RunnerCycle cycle{
      .commands = StandaloneCommandContext{.standalone_folder = *folder,
                                           .lumetra_data_folder = config::lumetra_data_dir(config.lumetra),
                                           .segment_seconds = config.lumetra.segment_seconds,
                                           .rest = rest,
                                           .organization_id = settings.organization_id,
                                           .index = index,
                                           .hub_id = config.hub.hub_id,
                                           .ffmpeg_limit = options.ffmpeg_limit,
                                           .clock = options.clock},
      .fetch_jobs = load_fetch_jobs(*folder),
      .pending_ops = load_pending_ops(*folder),
  };
  const std::string hub_row_id = *settings.hub_row_id;
  co_await retry_fetch_writebacks(cycle);
  co_await retry_flag_writebacks(cycle);
  co_await serve_fetch_requests(cycle, hub_row_id);
  co_await answer_window_flags(cycle, hub_row_id);
}

}  // namespace corvane::standalone
