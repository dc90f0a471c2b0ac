// The poppler engine: page sizes, rendering at an exact pixel size, open errors, and pixel rounding.
#include "core/devices/printer/pdf_engine.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/devices/printer/spooler_transport.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/printer/spooler_test_util.hpp"

namespace corvane::devices {
namespace {

using corvane::testing::build_pdf;
using corvane::testing::TempDir;
using corvane::testing::TestPdfPage;
using corvane::testing::write_file;

TEST(PdfEngine, LocatesThePopplerEngine) {
  // Despite its name, the lookup hands back the poppler engine, as the description below shows.
  auto located = locate_pdfium();
  ASSERT_TRUE(located.has_value());
  ASSERT_NE(*located, nullptr);
  EXPECT_TRUE((*located)->describe().starts_with("poppler "));
  EXPECT_TRUE(pdf_engine_available());
}

TEST(PdfEngine, PageSizesFollowRotationAndRenderAtTheAskedSize) {
  TempDir dir;
  // The last value of each page is its rotation. The second page is stored as 595 x 842 and turned
  // by 90 degrees, so it must report 842 x 595.
  write_file(dir / "doc.pdf", build_pdf({TestPdfPage{612, 792, true, 0}, TestPdfPage{595, 842, false, 90}}));
  auto doc = poppler_engine()->open(dir / "doc.pdf");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  ASSERT_EQ((*doc)->page_count(), 2);
  auto letter = (*doc)->page_size(0);
  ASSERT_TRUE(letter.has_value());
  EXPECT_DOUBLE_EQ(letter->width, 612);
  EXPECT_DOUBLE_EQ(letter->height, 792);
  auto turned = (*doc)->page_size(1);
  ASSERT_TRUE(turned.has_value());
  EXPECT_DOUBLE_EQ(turned->width, 842);
  EXPECT_DOUBLE_EQ(turned->height, 595);

  // This is the letter page at 300 dpi: 612 / 72 * 300 = 2550 and 792 / 72 * 300 = 3300.
  auto bitmap = (*doc)->render(0, 2550, 3300);
  ASSERT_TRUE(bitmap.has_value()) << bitmap.error();
  EXPECT_EQ(bitmap->width, 2550);
  EXPECT_EQ(bitmap->height, 3300);
  // Four bytes per pixel and no padding between rows. The check has to stop the test on failure,
  // because the pixel lookup below indexes the buffer without a bounds check.
  ASSERT_EQ(bitmap->rgba.size(), std::size_t{2550} * 3300 * 4);
  // Paper is opaque white; the text line is dark.
  auto at = [&](int x, int y) { return &bitmap->rgba[(static_cast<std::size_t>(y) * 2550 + x) * 4]; };
  EXPECT_EQ(at(10, 3000)[0], 255);
  EXPECT_EQ(at(10, 3000)[3], 255);
  int dark = 0;
  // Counting dark pixels in a band near the top, not comparing glyphs, keeps the test independent
  // of the font and its smoothing.
  for (int y = 200; y < 440; ++y)
    for (int x = 250; x < 2550; ++x) dark += at(x, y)[0] < 128 ? 1 : 0;
  EXPECT_GT(dark, 2000);

  // Keeping the page's proportions at width 100 would give a height of about 70.7, so 70 shows
  // that the asked size is used as it is.
  auto sideways = (*doc)->render(1, 100, 70);
  ASSERT_TRUE(sideways.has_value()) << sideways.error();
  EXPECT_EQ(sideways->width, 100);
  EXPECT_EQ(sideways->height, 70);
  // The document has pages 0 and 1; the first index past the end gives an error, not a size.
  EXPECT_FALSE((*doc)->page_size(2).has_value());
}

TEST(PdfEngine, OpenFailuresCarryPopplersText) {
  TempDir dir;
  // Three ways to fail: a PDF header whose object is cut off, a file with no PDF header, and a
  // name that is never written.
  write_file(dir / "cut.pdf", "%PDF-1.4\n1 0 obj\n<< /Type /Catalog");
  write_file(dir / "text.pdf", "just some words\n");
  for (const char* name : {"cut.pdf", "text.pdf", "absent.pdf"}) {
    auto doc = poppler_engine()->open(dir / name);
    ASSERT_FALSE(doc.has_value()) << name;
    EXPECT_FALSE(doc.error().empty()) << name;
  }
}

TEST(PdfEngine, PointsToPixelsAt300Dpi) {
  // The result is points * 300 / 72, rounded and then raised to at least 1. So 595 gives 2479.17
  // and becomes 2479, while 0.1 gives 0.42, rounds to 0 and becomes 1. Zero, negative and NaN
  // sizes also end at 1, so a bitmap side is never empty.
  const std::vector<std::pair<double, std::int64_t>> cases = {
      {612, 2550},    {792, 3300},
      {595, 2479},    {842, 3508},
      {72, 300},      {0.1, 1},
      {0, 1},         {-5, 1},
      {0.12, 1},  // 0.5 pixel rounds away from zero
      {14400, 60000}, {std::numeric_limits<double>::quiet_NaN(), 1},
  };
  for (auto [points, pixels] : cases) EXPECT_EQ(points_to_pixels(points), pixels) << points;
  // Values beyond the integer range stop at its maximum; converting such a double directly would
  // be undefined behaviour.
  EXPECT_EQ(points_to_pixels(std::numeric_limits<double>::infinity()), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(points_to_pixels(1e300), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace corvane::devices
