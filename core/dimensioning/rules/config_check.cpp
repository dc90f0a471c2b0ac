#include "core/dimensioning/rules/config_check.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>

namespace corvane::dimensioning {
namespace {

bool one_of(std::string_view text, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

template <class Array>
bool all_finite(const Array& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// False for a NaN as well as for zero and below.
bool positive(double value) { return value > 0; }

std::optional<std::string> hiprec_messages(const config::HiprecSection& hiprec) {
  if (!one_of(hiprec.adapter, {"zivid", "photoneo", "gocator"})) {
    return "量方配置有误：高精度档 hiprec.adapter 须为 zivid / photoneo / gocator 之一，请检查 [dimensioning.hiprec] 配置";
  }
  if (!one_of(hiprec.acceptance.status, {"pending", "passed", "failed"})) {
    return "量方配置有误：hiprec.acceptance.status 须为 pending / passed / failed 之一，请检查 [dimensioning.hiprec] 配置";
  }
  if (hiprec.rotation && !all_finite(*hiprec.rotation)) {
    return "量方配置有误：hiprec.rotation 须为 9 个有限数（3x3 行主序），请检查 [dimensioning.hiprec] 配置";
  }
  if (hiprec.translation && !all_finite(*hiprec.translation)) {
    return "量方配置有误：hiprec.translation 须为 3 个有限数（米），请检查 [dimensioning.hiprec] 配置";
  }
  return std::nullopt;
}

std::optional<std::string> dual_messages(const config::DimensioningSection& s) {
  if (!one_of(s.primary_camera, {"a", "b"})) {
    return "量方配置有误：primary_camera 须为 a 或 b，请检查 [dimensioning] 配置";
  }
  if (!positive(s.dual_residual_tolerance_mm)) {
    return "量方配置有误：dual_residual_tolerance_mm 须为正数，请检查 [dimensioning] 配置";
  }
  if (s.roi_half_m && !(positive((*s.roi_half_m)[0]) && positive((*s.roi_half_m)[1]))) {
    return "量方配置有误：roi_half_m 两幅须为正数（米），请检查 [dimensioning] 配置";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> config_check_messages(const config::DimensioningSection& s) {
  if (!(s.confidence_threshold > 0 && s.confidence_threshold <= 1)) {
    return "量方配置有误：confidence_threshold 须在 (0, 1] 之间，请检查 [dimensioning] 配置";
  }
  if (s.valid_days < 1) return "量方配置有误：valid_days（标定有效期）须为正数，请检查 [dimensioning] 配置";
  if (s.due_warn_days < 0) return "量方配置有误：due_warn_days 不得为负数，请检查 [dimensioning] 配置";
  if (s.pallet_length_mm < 1 || s.pallet_width_mm < 1) {
    return "量方配置有误：托盘规格 pallet_length_mm / pallet_width_mm 须为正数，请检查 [dimensioning] 配置";
  }
  if (!positive(s.drift_tolerance_mm)) {
    return "量方配置有误：drift_tolerance_mm 须为正数，请检查 [dimensioning] 配置";
  }
  if (s.height_limit_mm && *s.height_limit_mm < 0) {
    return "量方配置有误：height_limit_mm 不得为负数（不设＝不限高），请检查 [dimensioning] 配置";
  }
  if (!one_of(s.camera_mode, {"single", "dual_diag", "hiprec"})) {
    return "量方配置有误：camera_mode 须为 single / dual_diag / hiprec 之一，请检查 [dimensioning] 配置";
  }
  if (!one_of(s.support.mode, {"plane", "pad"})) {
    return "量方配置有误：support.mode 须为 plane（纯平面）/ pad（有垫置物）之一，请检查 [dimensioning.support] 配置";
  }
  // Checked in both modes: a later switch to "pad" must not meet a broken tolerance.
  if (!positive(s.support.pad_deviation_tolerance_mm)) {
    return "量方配置有误：support.pad_deviation_tolerance_mm 须为正数，请检查 [dimensioning.support] 配置";
  }
  if (s.scene_type && !one_of(*s.scene_type, {"packing_station", "dock", "wrapping"})) {
    return "量方配置有误：scene_type 须为 packing_station（打包台）/ dock（月台）/ wrapping（缠绕机）之一，请检查 [dimensioning] 配置";
  }
  if (s.capture_mount && !all_finite(*s.capture_mount)) {
    return "量方配置有误：capture_mount 须为 9 个有限数（3x3 行主序），请检查 [dimensioning] 配置";
  }
  if (s.camera_mode == "hiprec") return hiprec_messages(s.hiprec);
  if (s.camera_mode == "dual_diag") return dual_messages(s);
  return std::nullopt;
}

}  // namespace corvane::dimensioning
