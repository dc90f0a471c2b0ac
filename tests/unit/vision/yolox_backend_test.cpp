// The YOLOX backend: the letterbox, grid and decoding tables without an engine; OpenCV on the YOLOX
// nets of tests/fakes/models/make_models.py (planted rows, a red-object net on a frame ffmpeg
// writes, an output ending in 84); the network's lock and poisoning with the scripted engine; and
// the loads through a model store with a test table (tests/support/model_files.hpp).
#include "core/vision/detectors/yolox_backend.hpp"

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "core/vision/detectors/vision_detectors_ops.hpp"
#include "tests/fakes/fake_onnx_engine.hpp"
#include "tests/support/detector_frames.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/model_files.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace corvane::vision;
using corvane::testing::FakeOnnxEngine;
using corvane::testing::generated_model;
using corvane::testing::grey_frame;
using corvane::testing::LogCapture;
using corvane::testing::ModelFiles;
using corvane::testing::TempDir;
using nlohmann::json;

// An upper bound, not an expected time: a wait on a future returns as soon as its call is done, so
// a long limit costs nothing on a passing run.
constexpr auto kYoloxDeadline = std::chrono::seconds(60);
// The full error text, compared exactly, so that a poisoned network can be told from an engine
// error or a wrong shape.
constexpr std::string_view kPoisoned = "YOLOX 共享后端锁中毒";
constexpr float kFill = 114.0f / 255.0f;

// Every pixel different: R from the column, G from the row, B from both.
DetectorFrame pattern_frame(std::uint32_t w, std::uint32_t h) {
  // The casts keep the low eight bits, so R repeats after 256 columns and G after 256 rows.
  // Neighbouring columns and rows still differ, which is what shows a sampling that is off by one.
  return corvane::testing::frame_of(w, h, [](std::uint32_t c, std::uint32_t r) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(c * 7 + 3), static_cast<std::uint8_t>(r * 11 + 5),
                                       static_cast<std::uint8_t>((r + c) * 13)};
  });
}

// The tensor is planar: a whole s x s plane for R, then G, then B. At s 416, plane 1, row 233,
// column 10 the index is 173056 + 96928 + 10 = 269994.
float tensor_at(const std::vector<float>& t, std::size_t s, std::size_t plane, std::size_t r, std::size_t c) {
  return t[plane * s * s + r * s + c];
}

// The frame is interleaved, three bytes per pixel, unlike the tensor. Dividing as a float by 255
// gives the same value the letterbox stores, so the tests can compare with EXPECT_EQ.
float byte_value(const DetectorFrame& f, std::size_t r, std::size_t c, std::size_t plane) {
  return static_cast<float>(f.rgb[(r * f.width + c) * 3 + plane]) / 255.0f;
}

// ---- letterbox, grid, decoding ----

TEST(YoloxLetterbox, WideFrameFillsTheTopRowsAndKeepsTheFillBelow) {
  // The longer side sets the scale: 1920 columns become 416, and 1080 rows become 1080 x 416 /
  // 1920 = 234. The picture takes rows 0 to 233, the fill rows 234 to 415.
  const DetectorFrame frame = pattern_frame(1920, 1080);
  const auto tensor = yolox_letterbox(frame, 416);
  ASSERT_TRUE(tensor) << tensor.error().text;
  EXPECT_EQ(tensor->shape, (std::vector<std::int64_t>{1, 3, 416, 416}));
  const auto& t = std::get<std::vector<float>>(tensor->data);
  const double u = 416.0 / 1920.0;
  struct Spot {
    std::size_t r, c;
  };
  // The four corners of the picture and two points inside. Each input pixel takes one frame pixel,
  // with the position divided by u and cut to a whole number: row 233 gives 1075.4, so 1075, and
  // column 415 gives 1915.4, so 1915. There is no blending, or the exact comparison would fail.
  for (const Spot s : {Spot{0, 0}, Spot{0, 415}, Spot{233, 0}, Spot{233, 415}, Spot{100, 207}, Spot{17, 301}}) {
    const auto fr = std::min<std::size_t>(static_cast<std::size_t>(s.r / u), 1079);
    const auto fc = std::min<std::size_t>(static_cast<std::size_t>(s.c / u), 1919);
    for (std::size_t p = 0; p < 3; ++p) {
      EXPECT_EQ(tensor_at(t, 416, p, s.r, s.c), byte_value(frame, fr, fc, p)) << s.r << "," << s.c << " plane " << p;
    }
  }
  // Row 233 reads the frame's last rows, not the fill.
  EXPECT_NE(tensor_at(t, 416, 1, 233, 10), kFill);
  // ASSERT leaves at the first wrong value; with 182 x 416 x 3 values to check, EXPECT could print
  // a failure for each one.
  for (std::size_t p = 0; p < 3; ++p) {
    for (std::size_t r = 234; r < 416; ++r) {
      for (std::size_t c = 0; c < 416; ++c) ASSERT_EQ(tensor_at(t, 416, p, r, c), kFill) << p << " " << r << " " << c;
    }
  }
  // Pins the float itself. Without it a change to the constant above would go unnoticed if the
  // backend's fill changed with it.
  EXPECT_EQ(kFill, 0.44705883f);
}

// The two ends of the scale: u is 1 for the 416 square, where each pixel must land on its own
// place, and 416 for the single pixel, where the last position, 415 / 416, still cuts to 0.
TEST(YoloxLetterbox, SquareFrameMapsOneToOneAndOnePixelFillsTheSquare) {
  const DetectorFrame square = pattern_frame(416, 416);
  const auto tensor = yolox_letterbox(square, 416);
  ASSERT_TRUE(tensor) << tensor.error().text;
  const auto& t = std::get<std::vector<float>>(tensor->data);
  for (std::size_t p = 0; p < 3; ++p) {
    for (std::size_t r = 0; r < 416; ++r) {
      for (std::size_t c = 0; c < 416; ++c) ASSERT_EQ(tensor_at(t, 416, p, r, c), byte_value(square, r, c, p));
    }
  }

  // u = 416: the one pixel is scaled over the whole input, no fill left.
  DetectorFrame one;
  one.width = 1;
  one.height = 1;
  one.rgb = {200, 10, 0};
  const auto single = yolox_letterbox(one, 416);
  ASSERT_TRUE(single) << single.error().text;
  const auto& v = std::get<std::vector<float>>(single->data);
  for (std::size_t p = 0; p < 3; ++p) {
    for (std::size_t i = 0; i < 416 * 416; ++i) ASSERT_EQ(v[p * 416 * 416 + i], one.rgb[p] / 255.0f);
  }

  // An 8 x 8 frame needs 192 bytes and this one has 191. The byte count is checked against the
  // size before sampling, so the result is an error instead of a read past the end; a default
  // frame is refused too.
  DetectorFrame short_frame = grey_frame(8, 8);
  short_frame.rgb.pop_back();
  EXPECT_FALSE(yolox_letterbox(short_frame, 416));
  EXPECT_FALSE(yolox_letterbox(DetectorFrame{}, 416));
}

// At 416 the grids are 52 x 52 for stride 8, 26 x 26 for 16 and 13 x 13 for 32, so they start at
// rows 0, 2704 and 3380 and end at 3549. A cell is stride, column, row: 3548 - 3380 = 168 = 12 x
// 13 + 12 gives {32, 12, 12}.
TEST(YoloxGrid, RowsWalkTheStridesRowByRow) {
  struct Case {
    std::size_t row;
    YoloxGridCell cell;
  };
  const Case cases[] = {
      {0, {8, 0, 0}}, {51, {8, 51, 0}}, {52, {8, 0, 1}}, {2703, {8, 51, 51}}, {2704, {16, 0, 0}}, {3548, {32, 12, 12}},
  };
  for (const Case& c : cases) EXPECT_EQ(yolox_grid_cell_for_tests(416, c.row), c.cell) << c.row;
  // 3549 is the first row past the grid and has no cell. At 640 the grids hold 6400 + 1600 + 400 =
  // 8400 cells, so 8399 is the last.
  EXPECT_EQ(yolox_grid_cell_for_tests(416, 3549), std::nullopt);
  EXPECT_EQ(yolox_grid_cell_for_tests(640, 8399), (YoloxGridCell{32, 19, 19}));

  // The candidates follow the same cells; the decoding stops at the end of the rows or of the grid.
  std::vector<float> rows(3549 * kYoloxRowWidth, 0.0f);
  // One row in each stride: 53 is column 1, row 1 of stride 8; 2705 is column 1, row 0 of stride
  // 16; 3548 is the last cell of stride 32. Centres are offsets added to the cell and multiplied
  // by the stride, sizes are exponents: (0.25 + 1) x 8 = 10 and exp(log 2) x 8 = 16.
  for (const std::size_t r : {std::size_t{53}, std::size_t{2705}, std::size_t{3548}}) {
    float* row = rows.data() + r * kYoloxRowWidth;
    row[0] = 0.25f;
    row[1] = 0.75f;
    row[2] = std::log(2.0f);
    row[3] = 0.0f;
  }
  const auto all = yolox_grid_candidates(rows, 416);
  ASSERT_EQ(all.size(), 3549u);
  EXPECT_FLOAT_EQ(all[53].cx, (0.25f + 1) * 8);
  EXPECT_FLOAT_EQ(all[53].cy, (0.75f + 1) * 8);
  EXPECT_FLOAT_EQ(all[53].w, 16.0f);
  EXPECT_FLOAT_EQ(all[53].h, 8.0f);
  EXPECT_FLOAT_EQ(all[2705].cx, 1.25f * 16);
  EXPECT_FLOAT_EQ(all[3548].cx, 12.25f * 32);
  EXPECT_FLOAT_EQ(all[3548].cy, 12.75f * 32);
  // The class scores are a view into rows, starting after the four box values and the objectness.
  // They are not a copy, so rows must stay alive and unmoved while the candidates are used.
  EXPECT_EQ(all[3548].class_scores.data(), rows.data() + 3548 * kYoloxRowWidth + 5);
  // The 7 floats after the hundredth row do not make a whole row and are left out.
  EXPECT_EQ(yolox_grid_candidates(std::span(rows).first(100 * kYoloxRowWidth + 7), 416).size(), 100u);
  // Growing the vector can move its storage, which ends the score views held by all; nothing reads
  // them from here on. The 451 rows beyond the grid give no candidates.
  rows.resize(4000 * kYoloxRowWidth);
  EXPECT_EQ(yolox_grid_candidates(rows, 416).size(), 3549u);
}

// A candidate in input pixels with one or two class scores set.
struct Planted {
  float cx, cy, w, h, objectness;
  // Pairs of class index and score; decode leaves the classes not named here at 0.
  std::vector<std::pair<std::size_t, float>> scores;
};

// Runs the decoding on candidates given directly, without grid or engine. The default extent is
// the full 416 square, so pixels divided by 416 give the box fractions.
std::vector<BackendDetection> decode(const std::vector<Planted>& planted, YoloxExtent extent = {416, 416},
                                     float threshold = 0.1f) {
  // Filled completely before the candidates are made and kept until the decoding returns, because
  // each candidate only points at its scores.
  std::vector<std::vector<float>> scores;
  for (const Planted& p : planted) {
    scores.emplace_back(kCocoClasses, 0.0f);
    for (const auto& [k, v] : p.scores) scores.back()[k] = v;
  }
  std::vector<YoloxCandidate> candidates;
  for (std::size_t i = 0; i < planted.size(); ++i) {
    const Planted& p = planted[i];
    candidates.push_back({p.cx, p.cy, p.w, p.h, p.objectness, scores[i]});
  }
  return yolox_decode_candidates(candidates, extent, threshold);
}

// Keeps the order of the detections, so one comparison covers their classes, number and order.
std::vector<std::string> labels(const std::vector<BackendDetection>& found) {
  std::vector<std::string> out;
  for (const auto& d : found) out.push_back(d.label);
  return out;
}

TEST(YoloxDecode, ScoresAndThreshold) {
  // Objectness 0 drops a class score of 1; a best score of exactly 0.1 is kept.
  auto found = decode({{208, 208, 32, 32, 0.0f, {{0, 1.0f}}},
                       {100, 100, 32, 32, -0.5f, {{0, 1.0f}}},
                       {208, 208, 32, 32, 1.0f, {{2, 0.1f}}},
                       {300, 300, 32, 32, 1.0f, {{2, 0.0999f}}}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].label, "car");
  EXPECT_EQ(found[0].confidence, 0.1f);
  // Centre 208 with size 32 runs from 192 to 224 on both axes. A box holds left, top, right,
  // bottom as fractions of the picture.
  EXPECT_EQ(found[0].box, (Box{192 / 416.0f, 192 / 416.0f, 224 / 416.0f, 224 / 416.0f}));

  // The score is class score x objectness; equal best scores pick the lower class index.
  found = decode({{208, 208, 32, 32, 0.5f, {{7, 0.8f}, {3, 0.8f}, {5, 0.4f}}}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].label, "motorcycle");
  // Classes 7 and 3 both reach 0.8 x 0.5 = 0.4 and class 5 reaches 0.2. Index 3 wins the tie
  // although the list names 7 first.
  EXPECT_EQ(found[0].confidence, 0.8f * 0.5f);
}

TEST(YoloxDecode, ClassWiseSuppressionAndStableOrder) {
  // [0, 0, 1, 1] against [0, 0, 1, y]: the IoU is y.
  const auto pair_at = [](float y) {
    // The first box covers the whole picture; the second starts at the top edge too, since centre
    // y * 208 less half the height y * 416 is 0. Their overlap is y and their union 1.
    return decode({{208, 208, 416, 416, 1.0f, {{0, 0.9f}}}, {208, y * 208, 416, y * 416, 1.0f, {{0, 0.8f}}}},
                  {416, 416});
  };
  const Box tall{0, 0, 1, 1};
  // Makes sure the IoU comes out as exactly these floats. The checks below then test the
  // suppression limit and not a rounding error: 0.46 removes the weaker box, 0.45 still keeps it.
  ASSERT_EQ(box_iou(tall, Box{0, 0, 1, 0.46f}), 0.46f);
  ASSERT_EQ(box_iou(tall, Box{0, 0, 1, 0.45f}), 0.45f);
  auto found = pair_at(0.46f);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].confidence, 0.9f);
  found = pair_at(0.45f);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].box[3], 0.45f);

  // Another class on the same spot is kept.
  found = decode({{208, 208, 64, 64, 1.0f, {{0, 0.9f}}}, {208, 208, 64, 64, 1.0f, {{2, 0.8f}}}});
  EXPECT_EQ(labels(found), (std::vector<std::string>{"person", "car"}));

  // Highest first; equal confidences keep the decoding order.
  found = decode({{50, 50, 10, 10, 1.0f, {{1, 0.5f}}},
                  {150, 50, 10, 10, 1.0f, {{3, 0.7f}}},
                  {250, 50, 10, 10, 1.0f, {{5, 0.5f}}},
                  {350, 50, 10, 10, 1.0f, {{0, 0.5f}}}});
  // The boxes lie 100 pixels apart and do not suppress each other. Among the three at 0.5 the
  // order is as planted, classes 1, 5, 0; a sort that is not stable or that goes by class index
  // could give another.
  EXPECT_EQ(labels(found), (std::vector<std::string>{"motorcycle", "bicycle", "bus", "person"}));
}

TEST(YoloxDecode, BoxesInFrameCoordinatesClampedAndFinite) {
  // The extent is the part of the square input the picture covers, in input pixels. Boxes are
  // divided by it and not by 416, or every y on a wide frame would come out too small.
  const YoloxExtent extent = yolox_frame_extent(416, 1920, 1080);
  EXPECT_FLOAT_EQ(extent.x, 416.0f);
  EXPECT_FLOAT_EQ(extent.y, 234.0f);
  // The frame's bottom edge is y 1, its centre column x 0.5.
  auto found = decode({{208, 234, 0, 0, 1.0f, {{0, 0.9f}}}}, extent);
  ASSERT_EQ(found.size(), 1u);
  // 208 / 416 = 0.5 and 234 / 234 = 1. A box without width or height is still reported.
  EXPECT_EQ(found[0].box, (Box{0.5f, 1.0f, 0.5f, 1.0f}));

  // A box beyond the picture is clamped to it.
  found = decode({{0, 300, 100, 100, 1.0f, {{0, 0.9f}}}}, extent);
  ASSERT_EQ(found.size(), 1u);
  // Across, the box runs from -50 to 50 and is cut to start at 0. Down, it runs from 250 to 350,
  // both beyond 234, so both edges become 1 and the box is kept with no height.
  EXPECT_EQ(found[0].box, (Box{0.0f, 1.0f, 50 / 416.0f, 1.0f}));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // One bad value per candidate: centre, width, objectness, class score. Each of the four is
  // dropped by itself, and the sound one after them must still come through, since a NaN that
  // reached the sort or the overlap test would make comparisons meaningless.
  found = decode({{nan, 100, 10, 10, 1.0f, {{0, 0.9f}}},
                  {100, 100, inf, 10, 1.0f, {{0, 0.9f}}},
                  {100, 100, 10, 10, nan, {{0, 0.9f}}},
                  {100, 100, 10, 10, 1.0f, {{0, nan}}},
                  {300, 100, 10, 10, 1.0f, {{2, 0.6f}}}},
                 extent);
  EXPECT_EQ(labels(found), std::vector<std::string>{"car"});
}

// ---- real OpenCV on generated models ----

std::shared_ptr<YoloxModel> opencv_model(const std::string& file) {
  // The bytes are held in a local that outlives the load call. The last argument of that call
  // becomes the backend's name, and 416 is the input size the letterbox uses.
  const std::string bytes = generated_model(file);
  auto model = load_onnx_model(VerifiedModel{file, bytes}, 416, "yolox_nano_ocvdnn");
  // EXPECT, because gtest's ASSERT cannot be used in a function that returns a value. On failure
  // the caller gets null and has to stop at its own ASSERT_NE.
  EXPECT_TRUE(model) << file << ": " << (model ? "" : model.error().text);
  return model ? *model : nullptr;
}

// Edges are fractions of the picture, so 1e-5 is about 0.004 of an input pixel at 416: room for
// float rounding, not for a shifted cell.
void expect_box_near(const Box& got, const Box& want, const std::string& what) {
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << what << " coordinate " << i;
}

TEST(YoloxOpenCv, ControlledNetGivesThePlantedDetectionsOnTheFrame) {
  const auto model = opencv_model("yolox_controlled.onnx");
  ASSERT_NE(model, nullptr);
  SharedYoloxBackend backend(model);
  EXPECT_EQ(backend.name(), "yolox_nano_ocvdnn");
  // 640 x 480 at 416: the picture spans 416 x 312 input pixels.
  const auto found = backend.detect(grey_frame(640, 480));
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_EQ(labels(*found), (std::vector<std::string>{"person", "truck", "car"}));
  EXPECT_EQ((*found)[0].confidence, 0.9f);
  EXPECT_EQ((*found)[1].confidence, 0.7f);
  EXPECT_EQ((*found)[2].confidence, 0.4f);
  // x is divided by 416 and y by 312, the height of the picture in the input. The truck reaches
  // the picture's lower edge, hence the 1.0.
  expect_box_near((*found)[0].box, {148 / 416.0f, 68 / 312.0f, 180 / 416.0f, 100 / 312.0f}, "person");
  expect_box_near((*found)[1].box, {96 / 416.0f, 288 / 312.0f, 128 / 416.0f, 1.0f}, "truck");
  expect_box_near((*found)[2].box, {192 / 416.0f, 80 / 312.0f, 224 / 416.0f, 112 / 312.0f}, "car");
}

// Takes raw rgb24 bytes, which carry no size of their own, so the caller must pass the width and
// height ffmpeg wrote.
DetectorFrame raw_rgb_frame(const std::filesystem::path& file, std::uint32_t w, std::uint32_t h) {
  const std::string bytes = corvane::testing::read_file(file);
  // Widened to size_t before multiplying, so the product is not formed in 32 bits. 1280 x 720
  // needs 2764800 bytes.
  EXPECT_EQ(bytes.size(), std::size_t{w} * h * 3) << file;
  DetectorFrame f;
  f.width = w;
  f.height = h;
  // Converting char to uint8_t keeps the bit pattern, so bytes of 128 and above survive where char
  // is signed.
  f.rgb.assign(bytes.begin(), bytes.end());
  return f;
}

TEST(YoloxOpenCv, RedSquareOnAnFfmpegFrameIsOneCarHoldingItsCentre) {
  TempDir dir;
  const auto file = dir.path() / "frame.rgb";
  // A 96 x 96 red square at (592, 496) of a grey 1280 x 720 frame: its centre is (640, 544).
  corvane::testing::make_media({"-f", "lavfi", "-i", "color=c=gray:s=1280x720:d=1", "-f", "lavfi", "-i",
                                "color=c=red:s=96x96:d=1", "-filter_complex", "[0:v][1:v]overlay=592:496", "-frames:v",
                                "1", "-f", "rawvideo", "-pix_fmt", "rgb24", file.string()});
  const DetectorFrame frame = raw_rgb_frame(file, 1280, 720);
  const auto model = opencv_model("yolox_red.onnx");
  ASSERT_NE(model, nullptr);
  SharedYoloxBackend backend(model);
  const auto found = backend.detect(frame);
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_EQ(labels(*found), std::vector<std::string>{"car"});
  const Box& box = (*found)[0].box;
  // The centre as frame fractions, 0.5 and about 0.756, the same units as the box. The test asks
  // that the box hold this point and leaves its exact edges open.
  const float cx = 640 / 1280.0f;
  const float cy = 544 / 720.0f;
  EXPECT_TRUE(box[0] <= cx && cx <= box[2] && box[1] <= cy && cy <= box[3])
      << box[0] << " " << box[1] << " " << box[2] << " " << box[3];
  EXPECT_GT((*found)[0].confidence, 0.5f);

  // The intrusion detector on the same handle: a region over the square sees the car, one over the
  // upper half does not.
  IntrusionDetector intrusion(std::make_shared<SharedYoloxBackend>(model));
  // The region spans x 0.4 to 0.6 and y 0.6 to 0.9 and so holds the centre at (0.5, 0.756).
  intrusion.configure({{"roi", {{"x", 0.4}, {"y", 0.6}, {"w", 0.2}, {"h", 0.3}}}});
  auto out = intrusion.process(&frame, corvane::WallTime{});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].active) << out[0].detail.dump();
  EXPECT_EQ(out[0].detail.at("backend"), "yolox_nano_ocvdnn");
  // Configured again on the same detector, the new region replaces the old one. It ends at y 0.5,
  // above the square's top edge at 496 / 720 = 0.69.
  intrusion.configure({{"roi", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 0.5}}}});
  out = intrusion.process(&frame, corvane::WallTime{});
  EXPECT_FALSE(out.at(0).active) << out[0].detail.dump();

  // A grey frame of the same size holds no car.
  const auto none = backend.detect(grey_frame(1280, 720));
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_TRUE(none->empty());
}

TEST(YoloxOpenCv, OutputEndingIn84IsAShapeErrorOnEveryFrame) {
  const auto model = opencv_model("yolox_red_84.onnx");
  ASSERT_NE(model, nullptr);
  SharedYoloxBackend backend(model);
  // Two frame sizes, and the first again: the error depends on the net's output and not on the
  // picture. The full text must come back each time; a poisoned network would answer with
  // kPoisoned from the second call on.
  for (const auto& frame : {grey_frame(1280, 720), pattern_frame(416, 416), grey_frame(1280, 720)}) {
    const auto found = backend.detect(frame);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text, "模型输出形状不符：[1,3549,84]（期望 [1,N,85]）");
  }
  // Not a poisoning: the network keeps answering.
  EXPECT_FALSE(model->poisoned);
}

// ---- the network's lock, with the scripted engine ----

struct FakeNetwork {
  // Shared with the engine, so a test can still change outputs, failures and holds after the
  // engine has moved into the model.
  std::shared_ptr<FakeOnnxEngine::Control> control;
  std::shared_ptr<YoloxModel> model;
};

// A network at 416 whose one output row plants a person.
FakeNetwork fake_network(std::string_view id = "yolox_nano_ocvdnn") {
  auto engine = std::make_unique<FakeOnnxEngine>();
  // Taken before the engine is moved away below; afterwards the pointer here is empty.
  auto control = engine->control();
  std::vector<float> rows(3549 * kYoloxRowWidth, 0.0f);
  // Row 540 = 10 x 52 + 20 is column 20, row 10 of stride 8, so the centre is (20.5 x 8, 10.5 x 8)
  // = (164, 84) and the size exp(0) x 8 = 8 pixels. The score is 0.9 x 1 for class 0, person. The
  // other rows have objectness 0 and drop out.
  float* row = rows.data() + 540 * kYoloxRowWidth;
  row[0] = row[1] = 0.5f;
  row[4] = 0.9f;
  row[5] = 1.0f;
  control->set_outputs({OnnxTensor::floats({1, 3549, static_cast<std::int64_t>(kYoloxRowWidth)}, rows)});
  return {control, std::make_shared<YoloxModel>(std::move(engine), id, 416)};
}

// Goes through the failures that come back as values: the run itself, an output of the wrong type,
// a wrong shape and no output. Each needs its own text, and the network must stay usable after
// them.
TEST(YoloxLock, EngineErrorsAndShapesAreTextsWithoutPoisoning) {
  auto net = fake_network();
  SharedYoloxBackend backend(net.model);
  net.control->fail_with("out of memory");
  auto found = backend.detect(grey_frame(64, 48));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "推理失败：out of memory");
  // Clears the scripted failure; otherwise the run would fail again and the output checks below
  // would not be reached.
  net.control->fail_with(std::nullopt);
  net.control->set_outputs({OnnxTensor::int64s({1, 2, 85}, std::vector<std::int64_t>(170, 0))});
  found = backend.detect(grey_frame(64, 48));
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().text.starts_with("输出读取失败：")) << found.error().text;
  // The right number of floats, but without the leading batch dimension: the shape is judged by
  // its dimensions, not by its element count.
  net.control->set_outputs({OnnxTensor::floats({3549, 85}, std::vector<float>(3549 * 85, 0.0f))});
  found = backend.detect(grey_frame(64, 48));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "模型输出形状不符：[3549,85]（期望 [1,N,85]）");
  net.control->set_outputs({});
  found = backend.detect(grey_frame(64, 48));
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().text.starts_with("输出读取失败：")) << found.error().text;
  EXPECT_FALSE(net.model->poisoned);
  // The input the engine saw: [1, 3, 416, 416].
  ASSERT_EQ(net.control->last_inputs().size(), 1u);
  EXPECT_EQ(net.control->last_inputs()[0].shape, (std::vector<std::int64_t>{1, 3, 416, 416}));
}

// The poisoned state belongs to the model, not to the handle: a and also_a share one model and
// fail together, while b has its own and goes on. An exception in the engine becomes an error text
// and does not reach the caller.
TEST(YoloxLock, AThrowPoisonsThatNetworkForGoodAndNoOther) {
  auto first = fake_network();
  auto second = fake_network("yolox_s_ocvdnn");
  SharedYoloxBackend a(first.model);
  SharedYoloxBackend also_a(first.model);
  SharedYoloxBackend b(second.model);
  ASSERT_TRUE(a.detect(grey_frame(64, 48)));

  first.control->throw_on_run(true);
  auto found = a.detect(grey_frame(64, 48));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, kPoisoned);
  // The engine would work again from here. The handles must still refuse, because the state is not
  // cleared when the cause goes away.
  first.control->throw_on_run(false);
  for (SharedYoloxBackend* handle : {&a, &also_a, &a}) {
    found = handle->detect(grey_frame(64, 48));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text, kPoisoned);
  }
  // The poisoned engine is never run again.
  EXPECT_EQ(first.control->runs(), 2u);

  // Asked after the first network failed, so a poison flag shared between networks would show
  // here.
  found = b.detect(grey_frame(64, 48));
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(labels(*found), std::vector<std::string>{"person"});
}

TEST(YoloxLock, EightThreadsOnOneHandleRunOneAtATime) {
  auto net = fake_network();
  auto backend = std::make_shared<SharedYoloxBackend>(net.model);
  // Set before the threads start, so the first run stops inside the engine with the lock held and
  // the others have time to pile up.
  net.control->hold();
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(
        std::async(std::launch::async, [backend] { return backend->detect(grey_frame(32, 32)).has_value(); }));
  }
  ASSERT_TRUE(net.control->wait_for_held(1, kYoloxDeadline));
  // The seven others wait for the lock, not inside the engine.
  EXPECT_FALSE(net.control->wait_for_held(2, std::chrono::milliseconds(300)));
  // Must come before the results are collected: the held call cannot finish until then, and the
  // other seven wait for its lock.
  net.control->release();
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(kYoloxDeadline), std::future_status::ready);
    EXPECT_TRUE(call.get());
  }
  EXPECT_EQ(net.control->runs(), 8u);
  // The peak number of runs inside the engine at the same time. Together with the eight runs it
  // shows that the calls were queued, neither merged nor dropped.
  EXPECT_EQ(net.control->most_at_once(), 1u);
}

// ---- loads through a model store ----

constexpr std::string_view kYoloxTarget = "corvane_core::vision::yolox";

// Adds nothing to ModelFiles. The tests below rest on its counters, loader_.parses() for models
// parsed and reads_ for file reads, and on clock_, which they advance by hand instead of sleeping.
class YoloxLoads : public ModelFiles {};

TEST_F(YoloxLoads, SixteenFirstCallsLoadTheIntrusionNetworkOnce) {
  pin("yolox_nano", "nano bytes");
  auto models = store();
  loader_.engines()->hold();  // the load waits in its trial run while the other callers arrive
  // Declared after models, so it is destroyed first. Futures from std::async wait for their
  // threads when destroyed, which keeps the store alive for the lambdas that use it by reference.
  std::vector<std::future<std::shared_ptr<DetectionBackend>>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return intrusion_yolox_backend(*models); }));
  }
  ASSERT_TRUE(loader_.engines()->wait_for_held(1, kYoloxDeadline));
  loader_.engines()->release();
  std::shared_ptr<YoloxModel> network;
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(kYoloxDeadline), std::future_status::ready);
    const auto handle = std::dynamic_pointer_cast<SharedYoloxBackend>(call.get());
    ASSERT_NE(handle, nullptr);
    // The first handle's network becomes the reference, and the remaining fifteen must point to
    // the same one.
    if (!network) network = handle->model();
    EXPECT_EQ(handle->model(), network);
    EXPECT_EQ(handle->name(), "yolox_nano_ocvdnn");
  }
  EXPECT_EQ(loader_.parses(), 1u);
  EXPECT_EQ(reads_, 1);
  EXPECT_EQ(network->input_size, 416u);
  EXPECT_EQ(loader_.declared().back().shape, (std::vector<std::int64_t>{1, 3, 416, 416}));
  // Not the cache's "yolox_nano": that one is a second network.
  const auto cached = models->yolox_model_for("yolox_nano");
  ASSERT_NE(cached, nullptr);
  EXPECT_NE(cached, network);
  // Each store loads its own.
  auto other = store();
  const auto again = std::dynamic_pointer_cast<SharedYoloxBackend>(intrusion_yolox_backend(*other));
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->model(), network);
}

TEST_F(YoloxLoads, VariantsShareTheStoresNetworksAndUnknownIdsTouchNothing) {
  pin("yolox_s", "s bytes");
  auto models = store();
  const auto one = std::dynamic_pointer_cast<SharedYoloxBackend>(load_yolox_variant(*models, "yolox_s"));
  const auto two = std::dynamic_pointer_cast<SharedYoloxBackend>(load_yolox_variant(*models, "yolox_s"));
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  // A new handle per call around one cached network, so the two share its lock and its poisoned
  // state.
  EXPECT_NE(one, two);
  EXPECT_EQ(one->model(), two->model());
  EXPECT_EQ(one->model(), models->yolox_model_for("yolox_s"));
  EXPECT_EQ(one->name(), "yolox_s_ocvdnn");
  EXPECT_EQ(one->model()->input_size, 640u);
  EXPECT_EQ(loader_.parses(), 1u);

  // Counted before the loop. Ids are matched exactly, so another case or a trailing space is
  // unknown, and an unknown id must be refused before a file is read.
  const int reads = reads_;
  for (const char* id : {"yolox_x", "YOLOX_S", "yolox_s ", "picodet_s", ""}) {
    EXPECT_EQ(load_yolox_variant(*models, id), nullptr) << id;
  }
  EXPECT_EQ(reads_, reads);
  EXPECT_EQ(loader_.parses(), 1u);
  // Pinned but missing.
  pin_digest("yolox_m", std::string(64, 'a'));
  EXPECT_EQ(load_yolox_variant(*models, "yolox_m"), nullptr);
}

TEST_F(YoloxLoads, AMissingFileIsAbsentQuietlyUntilItAppears) {
  pin_digest("yolox_nano", corvane::sha256_hex("nano bytes"));
  const auto log = LogCapture::of_target("corvane_core::vision");
  auto models = store();
  EXPECT_EQ(intrusion_yolox_backend(*models), nullptr);
  // The failed look counts as a read. It starts the back-off, during which the next call answers
  // null without looking, even though the file has appeared by then.
  EXPECT_EQ(reads_, 1);
  write("yolox_nano", "nano bytes");
  EXPECT_EQ(intrusion_yolox_backend(*models), nullptr);
  EXPECT_EQ(reads_, 1);
  EXPECT_EQ(loader_.parses(), 0u);
  EXPECT_EQ(log.messages(), "");
  // After the back-off the file that appeared is loaded, and kept.
  clock_->advance(kModelRetryFirst);
  const auto loaded = std::dynamic_pointer_cast<SharedYoloxBackend>(intrusion_yolox_backend(*models));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->model(), models->intrusion_network().network);
  EXPECT_NE(intrusion_yolox_backend(*models), nullptr);
  // One read for the missing file and one for the load. The later calls take the kept network and
  // leave the count alone.
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ(loader_.parses(), 1u);
  EXPECT_EQ(log.messages("WARN"), std::vector<std::string>{});

  // No digest pinned (the default build): nothing is read at all.
  pin_digest("yolox_nano", "");
  auto unpinned = store();
  const int before = reads_;
  EXPECT_EQ(intrusion_yolox_backend(*unpinned), nullptr);
  EXPECT_EQ(reads_, before);
}

TEST_F(YoloxLoads, BytesThatDoNotParseWarnOnceAndLeaveItAbsent) {
  // The pinned digest belongs to these very bytes, so the failure comes from the parser. That
  // takes the OpenCV store, as the scripted loader accepts plain text such as "nano bytes".
  pin("yolox_nano", generated_model("junk.onnx"));
  const auto log = LogCapture::of_target(kYoloxTarget);
  auto models = opencv_store();
  EXPECT_EQ(intrusion_yolox_backend(*models), nullptr);
  EXPECT_EQ(intrusion_yolox_backend(*models), nullptr);
  clock_->advance(kModelRetryLongest);  // the same file: looked at, not read again
  EXPECT_EQ(intrusion_yolox_backend(*models), nullptr);
  const auto warnings = log.messages("WARN");
  // Three calls but one warning and one read: the failure is remembered for this file, so a
  // detector asking again and again neither floods the log nor parses the bytes anew.
  ASSERT_EQ(warnings.size(), 1u) << log.messages();
  EXPECT_TRUE(warnings[0].starts_with("vision: YOLOX 模型加载失败（闯入检测不可用）：模型解析失败：")) << warnings[0];
  EXPECT_EQ(reads_, 1);
}

TEST_F(YoloxLoads, AThrowingLoadIsAbsentUntilItsFileChanges) {
  pin("yolox_nano", "nano bytes");
  const auto log = LogCapture::of_target(kYoloxTarget);
  auto models = store();
  loader_.engines()->throw_on_run(true);  // the load's trial run throws
  EXPECT_EQ(intrusion_yolox_backend(*models), nullptr);
  loader_.engines()->throw_on_run(false);
  EXPECT_EQ(intrusion_yolox_backend(*models), nullptr);
  clock_->advance(kModelRetryLongest);
  EXPECT_EQ(intrusion_yolox_backend(*models), nullptr);
  // Still one parse after the longest back-off: waiting alone does not bring a new try, the file
  // has to change.
  EXPECT_EQ(loader_.parses(), 1u);
  EXPECT_EQ(log.messages("WARN").size(), 1u) << log.messages();
  // The cache's own "yolox_nano" is another model: the throw did not disable it.
  EXPECT_NE(models->yolox_model_for("yolox_nano"), nullptr);
  // Replaced: loaded at the next look.
  rewrite("yolox_nano", "nano bytes");
  clock_->advance(kModelRetryLongest);
  EXPECT_NE(intrusion_yolox_backend(*models), nullptr);
  // The load that threw, the cache's own model and the reload after the file was replaced make
  // three.
  EXPECT_EQ(loader_.parses(), 3u);
  EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"vision: YOLOX 模型文件已变更，闯入检测重新可用"});
}

TEST_F(YoloxLoads, PinnedGeneratedModelRunsThroughTheIntrusionDetector) {
  // The whole path at once: pinned file, store, OpenCV network, loaders and detector, with no
  // scripted part in the inference.
  pin("yolox_nano", generated_model("yolox_controlled.onnx"));
  auto models = opencv_store();
  auto detector = create_detector("intrusion", detector_loaders(*models));
  ASSERT_NE(detector, nullptr);
  // The planted person (0.9) and truck (0.7) count, the car (0.4) is under the threshold.
  detector->configure({{"min_confidence", 0.5}});
  const DetectorFrame frame = grey_frame(640, 480);
  const auto out = detector->process(&frame, corvane::WallTime{});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].active);
  EXPECT_EQ(out[0].confidence, 0.9f);
  const json& objects = out[0].detail.at("objects");
  ASSERT_EQ(objects.size(), 2u) << out[0].detail.dump();
  EXPECT_EQ(objects[0].at("class"), "person");
  // Compared as a double. 0.9f widened to double is about 0.89999998 and would not equal 0.9, so
  // the detail must carry a rounded value while the output's own confidence stays the raw float.
  EXPECT_EQ(objects[0].at("confidence"), 0.9);
  EXPECT_EQ(objects[1].at("class"), "truck");
  EXPECT_EQ(out[0].detail.at("backend"), "yolox_nano_ocvdnn");
  EXPECT_EQ(reads_, 1);
}

TEST_F(YoloxLoads, DetectorLoadersBindTheIntrusionDetectorToTheNetwork) {
  pin("yolox_nano", "nano bytes");
  pin("picodet_s", "picodet bytes");
  auto models = store();
  const DetectorLoaders loaders = detector_loaders(*models);
  auto detector = create_detector("intrusion", loaders);
  ASSERT_NE(detector, nullptr);
  // A borrowed pointer used to reach backend(); detector keeps the ownership.
  auto* intrusion = dynamic_cast<IntrusionDetector*>(detector.get());
  ASSERT_NE(intrusion, nullptr);
  const auto handle = std::dynamic_pointer_cast<SharedYoloxBackend>(intrusion->backend());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->model(), models->intrusion_network().network);
  EXPECT_EQ(create_detector("intrusion", loaders)->manifest().code, "intrusion");
  // Two detectors have been created by now and the model was parsed once, so both were served from
  // the store's one intrusion network.
  EXPECT_EQ(loader_.parses(), 1u);

  // The other two loaders reach the store's caches.
  const auto variant = std::dynamic_pointer_cast<SharedYoloxBackend>(loaders.yolox_variant("yolox_nano"));
  ASSERT_NE(variant, nullptr);
  EXPECT_EQ(variant->model(), models->yolox_model_for("yolox_nano"));
  const auto picodet = loaders.picodet_or_ppyoloe("picodet_s");
  ASSERT_NE(picodet, nullptr);
  EXPECT_EQ(picodet->name(), "picodet_s_ocvdnn");
  EXPECT_EQ(loaders.picodet_or_ppyoloe("yolox_s"), nullptr);

  // Without loaders the detector is built without backend.
  auto bare = create_detector("intrusion", DetectorLoaders{});
  ASSERT_NE(bare, nullptr);
  // Casting to a reference throws if the type is wrong, which fails the test, so no null check is
  // needed as with the pointer cast above.
  EXPECT_EQ(dynamic_cast<IntrusionDetector&>(*bare).backend(), nullptr);
  // Neither a frame nor a backend is there, and the detector must still give its one output
  // instead of failing.
  const auto out = bare->process(nullptr, corvane::WallTime{});
  ASSERT_EQ(out.size(), 1u);
}

}  // namespace
