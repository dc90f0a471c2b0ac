// The shared ONNX backend's pipeline around a scripted engine: the input tensor it builds from a
// frame, the second input, and the model lock (one run at a time per model, poisoning).
#include "core/vision/detectors/vision_onnx_backend.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakes/fake_onnx_engine.hpp"
#include "tests/support/detector_frames.hpp"

namespace {

using namespace corvane::vision;
using corvane::testing::FakeOnnxEngine;
using corvane::testing::frame_of;

// pixel_scale 1, mean 0, std 1: the input holds the bytes themselves.
OnnxBackendConfig plain_config(std::uint64_t W, std::uint64_t H, bool letterbox = false) {
  // The identity normalisation lets tests compare tensor values with whole bytes for exact
  // equality. Any test that reads coordinates back through source_of depends on it.
  OnnxBackendConfig c;
  c.letterbox = letterbox;
  c.pad_value = 114.0f;
  c.input_width = W;
  c.input_height = H;
  c.pixel_scale = 1.0f;
  c.mean = {0, 0, 0};
  c.std = {1, 1, 1};
  c.head = PpYoloePlusHead{0};
  c.score_threshold = 0.1f;
  c.model_id = "test_model_ocvdnn";
  return c;
}

// Pairs a tensor with the width and height it was built for, so tests can index the flat float
// data by plane, row and column.
struct Planes {
  OnnxTensor tensor;
  std::size_t W, H;
  // Samples are stored plane by plane, then row by row. With W 7 and H 5, plane 1, row 2, column 3
  // is at (1 * 5 + 2) * 7 + 3 = 52. Indices are not range-checked, and std::get throws if the
  // tensor holds another element type.
  float at(std::size_t p, std::size_t row, std::size_t col) const {
    return std::get<std::vector<float>>(tensor.data)[(p * H + row) * W + col];
  }
};

// Uses EXPECT and not ASSERT, because ASSERT_* only compiles in functions that return void. On an
// error the failure is recorded with its text and a default-constructed tensor comes back.
Planes build(const OnnxBackendConfig& config, const DetectorFrame& frame) {
  auto t = build_input_tensor(config, frame);
  EXPECT_TRUE(t) << (t ? "" : t.error().text);
  return Planes{t ? *t : OnnxTensor{}, config.input_width, config.input_height};
}

TEST(OnnxPreprocess, SameSizeStretchMapsEveryPixelToItself) {
  // None of the three formulas exceeds 255 at this size, so nothing wraps, and blue (c + r * 7,
  // from 0 to 34) is different for each pixel. A shifted or transposed read therefore shows up.
  // Column 3, row 2 holds 92, 81, 17.
  const auto frame = frame_of(7, 5, [](auto c, auto r) {
    return std::array<std::uint8_t, 3>{std::uint8_t(c * 30 + r), std::uint8_t(r * 40 + 1), std::uint8_t(c + r * 7)};
  });
  const auto in = build(plain_config(7, 5), frame);
  EXPECT_EQ(in.tensor.shape, (std::vector<std::int64_t>{1, 3, 5, 7}));
  for (std::size_t p = 0; p < 3; ++p) {
    for (std::size_t r = 0; r < 5; ++r) {
      for (std::size_t c = 0; c < 7; ++c) ASSERT_EQ(in.at(p, r, c), frame.rgb[(r * 7 + c) * 3 + p]) << p << r << c;
    }
  }
}

// Column c of the frame written into R (low byte) and G (high byte); the row likewise into B only
// where the test reads rows (row & 0xFF; the rows it checks stay below 256 after the map).
DetectorFrame coordinate_frame(bool rows) {
  // Coordinates up to 1919 do not fit in one byte, so the chosen one is split over two channels:
  // 1915 is stored as 123 in red and 7 in green. The flag selects row or column, and blue stays 0.
  return frame_of(1920, 1080, [rows](std::uint32_t c, std::uint32_t r) {
    const std::uint32_t v = rows ? r : c;
    return std::array<std::uint8_t, 3>{std::uint8_t(v & 0xFF), std::uint8_t(v >> 8), 0};
  });
}

// Joins the two bytes again, which needs plain_config's identity normalisation and no red-blue
// swap. A padded sample would read as 114 + 256 * 114 = 29298, far outside the frame, so it cannot
// pass for a real coordinate.
float source_of(const Planes& in, std::size_t row, std::size_t col) {
  return in.at(0, row, col) + 256 * in.at(1, row, col);
}

TEST(OnnxPreprocess, StretchedColumnMap) {
  const auto in = build(plain_config(416, 416), coordinate_frame(false));
  // One input column spans 1920 / 416 = 4.615 frame columns and the result is truncated: column 1
  // gives 4 (rounding would give 5), column 2 gives 9.23, so 9, and column 415 gives 1915.38, so
  // 1915.
  const std::pair<std::size_t, float> cases[] = {{0, 0}, {1, 4}, {2, 9}, {415, 1915}};
  for (const auto& [col, src] : cases) EXPECT_EQ(source_of(in, 200, col), src) << "input column " << col;
}

TEST(OnnxPreprocess, LetterboxPlacesAndPads) {
  const auto in = build(plain_config(640, 640, true), coordinate_frame(true));
  // Rows 139 and 500 are the padding rows directly next to the picture, which fills rows 140 to
  // 499. Checking them with the outermost rows catches a placement that is off by one.
  for (std::size_t row : {0u, 139u, 500u, 639u}) {
    for (std::size_t p = 0; p < 3; ++p) EXPECT_EQ(in.at(p, row, 320), 114.0f) << "row " << row;
  }
  // s = 1/3: 640 x 360 placed at top 140; input row 140 + k takes frame row 3k, every column used.
  for (std::size_t k : {0u, 1u, 100u, 359u}) {
    EXPECT_EQ(source_of(in, 140 + k, 0), 3.0f * k) << "k " << k;
    EXPECT_EQ(source_of(in, 140 + k, 639), 3.0f * k) << "k " << k;
  }
  // The same letterbox with columns encoded. Row 300 lies inside the picture, and the width is
  // filled without side padding, so column 639 reads frame column 639 * 3 = 1917.
  const auto columns = build(plain_config(640, 640, true), coordinate_frame(false));
  EXPECT_EQ(source_of(columns, 300, 0), 0.0f);
  EXPECT_EQ(source_of(columns, 300, 1), 3.0f);
  EXPECT_EQ(source_of(columns, 300, 639), 1917.0f);
}

TEST(OnnxPreprocess, RedPlaneFollowsSwapRb) {
  const auto red = frame_of(32, 24, [](auto, auto) { return std::array<std::uint8_t, 3>{255, 0, 0}; });
  for (const bool swap : {false, true}) {
    auto config = picodet_s_config();
    config.swap_rb = swap;
    const auto in = build(config, red);
    // The comparison is exact on floats, so scaling, subtracting and dividing stay in this order;
    // a rearranged formula could round differently. Mean and std are chosen by plane index, so
    // they stay with the plane when the colours swap.
    const auto value = [&](std::size_t p, float byte) {
      return (byte * config.pixel_scale - config.mean[p]) / config.std[p];
    };
    const std::size_t red_plane = swap ? 2 : 0;
    for (std::size_t p = 0; p < 3; ++p) {
      EXPECT_EQ(in.at(p, 10, 10), value(p, p == red_plane ? 255.0f : 0.0f)) << "swap " << swap << " plane " << p;
    }
  }
}

// The input sample by sample, straight from the mapping: nearest source pixel of the stretch, or
// of the scaled picture inside the letterbox, else the padding; then the per-plane normalisation.
std::vector<float> reference_input(const OnnxBackendConfig& config, const DetectorFrame& frame) {
  const std::size_t W = config.input_width, H = config.input_height, w = frame.width, h = frame.height;
  // The smaller ratio makes the whole frame fit. A 1x1 frame in a 37x23 input gets s = min(37, 23)
  // = 23, hence a 23x23 picture. The stretch path does not use s.
  const double s = std::min(double(W) / double(w), double(H) / double(h));
  // The lower bound keeps at least one column when a very thin frame scales to nothing: 1x1000
  // into 37x23 gives s = 0.023 and a truncated width of 0, raised to 1.
  const std::size_t pw = std::clamp<std::size_t>(std::size_t(double(w) * s), 1, W);
  const std::size_t ph = std::clamp<std::size_t>(std::size_t(double(h) * s), 1, H);
  // Integer division puts an odd leftover pixel on the right or bottom. The 23-wide picture in 37
  // columns starts at (37 - 23) / 2 = 7.
  const std::size_t left = config.letterbox_top_left ? 0 : (W - pw) / 2;
  const std::size_t top = config.letterbox_top_left ? 0 : (H - ph) / 2;
  // -1: padding.
  const auto source = [&](std::size_t i, std::size_t n, std::size_t side, std::size_t start, std::size_t placed) {
    // The stretch scales each axis by its own ratio, so no sample is padding. The cap at side - 1
    // keeps floating-point rounding from stepping past the last source pixel.
    if (!config.letterbox) return std::min<std::int64_t>(std::int64_t(double(i) / double(n) * double(side)), side - 1);
    // The picture covers the half-open range from start to start + placed. With start 7 and 23
    // placed columns, 7 to 29 are picture and 30 is padding again.
    if (i < start || i >= start + placed) return std::int64_t{-1};
    return std::min<std::int64_t>(std::int64_t(double(i - start) / s), side - 1);
  };
  std::vector<float> out(3 * W * H);
  for (std::size_t p = 0; p < 3; ++p) {
    // Swapping exchanges planes 0 and 2, while plane 1 reads byte 1 either way.
    const std::size_t byte = config.swap_rb ? 2 - p : p;
    for (std::size_t j = 0; j < H; ++j) {
      for (std::size_t i = 0; i < W; ++i) {
        const std::int64_t row = source(j, H, h, top, ph);
        const std::int64_t col = source(i, W, w, left, pw);
        // The negative marker has to be tested before the casts to size_t, which would turn it
        // into a huge index. The pad value is a raw byte level and goes through the same
        // normalisation as real pixels.
        const float sample = row < 0 || col < 0
                                 ? config.pad_value
                                 : float(frame.rgb[(std::size_t(row) * w + std::size_t(col)) * 3 + byte]);
        out[(p * H + j) * W + i] = (sample * config.pixel_scale - config.mean[p]) / config.std[p];
      }
    }
  }
  return out;
}

// Frame after frame into the same buffer (left dirty, too large or too small by the previous run):
// every sample equals the one computed on its own, padding included.
TEST(OnnxPreprocess, ReusedBufferGivesTheFreshTensor) {
  // Unsigned arithmetic wraps by definition, so the pattern is the same on every run. The seed
  // varies it per case, which makes samples left over from the previous frame stand out. Seed 1 at
  // column 0, row 0 gives 977, stored as bytes 209, 3, 0.
  const auto noise = [](std::uint32_t seed) {
    return [seed](std::uint32_t c, std::uint32_t r) {
      const std::uint32_t v = (c * 2654435761u) ^ (r * 40503u + seed * 977u);
      return std::array<std::uint8_t, 3>{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16)};
    };
  };
  auto stretch = picodet_s_config();
  auto letterbox = picodet_s_config();
  letterbox.letterbox = true;
  letterbox.pad_value = 114.0f;
  // Copied after the letterbox fields are set, so it inherits both the letterbox mode and the pad
  // value.
  auto corner = letterbox;
  corner.letterbox_top_left = true;
  corner.swap_rb = true;
  auto small = plain_config(37, 23, true);
  // The order of the cases matters, because each one receives the buffer the one before it left
  // behind. The last needs only 3 * 37 * 23 = 2553 floats.
  const struct {
    const char* name;
    OnnxBackendConfig config;
    DetectorFrame frame;
  } cases[] = {
      {"stretch 1920x1080", stretch, frame_of(1920, 1080, noise(1))},
      {"stretch 333x101", stretch, frame_of(333, 101, noise(2))},
      {"letterbox wide", letterbox, frame_of(1280, 720, noise(3))},
      {"letterbox tall (columns padded)", letterbox, frame_of(300, 1000, noise(4))},
      {"top-left, swapped, tall", corner, frame_of(250, 900, noise(5))},
      {"small input, one-pixel frame", small, frame_of(1, 1, noise(6))},
  };
  // NaN compares unequal to everything, itself included, so a single sample left unwritten makes
  // the vector comparison fail.
  std::vector<float> buffer(3 * 640 * 640, std::numeric_limits<float>::quiet_NaN());
  for (const auto& c : cases) {
    const std::vector<float> expected = reference_input(c.config, c.frame);
    auto fresh = build_input_tensor(c.config, c.frame);
    ASSERT_TRUE(fresh) << c.name;
    EXPECT_EQ(std::get<std::vector<float>>(fresh->data), expected) << c.name;
    // The previous case's tensor, with NaN written over its first row of every plane.
    std::fill(buffer.begin(), buffer.begin() + std::min<std::size_t>(buffer.size(), 64),
              std::numeric_limits<float>::quiet_NaN());
    // The buffer is moved into the call and taken back from the result two lines below, which
    // carries it to the next case. Only the data is moved out there, so the shape can still be
    // read afterwards.
    auto reused = build_input_tensor(c.config, c.frame, std::move(buffer));
    ASSERT_TRUE(reused) << c.name;
    buffer = std::get<std::vector<float>>(std::move(reused->data));
    EXPECT_EQ(buffer, expected) << c.name;
    EXPECT_EQ(reused->shape, (std::vector<std::int64_t>{1, 3, std::int64_t(c.config.input_height),
                                                        std::int64_t(c.config.input_width)}));
  }
}

TEST(OnnxPreprocess, SecondInputsAndBadFrames) {
  const auto frame = frame_of(1280, 720, [](auto, auto) { return std::array<std::uint8_t, 3>{}; });
  auto config = plain_config(640, 640);
  config.extra_input = ExtraInput::ScaleFactor;
  const auto scale = build_extra_input(config, frame);
  EXPECT_EQ(scale.shape, (std::vector<std::int64_t>{1, 2}));
  // Height comes first: 640 / 720 = 0.8888889, then 640 / 1280 = 0.5. The size input below uses
  // the opposite order, width then height, and 64-bit integers.
  EXPECT_EQ(std::get<std::vector<float>>(scale.data), (std::vector<float>{0.8888889f, 0.5f}));
  config.extra_input = ExtraInput::OrigTargetSizes;
  const auto sizes = build_extra_input(config, frame);
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(sizes.data), (std::vector<std::int64_t>{1280, 720}));

  // One byte below 1280 * 720 * 3 = 2764800, the smallest possible shortfall. The message has to
  // report both the needed and the actual count.
  auto short_frame = frame;
  short_frame.rgb.pop_back();
  auto built = build_input_tensor(config, short_frame);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text, "帧数据不完整：1280x720 需 2764800 字节，实得 2764799");
  DetectorFrame empty;
  EXPECT_FALSE(build_input_tensor(config, empty));
}

// One candidate row with a box from 0,0 to 320,320 in input pixels and a score of 0.8, above
// plain_config's 0.1 threshold. In a 640x640 input it decodes to a "person" box ending at 320 /
// 640 = 0.5. The lock tests reuse it but check only whether detection succeeds.
std::vector<OnnxTensor> one_person() {
  std::vector<float> row(84, 0.0f);
  row[2] = 320;
  row[3] = 320;
  row[4] = 0.8f;
  return {OnnxTensor::floats({1, 1, 84}, row)};
}

TEST(OnnxBackend, DetectRunsTheModelWithBothInputsAndDecodes) {
  auto engine = std::make_unique<FakeOnnxEngine>();
  // The control handle has to be taken before the engine is moved into the detector; afterwards it
  // is the test's only way to script the engine and inspect its runs.
  auto control = engine->control();
  control->set_outputs(one_person());
  auto config = plain_config(640, 640);
  config.extra_input = ExtraInput::OrigTargetSizes;
  OnnxDetectionBackend handle(std::make_shared<SharedOnnxDetector>(config, std::move(engine)));
  EXPECT_EQ(handle.name(), "test_model_ocvdnn");
  const auto frame = frame_of(64, 48, [](auto, auto) { return std::array<std::uint8_t, 3>{1, 2, 3}; });
  auto found = handle.detect(frame);
  ASSERT_TRUE(found) << found.error().text;
  // The box is a fraction of the picture, so the 64x48 frame size does not appear in it. That size
  // reaches the engine through the second input, checked below.
  EXPECT_EQ(*found, (std::vector<BackendDetection>{{"person", {0, 0, 0.5f, 0.5f}, 0.8f}}));
  const auto inputs = control->last_inputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].shape, (std::vector<std::int64_t>{1, 3, 640, 640}));
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(inputs[1].data), (std::vector<std::int64_t>{64, 48}));

  // An error reported by the engine comes back with a prefix and affects that call only, unlike a
  // thrown exception, which poisons the model.
  control->fail_with("engine says no");
  found = handle.detect(frame);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "推理失败：engine says no");
  control->fail_with(std::nullopt);
  EXPECT_TRUE(handle.detect(frame));  // an engine failure is not kept
}

TEST(OnnxBackend, BuiltInFamilies) {
  const auto pico = picodet_s_config();
  EXPECT_EQ(pico.model_id, "picodet_s_ocvdnn");
  EXPECT_EQ(pico.input_width, 416u);
  EXPECT_EQ(pico.pixel_scale, 0.003921569f);
  // get_if yields null when the config holds another head type, so the assertion has to stop the
  // test before the pointer is used. The pointer refers into pico.
  const auto* head = std::get_if<PicoDetHead>(&pico.head);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->strides, (std::vector<std::uint32_t>{8, 16, 32, 64}));
  const auto pp = ppyoloe_plus_s_config();
  EXPECT_EQ(pp.model_id, "ppyoloe_plus_s_ocvdnn");
  EXPECT_EQ(pp.input_height, 640u);
  EXPECT_EQ(pp.std, (std::array<float, 3>{0.229f, 0.224f, 0.225f}));
}

// Keeps the engine's control next to the detector that owns the engine, so a test can steer a run
// while another thread is inside detect.
struct LockedModel {
  std::shared_ptr<FakeOnnxEngine::Control> control;
  std::shared_ptr<SharedOnnxDetector> detector;
};

LockedModel locked_model() {
  auto engine = std::make_unique<FakeOnnxEngine>();
  LockedModel m{engine->control(), nullptr};
  m.control->set_outputs(one_person());
  m.detector = std::make_shared<SharedOnnxDetector>(plain_config(32, 32), std::move(engine));
  return m;
}

// Shared by the threads of the lock tests, which only read it.
const DetectorFrame kSmallFrame = frame_of(16, 16, [](auto, auto) { return std::array<std::uint8_t, 3>{9, 9, 9}; });

TEST(OnnxBackendLock, OneModelRunsOneInferenceAtATime) {
  auto model = locked_model();
  // Holding starts before the thread does, so the first run is sure to stop inside the engine.
  // Waiting until it is held makes the second call arrive while the lock is taken.
  model.control->hold();
  std::thread first([&] { EXPECT_TRUE(model.detector->detect(kSmallFrame)); });
  ASSERT_TRUE(model.control->wait_for_held(1, std::chrono::seconds(60)));
  std::thread second([&] { EXPECT_TRUE(model.detector->detect(kSmallFrame)); });
  // The second caller waits on the model's lock, never beside the first inside the engine.
  EXPECT_FALSE(model.control->wait_for_held(2, std::chrono::milliseconds(300)));
  // The release comes before the joins because the first thread stays in the engine until then,
  // and the second waits behind it.
  model.control->release();
  first.join();
  second.join();
  EXPECT_EQ(model.control->runs(), 2u);
  EXPECT_EQ(model.control->most_at_once(), 1u);
}

// Neither engine is released until both runs have been seen inside. If the models shared one lock,
// one run could not start and its wait would time out.
TEST(OnnxBackendLock, TwoModelsRunAtOnce) {
  auto a = locked_model();
  auto b = locked_model();
  a.control->hold();
  b.control->hold();
  std::thread first([&] { EXPECT_TRUE(a.detector->detect(kSmallFrame)); });
  std::thread second([&] { EXPECT_TRUE(b.detector->detect(kSmallFrame)); });
  EXPECT_TRUE(a.control->wait_for_held(1, std::chrono::seconds(60)));
  EXPECT_TRUE(b.control->wait_for_held(1, std::chrono::seconds(60)));
  a.control->release();
  b.control->release();
  first.join();
  second.join();
}

TEST(OnnxBackendLock, AThrowPoisonsItsModelOnly) {
  auto bad = locked_model();
  auto good = locked_model();
  // The exception does not leave detect: it is turned into an error result, and the detector stays
  // marked as poisoned.
  bad.control->throw_on_run(true);
  auto found = bad.detector->detect(kSmallFrame);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "ONNX 共享后端锁中毒");
  EXPECT_TRUE(bad.detector->poisoned());
  // The engine is made to work again first, so the second failure can only come from the poisoned
  // state. The run count of 1 is the call that threw.
  bad.control->throw_on_run(false);
  found = bad.detector->detect(kSmallFrame);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "ONNX 共享后端锁中毒");
  EXPECT_EQ(bad.control->runs(), 1u);  // nothing ran once poisoned
  EXPECT_TRUE(good.detector->detect(kSmallFrame));
  EXPECT_FALSE(good.detector->poisoned());
}

}  // namespace
