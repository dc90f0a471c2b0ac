#pragma once
// The block calibration shared by the single-camera and the dual-camera calibration jobs: one run of
// the helper's "calibrate" on a point cloud of a block whose edges are known, judged against the
// station's drift tolerance, and the per-side errors of one camera measuring that block with its
// stored scale. Nothing here stores anything or takes a lock: callers pass a configuration copy and
// decide what is kept.
//
// Threading: coroutines on any task runtime (the helper waits on the blocking pool).
#include <array>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/config/dimensioning_section.hpp"
#include "core/dimensioning/point_clouds/sidecar_runner.hpp"
#include "core/dimensioning/rules/measure_prep.hpp"

namespace corvane::dimensioning {

// A block's edges L, W, H in millimetres, in the order the operator gave them.
using KnownEdges = std::array<double, 3>;

// "100x80x60.5": each edge as a helper option number, joined by "x".
std::string known_edges_text(const KnownEdges& known);

// Runs "calibrate --cloud <file> --known <LxWxH> --threshold <confidence_threshold>" and gives the
// calibration result object, members in byte order:
//   helper ok:      calibrated, check_only, scale, max_err_before_mm, max_err_after_mm (each null
//                   when absent), drift_within_tolerance (the error after is present and at most
//                   `drift_tolerance_mm`), known_mm (as given);
//   helper refused: calibrated false, reject_reason ("" when none), reject_message.
// `calibrated` needs the drift test passed, a run that is not check-only, and a finite scale above
// 0: a result must never claim a calibration that no store would take over.
// Errors: the cloud path's refusal (no run), the runner's text, "标定结果形状不符：…".
boost::asio::awaitable<Result<nlohmann::json>> run_block_calibration(std::string cloud_path, KnownEdges known,
                                                                     config::DimensioningSection section,
                                                                     bool check_only, SidecarOptions options = {});

// Measures the block once with the stored scale of `camera` and gives |measured − known| per side,
// both sorted longest first; none on any failure, a refused measurement or a missing edge.
boost::asio::awaitable<std::optional<KnownEdges>> measure_side_errors(std::string cloud_path, KnownEdges known,
                                                                      Camera camera,
                                                                      config::DimensioningSection section,
                                                                      SidecarOptions options = {});

// The three values sorted longest first.
KnownEdges sorted_descending(KnownEdges values);

}  // namespace corvane::dimensioning
