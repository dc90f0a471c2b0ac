/*
 * Cuts and parses CAS scale output in two layouts: a 22-byte frame with fields at fixed offsets,
 * and a comma-separated line of free length. The framer tries the fixed layout first and leaves
 * the rest to the shared line splitter; the parser makes the same choice again from the frame's
 * size and commas. Both paths check the status header and end in one conversion to grams.
 */
#include "core/devices/scale/scale_proto_cas.hpp"

#include <fmt/core.h>

#include "core/base/text.hpp"

namespace corvane::devices {
namespace {

constexpr std::size_t kCasFixedFrame = 22;

// Decodes the half-open byte range [from, to), so 10 to 18 is eight bytes. The range must lie
// inside the frame, since subspan does not check it.
std::string slice_text(std::span<const std::uint8_t> frame, std::size_t from, std::size_t to) {
  return decode_utf8_lossy(frame.subspan(from, to - from));
}

// Expects a header already narrowed to ST or US; only ST marks the reading stable. The reading
// keeps the scale's own unit beside the weight in grams.
FrameOutcome cas_reading(std::string_view header, double value, std::string unit) {
  const auto grams = to_grams(value, unit);
  if (!grams) return FrameOutcome::invalid(fmt::format("CAS 单位无法换算：{}", unit));
  return FrameOutcome::of({std::move(unit), *grams, header == "ST"});
}

FrameOutcome parse_fixed(std::span<const std::uint8_t> frame) {
  const auto header = slice_text(frame, 0, 2);
  // Tested before the weight field, so an overload frame needs no readable number.
  if (header == "OL") return FrameOutcome::overload();
  if (header != "ST" && header != "US") return FrameOutcome::invalid(fmt::format("CAS 状态头无法识别：{}", header));
  const auto weight_text = slice_text(frame, 10, 18);
  const auto trimmed = text::trim_white(weight_text);
  const auto value = parse_decimal(trimmed);
  if (!value) return FrameOutcome::invalid(fmt::format("CAS 数据字段不是数字：{}", trimmed));
  return cas_reading(header, *value, text::ascii_lower(text::trim_white(slice_text(frame, 18, 20))));
}

FrameOutcome parse_free(std::span<const std::uint8_t> frame) {
  const auto decoded = decode_utf8_lossy(frame);
  const auto line = text::trim_white(decoded);
  const auto first_comma = line.find(',');
  const auto second_comma = first_comma == std::string_view::npos ? first_comma : line.find(',', first_comma + 1);
  if (second_comma == std::string_view::npos) return FrameOutcome::invalid(fmt::format("CAS 帧字段不全：{}", line));
  const auto header = line.substr(0, first_comma);
  if (header == "OL") return FrameOutcome::overload();
  if (header != "ST" && header != "US") return FrameOutcome::invalid(fmt::format("CAS 状态头无法识别：{}", header));
  const auto data = line.substr(second_comma + 1);
  // For "ST,GS,12.5 KG" the data is "12.5 KG"; the text after the number, trimmed and lowercased,
  // gives the unit "kg".
  const auto number = find_number(data, 0);
  if (!number) return FrameOutcome::invalid(fmt::format("CAS 数据没有数字：{}", data));
  return cas_reading(header, number->value, text::ascii_lower(text::trim_white(data.substr(number->end))));
}

bool is_fixed_frame(std::span<const std::uint8_t> bytes) {
  // The size test comes first and protects the indexing here and in cas_framer. Bytes 6 and 8 are
  // left unchecked and may hold any value.
  return bytes.size() >= kCasFixedFrame && bytes[2] == ',' && bytes[5] == ',' && bytes[9] == ',';
}

}  // namespace

FramerResult cas_framer(std::span<const std::uint8_t> buffer) {
  // Must run before the line splitter, which would cut at a 0x0A in byte 6 or 8 and would strip
  // the CR LF that the 22-byte size counts.
  if (is_fixed_frame(buffer) && buffer[7] == ',' && buffer[20] == 0x0D && buffer[21] == 0x0A) {
    return ScaleFrame{{buffer.begin(), buffer.begin() + kCasFixedFrame}, kCasFixedFrame};
  }
  return scale_line_splitter(buffer);
}

FrameOutcome parse_cas_frame(std::span<const std::uint8_t> frame, const std::optional<std::string>&) {
  if (frame.size() == kCasFixedFrame && is_fixed_frame(frame)) return parse_fixed(frame);
  return parse_free(frame);
}

}  // namespace corvane::devices
