/*
 * Builds .npy files byte by byte, runs them through the point cloud reader, and checks the preview
 * drawn from point lists. A test file is npy_header() around the text of dict(), followed by
 * packed rows from f4_rows() or f8_rows(), so header and data can be made to disagree on purpose.
 * The preview tests mostly skip the reader and inspect raw RGB pixels. The last one decodes the
 * finished JPEG again, where colours can only be compared roughly.
 */
#include "core/dimensioning/point_clouds/point_cloud_preview.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include "core/base/base64.hpp"

using namespace corvane::dimensioning;

namespace {

constexpr double kPreviewNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kPreviewInf = std::numeric_limits<double>::infinity();

// Writes the lowest byte first by shifting, so the result does not depend on the byte order of the
// machine. For example, 1000 (0x3e8) in two bytes becomes e8 03.
void put_le(std::string& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The header length takes two bytes in format version 1 and four bytes in later versions. The
// header is not padded to an alignment, so the reader has to rely on the stored length.
std::string npy_header(int major, const std::string& header) {
  std::string out = "\x93NUMPY";
  out.push_back(static_cast<char>(major));
  out.push_back('\0');
  put_le(out, header.size(), major == 1 ? 2 : 4);
  return out + header;
}

// Shape and order are inserted as raw text, which lets tests pass spellings and shapes that NumPy
// itself would not write.
std::string dict(const std::string& descr, const std::string& shape, const std::string& order = "False") {
  return "{'descr': '" + descr + "', 'fortran_order': " + order + ", 'shape': " + shape + ", }          \n";
}

std::string f4_rows(const std::vector<std::array<float, 3>>& rows) {
  std::string out;
  for (const auto& row : rows) {
    for (const float v : row) {
      std::uint32_t bits;
      // Copying the bits into an integer of the same size avoids reading a float through an
      // integer pointer, which is undefined behaviour.
      std::memcpy(&bits, &v, 4);
      put_le(out, bits, 4);
    }
  }
  return out;
}

std::string f8_rows(const std::vector<CloudPoint>& rows) {
  std::string out;
  for (const auto& row : rows) {
    for (const double v : row) {
      std::uint64_t bits;
      std::memcpy(&bits, &v, 8);
      put_le(out, bits, 8);
    }
  }
  return out;
}

// Pixels lie row by row, three bytes each. The cast matters where char is signed: a channel of 208
// would otherwise read as a negative number.
std::array<std::uint8_t, 3> pixel(const std::string& pixels, std::size_t row, std::size_t column) {
  const std::size_t at = (row * kPreviewSide + column) * 3;
  return {static_cast<std::uint8_t>(pixels[at]), static_cast<std::uint8_t>(pixels[at + 1]),
          static_cast<std::uint8_t>(pixels[at + 2])};
}

constexpr std::array<std::uint8_t, 3> kBackground{7, 18, 20};

// Ten points spread over the square (0, 0)-(10, 10) at the given height.
std::vector<CloudPoint> spread(double z) {
  // The points run along the falling diagonal from (0, 10) to (10, 0), so both extents are exactly
  // 10 and no two points share a pixel. Ten is also the smallest count that gives a preview.
  std::vector<CloudPoint> points;
  for (int i = 0; i < 10; ++i)
    points.push_back({static_cast<double>(i) * 10.0 / 9.0, static_cast<double>(9 - i) * 10.0 / 9.0, z});
  return points;
}

TEST(NpyPointCloud, ReadsVersion2F4Rows) {
  std::vector<std::array<float, 3>> rows;
  for (int i = 0; i < 1000; ++i) rows.push_back({0.1f * static_cast<float>(i), -2.5f, 1e-3f});
  auto points = read_npy_point_cloud(npy_header(2, dict("<f4", "(1000, 3)")) + f4_rows(rows));
  ASSERT_TRUE(points) << points.error().text;
  ASSERT_EQ(points->size(), 1000u);
  // The expected value is multiplied as float and then widened, as the file holds it. Comparing
  // with the double 0.7 would fail.
  EXPECT_EQ((*points)[7][0], static_cast<double>(0.1f * 7.0f));
  EXPECT_EQ((*points)[999][1], -2.5);
  EXPECT_EQ((*points)[3][2], static_cast<double>(1e-3f));
}

TEST(NpyPointCloud, UsesTheDataNotTheHeaderRowCount) {
  const std::vector<CloudPoint> rows(500, CloudPoint{1.0, 2.0, 3.0});
  // The header promises 1000 rows but 500 follow. The five extra bytes are less than one 24-byte
  // row and are ignored.
  auto points = read_npy_point_cloud(npy_header(1, dict("<f8", "(1000, 3)")) + f8_rows(rows) + "tail!");
  ASSERT_TRUE(points) << points.error().text;
  EXPECT_EQ(points->size(), 500u);

  // f8 wins when the header names both; "|" (no byte order) is accepted.
  auto both = read_npy_point_cloud(npy_header(1, dict("<f8", "(2, 3)") + "'<f4'") + f8_rows({{1, 2, 3}, {4, 5, 6}}));
  ASSERT_TRUE(both) << both.error().text;
  // Read as f4, the same 48 bytes would give four rows with other values, so this last row proves
  // that f8 was used.
  EXPECT_EQ(both->back(), (CloudPoint{4, 5, 6}));
  auto unordered = read_npy_point_cloud(npy_header(3, dict("|f4", "(1,3)")) + f4_rows({{1, 2, 3}}));
  ASSERT_TRUE(unordered) << unordered.error().text;
  EXPECT_EQ(unordered->size(), 1u);
}

TEST(NpyPointCloud, RefusesOtherFiles) {
  const std::string f4 = dict("<f4", "(1000, 3)");
  // The claimed header length is the largest 32-bit value. Adding the 12 bytes before the header
  // would wrap in 32-bit arithmetic and could make the file look complete.
  std::string huge_header = "\x93NUMPY\x02";
  huge_header.push_back('\0');
  put_le(huge_header, 0xffffffffu, 4);
  huge_header += "{'descr': '<f4'}";
  // The explicit string lengths below keep the zero bytes that a plain literal would stop at. A
  // version 1 file needs 10 bytes before its header and version 2 needs 12, so the cases with 9
  // and 11 bytes each end one byte short.
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {std::string("\x93NUMPY\x01\x00\x00", 9), "点云文件不是 .npy 格式"},
      {std::string("\x93NUMPX\x01\x00\x10\x00", 10) + f4, "点云文件不是 .npy 格式"},
      {std::string("\x93NUMPY\x02\x00\x10\x00\x00", 11), ".npy 头不完整"},
      {npy_header(1, f4).substr(0, 30), ".npy 头不完整"},
      {huge_header, ".npy 头不完整"},
      {npy_header(1, dict("<f4", "(1000, 3)", "True")), "点云 .npy 是 Fortran 序，预览不支持"},
      {npy_header(1, dict(">f8", "(1000, 3)")), "点云 .npy dtype 不是 f4/f8"},
      {npy_header(1, dict("<i4", "(1000, 3)")), "点云 .npy dtype 不是 f4/f8"},
      {npy_header(1, dict("<f4", "(1000, 3, 1)")), "点云 .npy 形状不是 (N, 3)"},
      {npy_header(1, dict("<f4", "(3,)")), "点云 .npy 形状不是 (N, 3)"},
      {npy_header(1, dict("<f4", "(1000, 4)")), "点云 .npy 形状不是 (N, 3)"},
      {npy_header(1, "{'descr': '<f4', 'shape': [1000, 3]}"), "点云 .npy 形状不是 (N, 3)"},
  };
  for (const auto& c : cases) {
    auto points = read_npy_point_cloud(c.bytes);
    ASSERT_FALSE(points) << c.error;
    EXPECT_EQ(points.error().text, c.error);
  }
  // A complete header without any rows is not an error; it gives an empty cloud.
  auto empty = read_npy_point_cloud(npy_header(1, f4));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(NpyPointCloud, DropsRowsWithNonFiniteValuesBeforeTheMinimum) {
  std::vector<CloudPoint> rows = spread(1.0);
  // Nine good rows remain and three bad ones follow, one for each coordinate. Twelve rows are in
  // the file, but the nine that survive are too few for a preview.
  rows.pop_back();
  rows.push_back({kPreviewNan, 1, 1});
  rows.push_back({1, kPreviewInf, 1});
  rows.push_back({1, 1, -kPreviewInf});
  auto nine = read_npy_point_cloud(npy_header(1, dict("<f8", "(12, 3)")) + f8_rows(rows));
  ASSERT_TRUE(nine) << nine.error().text;
  EXPECT_EQ(nine->size(), 9u);
  EXPECT_FALSE(point_cloud_preview_pixels(*nine));

  // The tenth finite point reaches the minimum, although the bad rows are still in the file.
  rows.push_back({5, 5, 1});
  auto ten = read_npy_point_cloud(npy_header(1, dict("<f8", "(13, 3)")) + f8_rows(rows));
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->size(), 10u);
  EXPECT_TRUE(point_cloud_preview_pixels(*ten));
}

TEST(PointCloudPreview, FlatOrOverflowingExtentsGiveNoImage) {
  // Ten points are enough, so the missing image comes from the x extent of zero; the next block
  // does the same for y. Equal heights are no obstacle, as the test after this one shows.
  std::vector<CloudPoint> vertical;
  for (int i = 0; i < 10; ++i) vertical.push_back({2.0, static_cast<double>(i), 1.0});
  EXPECT_FALSE(point_cloud_preview_pixels(vertical));
  EXPECT_FALSE(point_cloud_preview_image(vertical));
  std::vector<CloudPoint> horizontal;
  for (int i = 0; i < 10; ++i) horizontal.push_back({static_cast<double>(i), 2.0, 1.0});
  EXPECT_FALSE(point_cloud_preview_pixels(horizontal));

  std::vector<CloudPoint> huge = spread(0.0);
  // Each coordinate is finite, but their difference of 3.4e308 exceeds the range of a double and
  // becomes infinite, so no scale can be derived.
  huge[0] = {-1.7e308, 0, 0};
  huge[1] = {1.7e308, 0, 0};
  EXPECT_FALSE(point_cloud_preview_pixels(huge));
}

TEST(PointCloudPreview, EqualHeightsPaintTheMiddleColour) {
  const auto pixels = point_cloud_preview_pixels(spread(0.7));
  ASSERT_TRUE(pixels);
  ASSERT_EQ(pixels->size(), kPreviewSide * kPreviewSide * 3);
  // Counting the painted pixels shows that each of the ten points colours exactly one pixel and
  // that nothing else is drawn.
  std::size_t plotted = 0;
  for (std::size_t row = 0; row < kPreviewSide; ++row) {
    for (std::size_t column = 0; column < kPreviewSide; ++column) {
      const auto colour = pixel(*pixels, row, column);
      if (colour == kBackground) continue;
      ++plotted;
      EXPECT_EQ(colour, (std::array<std::uint8_t, 3>{156, 163, 108})) << row << "," << column;
    }
  }
  EXPECT_EQ(plotted, 10u);
}

TEST(PointCloudPreview, PlacesPointsByTheirExtents) {
  // Positions scale to 0..319, so x = 5 gives 5 / 10 * 319 = 159.5. The last four points only lift
  // the count above the minimum of ten.
  std::vector<CloudPoint> points = {
      {10, 10, 4},   // max x, max y, highest: bottom right, orange
      {0, 0, 2},     // min x, min y, lowest: top left, cyan-green
      {5, 2.5, 3},   // column 159.5 -> 160, row 79.75 -> 80, t = 0.5
      {0, 10, 2.2},  // bottom left
      {10, 0, 2.2},  // top right
      {5, 5, 9},     // overwritten by the next point
      {5, 5, 3},     // t = 0.5 wins on the same pixel
      {2, 2, 3},    {3, 3, 3}, {4, 4, 3}, {7, 7, 3},
  };
  // With a height of 9 the range would be 2..9, and a point at 3 would get t = 1/7 instead of 0.5.
  // At 4 this point still has a different colour from the one that overwrites it, so the drawing
  // order stays visible.
  points[5][2] = 4;  // keep the z extent 2..4
  const auto pixels = point_cloud_preview_pixels(points);
  ASSERT_TRUE(pixels);
  using Rgb = std::array<std::uint8_t, 3>;
  EXPECT_EQ(pixel(*pixels, 0, 0), (Rgb{71, 208, 206}));
  EXPECT_EQ(pixel(*pixels, 319, 319), (Rgb{242, 118, 10}));
  EXPECT_EQ(pixel(*pixels, 80, 160), (Rgb{156, 163, 108}));
  // The neighbour stays background, so 159.5 was rounded up and a point does not spread over two
  // columns.
  EXPECT_EQ(pixel(*pixels, 80, 159), kBackground);
  EXPECT_EQ(pixel(*pixels, 160, 160), (Rgb{156, 163, 108}));
  // t = 0.1: 71 + 17.1, 208 - 9, 206 - 19.6, fractions dropped.
  EXPECT_EQ(pixel(*pixels, 319, 0), (Rgb{88, 199, 186}));
  EXPECT_EQ(pixel(*pixels, 0, 319), (Rgb{88, 199, 186}));
}

TEST(PointCloudPreview, ImageIsA320SquareJpegInBase64) {
  const auto image = point_cloud_preview_image(spread(1.0));
  ASSERT_TRUE(image);
  auto jpeg = corvane::base64_decode(*image);
  ASSERT_TRUE(jpeg) << jpeg.error().text;
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  ASSERT_EQ(tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size(), &width,
                                &height, &subsamp, &colorspace),
            0);
  std::vector<unsigned char> rgb(320 * 320 * 3);
  // A pitch of 0 means tightly packed rows of 320 * 3 bytes, which matches the size of the buffer.
  EXPECT_EQ(tjDecompress2(handle, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size(), rgb.data(), 320,
                          0, 320, TJPF_RGB, 0),
            0);
  tjDestroy(handle);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 320);
  // A background corner survives compression within a few levels.
  EXPECT_NEAR(rgb[(160 * 320 + 5) * 3 + 1], 18, 6);
}

}  // namespace
