// The pack piece count's per-frame sample (drift signature and picture quality, read from a few
// rows) against the dense reading it replaced, on clips ffmpeg makes at 1080p: moving test
// pictures, a fade to black and back, a fade in from white, bars, noise and a fractal. Every
// quality decision and every drift decision not within a byte of its threshold must come out the
// same; the signatures may differ by a little. And the sample, read many bytes at a time (with and
// without AVX2), against its plain pixel-by-pixel definition.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/vision/detectors/vision_detectors_pack_count.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace corvane::vision;

// The dense signature: every 4th pixel of every 4th row of each block.
std::array<std::uint8_t, 64> dense_pack_signature(const DetectorFrame& frame) {
  std::array<std::uint8_t, 64> sig{};
  const std::uint64_t w = frame.width, h = frame.height;
  const auto span_of = [](std::uint64_t k, std::uint64_t len) {
    const std::uint64_t start = k * len / 8;
    return std::pair{start, std::min(len, std::max(start + 1, (k + 1) * len / 8))};
  };
  for (std::uint64_t r = 0; r < 8; ++r) {
    const auto [y0, y1] = span_of(r, h);
    for (std::uint64_t c = 0; c < 8; ++c) {
      const auto [x0, x1] = span_of(c, w);
      std::uint64_t sum = 0, n = 0;
      for (std::uint64_t y = y0; y < y1; y += 4) {
        for (std::uint64_t x = x0; x < x1; x += 4, ++n) sum += frame.rgb[(y * w + x) * 3];
      }
      sig[r * 8 + c] = static_cast<std::uint8_t>(sum / n);
    }
  }
  return sig;
}

// The sample by its definition, pixel by pixel: kSignatureRows rows of each band, every
// kSignatureStep-th pixel of each block's part of them.
FrameSample plain_pack_sample(const DetectorFrame& frame) {
  FrameSample out;
  const std::uint64_t w = frame.width, h = frame.height;
  const auto span_of = [](std::uint64_t k, std::uint64_t len) {
    const std::uint64_t start = k * len / 8;
    return std::pair{start, std::min(len, std::max(start + 1, (k + 1) * len / 8))};
  };
  std::uint64_t bytes = 0, pixels = 0;
  for (std::uint64_t r = 0; r < 8; ++r) {
    const auto [y0, y1] = span_of(r, h);
    for (std::uint64_t c = 0; c < 8; ++c) {
      const auto [x0, x1] = span_of(c, w);
      std::uint64_t red = 0, n = 0;
      for (std::uint64_t j = 0; j < kSignatureRows; ++j) {
        const std::uint64_t y = y0 + (2 * j + 1) * (y1 - y0) / (2 * kSignatureRows);
        for (std::uint64_t x = x0; x < x1; x += kSignatureStep, ++n) {
          const std::uint8_t* px = frame.rgb.data() + (y * w + x) * 3;
          red += px[0];
          bytes += std::uint64_t{px[0]} + px[1] + px[2];
        }
      }
      out.signature[r * 8 + c] = static_cast<std::uint8_t>(red / n);
      pixels += n;
    }
  }
  const double mean = static_cast<double>(bytes) / static_cast<double>(pixels * 3);
  out.usable = mean >= 8.0 && mean <= 247.0;
  return out;
}

double pack_drift(const std::array<std::uint8_t, 64>& a, const std::array<std::uint8_t, 64>& b) {
  double total = 0.0;
  for (std::size_t i = 0; i < 64; ++i) total += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
  return total / 64.0;
}

std::vector<DetectorFrame> pack_clip_frames(const std::filesystem::path& dir, const std::string& name,
                                            std::vector<std::string> source, int frames) {
  constexpr std::uint32_t kW = 1920, kH = 1080;
  const auto file = dir / (name + ".rgb");
  source.insert(source.end(),
                {"-frames:v", std::to_string(frames), "-f", "rawvideo", "-pix_fmt", "rgb24", file.string()});
  corvane::testing::make_media(source);
  const std::string bytes = corvane::testing::read_file(file);
  const std::size_t size = std::size_t{kW} * kH * 3;
  EXPECT_EQ(bytes.size(), size * static_cast<std::size_t>(frames)) << name;
  std::vector<DetectorFrame> out;
  for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
    DetectorFrame frame;
    frame.width = kW;
    frame.height = kH;
    frame.rgb.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    out.push_back(std::move(frame));
  }
  return out;
}

// The sample is read many bytes at a time; every width (block parts of every length against the
// steps of that reading) must give exactly the pixel-by-pixel sample.
TEST(PackFrameSample, BlockWiseReadingEqualsThePlainDefinition) {
  std::uint32_t seed = 99;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::uint8_t>(seed >> 24);
  };
  for (const auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {1920, 1080}, {1917, 1079}, {1280, 720}, {777, 33}, {264, 16}, {130, 9}, {33, 8}, {8, 8}, {9, 17}}) {
    DetectorFrame frame;
    frame.width = w;
    frame.height = h;
    frame.rgb.resize(std::size_t{w} * h * 3);
    for (auto& byte : frame.rgb) byte = next();
    const FrameSample plain = plain_pack_sample(frame);
    for (const FrameSample& sample : {sample_frame(frame), sample_frame_portable(frame)}) {
      EXPECT_EQ(sample.signature, plain.signature) << w << "x" << h;
      EXPECT_EQ(sample.usable, plain.usable) << w << "x" << h;
    }
  }
  // Bytes near both usability bounds, so that a byte read or left out wrongly shows.
  for (const std::uint8_t level : {std::uint8_t{7}, std::uint8_t{8}, std::uint8_t{247}, std::uint8_t{248}}) {
    DetectorFrame frame;
    frame.width = 1920;
    frame.height = 1080;
    frame.rgb.assign(std::size_t{1920} * 1080 * 3, level);
    for (std::size_t i = 0; i < frame.rgb.size(); i += 3) frame.rgb[i] = static_cast<std::uint8_t>(level ^ (i / 3 % 2));
    for (const FrameSample& sample : {sample_frame(frame), sample_frame_portable(frame)}) {
      EXPECT_EQ(sample.usable, plain_pack_sample(frame).usable) << int{level};
      EXPECT_EQ(sample.signature, plain_pack_sample(frame).signature) << int{level};
    }
  }
  // A frame whose buffer is short is read as a bare buffer by both.
  DetectorFrame short_frame;
  short_frame.width = 64;
  short_frame.height = 64;
  short_frame.rgb.assign(100, 128);
  for (const FrameSample& sample : {sample_frame(short_frame), sample_frame_portable(short_frame)}) {
    EXPECT_TRUE(sample.usable);
    EXPECT_EQ(sample.signature, (std::array<std::uint8_t, 64>{}));
  }
}

TEST(PackFrameSample, TheSparseGridDecidesAsTheDenseReadingOnClips) {
  corvane::testing::TempDir dir;
  const std::string size = "s=1920x1080:r=2:d=6";
  struct Clip {
    std::string name;
    std::vector<std::string> source;
  };
  const std::vector<Clip> clips = {
      {"testsrc2", {"-f", "lavfi", "-i", "testsrc2=" + size}},
      {"fade", {"-f", "lavfi", "-i", "testsrc=" + size, "-vf", "fade=t=out:st=1:d=2,fade=t=in:st=3.5:d=2"}},
      {"flash", {"-f", "lavfi", "-i", "smptehdbars=" + size, "-vf", "fade=t=in:st=0:d=3:color=white"}},
      {"noise", {"-f", "lavfi", "-i", "color=c=0x6080a0:" + size, "-vf", "noise=alls=60:allf=t"}},
      {"mandelbrot", {"-f", "lavfi", "-i", "mandelbrot=s=1920x1080:r=2"}},
  };
  std::vector<DetectorFrame> frames;
  for (const Clip& clip : clips) {
    auto more = pack_clip_frames(dir.path(), clip.name, clip.source, 12);
    for (auto& f : more) frames.push_back(std::move(f));
  }
  ASSERT_EQ(frames.size(), clips.size() * 12);

  // References as a calibration would take them: the first frame of each clip, read densely.
  std::vector<std::array<std::uint8_t, 64>> references;
  for (std::size_t c = 0; c < clips.size(); ++c) references.push_back(dense_pack_signature(frames[c * 12]));

  int usable = 0, unusable = 0, drifted = 0, steady = 0, borderline = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const DetectorFrame& frame = frames[i];
    const FrameSample sample = sample_frame(frame);
    const bool dense_usable = picture_usable(frame.rgb);
    EXPECT_EQ(sample.usable, dense_usable) << "frame " << i;
    (dense_usable ? usable : unusable)++;
    const auto dense = dense_pack_signature(frame);
    EXPECT_LE(pack_drift(sample.signature, dense), 6.0) << "frame " << i;
    for (const auto& reference : references) {
      for (const double threshold : {5.0, 20.0, 40.0, 80.0, 120.0}) {
        const double dense_drift = pack_drift(dense, reference);
        const bool was = dense_drift > threshold;
        // Within a byte of the threshold either reading is as right as the other.
        if (std::abs(dense_drift - threshold) <= 1.0) {
          ++borderline;
          continue;
        }
        EXPECT_EQ(pack_drift(sample.signature, reference) > threshold, was)
            << "frame " << i << " threshold " << threshold << " dense " << pack_drift(dense, reference) << " sparse "
            << pack_drift(sample.signature, reference);
        (was ? drifted : steady)++;
      }
    }
  }
  // The clips hold both sides of each decision.
  EXPECT_GT(usable, 0);
  EXPECT_GT(unusable, 0);
  EXPECT_GT(drifted, 0);
  EXPECT_GT(steady, 0);
  EXPECT_LT(borderline * 50, drifted + steady) << borderline << " decisions within a byte of the threshold";
}

}  // namespace
