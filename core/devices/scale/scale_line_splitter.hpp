#pragma once
// The line framer of the serial scale presets, and the result type every framer shares.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane::devices {

// A frame cut off the front of a receive buffer. `consumed` (at least 1, at most the buffer's length)
// bytes are removed by the caller; an empty frame means those bytes are dropped unparsed.
struct ScaleFrame {
  std::vector<std::uint8_t> bytes;
  std::size_t consumed = 0;

  bool operator==(const ScaleFrame&) const = default;
};

// No value: more bytes are needed.
using FramerResult = std::optional<ScaleFrame>;
using Framer = FramerResult (*)(std::span<const std::uint8_t> buffer);

// Without a terminator, a buffer longer than this is given up as one frame (or discarded).
inline constexpr std::size_t kMaxUnterminatedFrame = 512;

// Cuts one line ended by LF; trailing CRs are removed from the frame, the LF is consumed.
FramerResult scale_line_splitter(std::span<const std::uint8_t> buffer);

}  // namespace corvane::devices
