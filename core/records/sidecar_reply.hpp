#pragma once
// Replies of the measuring helper (sidecar_main.py). A run answers with one JSON document: on exit
// code 0 the last line of standard output, otherwise an error object on standard output. take_reply
// turns a finished run into the parsed document or the failure text shown to the user; the
// read_*_reply functions then check the document against the command's record and prefix their
// refusals with the command's text. The station only reads these records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"

namespace corvane::records::dim {

// One raw evidence picture: width × height pixels of 8-bit RGB, rows top down, base64 in `rgb_b64`.
struct SidecarEvidenceImage {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::string rgb_b64;

  bool operator==(const SidecarEvidenceImage&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<SidecarEvidenceImage>);

struct SidecarEvidence {
  std::optional<SidecarEvidenceImage> rgb;
  std::optional<SidecarEvidenceImage> depth;

  bool operator==(const SidecarEvidence&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<SidecarEvidence>);

// Reply of "measure" and "measure-dual".
struct SidecarMeasurement {
  bool ok = false;
  std::optional<double> length_mm;
  std::optional<double> width_mm;
  std::optional<double> height_mm;
  std::optional<double> true_volume_cm3;
  double confidence = 0;
  std::optional<double> tilt_deg;
  std::vector<std::string> flags;
  std::optional<std::string> reject_reason;
  nlohmann::json diagnostics;  // any value, null when not given
  std::optional<SidecarEvidence> evidence;

  bool operator==(const SidecarMeasurement&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<SidecarMeasurement>);

// Reply of "measure-pad".
struct SidecarPadCalibration {
  bool ok = false;
  std::optional<double> pad_height_mm;
  std::optional<double> pad_tilt_deg;
  std::optional<std::string> reject_reason;
  nlohmann::json diagnostics;

  bool operator==(const SidecarPadCalibration&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<SidecarPadCalibration>);

// Reply of "calibrate".
struct SidecarCalibration {
  bool ok = false;
  std::optional<double> scale;
  std::optional<double> max_err_after_mm;
  std::optional<double> max_err_before_mm;
  std::optional<std::string> reject_reason;

  bool operator==(const SidecarCalibration&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<SidecarCalibration>);

// Reply of "calibrate-dual". List lengths are the helper's business; any length is accepted.
struct SidecarDualAlignment {
  bool ok = false;
  std::optional<std::vector<std::vector<double>>> rotation_ba;
  std::optional<std::vector<double>> translation_ba;
  std::optional<std::vector<std::vector<double>>> rotation_station;
  std::optional<std::vector<double>> translation_station;
  std::optional<double> residual_mm;
  std::optional<std::vector<double>> per_position_err_mm;
  std::optional<double> board_height_m;
  std::optional<std::string> reject_reason;

  bool operator==(const SidecarDualAlignment&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<SidecarDualAlignment>);

// A successful "capture" / "capture-vendor" run (the point cloud itself is in the file the command
// line named).
struct SidecarCapture {
  bool simulated = false;
};

// The reply document of one finished run, or its failure text:
//  exit 0: the last line of standard output (one final LF or CRLF does not open an empty line),
//          parsed; failure "量方 sidecar 输出解析失败：<parser message>";
//  other:  "量方计算失败：<error>" when the trimmed standard output is an object with a text `error`,
//          else "量方 sidecar 异常退出：" and the first line of standard error cut to 160 characters.
// Both streams are decoded as UTF-8 with U+FFFD for invalid bytes. A repeated member name keeps its
// last value.
Result<nlohmann::json> take_reply(int exit_code, std::string_view std_out, std::string_view std_err);

// Record readers over a reply document; refusals are the command's prefix plus the codec's text.
Result<SidecarMeasurement> read_measurement_reply(const nlohmann::json& reply);         // "量方结果形状不符："
Result<SidecarPadCalibration> read_pad_calibration_reply(const nlohmann::json& reply);  // "垫高标定结果形状不符："
Result<SidecarCalibration> read_calibration_reply(const nlohmann::json& reply);         // "标定结果形状不符："
Result<SidecarDualAlignment> read_dual_alignment_reply(const nlohmann::json& reply);    // "对位结果形状不符："

// The capture reply is read member by member and never refused for its shape: success only when
// `ok` is JSON true; otherwise "采集失败：" and the text `error`, or "未知采集错误".
Result<SidecarCapture> read_capture_reply(const nlohmann::json& reply);

}  // namespace corvane::records::dim
