#include "core/vision/discovery/job_claimer.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/config/config_store.hpp"
#include "core/hub/hub_state.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/run_on.hpp"
#include "core/vision/discovery/recorder_claim.hpp"
#include "core/vision/discovery/station_networks.hpp"
#include "core/vision/discovery/vision_edge.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "core/vision/ingest/vision_source.hpp"
#include "core/ws/actions/nvr_actions.hpp"

namespace corvane::vision::discovery {
namespace {

namespace asio = boost::asio;
using logging::display;
using logging::Level;
using nlohmann::json;

const logging::Logger kLog{kDiscoveryLogTarget};

constexpr const char* kClaimUnreachable = "vision nvr discovery 领取路由不可达（下轮重试）: {}";
constexpr const char* kClaimRejected = "vision nvr discovery 领取被拒 http={} code={}（下轮重试）";
constexpr const char* kClaimed = "vision nvr discovery: 已领取任务 {}（目标 host 已脱敏不入日志）";
constexpr const char* kPersistFailed =
    "vision nvr discovery: 任务 {} 的过手凭据落存失败，本轮不执行（留 running 待云端陈旧回收）";
constexpr const char* kPersisted = "vision nvr discovery: 任务 {} 的过手凭据已落存本机保险库分组节";
constexpr const char* kWatchdog = "vision discovery: 执行器总看门狗到点，强制落终局";
constexpr const char* kFinished = "vision nvr discovery: 任务 {} 执行收尾（{}）";

std::string trimmed(std::string_view text) { return std::string(text::trim_white(text)); }

// Stores the job's hand-over credentials and saves the configuration, both under the write lock;
// a failed save leaves the record as it was.
asio::awaitable<bool> persist_credentials(hub::HubState& state, const std::string& host,
                                          const config::CameraLogin& login) {
  auto config = co_await state.config.write();
  auto save = [&] {
    return config::change_and_save(*config, state.sealer(), [&](config::HubConfig& live) -> Status {
      ws::set_nvr_rtsp_secret(live, host, login.username, login.password);
      return ok();
    });
  };
  co_return static_cast<bool>(co_await runtime::run_blocking(save));
}

asio::awaitable<NvrJobContext> gather_context(std::shared_ptr<hub::HubState> state, const ClaimedNvrJob& job,
                                              const ClaimerTools& tools) {
  NvrJobContext context;
  const std::string host = job.nvr_host.value_or("");
  {
    auto config = co_await state->config.read();
    if (const auto entry = find_nvr_rtsp_secret(*config, host)) {
      if (const auto password = entry->password.plain()) {
        context.credentials = config::CameraLogin{entry->username, std::string(*password)};
      }
    }
  }
  if (const auto ring = state->vision_ring.get()) {
    const auto rows = ring->with_registry([](const IngestRegistry& registry) { return registry.rows; });
    context.recorder_busy = host_has_active_camera(rows, host);
  }
  context.nets = tools.networks ? tools.networks() : station_networks();
  co_return context;
}

// The job against its watchdog; a fired watchdog drops the job and writes the failure itself.
asio::awaitable<NvrJobOutcome> run_guarded_job(std::shared_ptr<hub::HubState> state, const ClaimedNvrJob& job,
                                               NvrJobContext context, const ClaimerTools& tools) {
  asio::steady_timer watchdog(co_await asio::this_coro::executor, tools.timings.watchdog());
  auto ended = co_await runtime::race(runtime::on_own_strand(run_nvr_enumeration_job(
                                          state, job, std::move(context.nets), std::move(context.credentials),
                                          context.recorder_busy, tools.job, tools.timings)),
                                      watchdog.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (ended.index() == 0) co_return std::get<0>(ended);
  kLog.event(Level::error, kWatchdog, {display("job_id", job.id), display("code", "job_watchdog_timeout")});
  co_return co_await finish_job_failed(
      state, job,
      NvrJobFailure{NvrFailureReason::NvrUnreachable,
                    FailureDetail{.stage = "watchdog", .code = "job_watchdog_timeout"}});
}

}  // namespace

std::optional<ClaimedNvrJob> read_claimed_job(const json& job) {
  if (!job.is_object()) return std::nullopt;
  const auto id = job.find("id");
  const auto token = job.find("attempt_token");
  if (id == job.end() || !id->is_string() || token == job.end() || !token->is_string()) return std::nullopt;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = job.find(key);
    if (it == job.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  ClaimedNvrJob out;
  out.id = id->get<std::string>();
  out.attempt_token = token->get<std::string>();
  out.nvr_host = text("nvr_host").value_or("");
  out.adapter_code = text("adapter_code").value_or(std::string(kGenericOnvifRtspCode));
  out.credentials = job_credentials(job);
  return out;
}

bool host_has_active_camera(const std::vector<VisionCameraRow>& rows, std::string_view host) {
  const std::string wanted = trimmed(host);
  for (const auto& row : rows) {
    if (row.status == "active" && row.nvr_host && trimmed(*row.nvr_host) == wanted) return true;
  }
  return false;
}

asio::awaitable<std::string> nvr_job_claim_tick(std::shared_ptr<hub::HubState> state, ClaimerTools tools) {
  const auto context = co_await cloud::cloud_context_from_config(state);
  if (!context) co_return "cloud_not_ready";
  if (!context->hub_row_id || context->hub_row_id->empty()) co_return std::string(kMissingHubRowId);

  const auto reply =
      co_await vision_edge_post(state, json::object(), std::string(kJobClaimLabel), std::string(kJobClaimPath));
  if (!reply) {
    kLog.warn(kClaimUnreachable, reply.error());
    co_return "claim_unreachable:" + reply.error();
  }
  if (reply->status != 200) {
    const std::string code = reply_code(reply->body);
    kLog.warn(kClaimRejected, reply->status, code);
    co_return fmt::format("claim_rejected http={} code={}", reply->status, code);
  }
  const auto found = reply->body.is_object() ? reply->body.find("job") : reply->body.end();
  if (!reply->body.is_object() || found == reply->body.end() || found->is_null()) co_return "idle job=null";
  auto job = read_claimed_job(*found);
  if (!job) co_return "malformed_claim_response";
  kLog.info(kClaimed, job->id);

  const std::string host = trimmed(job->nvr_host.value_or(""));
  if (job->credentials && !host.empty()) {
    if (!co_await persist_credentials(*state, *job->nvr_host, *job->credentials)) {
      kLog.warn(kPersistFailed, job->id);
      co_return "credential_persist_failed";
    }
    kLog.info(kPersisted, job->id);
  }

  auto job_context = co_await gather_context(state, *job, tools);
  NvrJobOutcome outcome;
  if (host.empty()) {
    auto prober = tools.lan_prober ? tools.lan_prober(job_context.nets) : ws_discovery_prober(job_context.nets);
    outcome = co_await run_lan_scan_round(state, *job, std::move(prober), tools.lan_timings);
  } else {
    outcome = co_await run_guarded_job(state, *job, std::move(job_context), tools);
  }
  kLog.info(kFinished, job->id, to_string(outcome));
  co_return fmt::format("executed job={} outcome={}", job->id, to_string(outcome));
}

}  // namespace corvane::vision::discovery
