/*
 * Builds small PDFs in memory and decodes the raster stream a print produces, so tests can compare
 * the pixels sent with the page that went in. build_pdf turns TestPdfPage values into numbered
 * objects, notes each byte offset while appending, and writes the table from those offsets.
 * parse_pwg checks the sync word, then expands one page after another into PwgPage, whose pixels
 * dark_in counts.
 */
#pragma once
// Test documents for the spooler path (a tiny PDF writer) and a reader of the PWG raster it sends.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace corvane::testing {

// The defaults describe a blank, unrotated US Letter page.
struct TestPdfPage {
  double width = 612;  // points
  double height = 792;
  bool text = false;  // "Corvane Hub" in 48 pt Helvetica with its baseline at 72, height - 92
  // Written unchanged as /Rotate, which PDF requires to be a multiple of 90.
  int rotate = 0;
};

// An uncompressed PDF with a correct cross-reference table.
inline std::string build_pdf(const std::vector<TestPdfPage>& pages) {
  std::vector<std::string> objects;  // object n is objects[n - 1]
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // Objects 1 to 3 are the catalog, the page tree and the font. Page i is object 4 + 2i and its
  // content 5 + 2i, so two pages use 4, 5, 6 and 7. The push order below has to keep to this
  // numbering.
  for (std::size_t i = 0; i < pages.size(); ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto& page = pages[i];
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Rotate {} /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents {} 0 R >>",
        page.width, page.height, page.rotate, 5 + 2 * i));
    // On a 792 pt page the baseline is at 700. A page without text still gets a content object,
    // with length 0, so the numbering holds.
    std::string content = page.text ? fmt::format("BT /F1 48 Tf 72 {} Td (Corvane Hub) Tj ET", page.height - 92) : "";
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it is the position of the first digit of its "n 0
    // obj" line.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = pdf.size();
  // The count is one more than the number of objects because entry 0 heads the free list. Two
  // pages make 7 objects and a count of 8.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // An entry must be exactly 20 bytes, counting the space and line break at its end, since readers
  // find entries by multiplication.
  for (auto offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

// One-inch squares, 300 x 300 pixels at 300 dpi, keep documents of many pages cheap. The count
// must not be negative, as the cast would make it huge.
inline std::vector<TestPdfPage> small_pages(int count) {
  return std::vector<TestPdfPage>(static_cast<std::size_t>(count), TestPdfPage{72, 72, false, 0});
}

// One page of a PWG raster stream, decoded.
struct PwgPage {
  std::string media_class;
  std::uint32_t xres = 0, yres = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t bits_per_pixel = 0;
  std::uint32_t color_space = 0;
  std::vector<std::uint8_t> pixels;  // height rows of width * bytes per pixel
  int bytes_per_pixel() const { return static_cast<int>(bits_per_pixel / 8); }
  // Pixels whose every channel is below 128 inside [x0, x1) x [y0, y1).
  std::size_t dark_in(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) const {
    std::size_t count = 0;
    const int bpp = bytes_per_pixel();
    // The rectangle is clipped to the page, so a range beyond the edge adds nothing to the count.
    for (std::uint32_t y = y0; y < y1 && y < height; ++y) {
      for (std::uint32_t x = x0; x < x1 && x < width; ++x) {
        const std::uint8_t* px = &pixels[(static_cast<std::size_t>(y) * width + x) * bpp];
        bool dark = true;
        for (int c = 0; c < bpp; ++c) dark = dark && px[c] < 128;
        count += dark ? 1 : 0;
      }
    }
    return count;
  }
};

// Decodes "RaS2" streams (PackBits-like rows with line repeats); nullopt when the bytes are not one.
inline std::optional<std::vector<PwgPage>> parse_pwg(const std::string& bytes) {
  if (bytes.size() < 4 || bytes.compare(0, 4, "RaS2") != 0) return std::nullopt;
  // Reads a big-endian number. Going through uint8_t first stops bytes of 0x80 and above from
  // being sign-extended. It does no bounds check and relies on the header length test below.
  auto u32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
  };
  std::vector<PwgPage> pages;
  std::size_t pos = 4;
  while (pos < bytes.size()) {
    // A page header is 1796 bytes and must be complete before the fields at fixed offsets are
    // read.
    if (pos + 1796 > bytes.size()) return std::nullopt;
    PwgPage page;
    page.media_class = std::string(bytes.c_str() + pos);
    page.xres = u32(pos + 276);
    page.yres = u32(pos + 280);
    page.width = u32(pos + 372);
    page.height = u32(pos + 376);
    page.bits_per_pixel = u32(pos + 388);
    page.color_space = u32(pos + 400);
    pos += 1796;
    const std::size_t bpp = page.bits_per_pixel / 8;
    const std::size_t line = page.width * bpp;
    // Depths below 8 bits per pixel give bpp 0 and are refused, as is a page of zero width; the
    // row decoder works in whole bytes.
    if (bpp == 0 || line == 0) return std::nullopt;
    page.pixels.reserve(line * page.height);
    std::vector<std::uint8_t> row(line);
    std::uint32_t y = 0;
    while (y < page.height) {
      if (pos >= bytes.size()) return std::nullopt;
      // The byte holds the number of repeats less one: 0 means one row, 255 means 256.
      const std::uint32_t repeat = std::uint8_t(bytes[pos++]) + 1u;
      std::size_t filled = 0;
      while (filled < line) {
        if (pos >= bytes.size()) return std::nullopt;
        const std::uint8_t code = std::uint8_t(bytes[pos++]);
        if (code == 128) {  // rest of the line is white
          std::fill(row.begin() + filled, row.end(), 0xFF);
          filled = line;
        } else if (code < 128) {
          // Codes 0 to 127 repeat one pixel code + 1 times. Code 4 with 3 bytes per pixel reads 3
          // bytes and fills 15.
          const std::size_t count = code + 1u;
          if (pos + bpp > bytes.size() || filled + count * bpp > line) return std::nullopt;
          for (std::size_t i = 0; i < count; ++i) std::copy_n(bytes.begin() + pos, bpp, row.begin() + filled + i * bpp);
          pos += bpp;
          filled += count * bpp;
        } else {
          // Codes 129 to 255 introduce 257 - code different pixels: 254 means 3 and 129 means 128.
          const std::size_t count = 257u - code;
          if (pos + count * bpp > bytes.size() || filled + count * bpp > line) return std::nullopt;
          std::copy_n(bytes.begin() + pos, count * bpp, row.begin() + filled);
          pos += count * bpp;
          filled += count * bpp;
        }
      }
      // Stops at the page height, so a repeat count that runs past the last row adds no extra
      // rows.
      for (std::uint32_t r = 0; r < repeat && y < page.height; ++r, ++y)
        page.pixels.insert(page.pixels.end(), row.begin(), row.end());
    }
    pages.push_back(std::move(page));
  }
  // A stream that ends right after the sync word gives an empty list, not nullopt.
  return pages;
}

}  // namespace corvane::testing
