#pragma once
// The one wrapper of libjpeg-turbo: raw 8-bit RGB pixels to JPEG and back. The free functions make
// their own codec handle on every call, so any thread may call them at any time; a JpegDecoder keeps
// one handle for a stream of pictures and belongs to one thread or coroutine at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/pixel_buffer.hpp"
#include "core/base/result.hpp"

namespace corvane {

// Decoding refuses pictures above this many pixels before any pixel buffer exists: a forged header
// can claim 65535 × 65535, and nothing the hub decodes comes near.
inline constexpr std::uint64_t kMaxJpegPixels = std::uint64_t{64} << 20;

// A decoded picture: 8-bit RGB, row 0 first, 3 bytes a pixel.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelBuffer pixels;
};

// Raw RGB pixels (row 0 first, 3 bytes a pixel) as a JPEG of the given quality (1-100, 4:2:0), or
// none when the byte count is not width × height × 3 or the encoder refuses the size.
std::optional<std::string> encode_rgb_jpeg(std::string_view pixels, std::uint64_t width, std::uint64_t height,
                                           int quality);

// JPEG bytes (the format is not sniffed; baseline, progressive and greyscale) decoded to 8-bit RGB.
// Fails with the decoder's own message, or with a size message for a picture of zero size or of
// more than kMaxJpegPixels pixels.
Result<RgbImage> decode_jpeg_rgb(std::string_view jpeg);

// decode_jpeg_rgb for a stream of pictures: the codec handle is made on the first decode and kept,
// a failed picture included. Not for sharing: a frame pump owns one on its coroutine.
class JpegDecoder {
 public:
  JpegDecoder();
  ~JpegDecoder();
  JpegDecoder(JpegDecoder&&) noexcept;
  JpegDecoder& operator=(JpegDecoder&&) noexcept;

  // Same results and messages as decode_jpeg_rgb.
  Result<RgbImage> decode(std::string_view jpeg);

 private:
  struct HandleDeleter {
    void operator()(void* handle) const;
  };
  std::unique_ptr<void, HandleDeleter> handle_;
};

}  // namespace corvane
