#include "core/config/dimensioning_section.hpp"

namespace corvane::config {

DimensioningSection default_dimensioning_section() { return DimensioningSection{}; }

const codec::RecordInfo& describe(codec::Tag<DimensioningSection>) {
  using R = DimensioningSection;
  static const codec::RecordInfo info = codec::record<R>("DimensioningSection", codec::kDefault)
                                            .field("enabled", &R::enabled)
                                            .field("station_code", &R::station_code)
                                            .field("scene_type", &R::scene_type)
                                            .field("device_id", &R::device_id)
                                            .field("method", &R::method)
                                            .field("api_base", &R::api_base)
                                            .field("device_token", &R::device_token)
                                            .field("python", &R::python)
                                            .field("sidecar_dir", &R::sidecar_dir)
                                            .field("confidence_threshold", &R::confidence_threshold)
                                            .field("valid_days", &R::valid_days)
                                            .field("due_warn_days", &R::due_warn_days)
                                            .field("drift_tolerance_mm", &R::drift_tolerance_mm)
                                            .field("pallet_length_mm", &R::pallet_length_mm)
                                            .field("pallet_width_mm", &R::pallet_width_mm)
                                            .field("pallet_base_mm", &R::pallet_base_mm)
                                            .field("overhang_threshold_mm", &R::overhang_threshold_mm)
                                            .field("height_limit_mm", &R::height_limit_mm)
                                            .field("capture_cloud_path", &R::capture_cloud_path)
                                            .field("calibration", &R::calibration)
                                            .field("camera_mode", &R::camera_mode)
                                            .field("device_id_b", &R::device_id_b)
                                            .field("calibration_b", &R::calibration_b)
                                            .field("primary_camera", &R::primary_camera)
                                            .field("roi_half_m", &R::roi_half_m)
                                            .field("dual_residual_tolerance_mm", &R::dual_residual_tolerance_mm)
                                            .field("dual_alignment", &R::dual_alignment)
                                            .field("capture_serial", &R::capture_serial)
                                            .field("capture_mount", &R::capture_mount)
                                            .field("hiprec", &R::hiprec)
                                            .field("support", &R::support)
                                            .field("dispatch", &R::dispatch);
  return info;
}

}  // namespace corvane::config
