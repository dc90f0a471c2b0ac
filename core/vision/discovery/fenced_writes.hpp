#pragma once
// Writes of a claimed discovery job under its attempt token, and the rules that tell a passing
// refusal from a fence (the cloud took the job away from this attempt):
// - write_checkpoint: one progress checkpoint, tried a bounded number of times;
// - apply_heartbeat: how each heartbeat's outcome moves the job's fence streak;
// - reconcile_fenced_attempt: one best-effort terminal record after a fence or a lost write path;
// - finish_job_failed with nvr_failure_result: the terminal record of a failed job.
// Log lines go to the target "corvane_core::vision_discovery" with the fields job_id, stage and the
// rule's own; the attempt token, NVR host and credentials never reach a line.
//
// Threading: each operation runs inside its job's task; one job writes one thing at a time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/config/camera_secrets.hpp"
#include "core/vision/discovery/job_reports.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::vision::discovery {

inline constexpr std::string_view kDiscoveryLogTarget = "corvane_core::vision_discovery";

// A job claimed from the hub API for this attempt.
struct ClaimedNvrJob {
  std::string id;
  std::string attempt_token;
  std::optional<std::string> nvr_host;  // none: a LAN scan
  std::optional<std::string> adapter_code;
  std::optional<config::CameraLogin> credentials;
};

// How a claimed job ended.
enum class NvrJobOutcome { Succeeded, Failed, Cancelled, Fenced, WriteUnreachable };
std::string_view to_string(NvrJobOutcome outcome);

enum class NvrFailureReason {
  CredentialMissing,
  AuthFailed,
  NvrUnreachable,
  EnumUnsupported,
  HostOutOfScope,
  AttemptFenced
};
// "credential_missing", "auth_failed", "nvr_unreachable", "enum_unsupported", "host_out_of_scope",
// "attempt_fenced".
std::string_view to_string(NvrFailureReason reason);

struct FailureDetail {
  std::string stage;
  std::vector<std::uint16_t> tried_ports;  // left out when empty
  std::optional<std::string> code;
  std::optional<std::uint16_t> http_status;

  // {"stage", "tried_ports", "code", "http_status"} in this order, as stored and logged.
  nlohmann::ordered_json to_json() const;
  bool operator==(const FailureDetail&) const = default;
};

struct NvrJobFailure {
  NvrFailureReason reason = NvrFailureReason::NvrUnreachable;
  FailureDetail detail;
};

// {"failure_reason": ..., "failure_detail": {...}}, in this order: the result object of a failed job.
nlohmann::ordered_json nvr_failure_result(const NvrJobFailure& failure);

struct CheckpointResult {
  bool accepted = false;
  bool transient = false;  // rejected: the last refusal was Transient (not FenceSuspect)
  bool operator==(const CheckpointResult&) const = default;
};

// Sends the same progress report up to `attempts` times (0 counts as 1), waiting `wait` before each
// retry; WARN per refusal, INFO when a retry was accepted. Only the last refusal decides `transient`.
boost::asio::awaitable<CheckpointResult> write_checkpoint(std::shared_ptr<hub::HubState> state,
                                                          const ClaimedNvrJob& job, std::string stage,
                                                          nlohmann::json progress, std::chrono::milliseconds wait,
                                                          unsigned attempts);

enum class HeartbeatVerdict { GoOn, FenceConfirmed };

// Applies one heartbeat's outcome to the phase's `fence_streak`: Accepted resets it; FenceSuspect
// adds one and confirms the fence at 2 (WARN below that); Transient leaves it (WARN).
HeartbeatVerdict apply_heartbeat(const NvrProgressOutcome& outcome, unsigned& fence_streak, const ClaimedNvrJob& job,
                                 std::string_view stage);

// Sends the attempt_fenced terminal record once ("write_unreachable" when `transient`, else
// "fence_attested") and logs how it went; WriteUnreachable or Fenced whatever the write did.
boost::asio::awaitable<NvrJobOutcome> reconcile_fenced_attempt(std::shared_ptr<hub::HubState> state,
                                                               const ClaimedNvrJob& job, std::string stage,
                                                               bool transient);

// Sends the failure's terminal record once: Failed when written, Fenced when refused or not sent.
// Logs one WARN line with the reason, the detail's stage, tried ports, code and HTTP status, and
// "record=written", "refused" or "not_delivered".
boost::asio::awaitable<NvrJobOutcome> finish_job_failed(std::shared_ptr<hub::HubState> state, const ClaimedNvrJob& job,
                                                        NvrJobFailure failure);

}  // namespace corvane::vision::discovery
