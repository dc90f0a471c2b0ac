#include "core/dimensioning/jobs/measure_dual.hpp"

#include <utility>
#include <vector>

#include "core/base/instant.hpp"
#include "core/base/random.hpp"
#include "core/dimensioning/cloud_api/upload_record.hpp"
#include "core/dimensioning/dispatch/dim_dispatch.hpp"
#include "core/dimensioning/jobs/calibration_job.hpp"
#include "core/dimensioning/jobs/measure_job.hpp"
#include "core/dimensioning/point_clouds/cloud_sources.hpp"
#include "core/dimensioning/rules/calibration_state.hpp"
#include "core/dimensioning/rules/config_check.hpp"
#include "core/dimensioning/rules/measure_gates.hpp"
#include "core/dimensioning/rules/measure_prep.hpp"
#include "core/hub/hub_state.hpp"
#include "core/records/dim_evidence_queue.hpp"
#include "core/records/dim_queue.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/ws/dispatcher.hpp"

namespace corvane::dimensioning {
namespace {

namespace dim = records::dim;
using nlohmann::json;

constexpr const char* kCameraMode = "dual_diag";

bool synchronous(const DualPair& pair) {
  if (!pair.a.captured_at_ms || !pair.b.captured_at_ms) return false;
  const auto a = static_cast<std::uint64_t>(*pair.a.captured_at_ms);
  const auto b = static_cast<std::uint64_t>(*pair.b.captured_at_ms);
  // Unsigned differences of the two's-complement values: no overflow at the 64-bit ends.
  const std::uint64_t gap = *pair.a.captured_at_ms >= *pair.b.captured_at_ms ? a - b : b - a;
  return gap <= static_cast<std::uint64_t>(kDualSyncWindowMs);
}

const char* camera_word(Camera camera) { return camera == Camera::kA ? "a" : "b"; }

// The reject object of a refused or drifted measurement; `plan` names the degraded camera.
json measurement_reject(const dim::SidecarMeasurement& measured, const DualFramePlan& plan, std::string reason) {
  json out = json::object();
  out["measured"] = false;
  out["camera_mode"] = kCameraMode;
  if (plan.kind == DualFramePlan::Kind::kSingle) {
    out["dual_degraded"] = true;
    out["degraded_reason"] = plan.code;
    out["degraded_camera"] = camera_word(plan.camera);
  }
  out["reject_message"] = reject_reason_message(reason);
  out["reject_reason"] = std::move(reason);
  out["confidence"] = measured.confidence;
  out["flags"] = measured.flags;
  out["diagnostics"] = measured.diagnostics;
  return out;
}

DualFrame read_frame(const json& params, std::string_view path_key, std::string_view time_key) {
  const ws::StrAndIntParams read = ws::read_str_and_uint_params(params, path_key, time_key);
  return DualFrame{read.text, read.integer};
}

}  // namespace

boost::asio::awaitable<Result<json>> dimensioning_measure_job(config::HubConfig config, DualPair main,
                                                              std::optional<DualPair> retry, MeasureSubject subject,
                                                              MeasureEnv env) {
  const config::DimensioningSection& section = config.dimensioning;
  if (!section.enabled) co_return fail("量方工位未启用（dimensioning.enabled=false），请先在工位设置里启用");
  if (section.camera_mode != kCameraMode) {
    co_return fail(
        "量方工位不是双机模式（dimensioning.camera_mode 不是 dual_diag）：请用单机测量，或先在工位设置里切换为双机");
  }
  if (auto refusal = config_check_messages(section)) co_return fail(std::move(*refusal));
  if (auto refusal = pad_not_calibrated_message(section)) co_return fail(std::move(*refusal));

  const WallTime now = env.clock->wall_now();
  const DualFramePlan plan =
      dual_frame_reject_codes(section, now, main.a.cloud_path.has_value(), main.b.cloud_path.has_value());
  const std::filesystem::path stats_file = dim::stats_file_path(dim::dimensioning_queue_path(env.config_folder));
  const auto count_rejected = [&] { bump_monthly_counter(stats_file, "rejected", *env.clock); };

  if (plan.kind == DualFramePlan::Kind::kReject) {
    co_await runtime::run_blocking(count_rejected);
    co_return json{{"measured", false},
                   {"camera_mode", kCameraMode},
                   {"reject_reason", plan.code},
                   {"reject_message", reject_reason_message(plan.code)},
                   {"calibration_state", validity_word(calibration_validity(section, now))},
                   {"calibration_state_b", validity_word(calibration_validity_b(section, now))},
                   {"dual_alignment_state", validity_word(dual_alignment_state(section, now))}};
  }

  Result<dim::SidecarMeasurement> measured = fail("");
  Validity calibration = Validity::kValid;
  bool sync_retried = false;
  if (plan.kind == DualFramePlan::Kind::kBoth) {
    const DualPair* chosen = &main;
    if (!synchronous(main)) {
      if (!retry || !synchronous(*retry)) {
        co_await runtime::run_blocking(count_rejected);
        co_return json{{"measured", false},
                       {"camera_mode", kCameraMode},
                       {"reject_reason", "sync_failed"},
                       {"reject_message", reject_reason_message("sync_failed")}};
      }
      chosen = &*retry;
      sync_retried = true;
    }
    if (!chosen->a.cloud_path || !chosen->b.cloud_path) co_return fail("双机融合路点云缺失，请重试");
    measured =
        co_await run_dual_measure_with_alignment(section, *chosen->a.cloud_path, *chosen->b.cloud_path, env.sidecar);
  } else {
    const DualFrame& frame = plan.camera == Camera::kA ? main.a : main.b;
    if (!frame.cloud_path) co_return fail("双机降级路点云缺失，请重试");
    calibration = plan.camera == Camera::kA ? calibration_validity(section, now) : calibration_validity_b(section, now);
    const double scale = plan.camera == Camera::kA ? section.calibration.scale : section.calibration_b.scale;
    measured = co_await run_single_measure(section, frame.cloud_path, std::nullopt, scale, env.sidecar);
  }
  if (!measured) co_return std::unexpected(std::move(measured.error()));

  if (!measured->ok) {
    co_await runtime::run_blocking(count_rejected);
    co_return measurement_reject(*measured, plan, measured->reject_reason.value_or(""));
  }
  const SupportCheck verdict = pad_check_fields(section, measured->diagnostics);
  if (verdict == SupportCheck::kDrift) {
    co_await runtime::run_blocking(count_rejected);
    co_return measurement_reject(*measured, plan, "support_plane_drift");
  }

  const bool fused = plan.kind == DualFramePlan::Kind::kBoth;
  std::vector<std::string> flags;
  if (!fused) flags.emplace_back("dual_degraded");
  if (verdict == SupportCheck::kDriftWarn) flags.emplace_back("support_drift_warn");
  if (verdict == SupportCheck::kUnverified) flags.emplace_back("support_unverified");

  const std::string client_ref = uuid_v4();
  const std::string measured_at_text = format_rfc3339(now, TimeForm::kOffset);
  // The camera that counts: the one measured, or the primary one of a fused measurement.
  const Camera counted = fused ? (section.primary_camera == "b" ? Camera::kB : Camera::kA) : plan.camera;
  const std::optional<std::string>& device_id = counted == Camera::kA ? section.device_id : section.device_id_b;

  dim::EvidenceImageSet images = co_await runtime::run_blocking(
      [&] { return measured->evidence ? dim::encode_evidence_jpegs(*measured->evidence) : dim::EvidenceImageSet{}; });
  const std::vector<std::string> kinds = dim::evidence_kinds_present(images);
  json payload =
      measurement_payload(section, *measured, subject, calibration != Validity::kValid, client_ref, measured_at_text,
                          false, fused ? "static_dual_diag" : "static_top", device_id, kinds, flags);

  json base = json::object();
  base["camera_mode"] = kCameraMode;
  if (fused) {
    base["dual"] = true;
    if (sync_retried) base["sync_retried"] = true;
  } else {
    base["dual_degraded"] = true;
    base["degraded_reason"] = plan.code;
    base["degraded_camera"] = camera_word(plan.camera);
  }

  FinishingInput finishing;
  finishing.client_ref = client_ref;
  finishing.payload = std::move(payload);
  finishing.config = std::move(config);
  finishing.measurement = std::move(*measured);
  finishing.images = std::move(images);
  finishing.subject = std::move(subject);
  finishing.base_reply = std::move(base);
  finishing.measured_at = now;
  finishing.calibration_state = calibration;
  co_return co_await finish_measurement(std::move(finishing), std::move(env));
}

boost::asio::awaitable<ws::WsReply> parse_measure_dual_params(std::shared_ptr<hub::HubState> state,
                                                              ws::WsRequest request) {
  const json params = request.params.value_or(json(nullptr));
  Result<MeasureSubject> subject = read_measure_subject(params);
  if (!subject) co_return method_reply(std::move(request.id), std::unexpected(std::move(subject.error())));

  DualPair main{read_frame(params, "cloud_path_a", "captured_at_ms_a"),
                read_frame(params, "cloud_path_b", "captured_at_ms_b")};
  DualPair retry_pair{read_frame(params, "retry_cloud_path_a", "retry_captured_at_ms_a"),
                      read_frame(params, "retry_cloud_path_b", "retry_captured_at_ms_b")};
  std::optional<DualPair> retry;
  if (retry_pair.a.cloud_path || retry_pair.b.cloud_path) retry = std::move(retry_pair);

  // Every path the caller named is checked before anything runs.
  for (const DualFrame* frame : {&main.a, &main.b, retry ? &retry->a : nullptr, retry ? &retry->b : nullptr}) {
    if (!frame || !frame->cloud_path) continue;
    if (auto checked = check_cloud_path(*frame->cloud_path); !checked) {
      co_return method_reply(std::move(request.id), std::unexpected(std::move(checked.error())));
    }
  }

  Result<MeasureEnv> env = hub_measure_env(*state);
  if (!env) co_return method_reply(std::move(request.id), std::unexpected(std::move(env.error())));
  config::HubConfig config = co_await state->config.copy();
  Result<json> result =
      co_await dimensioning_measure_job(std::move(config), std::move(main), std::move(retry), *subject, *env);
  co_return co_await answer_measure_result(std::move(request.id), std::move(result), *subject, *env);
}

}  // namespace corvane::dimensioning
