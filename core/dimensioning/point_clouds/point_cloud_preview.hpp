#pragma once
// A small top view of a captured point cloud for the station page: the ".npy" capture file read as
// (x, y, z) points, drawn as a 320 × 320 RGB raster coloured by height and encoded as a JPEG.
// Pure functions of their input.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace corvane::dimensioning {

using CloudPoint = std::array<double, 3>;  // x, y, z

// The finite points of a C-ordered (N, 3) array of little-endian (or unordered) f4 or f8 values,
// in file order; the row count of the header is not used, trailing bytes are ignored. Errors:
// "点云文件不是 .npy 格式", ".npy 头不完整", "点云 .npy 是 Fortran 序，预览不支持",
// "点云 .npy dtype 不是 f4/f8", "点云 .npy 形状不是 (N, 3)".
Result<std::vector<CloudPoint>> read_npy_point_cloud(std::string_view bytes);

inline constexpr std::size_t kPreviewSide = 320;

// The preview pixels (row 0 first, 3 bytes a pixel): x runs left to right and y top to bottom over
// the points' extents, colour from low (71, 208, 206) to high (242, 118, 10), a later point over an
// earlier one, background (7, 18, 20). None for fewer than 10 points or a flat (or overflowing)
// extent in x or y; an overflowing z extent gives none too.
std::optional<std::string> point_cloud_preview_pixels(const std::vector<CloudPoint>& points);

// The preview as a JPEG of quality 75 in standard base64, or none (as above, or when encoding fails).
std::optional<std::string> point_cloud_preview_image(const std::vector<CloudPoint>& points);

}  // namespace corvane::dimensioning
