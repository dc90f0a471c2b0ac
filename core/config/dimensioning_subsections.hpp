#pragma once
// The sub-tables of the dimensioning station's `[dimensioning]` table in config.toml: camera
// calibrations, the support surface, the two-camera alignment, the high-precision camera with its
// on-site acceptance, and the result dispatch channels.
//
// Readers keep every text as written (no trimming, no case folding): the configuration check and the
// dimensioning engine judge the values when they act, never while the file loads. Every key has a
// default, so an empty table or a short array (values by position) reads; extra elements are ignored.
// Time keys (`calibrated_at`, `last_check_at`, `pad_calibrated_at`, `aligned_at`, `checked_at`) are
// plain strings kept byte for byte; the engine writes them with a "+00:00" offset.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/base/record_codec.hpp"

namespace corvane::config {

// "plane": parcels stand on the bare measuring surface.
std::string default_support_mode();
// The nine CSV columns of a fresh station, in order.
std::vector<std::string> default_csv_columns();
// "{L}x{W}x{H}mm {WEIGHT_KG}kg"
std::string default_serial_template();
// "{L}\t{W}\t{H}\t{WEIGHT_KG}" with three real tab characters.
std::string default_wedge_template();
// "pending": the acceptance has not been carried out.
std::string default_acceptance_status();

// One camera's last calibration and last check against a block of known size.
// Default-constructed (an empty table) it has scale 1.0; a missing table means never calibrated,
// scale 0.0 (`uncalibrated_section`).
struct CalibrationSection {
  std::optional<std::string> calibrated_at;
  double scale = 1.0;
  std::optional<std::array<double, 3>> block_known_mm;  // L, W, H
  std::optional<double> last_calibration_err_mm;
  std::optional<std::string> last_check_at;
  std::optional<double> last_check_err_mm;

  bool operator==(const CalibrationSection&) const = default;
};

// The record default of a missing calibration table: every key absent and scale 0.0.
CalibrationSection uncalibrated_section();

// How parcels rest on the measuring surface: "plane" or on a calibrated "pad".
struct SupportSection {
  std::string mode = default_support_mode();
  std::optional<double> pad_height_mm;
  std::optional<double> pad_tilt_deg;
  std::optional<std::string> pad_calibrated_at;
  std::optional<std::string> pad_label;
  double pad_deviation_tolerance_mm = 10.0;

  bool operator==(const SupportSection&) const = default;
};

// Camera B against camera A and the pair against the station, as the measuring helper reported them.
struct DualAlignmentSection {
  std::optional<std::string> aligned_at;
  std::optional<std::array<double, 9>> rotation_ba;
  std::optional<std::array<double, 3>> translation_ba;
  std::optional<std::array<double, 9>> rotation_station;
  std::optional<std::array<double, 3>> translation_station;
  std::optional<double> residual_mm;
  std::optional<double> board_height_m;

  bool operator==(const DualAlignmentSection&) const = default;
};

// The first on-site acceptance of a high-precision station. Its array form takes up to five values
// (status, checked_at, checked_by, max_err_mm, note); later elements are dropped unread.
struct HiprecAcceptanceSection {
  std::string status = default_acceptance_status();
  std::optional<std::string> checked_at;  // free text; only its presence counts
  std::optional<std::string> checked_by;
  std::optional<double> max_err_mm;
  std::optional<std::string> note;

  bool operator==(const HiprecAcceptanceSection&) const = default;
};

// The high-precision camera of a "hiprec" station.
struct HiprecSection {
  std::string adapter;  // "zivid", "photoneo" or "gocator"
  std::optional<std::string> address;
  std::optional<std::string> serial;
  std::optional<std::array<double, 9>> rotation;     // row by row
  std::optional<std::array<double, 3>> translation;  // metres
  std::optional<std::string> vendor_calib_ref;
  HiprecAcceptanceSection acceptance;

  bool operator==(const HiprecSection&) const = default;
};

// Where finished measurements go: CSV rows, a serial line, keystrokes into the focused window.
// Templates and column names are stored text; the channels never hand them to a shell.
struct DimDispatchSection {
  bool csv_enabled = false;
  std::optional<std::string> csv_dir;
  std::vector<std::string> csv_columns = default_csv_columns();
  bool serial_enabled = false;
  std::optional<std::string> serial_path;
  std::string serial_template = default_serial_template();
  bool wedge_enabled = false;
  std::string wedge_template = default_wedge_template();
  bool wedge_enter = true;

  bool operator==(const DimDispatchSection&) const = default;
};

DimDispatchSection default_dim_dispatch_section_for_tests();
HiprecSection default_hiprec_section_for_tests();

const codec::RecordInfo& describe(codec::Tag<CalibrationSection>);
const codec::RecordInfo& describe(codec::Tag<SupportSection>);
const codec::RecordInfo& describe(codec::Tag<DualAlignmentSection>);
const codec::RecordInfo& describe(codec::Tag<HiprecAcceptanceSection>);
const codec::RecordInfo& describe(codec::Tag<HiprecSection>);
const codec::RecordInfo& describe(codec::Tag<DimDispatchSection>);

}  // namespace corvane::config
