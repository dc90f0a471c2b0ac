/*
 * Turns the bytes of a .npy file into a small top-view picture in three stages: parsing them to
 * finite points, plotting the points into an RGB raster, and encoding the raster as base64 JPEG.
 * The parser reports unusable input as an error text, while the two drawing functions answer with
 * an empty optional when they have no picture to give. Drawing relies on the parser having dropped
 * NaN and infinite coordinates, as it does not test single points again.
 */
#include "core/dimensioning/point_clouds/point_cloud_preview.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/base/base64.hpp"
#include "core/base/jpeg.hpp"
#include "core/base/text.hpp"

namespace corvane::dimensioning {

namespace {

constexpr int kPreviewJpegQuality = 75;
// The hex escape ends after 93 because N is no hex digit, which leaves six bytes; the version byte
// follows at offset 6.
constexpr std::string_view kMagic = "\x93NUMPY";

// Builds the value byte by byte, so the result does not depend on the machine's byte order: 0x76
// 0x00 gives 118. The cast through unsigned char keeps bytes from 0x80 up from being
// sign-extended. Callers must have made sure that offset + size lies inside the view.
std::uint64_t read_le(std::string_view bytes, std::size_t offset, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

double read_element(std::string_view bytes, std::size_t offset, std::size_t size) {
  const std::uint64_t raw = read_le(bytes, offset, size);
  // Any size other than 8 is read as a 4-byte float, so callers have to pass 4 or 8.
  if (size == 8) return std::bit_cast<double>(raw);
  return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The shape tuple holds exactly two entries and the second is 3.
bool shape_is_n_by_3(std::string_view header) {
  // Empty pieces are dropped, so "(5, 3,)" passes as two entries, while "(3,)" gives one and "(5,
  // 3, 1)" gives three, and both are refused.
  const auto open = header.find('(');
  if (open == std::string_view::npos) return false;
  std::string_view inside = header.substr(open + 1);
  inside = inside.substr(0, inside.find('('));
  inside = inside.substr(0, inside.find(')'));
  std::vector<std::string_view> pieces;
  while (true) {
    const auto comma = inside.find(',');
    const std::string_view piece = text::trim_ascii_space(inside.substr(0, comma));
    if (!piece.empty()) pieces.push_back(piece);
    if (comma == std::string_view::npos) break;
    inside.remove_prefix(comma + 1);
  }
  return pieces.size() == 2 && pieces[1] == "3";
}

// Pixel index of a value over an extent: rounded half away from zero, 0 to kPreviewSide - 1.
std::size_t pixel_index(double value, double min, double extent) {
  // For a value of 5 over 0 to 10 this is 0.5 × 319 = 159.5, rounded to 160. The clamp comes
  // before the cast, because converting an out-of-range double to an integer type is undefined.
  const double scaled = std::round((value - min) / extent * static_cast<double>(kPreviewSide - 1));
  return static_cast<std::size_t>(std::clamp(scaled, 0.0, static_cast<double>(kPreviewSide - 1)));
}

std::uint8_t channel(double value) { return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0)); }

}  // namespace

Result<std::vector<CloudPoint>> read_npy_point_cloud(std::string_view bytes) {
  if (bytes.size() < 10 || !bytes.starts_with(kMagic)) return fail("点云文件不是 .npy 格式");
  const auto major = static_cast<unsigned char>(bytes[6]);
  std::size_t header_start = 10;
  std::uint64_t header_length = read_le(bytes, 8, 2);
  // Version 1 stores the header length in two bytes and later versions in four, which moves the
  // start of the header from 10 to 12.
  if (major != 1) {
    if (bytes.size() < 12) return fail(".npy 头不完整");
    header_start = 12;
    header_length = read_le(bytes, 8, 4);
  }
  // Subtracting from the size, which is at least header_start here, avoids a sum that a large
  // length could overflow.
  if (header_length > bytes.size() - header_start) return fail(".npy 头不完整");
  const std::string header = text::to_valid_utf8(bytes.substr(header_start, static_cast<std::size_t>(header_length)));

  if (contains(header, "'fortran_order': True")) return fail("点云 .npy 是 Fortran 序，预览不支持");
  std::size_t element = 0;
  // Big-endian types such as >f8 match neither pair of patterns and are refused, as read_le would
  // misread them.
  if (contains(header, "<f8") || contains(header, "|f8"))
    element = 8;
  else if (contains(header, "<f4") || contains(header, "|f4"))
    element = 4;
  else
    return fail("点云 .npy dtype 不是 f4/f8");
  if (!shape_is_n_by_3(header)) return fail("点云 .npy 形状不是 (N, 3)");

  const std::string_view data = bytes.substr(header_start + static_cast<std::size_t>(header_length));
  const std::size_t row_size = 3 * element;
  // The integer division drops an incomplete last row: 100 bytes of f4 data at 12 bytes a row give
  // 8 rows and 4 unused bytes.
  const std::size_t rows = data.size() / row_size;
  std::vector<CloudPoint> points;
  points.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t at = i * row_size;
    const CloudPoint point{read_element(data, at, element), read_element(data, at + element, element),
                           read_element(data, at + 2 * element, element)};
    if (std::isfinite(point[0]) && std::isfinite(point[1]) && std::isfinite(point[2])) points.push_back(point);
  }
  return points;
}

std::optional<std::string> point_cloud_preview_pixels(const std::vector<CloudPoint>& points) {
  // This test also has to come before front(), which needs a non-empty vector.
  if (points.size() < 10) return std::nullopt;
  CloudPoint min = points.front();
  CloudPoint max = points.front();
  for (const auto& point : points) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
      min[axis] = std::min(min[axis], point[axis]);
      max[axis] = std::max(max[axis], point[axis]);
    }
  }
  const double extent_x = max[0] - min[0];
  const double extent_y = max[1] - min[1];
  const double extent_z = max[2] - min[2];
  // Both extents are divisors in pixel_index, so a zero must not get past this line.
  if (!(extent_x > 0) || !(extent_y > 0)) return std::nullopt;
  // Finite points whose spread overflows a double would give NaN positions and colours.
  if (!std::isfinite(extent_x) || !std::isfinite(extent_y) || !std::isfinite(extent_z)) return std::nullopt;

  std::string pixels(kPreviewSide * kPreviewSide * 3, '\0');
  for (std::size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = 7;
    pixels[i + 1] = 18;
    pixels[i + 2] = 20;
  }
  for (const auto& point : points) {
    const std::size_t column = pixel_index(point[0], min[0], extent_x);
    const std::size_t row = pixel_index(point[1], min[1], extent_y);
    // Points all at one height leave no z extent to divide by and take the middle, t = 0.5, which
    // gives the colour (156, 163, 108) once channel has dropped the fraction of 156.5.
    const double t = extent_z > 0 ? std::clamp((point[2] - min[2]) / extent_z, 0.0, 1.0) : 0.5;
    // Pixels lie row by row at three bytes each: row 2, column 5 starts at (2 × 320 + 5) × 3 =
    // 1935.
    const std::size_t at = (row * kPreviewSide + column) * 3;
    pixels[at] = static_cast<char>(channel(71.0 + 171.0 * t));
    pixels[at + 1] = static_cast<char>(channel(208.0 - 90.0 * t));
    pixels[at + 2] = static_cast<char>(channel(206.0 - 196.0 * t));
  }
  return pixels;
}

std::optional<std::string> point_cloud_preview_image(const std::vector<CloudPoint>& points) {
  const auto pixels = point_cloud_preview_pixels(points);
  if (!pixels) return std::nullopt;
  const auto jpeg = encode_rgb_jpeg(*pixels, kPreviewSide, kPreviewSide, kPreviewJpegQuality);
  if (!jpeg) return std::nullopt;
  return base64_encode(*jpeg);
}

}  // namespace corvane::dimensioning
