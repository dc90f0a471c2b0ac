// The line counter on a real clip: raw RGB frames written by ffmpeg, the red-object net of
// tests/fakes/models on the real engine, the real tracker. A red square moves down across the line.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/vision/detectors/vision_detectors_counting.hpp"
#include "core/vision/detectors/vision_models.hpp"
#include "core/vision/detectors/yolox_backend.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/model_files.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace corvane::vision;

TEST(FlowCountingClip, ARedSquareCrossingTheLineIsOneVehicle) {
  constexpr std::uint32_t kW = 1280, kH = 720;
  constexpr int kFrames = 12;
  corvane::testing::TempDir dir;
  const auto file = dir.path() / "clip.rgb";
  // One frame a second; the square's centre goes from y 352 to 616. It is big enough to cover a whole
  // cell of the net's coarsest grid in every frame. The net's boxes are 8 cells high and cut at the
  // frame's bottom edge, so their centres go from 0.5 to about 0.67 of the height: the line is at 0.55.
  corvane::testing::make_media({"-f", "lavfi", "-i", "color=c=gray:s=1280x720:r=1:d=12", "-f", "lavfi", "-i",
                                "color=c=red:s=224x224:r=1:d=12", "-filter_complex",
                                "[0:v][1:v]overlay=x=528:y='240+24*t'", "-frames:v", std::to_string(kFrames), "-f",
                                "rawvideo", "-pix_fmt", "rgb24", file.string()});
  const std::string bytes = corvane::testing::read_file(file);
  const std::size_t frame_bytes = std::size_t{kW} * kH * 3;
  ASSERT_EQ(bytes.size(), frame_bytes * kFrames);

  const std::string model_bytes = corvane::testing::generated_model("yolox_red.onnx");
  auto model = load_onnx_model(VerifiedModel{"yolox_red.onnx", model_bytes}, 416, "yolox_red_ocvdnn");
  ASSERT_TRUE(model) << model.error().text;
  auto backend = std::make_shared<SharedYoloxBackend>(*model);
  DetectorLoaders loaders;
  loaders.yolox_variant = [&](std::string_view id) -> std::shared_ptr<DetectionBackend> {
    return id == "yolox_s" ? backend : nullptr;
  };
  FlowCountingDetector detector(loaders);
  detector.configure(nlohmann::json::parse(R"({"lines":[{"id":"dock","a":[0,0.55],"b":[1,0.55]}]})"));

  nlohmann::json detail;
  for (int i = 0; i < kFrames; ++i) {
    DetectorFrame frame;
    frame.width = kW;
    frame.height = kH;
    frame.rgb.assign(bytes.begin() + static_cast<std::ptrdiff_t>(i * frame_bytes),
                     bytes.begin() + static_cast<std::ptrdiff_t>((i + 1) * frame_bytes));
    const auto out = detector.process(&frame, corvane::WallTime{std::chrono::seconds(1'797'000'000 + i)});
    ASSERT_EQ(out.size(), 2u);
    detail = out[1].detail;
    ASSERT_FALSE(detail.contains("reason")) << detail.dump();
  }
  EXPECT_EQ(detail["lines"][0]["vehicle"], nlohmann::json({{"to_negative", 0}, {"to_positive", 1}, {"total", 1}}));
  EXPECT_EQ(detail["lines"][0]["person"]["total"], 0);
  EXPECT_EQ(detail["totals"], nlohmann::json({{"person", 0}, {"vehicle", 1}}));
}

}  // namespace
