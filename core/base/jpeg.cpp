/*
 * Turns RGB pixels into JPEG bytes and back through the TurboJPEG C interface. Encoding checks the
 * byte count, compresses into a buffer the library allocates and copies that into a string.
 * Decoding reads the header first and checks the size before it allocates pixels; the free
 * function does this with a temporary JpegDecoder.
 */
#include "core/base/jpeg.hpp"

#include <climits>
#include <memory>

#include <turbojpeg.h>

#include <fmt/core.h>

namespace corvane {

namespace {

struct HandleDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

// The decoder's text for the last failure on `handle`.
std::string decoder_message(tjhandle handle) {
  const char* text = tjGetErrorStr2(handle);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("unknown JPEG error");
}

}  // namespace

std::optional<std::string> encode_rgb_jpeg(std::string_view pixels, std::uint64_t width, std::uint64_t height,
                                           int quality) {
  std::uint64_t expected = 0;
  // The library takes int sizes, and each multiplication is checked before the comparison. A 2 × 2
  // picture needs exactly 12 bytes.
  if (width > INT_MAX || height > INT_MAX || __builtin_mul_overflow(width, height, &expected) ||
      __builtin_mul_overflow(expected, std::uint64_t{3}, &expected) || expected != pixels.size()) {
    return std::nullopt;
  }
  const Handle handle(tjInitCompress());
  if (!handle) return std::nullopt;
  // Null with size 0 makes the library allocate the output, which therefore goes back through
  // tjFree, also after a failure.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int status =
      tjCompress2(handle.get(), reinterpret_cast<const unsigned char*>(pixels.data()), static_cast<int>(width), 0,
                  static_cast<int>(height), TJPF_RGB, &jpeg, &size, TJSAMP_420, quality, 0);
  std::optional<std::string> out;
  if (status == 0 && jpeg != nullptr) out.emplace(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  return out;
}

Result<RgbImage> decode_jpeg_rgb(std::string_view jpeg) { return JpegDecoder().decode(jpeg); }

void JpegDecoder::HandleDeleter::operator()(void* handle) const { tjDestroy(handle); }

JpegDecoder::JpegDecoder() = default;
JpegDecoder::~JpegDecoder() = default;
JpegDecoder::JpegDecoder(JpegDecoder&&) noexcept = default;
JpegDecoder& JpegDecoder::operator=(JpegDecoder&&) noexcept = default;

Result<RgbImage> JpegDecoder::decode(std::string_view jpeg) {
  if (jpeg.size() > ULONG_MAX) return fail("JPEG data too large");
  // Made on first use and after a move emptied this decoder. If creation fails the pointer stays
  // null and the next call tries again.
  if (!handle_) handle_.reset(tjInitDecompress());
  if (!handle_) return fail(decoder_message(nullptr));
  tjhandle handle = handle_.get();
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colourspace = 0;
  if (tjDecompressHeader3(handle, data, size, &width, &height, &subsampling, &colourspace) != 0) {
    return fail(decoder_message(handle));
  }
  // The signs are tested before the casts, and the product is formed in 64 bits. 8192 × 8192 is
  // exactly the limit and passes; 8193 × 8192 does not.
  if (width <= 0 || height <= 0 || std::uint64_t(width) * std::uint64_t(height) > kMaxJpegPixels) {
    return failf("picture size {}x{} is outside 1 to {} pixels", width, height, kMaxJpegPixels);
  }
  RgbImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
  // Not zeroed first (a PixelBuffer): the decoder writes every byte.
  image.pixels.resize(std::size_t{image.width} * image.height * 3);
  if (tjDecompress2(handle, data, size, image.pixels.data(), width, 0, height, TJPF_RGB, 0) != 0) {
    return fail(decoder_message(handle));
  }
  return image;
}

}  // namespace corvane
