#pragma once
// Frames for the detector tests: each pixel from a function of its column and row, or one colour.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "core/vision/detectors/vision_detectors.hpp"

namespace corvane::testing {

// `pixel(column, row)` gives the R, G, B bytes of each pixel.
vision::DetectorFrame frame_of(std::uint32_t w, std::uint32_t h, auto pixel) {
  vision::DetectorFrame f;
  f.width = w;
  f.height = h;
  f.rgb.resize(std::size_t{w} * h * 3);
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t c = 0; c < w; ++c) {
      const std::array<std::uint8_t, 3> rgb = pixel(c, r);
      std::copy(rgb.begin(), rgb.end(), f.rgb.data() + (std::size_t{r} * w + c) * 3);
    }
  }
  return f;
}

inline vision::DetectorFrame solid_frame(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
  return frame_of(w, h, [rgb](std::uint32_t, std::uint32_t) { return rgb; });
}

// A tick time given as (possibly fractional) seconds since the Unix epoch.
inline WallTime wall_time_at(double seconds) {
  return WallTime{std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds))};
}

inline vision::DetectorFrame grey_frame(std::uint32_t w, std::uint32_t h) { return solid_frame(w, h, {128, 128, 128}); }

}  // namespace corvane::testing
