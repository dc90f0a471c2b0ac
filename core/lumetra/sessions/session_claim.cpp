#include "core/lumetra/sessions/session_claim.hpp"

#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/config/env_inputs.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/sessions/relay_protocol.hpp"
#include "core/lumetra/sessions/stream_session.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/lumetra/shared_state/session_registry.hpp"
#include "core/net/url.hpp"

namespace corvane::lumetra {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

const logging::Logger kLog{"corvane_core::lumetra"};

// A claim reply holds relay tokens, and the failure texts can quote it (the reader quotes string
// values it could not place; the hub API call quotes the start of a reply without `ok` true), so
// quoted texts are blanked before a failure reaches a log line.
std::string without_quoted_values(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    out += "\"***\"";
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\') ++i;
    }
    ++i;
  }
  return out;
}

// The reaper's PATCH filter: id, hub and the status as read, each percent-encoded.
std::string close_request_query(std::string_view id, std::string_view hub_row_id, std::string_view status) {
  return fmt::format("?id=eq.{}&hub_id=eq.{}&status=eq.{}", net::percent_encode(id), net::percent_encode(hub_row_id),
                     net::percent_encode(status));
}

struct ClaimRun {
  HubApiTarget target;
  fs::path data_dir;
  std::uint32_t segment_seconds = 60;
  std::shared_ptr<LumetraRuntime> shared;
  asio::any_io_executor executor;
  const SessionStarters& starters;

  DownloadWorkerInputs worker_inputs() const {
    DownloadWorkerInputs inputs;
    inputs.target = target;
    inputs.data_dir = data_dir;
    inputs.segment_seconds = segment_seconds;
    inputs.shared = shared;
    inputs.run_session = starters.run_download;
    return inputs;
  }

  void start_stream(ClaimedSession session) const {
    if (starters.spawn_stream) {
      starters.spawn_stream(executor, target, shared, data_dir, segment_seconds, std::move(session));
    } else {
      spawn_remote_stream_session(executor, target, shared, data_dir, segment_seconds, std::move(session));
    }
  }

  void start_worker() const {
    if (starters.start_worker) {
      starters.start_worker(executor, worker_inputs());
    } else {
      start_lumetra_download_worker(executor, worker_inputs());
    }
  }

  asio::awaitable<void> drain_stream_queue() const {
    while (co_await lumetra_session_running_count(*shared) < kSessionRunningLimit) {
      std::optional<ClaimedSession> next = co_await lumetra_session_pop_stream(*shared);
      if (!next) break;
      co_await lumetra_session_unmark_queued(*shared, next->session_id);
      if (co_await lumetra_session_mark_running(*shared, next->session_id)) start_stream(std::move(*next));
    }
  }

  asio::awaitable<void> dispatch(ClaimedSession session) const {
    if (co_await lumetra_session_is_known(*shared, session.session_id)) co_return;
    if (session.mode == "download") {
      co_await lumetra_session_mark_queued(*shared, session.session_id);
      if (co_await lumetra_session_enqueue_download(*shared, std::move(session))) start_worker();
      co_return;
    }
    if (co_await lumetra_session_running_count(*shared) < kSessionRunningLimit) {
      if (co_await lumetra_session_mark_running(*shared, session.session_id)) start_stream(std::move(session));
      co_return;
    }
    co_await lumetra_session_mark_queued(*shared, session.session_id);
    co_await lumetra_session_push_stream(*shared, std::move(session));
  }

  asio::awaitable<void> claim(const std::string& mode) const {
    auto reply = co_await hub_authenticated_post(target, std::string(kSessionClaimPath), json{{"mode", mode}}, false);
    std::vector<ClaimedSession> sessions;
    std::optional<std::string> failure;
    if (!reply) {
      failure = reply.error().text;
    } else if (auto read = read_claimed_sessions(*reply)) {
      sessions = std::move(*read);
    } else {
      failure = "claim 响应解析失败：" + read.error().text;
    }
    if (failure) {
      kLog.warn("lumetra: 批三会话 {} 轮领取失败（下轮重试）：{}", mode, without_quoted_values(*failure));
      co_return;
    }
    for (ClaimedSession& session : sessions) co_await dispatch(std::move(session));
  }
};

}  // namespace

std::string open_fetch_requests_query(std::string_view hub_row_id) {
  return fmt::format(
      "?hub_id=eq.{}&status=in.(connecting,active)&order=created_at.asc&limit=20&select=id,status,created_at",
      net::percent_encode(hub_row_id));
}

asio::awaitable<void> fetch_lumetra_requests(const LumetraCloudContext& context, LumetraRuntime& shared) {
  auto reply = co_await lumetra_rest_call(context.rest, "GET", std::string(kFetchRequestsTable),
                                          open_fetch_requests_query(context.hub_row_id), std::nullopt, std::nullopt);
  if (!reply) {
    kLog.warn("lumetra: 拉取观看会话失败：{}", reply.error().text);
    co_return;
  }
  if (!reply->is_array() || reply->empty()) co_return;
  const std::optional<std::string> playing = co_await shared.current_play_session_id();
  for (const json& row : *reply) {
    if (!row.is_object()) continue;
    const auto id_it = row.find("id");
    const auto status_it = row.find("status");
    if (id_it == row.end() || !id_it->is_string() || status_it == row.end() || !status_it->is_string()) continue;
    const std::string id = id_it->get<std::string>();
    const std::string status = status_it->get<std::string>();
    if (co_await lumetra_session_is_known(shared, id)) continue;
    const WallTime now = shared.clock().wall_now();
    const auto created_it = row.find("created_at");
    const WallTime created = (created_it != row.end() ? keyframe_job_time(*created_it) : std::nullopt).value_or(now);
    const std::optional<std::string> reason = stale_request_error(status, playing && *playing == id, created, now);
    if (!reason) continue;
    const json body = {{"status", "failed"},
                       {"error", *reason},
                       {"completed_at", format_rfc3339(shared.clock().wall_now(), TimeForm::kOffset)}};
    auto closed = co_await lumetra_rest_call(context.rest, "PATCH", std::string(kFetchRequestsTable),
                                             close_request_query(id, context.hub_row_id, status),
                                             std::string("return=representation"), body);
    if (closed && closed->is_array() && closed->empty()) {
      // The filter holds the status as read: no row back means the row moved on meanwhile and
      // nothing was closed.
      kLog.debug("lumetra: 观看会话 {} 状态已变化，未收口", id);
    } else if (closed) {
      kLog.info("lumetra: 观看会话 {} 已收口 failed（{}）", id, *reason);
    } else {
      kLog.warn("lumetra: 观看会话 {} 收口回写失败：{}", id, closed.error().text);
    }
  }
}

asio::awaitable<void> claim_lumetra_session(const fs::path& data_dir, const LumetraCloudContext& context,
                                            const config::LumetraSection& section,
                                            std::shared_ptr<LumetraRuntime> shared, const SessionStarters& starters) {
  if (!context.hub_api) {
    kLog.warn("lumetra: 机器通道未配置，本轮跳过观看/下载会话领取");
    co_return;
  }
  const ClaimRun run{.target = *context.hub_api,
                     .data_dir = data_dir,
                     .segment_seconds = section.segment_seconds,
                     .shared = shared,
                     .executor = starters.executor ? *starters.executor : co_await asio::this_coro::executor,
                     .starters = starters};
  co_await lumetra_download_watchdog(run.worker_inputs());
  co_await run.drain_stream_queue();
  const std::uint64_t running = co_await lumetra_session_running_count(*shared);
  const bool busy = co_await lumetra_session_download_busy(*shared);
  for (const std::string& mode : claim_modes(running, busy)) co_await run.claim(mode);
}

RetrievalCountMemo& retrieval_count_memo() {
  // process-wide: keeps repeats out of the process's log
  static RetrievalCountMemo memo;
  return memo;
}

asio::awaitable<void> lumetra_retrieval_tick(LumetraCloudContext context, config::LumetraSection section,
                                             std::shared_ptr<LumetraRuntime> shared, RetrievalTickOptions options) {
  const fs::path data_dir = config::lumetra_data_dir(section);
  const std::uint64_t cameras = (co_await shared->lumetra_camera_list()).size();
  {
    RetrievalCountMemo& memo = options.count_memo ? *options.count_memo : retrieval_count_memo();
    std::lock_guard lock(memo.mutex);
    if (memo.camera_count != cameras) {
      kLog.info("lm-chain step=retrieval_tick org_id={} hub_row_id={} camera_statuses={} result=ok reason_code=ok",
                context.rest.org_id, context.hub_row_id, cameras);
      memo.camera_count = cameras;
    }
  }
  co_await upsert_camera_status(context, *shared,
                                options.camera_memo ? *options.camera_memo : camera_status_log_memo());
  co_await fetch_lumetra_requests(context, *shared);
  co_await claim_lumetra_session(data_dir, context, section, shared, options.starters);
}

}  // namespace corvane::lumetra
