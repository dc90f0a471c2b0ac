#include "core/dimensioning/jobs/measure_job.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "core/base/instant.hpp"
#include "core/base/random.hpp"
#include "core/config/config_store.hpp"
#include "core/dimensioning/cloud_api/upload_record.hpp"
#include "core/dimensioning/history/station_history.hpp"
#include "core/dimensioning/point_clouds/cloud_sources.hpp"
#include "core/dimensioning/rules/calibration_state.hpp"
#include "core/dimensioning/rules/config_check.hpp"
#include "core/dimensioning/rules/measure_gates.hpp"
#include "core/hub/hub_state.hpp"
#include "core/records/dim_evidence_queue.hpp"
#include "core/records/dim_queue.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::dimensioning {
namespace {

namespace dim = records::dim;
using nlohmann::json;

constexpr std::int64_t kDefaultSeed = 100;

std::optional<std::string> text_member(const json& params, std::string_view name) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(name);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A JSON integer in the signed 64-bit range.
std::optional<std::int64_t> int64_member(const json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

ws::WsReply bad_request(std::string id, std::string message) {
  return ws::error_reply(std::move(id), ws::ErrorCode::kBadRequest, std::move(message));
}

json reject_object(const dim::SidecarMeasurement& measured, std::string reason, bool simulated) {
  json out = json::object();
  out["measured"] = false;
  out["reject_message"] = reject_reason_message(reason);
  out["reject_reason"] = std::move(reason);
  out["confidence"] = measured.confidence;
  out["flags"] = measured.flags;
  out["diagnostics"] = measured.diagnostics;
  out["simulated"] = simulated;
  return out;
}

// The configuration as it is now; the lock is held only while copying.
boost::asio::awaitable<config::HubConfig> copy_config(hub::HubState& state) {
  auto live = co_await state.config.read();
  co_return config::clone_hub_config(*live);
}

}  // namespace

boost::asio::awaitable<ws::WsReply> answer_measure_result(std::string id, Result<json> result,
                                                          const MeasureSubject& subject, const MeasureEnv& env) {
  if (!result) co_return bad_request(std::move(id), std::move(result.error().text));
  co_await runtime::run_blocking([&] { append_measurement_history(*result, subject, *env.clock); });
  co_return ws::ok_reply(std::move(id), std::move(*result));
}

Result<MeasureSubject> read_measure_subject(const json& params) {
  const std::optional<std::string> type = text_member(params, "subject_type");
  if (!type || (*type != "item" && *type != "carton" && *type != "pallet")) {
    return fail("subject_type 须为 item / carton / pallet 之一");
  }
  MeasureSubject subject;
  subject.subject_type = *type;
  if (const auto it = params.find("weight_g"); it != params.end() && !it->is_null()) {
    const std::optional<std::int64_t> weight = int64_member(*it);
    if (!weight || *weight < 1) return fail("weight_g 须为正整数（克）");
    subject.weight_g = weight;
  }
  subject.subject_ref = text_member(params, "subject_ref");
  subject.subject_code = text_member(params, "subject_code");
  return subject;
}

std::int64_t read_simulation_seed(const json& params, std::string_view name) {
  if (!params.is_object()) return kDefaultSeed;
  const auto it = params.find(name);
  if (it == params.end()) return kDefaultSeed;
  return int64_member(*it).value_or(kDefaultSeed);
}

boost::asio::awaitable<Result<json>> measure_with_support_checks(MeasureJobInput input, MeasureEnv env) {
  const config::DimensioningSection& section = input.config.dimensioning;
  const bool simulated = input.simulation.has_value() || input.capture_simulated;

  if (!section.enabled) co_return fail("量方工位未启用（dimensioning.enabled=false），请先在工位设置里启用");
  if (auto refusal = config_check_messages(section)) co_return fail(std::move(*refusal));
  if (auto refusal = hiprec_acceptance_gate(section)) co_return fail(std::move(*refusal));
  if (auto refusal = pad_not_calibrated_message(section)) co_return fail(std::move(*refusal));

  Result<dim::SidecarMeasurement> measured =
      co_await run_single_measure(section, input.cloud_path, input.simulation, section.calibration.scale, env.sidecar);
  if (!measured) co_return std::unexpected(std::move(measured.error()));

  const std::filesystem::path stats_file = dim::stats_file_path(dim::dimensioning_queue_path(env.config_folder));
  const auto count_rejected = [&] { bump_monthly_counter(stats_file, "rejected", *env.clock); };
  if (!measured->ok) {
    co_await runtime::run_blocking(count_rejected);
    co_return reject_object(*measured, measured->reject_reason.value_or(""), simulated);
  }
  const SupportCheck verdict = pad_check_fields(section, measured->diagnostics);
  if (verdict == SupportCheck::kDrift) {
    co_await runtime::run_blocking(count_rejected);
    co_return reject_object(*measured, "support_plane_drift", simulated);
  }

  const WallTime measured_at = env.clock->wall_now();
  const std::string measured_at_text = format_rfc3339(measured_at, TimeForm::kOffset);
  const Validity calibration = calibration_validity(section, measured_at);
  const std::string client_ref = uuid_v4();

  // The record names the evidence kinds; finishing takes the same set over.
  dim::EvidenceImageSet images = co_await runtime::run_blocking(
      [&] { return measured->evidence ? dim::encode_evidence_jpegs(*measured->evidence) : dim::EvidenceImageSet{}; });
  images.station = std::move(input.station_image);
  const std::vector<std::string> kinds = dim::evidence_kinds_present(images);

  std::vector<std::string> flags;
  if (simulated) flags.emplace_back("simulated");
  if (verdict == SupportCheck::kDriftWarn) flags.emplace_back("support_drift_warn");
  if (verdict == SupportCheck::kUnverified) flags.emplace_back("support_unverified");

  const bool stale = calibration != Validity::kValid;
  json payload;
  if (section.camera_mode == "hiprec") {
    payload = measurement_payload(section, *measured, input.subject, stale, client_ref, measured_at_text, false,
                                  "hiprec_static", section.device_id, kinds, flags);
  } else if (!flags.empty()) {
    payload = measurement_payload(section, *measured, input.subject, stale, client_ref, measured_at_text, false,
                                  section.method, section.device_id, kinds, flags);
  } else {
    payload = measurement_payload_from_config(section, *measured, input.subject, stale, client_ref, measured_at_text,
                                              false, kinds);
  }

  json base = json::object();
  if (simulated) base["simulated"] = true;
  if (pad_height_valid(section.support)) base["pad_height_mm"] = round_half_away(*section.support.pad_height_mm);

  FinishingInput finishing;
  finishing.client_ref = client_ref;
  finishing.payload = std::move(payload);
  finishing.config = std::move(input.config);
  finishing.measurement = std::move(*measured);
  finishing.images = std::move(images);
  finishing.subject = std::move(input.subject);
  finishing.base_reply = std::move(base);
  finishing.measured_at = measured_at;
  finishing.calibration_state = calibration;
  co_return co_await finish_measurement(std::move(finishing), std::move(env));
}

Result<MeasureEnv> hub_measure_env(const hub::HubState& state) {
  auto folder = config::config_dir();
  if (!folder) return std::unexpected(std::move(folder.error()));
  MeasureEnv env;
  env.config_folder = std::move(*folder);
  env.clock = state.clock_ptr();
  env.dispatch.clock = state.clock_ptr();
  return env;
}

boost::asio::awaitable<ws::WsReply> parse_measure_params(std::shared_ptr<hub::HubState> state, ws::WsRequest request) {
  const json params = request.params.value_or(json(nullptr));
  Result<MeasureSubject> subject = read_measure_subject(params);
  if (!subject) co_return bad_request(std::move(request.id), std::move(subject.error().text));
  std::optional<std::string> cloud_path = text_member(params, "cloud_path");
  std::optional<CaptureSimulation> simulation;
  if (auto scene = text_member(params, "simulate_scene")) {
    simulation = CaptureSimulation{std::move(*scene), read_simulation_seed(params, "simulate_seed")};
  }
  Result<MeasureEnv> env = hub_measure_env(*state);
  if (!env) co_return bad_request(std::move(request.id), std::move(env.error().text));

  config::HubConfig config = co_await copy_config(*state);
  if (!cloud_path && !simulation) {
    Result<std::string> configured = configured_cloud_path(std::nullopt, config.dimensioning.capture_cloud_path);
    if (!configured) co_return bad_request(std::move(request.id), std::move(configured.error().text));
    cloud_path = std::move(*configured);
  }

  MeasureJobInput input{.station_image = std::nullopt,
                        .config = std::move(config),
                        .subject = *subject,
                        .cloud_path = std::move(cloud_path),
                        .simulation = std::move(simulation),
                        .capture_simulated = false};
  Result<json> result = co_await measure_with_support_checks(std::move(input), *env);
  co_return co_await answer_measure_result(std::move(request.id), std::move(result), *subject, *env);
}

boost::asio::awaitable<ws::WsReply> validate_measure_request(std::shared_ptr<hub::HubState> state,
                                                             ws::WsRequest request) {
  const json params = request.params.value_or(json(nullptr));
  Result<MeasureSubject> subject = read_measure_subject(params);
  if (!subject) co_return bad_request(std::move(request.id), std::move(subject.error().text));
  std::optional<CaptureSimulation> simulation;
  if (auto scene = text_member(params, "capture_scene")) {
    simulation = CaptureSimulation{std::move(*scene), read_simulation_seed(params, "capture_seed")};
  }
  Result<MeasureEnv> env = hub_measure_env(*state);
  if (!env) co_return bad_request(std::move(request.id), std::move(env.error().text));

  config::HubConfig config = co_await copy_config(*state);
  if (auto refusal = hiprec_acceptance_gate(config.dimensioning)) {
    co_return bad_request(std::move(request.id), std::move(*refusal));
  }
  Result<CaptureResult> captured =
      co_await capture_point_cloud(config.dimensioning, env->config_folder, std::move(simulation), env->sidecar);
  if (!captured) co_return bad_request(std::move(request.id), std::move(captured.error().text));

  MeasureJobInput input{.station_image = std::nullopt,
                        .config = std::move(config),
                        .subject = *subject,
                        .cloud_path = std::move(captured->path),
                        .simulation = std::nullopt,
                        .capture_simulated = captured->simulated};
  Result<json> result = co_await measure_with_support_checks(std::move(input), *env);
  co_return co_await answer_measure_result(std::move(request.id), std::move(result), *subject, *env);
}

}  // namespace corvane::dimensioning
