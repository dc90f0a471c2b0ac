/*
 * Answers the two calibration requests for camera A by parsing the parameters, running one shared
 * job and wrapping its result as a reply. The live handler first captures a point cloud, and a
 * simulated capture turns storing off. The job measures on a configuration copy, stores through
 * store_and_save, reports only after a save, then measures the sides if asked and logs a row.
 * store_and_save is the one place here that changes the live configuration, and the dual
 * calibration uses it too. The side errors must come after the store, or they would miss a newly
 * stored scale.
 */
#include "core/dimensioning/jobs/calibration_job.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "core/base/instant.hpp"
#include "core/config/config_store.hpp"
#include "core/dimensioning/cloud_api/calibration_report.hpp"
#include "core/dimensioning/history/station_history.hpp"
#include "core/dimensioning/jobs/calibration_store.hpp"
#include "core/dimensioning/jobs/measure_job.hpp"
#include "core/dimensioning/point_clouds/cloud_sources.hpp"
#include "core/dimensioning/rules/result_fields.hpp"
#include "core/hub/hub_state.hpp"
#include "core/records/row_fields.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::dimensioning {
namespace {

using nlohmann::json;

constexpr const char* kSimulatedNote =
    "本次标定由模拟帧解算，scale 未落盘：模拟标定不许作用于真机出数；真机标定请放好真实标定块后、不带 capture_scene 再走一遍";

ws::WsReply bad_request(std::string id, std::string message) {
  return ws::error_reply(std::move(id), ws::ErrorCode::kBadRequest, std::move(message));
}

}  // namespace

ws::WsReply method_reply(std::string id, Result<json> result) {
  if (!result) return bad_request(std::move(id), std::move(result.error().text));
  return ws::ok_reply(std::move(id), std::move(*result));
}

Result<KnownEdges> parse_known_mm(const json& params) {
  const json* known = records::row_member(params, "known_mm");
  if (!known || !known->is_array() || known->size() != 3) return fail(std::string(kKnownShapeText));
  KnownEdges edges{};
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const json& edge = (*known)[i];
    // An element that is not a number becomes 0 and fails the test below, so [100, "80", 60] gives
    // the positive-number text, not the shape text.
    edges[i] = edge.is_number() ? edge.get<double>() : 0.0;
    if (!std::isfinite(edges[i]) || !(edges[i] > 0)) return fail(std::string(kKnownPositiveText));
  }
  return edges;
}

// Camera A's entry for both the single-camera and the dual job; the dual job calls
// write_calibration_section itself for camera B.
bool store_calibration_a(config::DimensioningSection& section, const json& result, std::string_view time_text) {
  return write_calibration_section(section.calibration, result, time_text);
}

boost::asio::awaitable<Result<bool>> store_and_save(hub::HubState& state,
                                                    const std::function<bool(config::HubConfig&)>& writer) {
  // The write lock is held until this coroutine ends, across the save as well, so no other writer
  // can change the configuration between the copy and the swap.
  auto live = co_await state.config.write();
  config::HubConfig changed = config::clone_hub_config(*live);
  // A writer that changed nothing ends here: the copy is dropped and no file is written.
  if (!writer(changed)) co_return false;
  const Status saved = co_await runtime::run_blocking([&] { return config::save_config(changed, state.sealer()); });
  if (!saved) co_return std::unexpected(saved.error());
  *live = std::move(changed);
  co_return true;
}

// Awaited in place, so the caller goes on once calibration_report_task has completed. Both jobs
// come here after store_and_save has returned and let go of the write lock.
boost::asio::awaitable<void> spawn_dimensioning_sync(std::shared_ptr<hub::HubState> state) {
  co_await calibration_report_task(std::move(state));
}

json calibration_log_row(const json& result, std::string_view route, const KnownEdges& known, bool simulated,
                         bool saved, std::string_view at) {
  json row = json::object();
  row["at"] = at;
  row["route"] = route;
  // Copied from the result under the same names; a result refused by the helper has no scale or
  // errors, so these become null in its row.
  for (const char* key : {"calibrated", "check_only", "scale", "max_err_before_mm", "max_err_after_mm",
                          "err_after_by_side_mm", "reject_reason"}) {
    row[key] = member_or_null(result, key);
  }
  row["known_mm"] = known;
  row["simulated"] = simulated;
  row["scale_persisted"] = saved;
  return row;
}

boost::asio::awaitable<Result<json>> dimensioning_calibration_job(std::shared_ptr<hub::HubState> state,
                                                                  std::string cloud_path, KnownEdges known,
                                                                  CalibrationRun run) {
  config::HubConfig before = co_await state->config.copy();
  // cloud_path is copied because the side measurement below needs it again.
  Result<json> result =
      co_await run_block_calibration(cloud_path, known, std::move(before.dimensioning), run.check_only);
  // An error of the run ends the job before the store and the log; a refusal by the helper is no
  // error and goes on.
  if (!result) co_return result;

  bool saved = false;
  if (run.persist) {
    const std::string stored_at = format_rfc3339(state->clock().wall_now(), TimeForm::kOffset);
    Result<bool> stored = co_await store_and_save(*state, [&](config::HubConfig& config) {
      // A check-only run is stored too: it updates the last-check fields and keeps the scale, so
      // saved can be true without a new scale.
      return store_calibration_a(config.dimensioning, *result, stored_at);
    });
    if (!stored) co_return fail("标定结果保存失败：" + stored.error().text);
    saved = *stored;
    if (saved) co_await spawn_dimensioning_sync(state);
  }

  const json* after = records::row_member(*result, "max_err_after_mm");
  if (run.station_ui && run.persist && !run.check_only && after && after->is_number()) {
    // Measured with the scale stored just now.
    config::HubConfig now = co_await state->config.copy();
    // A failed side measurement does not fail the job: the member is left out and becomes null in
    // the log row.
    if (auto errors = co_await measure_side_errors(cloud_path, known, Camera::kA, std::move(now.dimensioning))) {
      (*result)["err_after_by_side_mm"] = *errors;
    }
  }

  const std::string at = format_rfc3339(state->clock().wall_now(), TimeForm::kOffset);
  const json row = calibration_log_row(*result, "a", known, run.simulated, saved, at);
  co_await runtime::run_blocking([&] { append_calibration_log(row); });
  co_return result;
}

boost::asio::awaitable<ws::WsReply> parse_calibrate_params(std::shared_ptr<hub::HubState> state,
                                                           ws::WsRequest request) {
  const json params = request.params.value_or(json(nullptr));
  std::optional<std::string> cloud_path = records::row_text(params, "cloud_path");
  if (!cloud_path) co_return bad_request(std::move(request.id), "缺少 cloud_path（标定块点云文件）");
  Result<KnownEdges> known = parse_known_mm(params);
  if (!known) co_return bad_request(std::move(request.id), std::move(known.error().text));
  const CalibrationRun run{.check_only = records::row_flag(params, "check_only"),
                           .persist = true,
                           .station_ui = records::row_flag(params, "_station_ui"),
                           .simulated = false};
  co_return method_reply(std::move(request.id),
                         co_await dimensioning_calibration_job(std::move(state), std::move(*cloud_path), *known, run));
}

boost::asio::awaitable<ws::WsReply> parse_calibrate_live_params(std::shared_ptr<hub::HubState> state,
                                                                ws::WsRequest request) {
  const json params = request.params.value_or(json(nullptr));
  // Read before the capture, so a bad block size is answered without starting one.
  Result<KnownEdges> known = parse_known_mm(params);
  if (!known) co_return bad_request(std::move(request.id), std::move(known.error().text));
  const bool check_only = records::row_flag(params, "check_only");
  std::optional<CaptureSimulation> simulation;
  if (auto scene = records::row_text(params, "capture_scene")) {
    // The seed counts only together with a scene: capture_seed alone leaves the simulation unset.
    simulation = CaptureSimulation{std::move(*scene), read_simulation_seed(params, "capture_seed")};
  }
  Result<MeasureEnv> env = hub_measure_env(*state);
  if (!env) co_return bad_request(std::move(request.id), std::move(env.error().text));

  config::HubConfig config = co_await state->config.copy();
  Result<CaptureResult> captured =
      co_await capture_point_cloud(std::move(config.dimensioning), env->config_folder, std::move(simulation));
  if (!captured) co_return bad_request(std::move(request.id), std::move(captured.error().text));

  const CalibrationRun run{.check_only = check_only,
                           .persist = !captured->simulated,
                           .station_ui = records::row_flag(params, "_station_ui"),
                           .simulated = captured->simulated};
  Result<json> result = co_await dimensioning_calibration_job(std::move(state), captured->path, *known, run);
  // Added after the job has logged its row, so the source and the note reach the reply but not the
  // log.
  if (result && captured->simulated) {
    (*result)["calibration_source"] = "simulated";
    (*result)["scale_persisted"] = false;
    (*result)["note"] = kSimulatedNote;
  }
  co_return method_reply(std::move(request.id), std::move(result));
}

}  // namespace corvane::dimensioning
