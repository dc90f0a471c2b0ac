#pragma once
// The default dimensioning section as the configuration writer lays it out; shared by the section's
// own tests and the whole-file golden text.
namespace config_test {

inline constexpr const char* kDefaultDimensioningText = R"([dimensioning]
enabled = false
method = "static_top"
python = "python3"
confidence_threshold = 0.55
valid_days = 90
due_warn_days = 7
drift_tolerance_mm = 10.0
pallet_length_mm = 1200
pallet_width_mm = 1000
pallet_base_mm = 144
overhang_threshold_mm = 25
camera_mode = "single"
primary_camera = "a"
dual_residual_tolerance_mm = 10.0

[dimensioning.calibration]
scale = 0.0

[dimensioning.calibration_b]
scale = 0.0

[dimensioning.dual_alignment]

[dimensioning.hiprec]
adapter = ""

[dimensioning.hiprec.acceptance]
status = "pending"

[dimensioning.support]
mode = "plane"
pad_deviation_tolerance_mm = 10.0

[dimensioning.dispatch]
csv_enabled = false
csv_columns = [
    "measured_at",
    "subject_ref",
    "subject_code",
    "length_mm",
    "width_mm",
    "height_mm",
    "dim_volume_cm3",
    "weight_g",
    "station_code",
]
serial_enabled = false
serial_template = "{L}x{W}x{H}mm {WEIGHT_KG}kg"
wedge_enabled = false
wedge_template = "{L}\t{W}\t{H}\t{WEIGHT_KG}"
wedge_enter = true
)";

}  // namespace config_test
