/*
 * Supplies the deterministic inputs of the benchmark rows: synthetic pictures, model files read
 * whole, and plain OpenCV networks with a constant blob to feed them. Failures to read a model
 * surface as Broken through expect, so a setup never continues with an empty buffer.
 */
#include "bench/inproc/harness.hpp"

#include <fstream>
#include <iterator>

namespace corvane::bench::inproc {

std::filesystem::path g_models_dir;

vision::DetectorFrame scene_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  vision::DetectorFrame frame;
  frame.width = w;
  frame.height = h;
  frame.rgb.resize(std::size_t{w} * h * 3);
  std::uint32_t state = seed * 2654435761u + 1;
  std::size_t i = 0;
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t c = 0; c < w; ++c) {
      state = state * 1664525u + 1013904223u;
      const std::uint32_t noise = state >> 28;
      // Noise is the top four bits, 0 to 15. Sums wrap at 256: with seed 1, 254 + 15 + 40 = 309
      // becomes 53.
      frame.rgb[i++] = static_cast<std::uint8_t>((c * 255 / w + noise + seed * 40) & 0xFF);
      frame.rgb[i++] = static_cast<std::uint8_t>((r * 255 / h + noise) & 0xFF);
      frame.rgb[i++] = static_cast<std::uint8_t>(((c + r) / 8 + noise) & 0xFF);
    }
  }
  return frame;
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Without the extra parentheses this line would declare a function.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  expect(in.good() || in.eof(), "cannot read " + path.string());
  expect(!bytes.empty(),
         path.string() + " is missing: run tests/fakes/models/make_models.py DIR and pass --models DIR");
  return bytes;
}

cv::dnn::Net bare_net(const std::vector<std::uint8_t>& bytes) {
  cv::dnn::Net net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  return net;
}

cv::Mat ready_blob(int side) {
  const int sizes[] = {1, 3, side, side};
  return cv::Mat(4, sizes, CV_32F, cv::Scalar(0.25));
}
}  // namespace corvane::bench::inproc
