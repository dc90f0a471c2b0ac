/*
 * Turns a helper run on a block of known edges into a judgement that the calibration jobs can
 * store, log and send back. run_block_calibration checks the path, runs the helper and builds a
 * JSON object, keeping a refusal by the helper apart from an error of the run. measure_side_errors
 * takes an ordinary measurement with a stored scale and gives the error of each side. Neither
 * writes configuration; both work on the section copy they are given.
 */
#include "core/dimensioning/jobs/block_calibration.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "core/dimensioning/point_clouds/cloud_sources.hpp"
#include "core/dimensioning/rules/result_fields.hpp"
#include "core/records/sidecar_reply.hpp"

namespace corvane::dimensioning {
using nlohmann::json;

std::string known_edges_text(const KnownEdges& known) {
  return option_number_text(known[0]) + "x" + option_number_text(known[1]) + "x" + option_number_text(known[2]);
}

KnownEdges sorted_descending(KnownEdges values) {
  std::sort(values.begin(), values.end(), std::greater<>());
  return values;
}

boost::asio::awaitable<Result<json>> run_block_calibration(std::string cloud_path, KnownEdges known,
                                                           config::DimensioningSection section, bool check_only,
                                                           SidecarOptions options) {
  // The check comes first, so a refused path never starts the helper, and the helper gets the
  // resolved form.
  Result<std::string> resolved = check_cloud_path(cloud_path);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  std::vector<std::string> args = {"calibrate",
                                   "--cloud",
                                   std::move(*resolved),
                                   "--known",
                                   known_edges_text(known),
                                   "--threshold",
                                   option_number_text(section.confidence_threshold)};
  // section is passed without a move because its drift tolerance is still read after the reply.
  Result<json> reply = co_await run_dimensioning_sidecar(section, std::move(args), std::move(options));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto calibration = records::dim::read_calibration_reply(*reply);
  if (!calibration) co_return std::unexpected(std::move(calibration.error()));

  json out = json::object();
  // A refusal by the helper is a normal result. The object has no max_err_after_mm, so
  // write_calibration_section leaves the configuration alone, while the job still logs its row.
  if (!calibration->ok) {
    const std::string reason = calibration->reject_reason.value_or("");
    out["calibrated"] = false;
    out["reject_reason"] = reason;
    out["reject_message"] = reject_reason_message(reason);
    co_return out;
  }
  // A missing error counts as the largest double and fails; a NaN on either side fails too.
  const double after = calibration->max_err_after_mm.value_or(std::numeric_limits<double>::max());
  const bool within = calibration->max_err_after_mm.has_value() && section.drift_tolerance_mm >= after;
  const bool usable_scale = calibration->scale && std::isfinite(*calibration->scale) && *calibration->scale > 0;
  // With a tolerance of 3 and an error after of 2.4, a check-only run reports
  // drift_within_tolerance true but calibrated false; the same run without check_only is
  // calibrated if its scale is, say, 1.002.
  out["calibrated"] = within && !check_only && usable_scale;
  out["check_only"] = check_only;
  out["scale"] = value_or_null(calibration->scale);
  out["max_err_before_mm"] = value_or_null(calibration->max_err_before_mm);
  out["max_err_after_mm"] = value_or_null(calibration->max_err_after_mm);
  out["drift_within_tolerance"] = within;
  out["known_mm"] = known;
  co_return out;
}

boost::asio::awaitable<std::optional<KnownEdges>> measure_side_errors(std::string cloud_path, KnownEdges known,
                                                                      Camera camera,
                                                                      config::DimensioningSection section,
                                                                      SidecarOptions options) {
  const double scale = camera == Camera::kA ? section.calibration.scale : section.calibration_b.scale;
  auto measured =
      co_await run_single_measure(std::move(section), std::move(cloud_path), std::nullopt, scale, std::move(options));
  if (!measured || !measured->ok || !measured->length_mm || !measured->width_mm || !measured->height_mm) {
    co_return std::nullopt;
  }
  // Sorting both pairs the sides by length, whichever edge was reported as which: measured 81, 99,
  // 60.5 against known 60, 100, 80 gives errors 1, 1, 0.5.
  const KnownEdges sides = sorted_descending({*measured->length_mm, *measured->width_mm, *measured->height_mm});
  const KnownEdges expected = sorted_descending(known);
  KnownEdges errors{};
  for (std::size_t i = 0; i < errors.size(); ++i) errors[i] = std::fabs(sides[i] - expected[i]);
  co_return errors;
}

}  // namespace corvane::dimensioning
