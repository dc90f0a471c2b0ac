#pragma once
// The `[dimensioning]` table of config.toml: every setting of the parcel dimensioning station.
// Values are not checked while loading; `dimensioning::config_check_messages` judges them before the
// station measures or captures.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/record_codec.hpp"
#include "core/base/secret_text.hpp"
#include "core/config/dimensioning_subsections.hpp"

namespace corvane::config {

struct DimensioningSection {
  bool enabled = false;
  std::optional<std::string> station_code;
  std::optional<std::string> scene_type;  // "packing_station", "dock" or "wrapping"
  std::optional<std::string> device_id;
  std::string method = "static_top";
  std::optional<std::string> api_base;
  std::optional<SecretText> device_token;  // upload credential, sealed at rest
  std::string python = "python3";
  std::optional<std::string> sidecar_dir;
  double confidence_threshold = 0.55;
  std::int64_t valid_days = 90;
  std::int64_t due_warn_days = 7;
  double drift_tolerance_mm = 10.0;
  std::int64_t pallet_length_mm = 1200;
  std::int64_t pallet_width_mm = 1000;
  std::int64_t pallet_base_mm = 144;
  std::int64_t overhang_threshold_mm = 25;
  std::optional<std::int64_t> height_limit_mm;  // none: no limit
  std::optional<std::string> capture_cloud_path;
  // A missing calibration table means never calibrated, unlike an empty one (scale 1.0).
  CalibrationSection calibration = uncalibrated_section();
  std::string camera_mode = "single";  // "single", "dual_diag" or "hiprec"
  std::optional<std::string> device_id_b;
  CalibrationSection calibration_b = uncalibrated_section();
  std::string primary_camera = "a";
  std::optional<std::array<double, 2>> roi_half_m;  // metres, x then y
  double dual_residual_tolerance_mm = 10.0;
  DualAlignmentSection dual_alignment;
  std::optional<std::string> capture_serial;
  std::optional<std::array<double, 9>> capture_mount;  // row by row
  HiprecSection hiprec;
  SupportSection support;
  DimDispatchSection dispatch;

  bool operator==(const DimensioningSection&) const = default;
};

// The section of a file without `[dimensioning]`, of the first run and of the factory reset.
DimensioningSection default_dimensioning_section();

const codec::RecordInfo& describe(codec::Tag<DimensioningSection>);

}  // namespace corvane::config
