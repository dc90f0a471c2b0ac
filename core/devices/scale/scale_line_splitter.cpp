#include "core/devices/scale/scale_line_splitter.hpp"

#include <algorithm>

namespace corvane::devices {

FramerResult scale_line_splitter(std::span<const std::uint8_t> buffer) {
  const auto lf = std::find(buffer.begin(), buffer.end(), std::uint8_t{0x0A});
  if (lf == buffer.end()) {
    // A device that never sends LF (or CR-only endings) still gets its bytes out once the buffer is full.
    if (buffer.size() > kMaxUnterminatedFrame) {
      return ScaleFrame{{buffer.begin(), buffer.end()}, buffer.size()};
    }
    return std::nullopt;
  }
  auto end = lf;
  while (end != buffer.begin() && *(end - 1) == 0x0D) --end;
  return ScaleFrame{{buffer.begin(), end}, static_cast<std::size_t>(lf - buffer.begin()) + 1};
}

}  // namespace corvane::devices
