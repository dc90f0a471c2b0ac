/*
 * Turns the bytes of a scale's reply into a reading. etx_framer cuts the reply at its first ETX;
 * parse_nci_frame then splits that frame at the first CR. The line in front of the CR gives number
 * and unit, the status bytes behind it give the motion flag. No state is kept between calls.
 */
#include "core/devices/scale/scale_proto_nci.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/base/text.hpp"

namespace corvane::devices {

FramerResult etx_framer(std::span<const std::uint8_t> buffer) {
  const auto etx = std::find(buffer.begin(), buffer.end(), std::uint8_t{0x03});
  if (etx == buffer.end()) {
    // A reply that never ends is noise: drop it rather than let the buffer grow.
    if (buffer.size() > kMaxUnterminatedFrame) return ScaleFrame{{}, buffer.size()};
    return std::nullopt;
  }
  // The consumed count is one more than the frame length, so the ETX does not begin the next
  // frame: three bytes "1g" ETX give a frame of 2 and a count of 3.
  return ScaleFrame{{buffer.begin(), etx}, static_cast<std::size_t>(etx - buffer.begin()) + 1};
}

std::vector<std::uint8_t> nci_status_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  for (auto b : bytes) {
    if (b != 0x0D && b != 0x0A) out.push_back(b);
  }
  return out;
}

FrameOutcome parse_nci_frame(std::span<const std::uint8_t> frame, const std::optional<std::string>&) {
  const auto cr = std::find(frame.begin(), frame.end(), std::uint8_t{0x0D});
  const auto weight_bytes = frame.first(static_cast<std::size_t>(cr - frame.begin()));
  const auto decoded = decode_utf8_lossy(weight_bytes);
  const auto line = text::trim_white(decoded);
  if (line == "?") return FrameOutcome::invalid("秤回了无法识别的命令响应");
  const auto number = find_number(line, 0);
  if (!number) return FrameOutcome::invalid(fmt::format("NCI 重量行没有数字：{}", line));
  auto unit = text::ascii_lower(text::trim_white(line.substr(number->end)));
  if (unit != "g" && unit != "lb" && unit != "kg" && unit != "oz") {
    return FrameOutcome::invalid(fmt::format("NCI 单位无法识别：{}", unit));
  }
  const auto grams = to_grams(number->value, unit);
  if (!grams) return FrameOutcome::invalid("单位无法换算");
  // Without a CR the weight line is the whole frame, and the +1 would step past its end, so
  // subspan must not run then.
  const auto status =
      cr == frame.end() ? std::vector<std::uint8_t>{} : nci_status_bytes(frame.subspan(weight_bytes.size() + 1));
  // Bit 2 of the first of the last three status bytes is the scale's motion flag.
  const bool stable = status.size() < 3 || (status[status.size() - 3] & 0x04) == 0;
  return FrameOutcome::of({std::move(unit), *grams, stable});
}

}  // namespace corvane::devices
