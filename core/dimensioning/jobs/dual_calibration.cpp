/*
 * Calibrates a two-camera station in one request: an optional block calibration per camera, an
 * alignment from three board positions, and an optional fused trial on the known block.
 * run_dual_calibration parses the request and checks its paths before the first helper run, then
 * measures every step with one configuration copy. Step results are JSON values, null for a step
 * that did not run, and go to the store together at the end. An error in a step ends the run
 * before the store, while a refusal by the helper stays inside that step's result. The trial's
 * verdict decides whether the alignment is offered for storing.
 */
#include "core/dimensioning/jobs/dual_calibration.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/instant.hpp"
#include "core/dimensioning/history/station_history.hpp"
#include "core/dimensioning/jobs/block_calibration.hpp"
#include "core/dimensioning/jobs/calibration_job.hpp"
#include "core/dimensioning/jobs/calibration_store.hpp"
#include "core/dimensioning/point_clouds/cloud_sources.hpp"
#include "core/dimensioning/point_clouds/sidecar_runner.hpp"
#include "core/dimensioning/rules/measure_prep.hpp"
#include "core/dimensioning/rules/result_fields.hpp"
#include "core/hub/hub_state.hpp"
#include "core/records/row_fields.hpp"
#include "core/records/sidecar_reply.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::dimensioning {
namespace {

using nlohmann::json;
using records::dim::SidecarDualAlignment;

// The allowed error per side in the trial is this share of the known edge, but at least the floor;
// the share takes over above about 333 mm.
constexpr double kTrialToleranceShare = 0.03;
constexpr double kTrialToleranceFloorMm = 10.0;

// One parsed request. The same index in clouds_a, clouds_b and marks stands for the same board
// position. check_request_paths rewrites the paths in place, so the helper runs must come after
// it.
struct DualRequest {
  std::array<std::string, 3> clouds_a;
  std::array<std::string, 3> clouds_b;
  std::array<std::array<double, 2>, 3> marks{};
  std::optional<std::string> block_a;
  std::optional<std::string> block_b;
  std::optional<KnownEdges> known;
  std::optional<std::string> trial_a;
  std::optional<std::string> trial_b;
};

// Stops at the first element that is not text; a wrong type, count or element all end in the same
// message, which names the key.
Result<std::array<std::string, 3>> three_clouds(const json& params, std::string_view key) {
  const json* clouds = records::row_member(params, key);
  std::array<std::string, 3> out;
  if (clouds && clouds->is_array() && clouds->size() == 3) {
    bool texts = true;
    for (std::size_t i = 0; i < 3 && texts; ++i) {
      texts = (*clouds)[i].is_string();
      if (texts) out[i] = (*clouds)[i].get<std::string>();
    }
    if (texts) return out;
  }
  return fail(fmt::format("{} 须为标定板三处点云路径数组（中心＋两对角）", key));
}

Result<DualRequest> read_dual_request(const json& params) {
  DualRequest request;
  auto clouds_a = three_clouds(params, "clouds_a");
  if (!clouds_a) return std::unexpected(std::move(clouds_a.error()));
  request.clouds_a = std::move(*clouds_a);
  auto clouds_b = three_clouds(params, "clouds_b");
  if (!clouds_b) return std::unexpected(std::move(clouds_b.error()));
  request.clouds_b = std::move(*clouds_b);

  const json* marks = records::row_member(params, "marks");
  if (!marks || !marks->is_array() || marks->size() != 3) {
    return fail("marks 须为三处工位标记坐标数组 [[x, y], ...]（米）");
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const json& mark = (*marks)[i];
    if (!mark.is_array() || mark.size() != 2) return fail("marks 每处须为 [x, y] 两个数（米）");
    for (std::size_t j = 0; j < 2; ++j) {
      // A coordinate that is not a number becomes NaN, so the finite test refuses it along with
      // the rest. Zero could not mark it, since 0 is a valid coordinate.
      const double value = mark[j].is_number() ? mark[j].get<double>() : std::nan("");
      if (!std::isfinite(value)) return fail("marks 坐标须为有限数");
      request.marks[i][j] = value;
    }
  }

  request.block_a = records::row_text(params, "cloud_block_a");
  request.block_b = records::row_text(params, "cloud_block_b");
  // A `known_mm` that is no array counts as absent.
  if (const json* known = records::row_member(params, "known_mm"); known && known->is_array()) {
    auto edges = parse_known_mm(params);
    if (!edges) return std::unexpected(std::move(edges.error()));
    request.known = *edges;
  }
  if ((request.block_a || request.block_b) && !request.known) {
    return fail("给了标定块点云（cloud_block_a/b）须同时给 known_mm");
  }
  request.trial_a = records::row_text(params, "cloud_trial_a");
  request.trial_b = records::row_text(params, "cloud_trial_b");
  return request;
}

// Every path the request names, in request order, through the cloud path check; each is replaced
// by its resolved form.
Status check_request_paths(DualRequest& request) {
  // The pointers lead into request itself, so writing through them replaces its paths; absent
  // optional clouds are passed over.
  std::vector<std::string*> paths;
  for (auto& cloud : request.clouds_a) paths.push_back(&cloud);
  for (auto& cloud : request.clouds_b) paths.push_back(&cloud);
  for (auto* optional : {&request.block_a, &request.block_b, &request.trial_a, &request.trial_b}) {
    if (*optional) paths.push_back(&**optional);
  }
  for (std::string* path : paths) {
    auto checked = check_cloud_path(*path);
    if (!checked) return std::unexpected(std::move(checked.error()));
    *path = std::move(*checked);
  }
  return ok();
}

// Row after row: [[1, 2], [3, 4]] becomes [1, 2, 3, 4]. The size is not checked here;
// read_flat_matrix insists on nine numbers when the alignment is stored.
json flat_rows(const std::optional<std::vector<std::vector<double>>>& rows) {
  if (!rows) return nullptr;
  json flat = json::array();
  for (const auto& row : *rows) {
    for (const double value : row) flat.push_back(value);
  }
  return flat;
}

// Gives one of two shapes. A refusal carries no extrinsics member, and fused_trial takes that
// absence as the sign to use the stored alignment.
json alignment_object(const SidecarDualAlignment& helper, double tolerance_mm) {
  json out = json::object();
  if (!helper.ok) {
    const std::string reason = helper.reject_reason.value_or("");
    out["aligned"] = false;
    out["reject_reason"] = reason;
    out["reject_message"] = reject_reason_message(reason);
    return out;
  }
  // A missing residual counts as the largest double and fails; NaN fails.
  const double residual = helper.residual_mm.value_or(std::numeric_limits<double>::max());
  const bool aligned = tolerance_mm >= residual;
  out["aligned"] = aligned;
  out["residual_mm"] = value_or_null(helper.residual_mm);
  out["residual_within_tolerance"] = aligned;
  out["per_position_err_mm"] = value_or_null(helper.per_position_err_mm);
  out["rotation_ba_flat"] = flat_rows(helper.rotation_ba);
  out["translation_ba"] = value_or_null(helper.translation_ba);
  out["rotation_station_flat"] = flat_rows(helper.rotation_station);
  out["translation_station"] = value_or_null(helper.translation_station);
  out["board_height_m"] = value_or_null(helper.board_height_m);
  // The nested rows repeat the flat values in the form handed to run_dual_measure; they are
  // present even when the residual is over tolerance.
  out["extrinsics"] = {{"rotation_ba", value_or_null(helper.rotation_ba)},
                       {"translation_ba", value_or_null(helper.translation_ba)},
                       {"rotation_station", value_or_null(helper.rotation_station)},
                       {"translation_station", value_or_null(helper.translation_station)}};
  out["reject_message"] = aligned ? json(nullptr) : json(residual_message(residual, tolerance_mm));
  return out;
}

std::vector<std::string> alignment_args(const DualRequest& request) {
  std::vector<std::string> args = {"calibrate-dual"};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::string n = std::to_string(k + 1);
    args.push_back("--cloud-a" + n);
    args.push_back(request.clouds_a[k]);
    args.push_back("--cloud-b" + n);
    args.push_back(request.clouds_b[k]);
    args.push_back("--pos" + n);
    args.push_back(option_number_text(request.marks[k][0]) + "," + option_number_text(request.marks[k][1]));
  }
  return args;
}

// The fused trial on the known block; the error is a failed helper run.
boost::asio::awaitable<Result<json>> fused_trial(const DualRequest& request, const KnownEdges& known,
                                                 const json& alignment, const config::DimensioningSection& section) {
  // Without a fresh alignment (the helper refused it) the stored one is used.
  Result<records::dim::SidecarMeasurement> measured = fail("");
  // An alignment over its tolerance is tried too, but its aligned false keeps write_dual_alignment
  // from storing it even if the trial passes.
  if (alignment.contains("extrinsics")) {
    measured = co_await run_dual_measure(section, *request.trial_a, *request.trial_b, alignment["extrinsics"]);
  } else {
    measured = co_await run_dual_measure_with_alignment(section, *request.trial_a, *request.trial_b);
  }
  if (!measured) co_return std::unexpected(std::move(measured.error()));

  json trial = json::object();
  // A refused measurement fails the trial but not the run, so block calibrations can still be
  // stored.
  if (!measured->ok) {
    const std::string reason = measured->reject_reason.value_or("");
    trial["trial_passed"] = false;
    trial["reject_reason"] = reason;
    trial["reject_message"] = reject_reason_message(reason);
    co_return trial;
  }
  // A missing edge counts as 0 and sorts last: 100 and 60 against 100, 80, 60 give errors 0, 20
  // and 60.
  const KnownEdges sides = sorted_descending(
      {measured->length_mm.value_or(0), measured->width_mm.value_or(0), measured->height_mm.value_or(0)});
  const KnownEdges expected = sorted_descending(known);
  std::vector<double> errors(3);
  KnownEdges tolerances{};
  bool passed = true;
  for (std::size_t i = 0; i < 3; ++i) {
    errors[i] = std::fabs(sides[i] - expected[i]);
    // A known edge of 400 allows 12 mm; an edge of 100 allows 10 instead of 3.
    tolerances[i] = std::fmax(kTrialToleranceShare * expected[i], kTrialToleranceFloorMm);
    // No early exit, so the reply holds the errors and tolerances of all three sides; a NaN error
    // fails.
    passed = passed && tolerances[i] >= errors[i];
  }
  trial["measured_mm"] = sides;
  trial["known_mm"] = expected;
  trial["errors_mm"] = errors;
  trial["tolerances_mm"] = tolerances;
  trial["confidence"] = measured->confidence;
  // The single cameras are measured only when the tolerances hold, since two more measurements
  // could not turn a failed trial around.
  if (passed) {
    const auto to_vector = [](const std::optional<KnownEdges>& e) {
      return e ? std::optional<std::vector<double>>(std::vector<double>(e->begin(), e->end())) : std::nullopt;
    };
    // Uses the scales of the configuration copy, not those the block runs of this request just
    // found. A failed single measurement gives none, and fusion_not_worse then leaves that camera
    // out.
    const auto single_a = co_await measure_side_errors(*request.trial_a, known, Camera::kA, section);
    const auto single_b = co_await measure_side_errors(*request.trial_b, known, Camera::kB, section);
    const bool not_worse = fusion_not_worse(errors, to_vector(single_a), to_vector(single_b));
    trial["single_errors_a_mm"] = value_or_null(single_a);
    trial["single_errors_b_mm"] = value_or_null(single_b);
    trial["fusion_not_worse_than_singles"] = not_worse;
    if (!not_worse) {
      passed = false;
      trial["trial_fail_reason"] = "fusion_worse_than_single";
      trial["reject_message"] = "融合试测比单机试测还差——对位质量不合格，请重做「双机对位」步后重试";
    }
  }
  trial["trial_passed"] = passed;
  co_return trial;
}

// Has the members of calibration_log_row plus trial_passed. The alignment residual stands in
// max_err_after_mm and the fused trial's errors in err_after_by_side_mm.
json dual_log_row(const json& alignment, const json& trial, const std::optional<KnownEdges>& known, bool saved,
                  std::string_view at) {
  json row = json::object();
  row["at"] = at;
  row["route"] = "dual";
  row["calibrated"] = member_or_null(alignment, "aligned");
  row["check_only"] = false;
  row["scale"] = nullptr;
  row["max_err_before_mm"] = nullptr;
  row["max_err_after_mm"] = member_or_null(alignment, "residual_mm");
  row["err_after_by_side_mm"] = member_or_null(trial, "errors_mm");
  row["known_mm"] = value_or_null(known);
  row["reject_reason"] = member_or_null(alignment, "reject_reason");
  row["trial_passed"] = member_or_null(trial, "trial_passed");
  row["simulated"] = false;
  // True after any save of the run, including one that stored only an alignment or a check.
  row["scale_persisted"] = saved;
  return row;
}

boost::asio::awaitable<Result<json>> run_dual_calibration(std::shared_ptr<hub::HubState> state, json params) {
  Result<DualRequest> read = read_dual_request(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (auto paths = check_request_paths(*read); !paths) co_return std::unexpected(std::move(paths.error()));
  const DualRequest& request = *read;

  // Every measurement of this run uses the configuration as it was before it.
  const config::HubConfig before = co_await state->config.copy();
  const config::DimensioningSection& section = before.dimensioning;

  json calibration_a = nullptr;
  json calibration_b = nullptr;
  // Only an error ends the run here. A block over the drift tolerance or refused by the helper
  // stays in the reply, and the alignment goes on.
  if (request.block_a) {
    auto run = co_await run_block_calibration(*request.block_a, *request.known, section, false);
    if (!run) co_return std::unexpected(std::move(run.error()));
    calibration_a = std::move(*run);
  }
  if (request.block_b) {
    auto run = co_await run_block_calibration(*request.block_b, *request.known, section, false);
    if (!run) co_return std::unexpected(std::move(run.error()));
    calibration_b = std::move(*run);
  }

  auto reply = co_await run_dimensioning_sidecar(section, alignment_args(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto helper = records::dim::read_dual_alignment_reply(*reply);
  if (!helper) co_return std::unexpected(std::move(helper.error()));
  const json alignment = alignment_object(*helper, section.dual_residual_tolerance_mm);

  json trial = nullptr;
  if (request.trial_a && request.trial_b) {
    // read_dual_request asks for known_mm only with block clouds, so the trial tests for it here,
    // before anything is stored.
    if (!request.known) co_return fail("融合试测（cloud_trial_a/b）须同时给 known_mm");
    auto ran = co_await fused_trial(request, *request.known, alignment, section);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    trial = std::move(*ran);
  }

  const std::string stored_at = format_rfc3339(state->clock().wall_now(), TimeForm::kOffset);
  // Without a trial the alignment stands on its residual alone. A failed trial withholds the
  // alignment but not the block calibrations.
  const bool offer_alignment = trial.is_null() || records::row_flag(trial, "trial_passed");
  // One writer for all parts means one lock and one save: they are kept together or not at all.
  Result<bool> stored = co_await store_and_save(*state, [&](config::HubConfig& config) {
    bool changed = false;
    if (!calibration_a.is_null())
      changed = store_calibration_a(config.dimensioning, calibration_a, stored_at) || changed;
    if (!calibration_b.is_null()) {
      // The call stands left of the or so that it runs even when changed is already true; the
      // other way round, camera B would be skipped after a stored camera A.
      changed = write_calibration_section(config.dimensioning.calibration_b, calibration_b, stored_at) || changed;
    }
    if (offer_alignment) changed = write_dual_alignment(config.dimensioning, alignment, stored_at) || changed;
    return changed;
  });
  if (!stored) co_return fail("双机标定结果保存失败：" + stored.error().text);
  if (*stored) co_await spawn_dimensioning_sync(state);

  const std::string at = format_rfc3339(state->clock().wall_now(), TimeForm::kOffset);
  const json row = dual_log_row(alignment, trial, request.known, *stored, at);
  co_await runtime::run_blocking([&] { append_calibration_log(row); });

  // The parts are moved out last because the writer and the log row above still read them.
  co_return json{{"calibration_a", std::move(calibration_a)},
                 {"calibration_b", std::move(calibration_b)},
                 {"alignment", alignment},
                 {"trial", std::move(trial)}};
}

}  // namespace

// One decimal each: 6.24 against 5 reads as 6.2mm and 5.0mm, while 5.04 would show as 5.0mm.
std::string residual_message(double residual_mm, double tolerance_mm) {
  return fmt::format("对位残差 {:.1f}mm 超过容差 {:.1f}mm——请检查标定板摆放与摄像头固定后重做对位", residual_mm,
                     tolerance_mm);
}

boost::asio::awaitable<ws::WsReply> dimensioning_dual_calibration_job(std::shared_ptr<hub::HubState> state,
                                                                      ws::WsRequest request) {
  json params = request.params.value_or(json(nullptr));
  co_return method_reply(std::move(request.id), co_await run_dual_calibration(std::move(state), std::move(params)));
}

}  // namespace corvane::dimensioning
