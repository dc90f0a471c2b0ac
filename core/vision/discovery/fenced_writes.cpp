#include "core/vision/discovery/fenced_writes.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging/logging.hpp"

namespace corvane::vision::discovery {
namespace {

using logging::display;
using logging::Level;
using nlohmann::json;

const logging::Logger kLog{kDiscoveryLogTarget};

constexpr const char* kCheckpointRetried = "vision discovery: 检查点回写重试后落行（前次拒绝为瞬时/误报），续跑";
constexpr const char* kCheckpointRefused = "vision discovery: 检查点回写被拒，进入有界重试复核";
constexpr const char* kHeartbeatSuspect = "vision discovery: 心跳回写遇栅栏嫌疑（未达确认拍数，续等复核）";
constexpr const char* kHeartbeatTransient = "vision discovery: 心跳回写瞬时拒绝（续等，相位预算兜底）";
constexpr const char* kReconcileWritten = "vision discovery: 检查点停手，已落 attempt_fenced 对账终局";
constexpr const char* kReconcileRefused =
    "vision discovery: 对账终局被云端条件拒（行已终局/已被接管），真栅栏形态、不再写";
constexpr const char* kReconcileUnreached = "vision discovery: 对账终局未达云端（best-effort，写路未恢复）: ";
constexpr const char* kJobFailed = "vision nvr discovery: 任务失败终局";

std::string ports_text(const std::vector<std::uint16_t>& ports) {
  std::string out;
  for (const std::uint16_t port : ports) {
    if (!out.empty()) out += ',';
    out += std::to_string(port);
  }
  return out;
}

// The one line that tells the station why a job failed: the reason and the detail's stage, ports,
// code and HTTP status (each when present), and whether the cloud took the record.
void log_job_failure(const ClaimedNvrJob& job, const NvrJobFailure& failure, std::string_view record) {
  const FailureDetail& detail = failure.detail;
  std::vector<logging::Field> fields{display("job_id", job.id), display("reason", to_string(failure.reason)),
                                     display("stage", detail.stage)};
  if (!detail.tried_ports.empty()) fields.push_back(display("tried_ports", ports_text(detail.tried_ports)));
  if (detail.code) fields.push_back(display("code", *detail.code));
  if (detail.http_status) fields.push_back(display("http_status", *detail.http_status));
  fields.push_back(display("record", record));
  logging::log_event(Level::warn, kDiscoveryLogTarget, kJobFailed, fields);
}

}  // namespace

std::string_view to_string(NvrJobOutcome outcome) {
  switch (outcome) {
    case NvrJobOutcome::Succeeded: return "Succeeded";
    case NvrJobOutcome::Failed: return "Failed";
    case NvrJobOutcome::Cancelled: return "Cancelled";
    case NvrJobOutcome::Fenced: return "Fenced";
    case NvrJobOutcome::WriteUnreachable: return "WriteUnreachable";
  }
  return "Failed";
}

std::string_view to_string(NvrFailureReason reason) {
  switch (reason) {
    case NvrFailureReason::CredentialMissing: return "credential_missing";
    case NvrFailureReason::AuthFailed: return "auth_failed";
    case NvrFailureReason::NvrUnreachable: return "nvr_unreachable";
    case NvrFailureReason::EnumUnsupported: return "enum_unsupported";
    case NvrFailureReason::HostOutOfScope: return "host_out_of_scope";
    case NvrFailureReason::AttemptFenced: return "attempt_fenced";
  }
  return "nvr_unreachable";
}

nlohmann::ordered_json FailureDetail::to_json() const {
  nlohmann::ordered_json out{{"stage", stage}};
  if (!tried_ports.empty()) out["tried_ports"] = tried_ports;
  if (code) out["code"] = *code;
  if (http_status) out["http_status"] = *http_status;
  return out;
}

nlohmann::ordered_json nvr_failure_result(const NvrJobFailure& failure) {
  return nlohmann::ordered_json{{"failure_reason", std::string(to_string(failure.reason))},
                                {"failure_detail", failure.detail.to_json()}};
}

boost::asio::awaitable<CheckpointResult> write_checkpoint(std::shared_ptr<hub::HubState> state,
                                                          const ClaimedNvrJob& job, std::string stage, json progress,
                                                          std::chrono::milliseconds wait, unsigned attempts) {
  const unsigned total = attempts == 0 ? 1 : attempts;
  std::optional<NvrProgressOutcome> last;
  for (unsigned i = 0; i < total; ++i) {
    if (i > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    auto outcome = co_await post_nvr_job_progress(state, job.id, job.attempt_token, stage, progress);
    if (outcome.kind == NvrProgressOutcome::Kind::Accepted) {
      if (i > 0) {
        kLog.event(Level::info, kCheckpointRetried,
                   {display("job_id", job.id), display("stage", stage), display("attempt", i + 1)});
      }
      co_return CheckpointResult{.accepted = true, .transient = false};
    }
    kLog.event(Level::warn, kCheckpointRefused,
               {display("job_id", job.id), display("stage", stage), display("attempt", i + 1),
                display("outcome", outcome.display())});
    last = std::move(outcome);
  }
  co_return CheckpointResult{.accepted = false,
                             .transient = !(last && last->kind == NvrProgressOutcome::Kind::FenceSuspect)};
}

HeartbeatVerdict apply_heartbeat(const NvrProgressOutcome& outcome, unsigned& fence_streak, const ClaimedNvrJob& job,
                                 std::string_view stage) {
  switch (outcome.kind) {
    case NvrProgressOutcome::Kind::Accepted: fence_streak = 0; return HeartbeatVerdict::GoOn;
    case NvrProgressOutcome::Kind::FenceSuspect:
      ++fence_streak;
      if (fence_streak >= 2) return HeartbeatVerdict::FenceConfirmed;
      kLog.event(Level::warn, kHeartbeatSuspect,
                 {display("job_id", job.id), display("stage", stage), display("streak", fence_streak)});
      return HeartbeatVerdict::GoOn;
    case NvrProgressOutcome::Kind::Transient:
      kLog.event(Level::warn, kHeartbeatTransient,
                 {display("job_id", job.id), display("stage", stage), display("class", outcome.code)});
      return HeartbeatVerdict::GoOn;
  }
  return HeartbeatVerdict::GoOn;
}

boost::asio::awaitable<NvrJobOutcome> reconcile_fenced_attempt(std::shared_ptr<hub::HubState> state,
                                                               const ClaimedNvrJob& job, std::string stage,
                                                               bool transient) {
  const std::string code = transient ? "write_unreachable" : "fence_attested";
  const NvrJobFailure failure{NvrFailureReason::AttemptFenced, FailureDetail{.stage = std::move(stage), .code = code}};
  const auto written =
      co_await post_nvr_job_final(std::move(state), job.id, job.attempt_token, json(nvr_failure_result(failure)));
  if (!written) {
    kLog.event(Level::warn, kReconcileUnreached + written.error(), {display("job_id", job.id), display("code", code)});
  } else {
    kLog.event(Level::info, *written ? kReconcileWritten : kReconcileRefused,
               {display("job_id", job.id), display("code", code)});
  }
  co_return transient ? NvrJobOutcome::WriteUnreachable : NvrJobOutcome::Fenced;
}

boost::asio::awaitable<NvrJobOutcome> finish_job_failed(std::shared_ptr<hub::HubState> state, const ClaimedNvrJob& job,
                                                        NvrJobFailure failure) {
  const auto written =
      co_await post_nvr_job_final(std::move(state), job.id, job.attempt_token, json(nvr_failure_result(failure)));
  log_job_failure(job, failure, !written ? "not_delivered" : *written ? "written" : "refused");
  co_return written && *written ? NvrJobOutcome::Failed : NvrJobOutcome::Fenced;
}

}  // namespace corvane::vision::discovery
