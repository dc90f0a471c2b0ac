/*
 * Copies validated values from calibration results into the dimensioning section, and judges a
 * fused trial against the single cameras. Each write function reads all it requires before its
 * first assignment, so a false return means the section is unchanged, and the jobs use that answer
 * to decide whether to save. The small readers at the top turn a missing, mistyped or non-finite
 * member into none, which leaves the writers one case to handle.
 */
#include "core/dimensioning/jobs/calibration_store.hpp"

#include <cmath>
#include <string>

#include "core/base/text.hpp"

namespace corvane::dimensioning {
namespace {

constexpr double kFusionMarginMm = 2.0;

// The member as a finite double; none when missing, not a number or not finite.
std::optional<double> finite_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Only a JSON boolean counts: 1 or "true" gives false, so a mistyped flag cannot store a
// calibration.
bool member_is_true(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// All or nothing: one element that is not a finite number, or a count other than N, drops the
// whole array.
template <std::size_t N>
std::optional<std::array<double, N>> finite_numbers(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array() || it->size() != N) return std::nullopt;
  std::array<double, N> values{};
  for (std::size_t i = 0; i < N; ++i) {
    const auto& element = (*it)[i];
    if (!element.is_number()) return std::nullopt;
    values[i] = element.get<double>();
    if (!std::isfinite(values[i])) return std::nullopt;
  }
  return values;
}

}  // namespace

bool write_calibration_section(config::CalibrationSection& calibration, const nlohmann::json& result,
                               std::string_view time_text) {
  const auto error = finite_member(result, "max_err_after_mm");
  if (!error) return false;
  calibration.last_check_at = std::string(time_text);
  calibration.last_check_err_mm = error;
  // A result over the drift tolerance ends here as well; the check is recorded and the scale in
  // use stays.
  if (!member_is_true(result, "calibrated")) return true;  // a check run

  const auto scale = finite_member(result, "scale");
  // The check is already written at this point, so the answer stays true and the caller saves it.
  if (!scale || !(*scale > 0)) return true;
  calibration.scale = *scale;
  calibration.calibrated_at = std::string(time_text);
  calibration.last_calibration_err_mm = error;

  const auto known = result.find("known_mm");
  if (known != result.end() && known->is_array() && known->size() == 3) {
    std::array<double, 3> edges{};
    for (std::size_t i = 0; i < 3; ++i) edges[i] = (*known)[i].is_number() ? (*known)[i].get<double>() : 0.0;
    calibration.block_known_mm = edges;
  }
  return true;
}

std::optional<std::array<double, 9>> read_flat_matrix(const nlohmann::json& result, std::string_view key) {
  return finite_numbers<9>(result, key);
}

bool write_dual_alignment(config::DimensioningSection& section, const nlohmann::json& result,
                          std::string_view time_text) {
  if (!member_is_true(result, "aligned")) return false;
  const auto residual = finite_member(result, "residual_mm");
  // Judged again with the tolerance of the section given here, which the dual job takes from the
  // live configuration and which may differ from the one it measured with. The negated form also
  // refuses a NaN tolerance.
  if (!residual || !(*residual <= section.dual_residual_tolerance_mm)) return false;
  const auto rotation_ba = read_flat_matrix(result, "rotation_ba_flat");
  const auto rotation_station = read_flat_matrix(result, "rotation_station_flat");
  const auto translation_ba = finite_numbers<3>(result, "translation_ba");
  const auto translation_station = finite_numbers<3>(result, "translation_station");
  if (!rotation_ba || !rotation_station || !translation_ba || !translation_station) return false;

  auto& d = section.dual_alignment;
  d.rotation_ba = rotation_ba;
  d.translation_ba = translation_ba;
  d.rotation_station = rotation_station;
  d.translation_station = translation_station;
  d.residual_mm = residual;
  d.board_height_m = finite_member(result, "board_height_m");
  d.aligned_at = std::string(time_text);
  return true;
}

bool write_pad_calibration(config::DimensioningSection& section, const nlohmann::json& result,
                           std::string_view time_text) {
  if (!member_is_true(result, "calibrated")) return false;
  const auto height = finite_member(result, "pad_height_mm");
  if (!height || *height < 5 || *height > 500) return false;

  auto& support = section.support;
  support.mode = "pad";
  support.pad_height_mm = height;
  support.pad_tilt_deg = finite_member(result, "pad_tilt_deg");
  support.pad_calibrated_at = std::string(time_text);
  // Cleared first, so a result without a usable label does not keep the label of an earlier pad.
  support.pad_label.reset();
  const auto label = result.find("pad_label");
  if (label != result.end() && label->is_string()) {
    const std::string_view trimmed = text::trim_white(label->get_ref<const std::string&>());
    // trimmed only points into the result's text, so the section gets its own copy.
    if (!trimmed.empty()) support.pad_label = std::string(trimmed);
  }
  return true;
}

bool fusion_not_worse(const std::vector<double>& fused, const std::optional<std::vector<double>>& errors_a,
                      const std::optional<std::vector<double>>& errors_b) {
  for (std::size_t i = 0; i < fused.size(); ++i) {
    // Either camera's list may be missing or shorter than fused, so each side is looked up on its
    // own.
    const bool has_a = errors_a && i < errors_a->size();
    const bool has_b = errors_b && i < errors_b->size();
    double reference = 0;
    if (has_a && has_b) {
      // fmin takes the other value when one is NaN: a NaN of camera B leaves camera A's.
      reference = std::fmin((*errors_a)[i], (*errors_b)[i]);
    } else if (has_a) {
      reference = (*errors_a)[i];
    } else if (has_b) {
      reference = (*errors_b)[i];
    } else {
      continue;
    }
    // Camera errors of 4 and 3.5 give a limit of 5.5, so a fused 5 passes and 5.6 fails. Written
    // as a negation so that a NaN fails.
    if (!(fused[i] <= reference + kFusionMarginMm)) return false;
  }
  return true;
}

}  // namespace corvane::dimensioning
