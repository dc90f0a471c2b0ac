// The OpenCV engine and the whole detection pipeline on real ONNX models made by
// tests/fakes/models/make_models.py (the onnx_models fixture writes them into the build tree).
#include "core/vision/onnx/onnx_engine.hpp"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "core/vision/detectors/vision_onnx_backend.hpp"
#include "core/vision/onnx/onnx_graph.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace corvane::vision;

std::vector<std::uint8_t> model_bytes(const std::string& name) {
  const auto path = corvane::testing::test_binary_dir() / "models" / name;
  const std::string text = corvane::testing::read_file(path);
  EXPECT_FALSE(text.empty()) << path << " is missing: run the onnx_test_models ctest first";
  return {text.begin(), text.end()};
}

DetectorFrame solid_frame(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
  DetectorFrame f;
  f.width = w;
  f.height = h;
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) f.rgb.insert(f.rgb.end(), rgb.begin(), rgb.end());
  return f;
}

// A test config: 64 x 64 input, ImageNet normalisation, stretch.
OnnxBackendConfig config_64(OnnxHead head) {
  OnnxBackendConfig c = picodet_s_config();
  c.input_width = 64;
  c.input_height = 64;
  c.head = std::move(head);
  c.model_id = "controlled_ocvdnn";
  return c;
}

std::shared_ptr<SharedOnnxDetector> load(const std::string& name, const OnnxBackendConfig& config) {
  const auto bytes = model_bytes(name);
  auto detector = prepare_onnx_detector(bytes, config);
  EXPECT_TRUE(detector) << name << ": " << (detector ? "" : detector.error().text);
  return detector ? *detector : nullptr;
}

void expect_detections(const std::vector<BackendDetection>& got, const std::vector<BackendDetection>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].label, want[i].label) << i;
    EXPECT_FLOAT_EQ(got[i].confidence, want[i].confidence) << i;
    for (std::size_t k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(got[i].box[k], want[i].box[k]) << i << " coordinate " << k;
  }
}

TEST(OnnxEngineModels, ControlledPicoDetGivesExactlyItsDetections) {
  auto detector = load("picodet_controlled.onnx", config_64(PicoDetHead{7, {8, 16, 32, 64}}));
  ASSERT_TRUE(detector);
  auto found = detector->detect(solid_frame(320, 180, {90, 120, 200}));
  ASSERT_TRUE(found) << found.error().text;
  // The values listed in make_models.py's CONTROLLED["picodet"], sorted and suppressed.
  expect_detections(*found, {{"person", {4.0f / 64, 4.0f / 64, 20.0f / 64, 20.0f / 64}, 0.9f},
                             {"person", {12.0f / 64, 4.0f / 64, 28.0f / 64, 20.0f / 64}, 0.8f},
                             {"car", {0.0f, 8.0f / 64, 24.0f / 64, 1.0f}, 0.7f},
                             {"car", {8.0f / 64, 8.0f / 64, 40.0f / 64, 1.0f}, 0.6f},
                             {"truck", {0.0f, 0.0f, 1.0f, 1.0f}, 0.4f}});
}

TEST(OnnxEngineModels, ControlledPpYoloePlusGivesExactlyItsDetections) {
  auto detector = load("ppyoloe_controlled.onnx", config_64(PpYoloePlusHead{0}));
  ASSERT_TRUE(detector);
  auto found = detector->detect(solid_frame(320, 180, {10, 250, 30}));
  ASSERT_TRUE(found) << found.error().text;
  expect_detections(*found, {{"person", {0.0f, 0.0f, 1.0f, 1.0f}, 0.9f},
                             {"person", {0.0f, 0.0f, 0.5f, 1.0f}, 0.5f},
                             {"bicycle", {0.0f, 0.0f, 1.0f, 32.64f / 64}, 0.3f},
                             {"cat", {0.0f, 0.25f, 1.0f, 0.75f}, 0.2f}});
}

TEST(OnnxEngineModels, PlaneMeansShowWhatPreprocessingHandsOver) {
  const auto bytes = model_bytes("plane_means.onnx");
  // A 320 x 180 frame, left half (160, 80, 40), right half (0, 255, 100).
  DetectorFrame frame = solid_frame(320, 180, {0, 0, 0});
  for (std::size_t r = 0; r < 180; ++r) {
    for (std::size_t c = 0; c < 320; ++c) {
      const std::array<std::uint8_t, 3> px =
          c < 160 ? std::array<std::uint8_t, 3>{160, 80, 40} : std::array<std::uint8_t, 3>{0, 255, 100};
      std::copy(px.begin(), px.end(), frame.rgb.begin() + (r * 320 + c) * 3);
    }
  }
  struct Case {
    const char* name;
    bool letterbox;
    bool swap_rb;
  };
  for (const Case c :
       {Case{"stretch", false, false}, Case{"letterbox", true, false}, Case{"stretch bgr", false, true}}) {
    OnnxBackendConfig config = picodet_s_config();  // ImageNet mean and std
    config.input_width = 64;
    config.input_height = 48;
    config.letterbox = c.letterbox;
    config.swap_rb = c.swap_rb;
    config.pad_value = 114.0f;
    config.head = PpYoloePlusHead{0};
    auto parsed = ParsedOnnxModel::parse(bytes);
    ASSERT_TRUE(parsed) << parsed.error().text;
    ASSERT_TRUE(parsed->declare_input(0, OnnxElementType::Float32, {1, 3, 48, 64}));
    ASSERT_TRUE(parsed->optimise());
    auto engine = parsed->make_runnable();
    ASSERT_TRUE(engine) << engine.error().text;
    auto input = build_input_tensor(config, frame);
    ASSERT_TRUE(input);
    auto out = (*engine)->run(std::vector<OnnxTensor>{*input});
    ASSERT_TRUE(out) << out.error().text;
    auto means = view_floats((*out)[0]);
    ASSERT_TRUE(means) << means.error().text;
    ASSERT_EQ(means->values.size(), 3u) << c.name;
    for (std::size_t p = 0; p < 3; ++p) {
      const std::size_t byte = (p == 1) ? 1 : ((p == 0) != c.swap_rb ? 0 : 2);
      const auto norm = [&](float v) { return (v * config.pixel_scale - config.mean[p]) / config.std[p]; };
      const float left = norm(std::array<float, 3>{160, 80, 40}[byte]);
      const float right = norm(std::array<float, 3>{0, 255, 100}[byte]);
      // Letterbox: s = 0.2, 64 x 36 placed at top 6, 12 of 48 rows padding.
      const float image = (left + right) / 2;
      const float want = c.letterbox ? (image * 36 + norm(114.0f) * 12) / 48 : image;
      // The engine sums 3072 floats per plane: a few ulps of rounding, never a wrong plane.
      EXPECT_NEAR(means->values[p], want, 1e-4) << c.name << " plane " << p;
    }
  }
}

TEST(OnnxEngineModels, FamilyShapedModelsLoadWithTheBuiltInConfigs) {
  DetectorFrame frame = solid_frame(1920, 1080, {0, 0, 0});
  for (std::size_t i = 0; i < frame.rgb.size(); ++i) frame.rgb[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
  const std::pair<const char*, OnnxBackendConfig> families[] = {{"picodet_s.onnx", picodet_s_config()},
                                                                {"ppyoloe_plus_s.onnx", ppyoloe_plus_s_config()}};
  for (const auto& [file, config] : families) {
    auto detector = load(file, config);
    ASSERT_TRUE(detector);
    OnnxDetectionBackend handle(detector);
    EXPECT_EQ(handle.name(), config.model_id);
    auto found = handle.detect(frame);
    ASSERT_TRUE(found) << file << ": " << found.error().text;
    for (const auto& d : *found) {
      EXPECT_GE(d.confidence, 0.1f) << file;
      for (const float v : d.box) EXPECT_TRUE(v >= 0.0f && v <= 1.0f) << file;
    }
  }
  // A model made for 416 refuses another input size when it is declared.
  const auto bytes = model_bytes("picodet_s.onnx");
  auto wrong = picodet_s_config();
  wrong.input_width = wrong.input_height = 640;
  auto refused = prepare_onnx_detector(bytes, wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "模型输入声明失败：input 'image' has shape [1,3,416,416] in the model, not [1,3,640,640]");
  wrong = picodet_s_config();
  wrong.extra_input = ExtraInput::ScaleFactor;
  refused = prepare_onnx_detector(bytes, wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "scale_factor 输入声明失败：the model has no input named 'scale_factor'");
}

// The model made runnable for one float32 input [1, 3, 64, 64]; null (with the failure noted) when a
// step fails.
std::unique_ptr<OnnxEngine> runnable_64(const std::vector<std::uint8_t>& bytes) {
  auto parsed = ParsedOnnxModel::parse(bytes);
  EXPECT_TRUE(parsed) << parsed.error().text;
  if (!parsed) return nullptr;
  const auto declared = parsed->declare_input(0, OnnxElementType::Float32, {1, 3, 64, 64});
  EXPECT_TRUE(declared) << declared.error().text;
  const auto optimised = declared ? parsed->optimise() : declared;
  EXPECT_TRUE(optimised) << optimised.error().text;
  if (!optimised) return nullptr;
  auto engine = parsed->make_runnable();
  EXPECT_TRUE(engine) << engine.error().text;
  return engine ? std::move(*engine) : nullptr;
}

OnnxTensor grey_64() { return OnnxTensor::floats({1, 3, 64, 64}, std::vector<float>(3 * 64 * 64, 0.5f)); }

TEST(OnnxEngineModels, OutputsComeInDeclaredOrder) {
  const auto bytes = model_bytes("declared_order.onnx");
  auto graph = read_onnx_graph_info(bytes);
  ASSERT_TRUE(graph) << graph.error().text;
  ASSERT_EQ(graph->outputs.size(), 3u);
  EXPECT_EQ(graph->outputs[0].name, "c");
  const auto engine = runnable_64(bytes);
  ASSERT_TRUE(engine);
  auto out = engine->run(std::vector<OnnxTensor>{grey_64()});
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_EQ(out->size(), 3u);
  const std::vector<std::vector<float>> want{{3.0f, 3.5f}, {1.0f, 1.5f}, {2.0f, 2.5f}};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = view_floats((*out)[i]);
    ASSERT_TRUE(v);
    EXPECT_EQ(std::vector<float>(v->values.begin(), v->values.end()), want[i]) << "output " << i;
  }
  // An input of another shape than declared never reaches the engine.
  auto wrong = engine->run(std::vector<OnnxTensor>{OnnxTensor::floats({1, 3, 2, 2}, std::vector<float>(12))});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "input 'image' is declared float32 [1,3,64,64], got float32 [1,3,2,2]");
}

TEST(OnnxEngineModels, IntegerOutputsAreTakenBackOnlyWhenWhole) {
  OnnxBackendConfig config = config_64(LabelsBoxesScoresHead{BoxMode::InputPixels, 0, 1, 2});
  auto detector = load("labels_int64.onnx", config);
  ASSERT_TRUE(detector);
  auto found = detector->detect(solid_frame(320, 180, {1, 2, 3}));
  ASSERT_TRUE(found) << found.error().text;
  const Box box{8.0f / 64, 8.0f / 64, 24.0f / 64, 40.0f / 64};
  expect_detections(*found, {{"person", box, 0.9f}, {"car", box, 0.9f}, {"toothbrush", box, 0.9f}});

  detector = load("labels_fraction.onnx", config);
  ASSERT_TRUE(detector);
  found = detector->detect(solid_frame(320, 180, {1, 2, 3}));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "labels 输出读取失败：output 'labels' is declared int64 but holds 0.5");
}

TEST(OnnxEngineModels, ElementTypesBeyondTheEnginesThreeAreNeverTakenForFloats) {
  // A uint8 image input is not the float32 input the pipeline builds.
  auto parsed = ParsedOnnxModel::parse(model_bytes("uint8_input.onnx"));
  ASSERT_TRUE(parsed) << parsed.error().text;
  const auto declared = parsed->declare_input(0, OnnxElementType::Float32, {1, 3, 64, 64});
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().text, "input 'image' is uint8 in the model, not float32");

  // A double output runs, but cannot be viewed as any of the three types.
  const auto engine = runnable_64(model_bytes("double_output.onnx"));
  ASSERT_TRUE(engine);
  auto out = engine->run(std::vector<OnnxTensor>{grey_64()});
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_EQ(out->size(), 1u);
  const std::string why = "output 'means' is declared float64, which the engine does not give";
  const auto floats = view_floats((*out)[0]);
  ASSERT_FALSE(floats);
  EXPECT_EQ(floats.error().text, why);
  const auto ints = view_int64s((*out)[0]);
  ASSERT_FALSE(ints);
  EXPECT_EQ(ints.error().text, why);
}

TEST(OnnxEngineModels, TheSecondInputReachesTheModelByName) {
  // Each model computes its one box from its second input, so the box shows what was handed over.
  struct Case {
    const char* file;
    ExtraInput extra;
    BoxMode mode;
    Box box;
  };
  const float rows = 64.0f / 180;  // H / h
  const float cols = 64.0f / 320;  // W / w
  const Case cases[] = {
      // [w, h] = [320, 180] as int64 -> (w/4, h/4, w/2, h/2) in frame pixels.
      {"orig_target_sizes.onnx", ExtraInput::OrigTargetSizes, BoxMode::ImagePixels, {0.25f, 0.25f, 0.5f, 0.5f}},
      // [H/h, W/w] twice, read as centre and size.
      {"scale_factor.onnx",
       ExtraInput::ScaleFactor,
       BoxMode::NormalizedCenter,
       {rows - rows / 2, cols - cols / 2, rows + rows / 2, cols + cols / 2}},
  };
  for (const Case& c : cases) {
    OnnxBackendConfig config = config_64(LabelsBoxesScoresHead{c.mode, 0, 1, 2});
    config.extra_input = c.extra;
    auto detector = load(c.file, config);
    ASSERT_TRUE(detector) << c.file;
    auto found = detector->detect(solid_frame(320, 180, {1, 2, 3}));
    ASSERT_TRUE(found) << c.file << ": " << found.error().text;
    SCOPED_TRACE(c.file);
    expect_detections(*found, {{"car", c.box, 0.9f}});
  }
}

TEST(OnnxEngineModels, RefusedModelsFailWithTheEnginesTextAlone) {
  struct Case {
    const char* file;
    const char* why;  // a part of the engine's text
  };
  for (const Case c : {Case{"junk.onnx", "not an ONNX model"}, Case{"conv_no_kernel_shape.onnx", "kernel_size"},
                       Case{"reducesum_opset13.onnx", "ReduceSum"}}) {
    auto refused = prepare_onnx_detector(model_bytes(c.file), config_64(PpYoloePlusHead{0}));
    ASSERT_FALSE(refused) << c.file;
    const std::string& text = refused.error().text;
    EXPECT_TRUE(text.starts_with("模型解析失败：")) << c.file << ": " << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << c.file << ": " << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << c.file << ": " << text;
    EXPECT_EQ(text.find(".cpp"), std::string::npos) << c.file << ": " << text;
    EXPECT_EQ(text.find("/build"), std::string::npos) << c.file << ": " << text;
    EXPECT_EQ(text.find("OpenCV("), std::string::npos) << c.file << ": " << text;
  }
}

// Every row exactly once, whether the engine's threads take part or not, and none past the end.
TEST(OnnxParallelRows, EveryRowOnce) {
  for (const std::size_t count : {0u, 1u, 7u, 416u, 4096u}) {
    std::vector<std::atomic<int>> hits(count + 1);
    parallel_rows(count, [&](std::size_t begin, std::size_t end) {
      ASSERT_LE(begin, end);
      ASSERT_LE(end, count);
      for (std::size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
    });
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << "row " << i << " of " << count;
    EXPECT_EQ(hits[count].load(), 0) << count;
  }
}

}  // namespace
