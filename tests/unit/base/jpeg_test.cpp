// The libjpeg-turbo wrapper: encode and decode round trips, pictures made by ImageMagick
// (progressive, greyscale) and ffmpeg (MJPEG, against a bare libjpeg-turbo decode), a decoder kept
// across pictures, and the size cap against forged headers.
#include "core/base/jpeg.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/platform/process.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/test_support.hpp"

namespace corvane {
namespace {

// A smooth colour gradient, easy on JPEG.
std::string gradient(std::uint32_t w, std::uint32_t h) {
  std::string pixels;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      pixels.push_back(static_cast<char>(x * 255 / w));
      pixels.push_back(static_cast<char>(y * 255 / h));
      pixels.push_back(static_cast<char>(128));
    }
  }
  return pixels;
}

// The largest difference of one sample between the two pictures.
int max_difference(std::string_view a, std::span<const std::uint8_t> b) {
  int most = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    most = std::max(most, std::abs(int(static_cast<unsigned char>(a[i])) - int(b[i])));
  }
  return most;
}

// The frame header (SOF0 or SOF2) of a JPEG: its marker byte, height, width and component count.
struct FrameHeader {
  unsigned marker = 0;
  std::size_t at = 0;
  unsigned components = 0;
};
std::optional<FrameHeader> frame_header(std::string_view jpeg) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(jpeg[k]); };
    if (byte(i) == 0xFF && (byte(i + 1) == 0xC0 || byte(i + 1) == 0xC2))
      return FrameHeader{byte(i + 1), i, byte(i + 9)};
  }
  return std::nullopt;
}

TEST(Jpeg, EncodedPicturesDecodeToTheirSizeWithinJpegError) {
  const std::string pixels = gradient(64, 48);
  const auto jpeg = encode_rgb_jpeg(pixels, 64, 48, 75);
  ASSERT_TRUE(jpeg);
  const auto image = decode_jpeg_rgb(*jpeg);
  ASSERT_TRUE(image) << image.error().text;
  EXPECT_EQ(image->width, 64u);
  EXPECT_EQ(image->height, 48u);
  ASSERT_EQ(image->pixels.size(), pixels.size());
  EXPECT_LE(max_difference(pixels, image->pixels), 24);

  // A higher quality gives a larger file of the same picture.
  const auto finer = encode_rgb_jpeg(pixels, 64, 48, 95);
  ASSERT_TRUE(finer);
  EXPECT_GT(finer->size(), jpeg->size());
}

TEST(Jpeg, EncodingRefusesAWrongByteCountOrSize) {
  const std::string pixels = gradient(4, 4);
  EXPECT_FALSE(encode_rgb_jpeg(pixels.substr(1), 4, 4, 75));
  EXPECT_FALSE(encode_rgb_jpeg(pixels + "x", 4, 4, 75));
  EXPECT_FALSE(encode_rgb_jpeg(pixels, 1ull << 40, 1ull << 40, 75));  // width × height × 3 overflows
  EXPECT_FALSE(encode_rgb_jpeg("", 0, 4, 75));
}

TEST(Jpeg, ProgressiveAndGreyPicturesOfImageMagickComeOutAsRgb) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> options;
    unsigned marker;
    unsigned components;
  };
  const std::vector<Case> cases{
      {"progressive.jpg", {"-size", "64x48", "gradient:red-blue", "-interlace", "Plane"}, 0xC2, 3},
      {"grey.jpg", {"-size", "64x48", "gradient:white-black", "-colorspace", "Gray", "-type", "Grayscale"}, 0xC0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Command convert{.program = "convert", .args = c.options};
    convert.args.push_back((dir / c.name).string());
    const auto made = platform::run(convert, std::chrono::seconds{60});
    ASSERT_TRUE(made && made->success()) << (made ? made->std_err : made.error().text);
    const std::string jpeg = testing::read_file(dir / c.name);
    // The file is the kind of JPEG the case is about.
    const auto header = frame_header(jpeg);
    ASSERT_TRUE(header);
    ASSERT_EQ(header->marker, c.marker);
    ASSERT_EQ(header->components, c.components);

    const auto image = decode_jpeg_rgb(jpeg);
    ASSERT_TRUE(image) << image.error().text;
    EXPECT_EQ(image->width, 64u);
    EXPECT_EQ(image->height, 48u);
    ASSERT_EQ(image->pixels.size(), std::size_t{64} * 48 * 3);
    const auto at = [&](std::size_t pixel, int channel) { return int(image->pixels[pixel * 3 + channel]); };
    const std::size_t top = 32;               // row 0
    const std::size_t bottom = 47 * 64 + 32;  // last row
    if (c.components == 1) {
      for (std::size_t p : {top, bottom}) {
        EXPECT_EQ(at(p, 0), at(p, 1));
        EXPECT_EQ(at(p, 1), at(p, 2));
      }
      EXPECT_GT(at(top, 0), 200);
      EXPECT_LT(at(bottom, 0), 55);
    } else {
      EXPECT_GT(at(top, 0), 200);  // red on top
      EXPECT_LT(at(top, 2), 55);
      EXPECT_GT(at(bottom, 2), 200);  // blue at the bottom
      EXPECT_LT(at(bottom, 0), 55);
    }
  }
}

TEST(Jpeg, BrokenDataFailsWithTheDecodersMessage) {
  for (const std::string& bytes : {std::string("\xFF\xD8\xFF\xD9"), std::string(), std::string("not a jpeg")}) {
    const auto image = decode_jpeg_rgb(bytes);
    ASSERT_FALSE(image);
    EXPECT_FALSE(image.error().text.empty());
  }
}

// What libjpeg-turbo gives for `jpeg` on its own: a fresh handle, a zeroed buffer. `pixels` is
// empty and `message` the decoder's text when it fails.
struct BareDecode {
  std::vector<std::uint8_t> pixels;
  std::string message;
};
BareDecode bare_decode(const std::string& jpeg) {
  BareDecode out;
  tjhandle handle = tjInitDecompress();
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(handle, data, jpeg.size(), &width, &height, &subsampling, &colourspace) == 0) {
    out.pixels.resize(std::size_t(width) * std::size_t(height) * 3);
    if (tjDecompress2(handle, data, jpeg.size(), out.pixels.data(), width, 0, height, TJPF_RGB, 0) != 0) {
      out.pixels.clear();
    }
  }
  if (out.pixels.empty()) out.message = tjGetErrorStr2(handle);
  tjDestroy(handle);
  return out;
}

TEST(JpegDecoder, GivesTheBarePixelsAndMessagesOfFfmpegPicturesOneAfterAnother) {
  testing::TempDir dir;
  testing::make_media({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=8", "-frames:v", "2", "-c:v", "mjpeg", "-q:v",
                       "4", (dir / "%d.jpg").string()});
  const std::string first = testing::read_file(dir / "1.jpg");
  const std::string second = testing::read_file(dir / "2.jpg");
  ASSERT_NE(first, second);
  // A picture cut short by a broken stream, and bytes that are no JPEG at all.
  const std::string cut_short = first.substr(0, first.size() / 2);
  const std::string plain = "plain text, not a picture";

  JpegDecoder decoder;  // one for all the pictures, failures in between
  for (const std::string* jpeg : {&first, &cut_short, &second, &plain, &first}) {
    const BareDecode expected = bare_decode(*jpeg);
    for (const bool own_decoder : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "picture of " << jpeg->size() << " bytes, own decoder " << own_decoder);
      const auto image = own_decoder ? decode_jpeg_rgb(*jpeg) : decoder.decode(*jpeg);
      if (expected.pixels.empty()) {
        ASSERT_FALSE(image);
        EXPECT_FALSE(expected.message.empty());
        EXPECT_EQ(image.error().text, expected.message);
        continue;
      }
      ASSERT_TRUE(image) << image.error().text;
      EXPECT_EQ(image->width, 320u);
      EXPECT_EQ(image->height, 180u);
      ASSERT_EQ(image->pixels.size(), expected.pixels.size());
      EXPECT_TRUE(std::ranges::equal(image->pixels, expected.pixels));
    }
  }
}

// A valid 8 × 8 JPEG whose frame header claims 60000 × 60000 pixels.
std::string forged_huge_jpeg() {
  std::string jpeg = encode_rgb_jpeg(gradient(8, 8), 8, 8, 75).value();
  const auto header = frame_header(jpeg).value();
  for (std::size_t k : {header.at + 5, header.at + 7}) {
    jpeg[k] = static_cast<char>(0xEA);  // 60000 = 0xEA60, big-endian
    jpeg[k + 1] = static_cast<char>(0x60);
  }
  return jpeg;
}

TEST(Jpeg, AForgedHugeHeaderIsRefusedBeforeAnyPixelBuffer) {
  const std::string jpeg = forged_huge_jpeg();
  const auto image = decode_jpeg_rgb(jpeg);
  ASSERT_FALSE(image);
  EXPECT_NE(image.error().text.find("60000x60000"), std::string::npos) << image.error().text;
}

// Decodes `jpeg` with the address space capped at what the process holds plus 256 MiB and ends the
// process: 0 when the decode failed, 2 when it succeeded, 3 when the cap could not be set. A decode
// that asked for the header's pixel buffer would die of bad_alloc instead.
[[noreturn]] void decode_under_cap(const std::string& jpeg) {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  const rlim_t limit = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (std::uint64_t{256} << 20);
  const rlimit cap{limit, limit};
  if (::setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
  const auto image = decode_jpeg_rgb(jpeg);
  std::_Exit(image ? 2 : 0);
}

TEST(JpegDeathTest, AForgedHugeHeaderAllocatesNothingLarge) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string jpeg = forged_huge_jpeg();
  EXPECT_EXIT(decode_under_cap(jpeg), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane
