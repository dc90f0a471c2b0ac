#include "core/config/dimensioning_subsections.hpp"

namespace corvane::config {

std::string default_support_mode() { return "plane"; }

std::vector<std::string> default_csv_columns() {
  return {"measured_at", "subject_ref",    "subject_code", "length_mm",   "width_mm",
          "height_mm",   "dim_volume_cm3", "weight_g",     "station_code"};
}

std::string default_serial_template() { return "{L}x{W}x{H}mm {WEIGHT_KG}kg"; }

std::string default_wedge_template() { return "{L}\t{W}\t{H}\t{WEIGHT_KG}"; }

std::string default_acceptance_status() { return "pending"; }

CalibrationSection uncalibrated_section() {
  CalibrationSection section;
  section.scale = 0.0;
  return section;
}

DimDispatchSection default_dim_dispatch_section_for_tests() { return DimDispatchSection{}; }

HiprecSection default_hiprec_section_for_tests() { return HiprecSection{}; }

// Every field has a default: tables may leave any key out and arrays may end early. Absent optionals
// are never written to TOML, so no omit flags are needed.

const codec::RecordInfo& describe(codec::Tag<CalibrationSection>) {
  using R = CalibrationSection;
  static const codec::RecordInfo info = codec::record<R>("CalibrationSection", codec::kDefault)
                                            .field("calibrated_at", &R::calibrated_at)
                                            .field("scale", &R::scale)
                                            .field("block_known_mm", &R::block_known_mm)
                                            .field("last_calibration_err_mm", &R::last_calibration_err_mm)
                                            .field("last_check_at", &R::last_check_at)
                                            .field("last_check_err_mm", &R::last_check_err_mm);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<SupportSection>) {
  using R = SupportSection;
  static const codec::RecordInfo info = codec::record<R>("SupportSection", codec::kDefault)
                                            .field("mode", &R::mode)
                                            .field("pad_height_mm", &R::pad_height_mm)
                                            .field("pad_tilt_deg", &R::pad_tilt_deg)
                                            .field("pad_calibrated_at", &R::pad_calibrated_at)
                                            .field("pad_label", &R::pad_label)
                                            .field("pad_deviation_tolerance_mm", &R::pad_deviation_tolerance_mm);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<DualAlignmentSection>) {
  using R = DualAlignmentSection;
  static const codec::RecordInfo info = codec::record<R>("DualAlignmentSection", codec::kDefault)
                                            .field("aligned_at", &R::aligned_at)
                                            .field("rotation_ba", &R::rotation_ba)
                                            .field("translation_ba", &R::translation_ba)
                                            .field("rotation_station", &R::rotation_station)
                                            .field("translation_station", &R::translation_station)
                                            .field("residual_mm", &R::residual_mm)
                                            .field("board_height_m", &R::board_height_m);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<HiprecAcceptanceSection>) {
  using R = HiprecAcceptanceSection;
  static const codec::RecordInfo info = codec::record<R>("HiprecAcceptanceSection", codec::kDefault)
                                            .field("status", &R::status)
                                            .field("checked_at", &R::checked_at)
                                            .field("checked_by", &R::checked_by)
                                            .field("max_err_mm", &R::max_err_mm)
                                            .field("note", &R::note);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<HiprecSection>) {
  using R = HiprecSection;
  static const codec::RecordInfo info = codec::record<R>("HiprecSection", codec::kDefault)
                                            .field("adapter", &R::adapter)
                                            .field("address", &R::address)
                                            .field("serial", &R::serial)
                                            .field("rotation", &R::rotation)
                                            .field("translation", &R::translation)
                                            .field("vendor_calib_ref", &R::vendor_calib_ref)
                                            .field("acceptance", &R::acceptance);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<DimDispatchSection>) {
  using R = DimDispatchSection;
  static const codec::RecordInfo info = codec::record<R>("DimDispatchSection", codec::kDefault)
                                            .field("csv_enabled", &R::csv_enabled)
                                            .field("csv_dir", &R::csv_dir)
                                            .field("csv_columns", &R::csv_columns)
                                            .field("serial_enabled", &R::serial_enabled)
                                            .field("serial_path", &R::serial_path)
                                            .field("serial_template", &R::serial_template)
                                            .field("wedge_enabled", &R::wedge_enabled)
                                            .field("wedge_template", &R::wedge_template)
                                            .field("wedge_enter", &R::wedge_enter);
  return info;
}

}  // namespace corvane::config
