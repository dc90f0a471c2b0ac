/*
 * Turns the output of a finished sidecar process into typed results or one error text. take_reply
 * comes first: from the exit code and both output streams it yields parsed JSON. That value then
 * goes to the reader for the kind of job, which maps it onto a record. The measurement,
 * calibration and alignment readers check the shape only, so a record with `ok` false still comes
 * back as a success and the caller must look at `ok`; read_capture_reply turns that case into an
 * error itself.
 */
#include "core/records/sidecar_reply.hpp"

#include "core/base/json_reader.hpp"
#include "core/base/text.hpp"
#include "core/platform/process.hpp"

namespace corvane::records::dim {

using codec::kDefault;

const codec::RecordInfo& describe(codec::Tag<SidecarEvidenceImage>) {
  static const codec::RecordInfo info = codec::record<SidecarEvidenceImage>("SidecarEvidenceImage")
                                            .field("width", &SidecarEvidenceImage::width)
                                            .field("height", &SidecarEvidenceImage::height)
                                            .field("rgb_b64", &SidecarEvidenceImage::rgb_b64);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<SidecarEvidence>) {
  static const codec::RecordInfo info = codec::record<SidecarEvidence>("SidecarEvidence", kDefault)
                                            .field("rgb", &SidecarEvidence::rgb)
                                            .field("depth", &SidecarEvidence::depth);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<SidecarMeasurement>) {
  // The first six elements of the array form are required (the optional floats may be null there);
  // the last five may be left off.
  static const codec::RecordInfo info = codec::record<SidecarMeasurement>("SidecarMeasurement")
                                            .field("ok", &SidecarMeasurement::ok)
                                            .field("length_mm", &SidecarMeasurement::length_mm)
                                            .field("width_mm", &SidecarMeasurement::width_mm)
                                            .field("height_mm", &SidecarMeasurement::height_mm)
                                            .field("true_volume_cm3", &SidecarMeasurement::true_volume_cm3)
                                            .field("confidence", &SidecarMeasurement::confidence)
                                            .field("tilt_deg", &SidecarMeasurement::tilt_deg, kDefault)
                                            .field("flags", &SidecarMeasurement::flags, kDefault)
                                            .field("reject_reason", &SidecarMeasurement::reject_reason, kDefault)
                                            .field("diagnostics", &SidecarMeasurement::diagnostics, kDefault)
                                            .field("evidence", &SidecarMeasurement::evidence, kDefault);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<SidecarPadCalibration>) {
  // The default is record-wide and `ok` alone is set back to required: a refusal may leave out the
  // numbers, but a reply without `ok` does not read.
  static const codec::RecordInfo info = codec::record<SidecarPadCalibration>("SidecarPadCalibration", kDefault)
                                            .field("ok", &SidecarPadCalibration::ok, codec::kRequired)
                                            .field("pad_height_mm", &SidecarPadCalibration::pad_height_mm)
                                            .field("pad_tilt_deg", &SidecarPadCalibration::pad_tilt_deg)
                                            .field("reject_reason", &SidecarPadCalibration::reject_reason)
                                            .field("diagnostics", &SidecarPadCalibration::diagnostics);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<SidecarCalibration>) {
  static const codec::RecordInfo info = codec::record<SidecarCalibration>("SidecarCalibration", kDefault)
                                            .field("ok", &SidecarCalibration::ok, codec::kRequired)
                                            .field("scale", &SidecarCalibration::scale)
                                            .field("max_err_after_mm", &SidecarCalibration::max_err_after_mm)
                                            .field("max_err_before_mm", &SidecarCalibration::max_err_before_mm)
                                            .field("reject_reason", &SidecarCalibration::reject_reason);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<SidecarDualAlignment>) {
  static const codec::RecordInfo info = codec::record<SidecarDualAlignment>("SidecarDualAlignment", kDefault)
                                            .field("ok", &SidecarDualAlignment::ok, codec::kRequired)
                                            .field("rotation_ba", &SidecarDualAlignment::rotation_ba)
                                            .field("translation_ba", &SidecarDualAlignment::translation_ba)
                                            .field("rotation_station", &SidecarDualAlignment::rotation_station)
                                            .field("translation_station", &SidecarDualAlignment::translation_station)
                                            .field("residual_mm", &SidecarDualAlignment::residual_mm)
                                            .field("per_position_err_mm", &SidecarDualAlignment::per_position_err_mm)
                                            .field("board_height_m", &SidecarDualAlignment::board_height_m)
                                            .field("reject_reason", &SidecarDualAlignment::reject_reason);
  return info;
}

namespace {

// Counted in code points, not bytes: 160 characters of three bytes each make 480 bytes.
constexpr std::size_t kStderrChars = 160;

// The last line of the output; one final line break belongs to that line, a second one opens an
// empty last line.
std::string_view last_line(std::string_view text) {
  // The two-byte break is tested first; otherwise "\r\n" would lose only its "\n" and the "\r"
  // would stay on the line.
  if (text.ends_with("\r\n"))
    text.remove_suffix(2);
  else if (text.ends_with('\n'))
    text.remove_suffix(1);
  const auto lf = text.rfind('\n');
  // For "log\n{}\r\n" the text is now "log\n{}" and the part after the last break is "{}"; for
  // "{}\n\n" one break is left and the result is empty.
  return lf == std::string_view::npos ? text : text.substr(lf + 1);
}

// The first line of valid UTF-8 text, cut to `limit` code points.
std::string first_line_cut(std::string_view text, std::size_t limit) {
  // Without a line break find gives npos, and substr then keeps the whole text.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;  // continuation byte
    // Tested at the first byte of a character and before counting it, so the cut never splits one.
    // With limit 2, "aéb" has its characters at bytes 0, 1-2 and 3; at i = 3 two are counted and
    // the first three bytes are returned. A line of exactly `limit` characters comes back whole.
    if (chars == limit) return std::string(line.substr(0, i));
    ++chars;
  }
  return std::string(line);
}

// The codec's error text follows `prefix`, which says what kind of result had the wrong shape. T
// appears only in the return type, so each caller has to name it.
template <class T>
Result<T> read_reply(const nlohmann::json& reply, std::string_view prefix) {
  auto record = codec::from_json_value<T>(reply);
  if (!record) return fail(std::string(prefix) + record.error().text);
  return record;
}

}  // namespace

Result<nlohmann::json> take_reply(int exit_code, std::string_view std_out, std::string_view std_err) {
  const std::string out = text::to_valid_utf8(std_out);
  if (exit_code == 0) {
    // On exit code 0 only the last line has to be JSON, so the sidecar may print other lines
    // before it.
    auto reply = codec::parse_json(last_line(out));
    if (!reply) return fail("量方 sidecar 输出解析失败：" + reply.error().text);
    return reply;
  }
  // On any other exit code the whole output, not its last line, must be one JSON object with a
  // text `error`. With log lines ahead of it the parse fails and the error stream is used instead.
  if (auto reply = codec::parse_json(text::trim_json_space(out)); reply && reply->is_object()) {
    const auto error = reply->find("error");
    if (error != reply->end() && error->is_string()) {
      return fail("量方计算失败：" + error->get<std::string>());
    }
  }
  // The conversion comes first because first_line_cut finds characters by their leading bytes and
  // needs valid UTF-8. An empty error stream leaves the message with its prefix alone.
  return fail("量方 sidecar 异常退出：" + first_line_cut(text::to_valid_utf8(std_err), kStderrChars));
}

Result<SidecarMeasurement> read_measurement_reply(const nlohmann::json& reply) {
  return read_reply<SidecarMeasurement>(reply, "量方结果形状不符：");
}

Result<SidecarPadCalibration> read_pad_calibration_reply(const nlohmann::json& reply) {
  return read_reply<SidecarPadCalibration>(reply, "垫高标定结果形状不符：");
}

Result<SidecarCalibration> read_calibration_reply(const nlohmann::json& reply) {
  return read_reply<SidecarCalibration>(reply, "标定结果形状不符：");
}

Result<SidecarDualAlignment> read_dual_alignment_reply(const nlohmann::json& reply) {
  return read_reply<SidecarDualAlignment>(reply, "对位结果形状不符：");
}

Result<SidecarCapture> read_capture_reply(const nlohmann::json& reply) {
  const auto member = [&reply](const char* name) -> const nlohmann::json* {
    if (!reply.is_object()) return nullptr;
    const auto it = reply.find(name);
    return it == reply.end() ? nullptr : &*it;
  };
  // Only the boolean true counts as success; 1 or "true" goes on to the error paths below.
  if (const auto* ok = member("ok"); ok && ok->is_boolean() && ok->get<bool>()) {
    const auto* simulated = member("simulated");
    // A missing or mistyped `simulated` counts as false and does not fail the capture.
    return SidecarCapture{.simulated = simulated && simulated->is_boolean() && simulated->get<bool>()};
  }
  const auto* error = member("error");
  if (error && error->is_string()) return fail("采集失败：" + error->get<std::string>());
  // Reached when there is no text under `error`, which includes a reply that is not an object.
  return fail("采集失败：未知采集错误");
}

}  // namespace corvane::records::dim
