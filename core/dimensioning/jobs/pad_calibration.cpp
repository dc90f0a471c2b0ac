#include "core/dimensioning/jobs/pad_calibration.hpp"

#include <utility>
#include <vector>

#include "core/base/instant.hpp"
#include "core/dimensioning/jobs/calibration_job.hpp"
#include "core/dimensioning/jobs/calibration_store.hpp"
#include "core/dimensioning/jobs/measure_job.hpp"
#include "core/dimensioning/point_clouds/cloud_sources.hpp"
#include "core/dimensioning/rules/measure_prep.hpp"
#include "core/dimensioning/rules/result_fields.hpp"
#include "core/hub/hub_state.hpp"
#include "core/records/row_fields.hpp"
#include "core/records/sidecar_reply.hpp"

namespace corvane::dimensioning {
namespace {

using nlohmann::json;

constexpr const char* kSimulatedNote =
    "本次垫高由模拟帧解算，未落盘：模拟校准不许作用于真机出数；真机校准请放好真实垫置物后、不带 capture_scene 再走一遍";

}  // namespace

boost::asio::awaitable<Result<json>> dimensioning_pad_calibration_job(std::shared_ptr<hub::HubState> state,
                                                                      std::string cloud_path,
                                                                      std::optional<std::string> pad_label,
                                                                      bool persist, bool simulated) {
  Result<std::string> resolved = check_cloud_path(cloud_path);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  config::HubConfig config = co_await state->config.copy();
  std::vector<std::string> args = {"measure-pad", "--cloud", std::move(*resolved), "--scale",
                                   option_number_text(config.dimensioning.calibration.scale)};
  Result<json> reply = co_await run_dimensioning_sidecar(std::move(config.dimensioning), std::move(args));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto pad = records::dim::read_pad_calibration_reply(*reply);
  if (!pad) co_return std::unexpected(std::move(pad.error()));

  json result = json::object();
  result["calibrated"] = pad->ok;
  result["diagnostics"] = pad->diagnostics;
  if (pad->ok) {
    result["pad_height_mm"] = value_or_null(pad->pad_height_mm);
    result["pad_tilt_deg"] = value_or_null(pad->pad_tilt_deg);
    result["pad_label"] = pad_label ? json(*pad_label) : json(nullptr);
  } else {
    const std::string reason = pad->reject_reason.value_or("");
    result["reject_reason"] = reason;
    result["reject_message"] = reject_reason_message(reason);
  }

  bool saved = false;
  if (persist) {
    const std::string stored_at = format_rfc3339(state->clock().wall_now(), TimeForm::kOffset);
    Result<bool> stored = co_await store_and_save(*state, [&](config::HubConfig& changed) {
      return write_pad_calibration(changed.dimensioning, result, stored_at);
    });
    if (!stored) co_return fail("垫高标定结果保存失败：" + stored.error().text);
    saved = *stored;
  }
  result["pad_persisted"] = saved;
  if (simulated) {
    result["calibration_source"] = "simulated";
    result["note"] = kSimulatedNote;
  }
  co_return result;
}

boost::asio::awaitable<ws::WsReply> parse_pad_calibrate_params(std::shared_ptr<hub::HubState> state,
                                                               ws::WsRequest request) {
  const json params = request.params.value_or(json(nullptr));
  std::optional<std::string> cloud_path = records::row_text(params, "cloud_path");
  if (!cloud_path) {
    co_return method_reply(std::move(request.id), fail("缺少 cloud_path（空垫点云文件）"));
  }
  co_return method_reply(std::move(request.id), co_await dimensioning_pad_calibration_job(
                                                    std::move(state), std::move(*cloud_path),
                                                    records::row_text(params, "pad_label"), true, false));
}

boost::asio::awaitable<ws::WsReply> parse_pad_calibrate_live_params(std::shared_ptr<hub::HubState> state,
                                                                    ws::WsRequest request) {
  const json params = request.params.value_or(json(nullptr));
  std::optional<std::string> pad_label = records::row_text(params, "pad_label");
  std::optional<CaptureSimulation> simulation;
  if (auto scene = records::row_text(params, "capture_scene")) {
    simulation = CaptureSimulation{std::move(*scene), read_simulation_seed(params, "capture_seed")};
  }
  Result<MeasureEnv> env = hub_measure_env(*state);
  if (!env) co_return method_reply(std::move(request.id), std::unexpected(std::move(env.error())));

  config::HubConfig config = co_await state->config.copy();
  Result<CaptureResult> captured =
      co_await capture_point_cloud(std::move(config.dimensioning), env->config_folder, std::move(simulation));
  if (!captured) co_return method_reply(std::move(request.id), std::unexpected(std::move(captured.error())));
  co_return method_reply(std::move(request.id), co_await dimensioning_pad_calibration_job(
                                                    std::move(state), captured->path, std::move(pad_label),
                                                    !captured->simulated, captured->simulated));
}

}  // namespace corvane::dimensioning
