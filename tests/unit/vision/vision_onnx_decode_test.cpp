// The head decoders and their shared steps on hand-built output tensors.
#include "core/vision/detectors/vision_onnx_decode.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace corvane::vision;

// Runs the head decoders and the steps they share on small tensors whose answers can be worked out
// by hand, then compares labels, normalised boxes, confidences and exact error texts. A test
// starts from a filled tensor, mostly zeros, and writes the few cells that should rise above the
// 0.1 score threshold set here. Decoders return either detections or an error, so success is
// asserted before the result is read. Expected detections are listed highest score first, whatever
// order the rows had in the tensor.
DecodeInputs inputs(float W, float H, float w = 320.0f, float h = 180.0f, float threshold = 0.1f) {
  // W and H are the model input size, w and h the picture size. Which pair divides a box depends
  // on the head: 32 becomes 0.1 over a picture width of 320, while 64 becomes 0.1 over an input
  // width of 640.
  return DecodeInputs{W, H, w, h, threshold};
}

// A [1, n, width] float tensor of zeros.
OnnxTensor zeros(std::int64_t n, std::int64_t width) {
  // The value count has to agree with the shape, hence n * width for a batch of one.
  return OnnxTensor::floats({1, n, width}, std::vector<float>(static_cast<std::size_t>(n * width), 0.0f));
}

// Finds a value by the last dimension, so it serves a batch of one in row-major order. Row 33,
// value 82 of a [1,40,112] tensor is element 33 * 112 + 82 = 3778. The reference points into the
// tensor itself, and std::get throws if the tensor does not hold floats.
float& cell_at(OnnxTensor& t, std::size_t row, std::size_t k) {
  auto& v = std::get<std::vector<float>>(t.data);
  return v[row * static_cast<std::size_t>(t.shape.back()) + k];
}

// Puts the class tensors of all levels first and the distance tensors after them, so with four
// levels the class scores in out[i] belong to the distances in out[i + 4].
std::vector<OnnxTensor> picodet_outputs(const std::vector<std::int64_t>& cells) {
  std::vector<OnnxTensor> out;
  for (const auto c : cells) out.push_back(zeros(c, 80));
  for (const auto c : cells) out.push_back(zeros(c, 32));
  return out;
}

// The 7 goes with eight bins per side, numbered 0 to 7, which gives 4 x 8 = 32 distance values in
// a row.
const PicoDetHead kPico{7, {8, 16, 32, 64}};

TEST(OnnxDecode, PicoDetAt416ReadsFourLevelsAndPlacesCellsByStride) {
  // Cells a side are the input size over the stride, rounded up: 416 / 8 = 52, 416 / 16 = 26, 416
  // / 32 = 13 and 416 / 64 = 6.5, so 7. Their squares are the four counts.
  auto out = picodet_outputs({2704, 676, 169, 49});
  // Level 3 (stride 64, 7 x 7 cells), last cell: col 6 row 6, centre (416, 416); a sure bin per side.
  cell_at(out[3], 48, 7) = 0.9f;  // truck
  for (std::size_t side = 0; side < 4; ++side) {
    // After the softmax bin 1 has all the weight, since exp(-1000) is 0 in float. The distance is
    // thus 1 x 64 pixels on each side.
    for (std::size_t b = 0; b < 8; ++b) cell_at(out[7], 48, side * 8 + b) = b == 1 ? 0.0f : -1000.0f;
  }
  // Level 0 (stride 8, 52 cells a row): cell 53 is col 1 row 1, centre (12, 12); equal bins: 3.5 x 8.
  cell_at(out[0], 53, 0) = 0.5f;
  auto found = decode_picodet(out, inputs(416, 416), kPico);
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_EQ(found->size(), 2u);
  // The truck comes from the last level yet stands first, because the results are ordered by
  // score.
  EXPECT_EQ((*found)[0].label, "truck");
  EXPECT_FLOAT_EQ((*found)[0].confidence, 0.9f);
  // Left and top are 416 - 64 = 352. Right and bottom would be 480 and are clamped to the input
  // edge.
  EXPECT_EQ((*found)[0].box, (Box{352.0f / 416, 352.0f / 416, 1.0f, 1.0f}));
  EXPECT_EQ((*found)[1].label, "person");
  // The distance is 3.5 x 8 = 28, so left and top are 12 - 28 = -16, clamped to 0, and right and
  // bottom are 12 + 28 = 40.
  EXPECT_EQ((*found)[1].box, (Box{0.0f, 0.0f, 40.0f / 416, 40.0f / 416}));
}

TEST(OnnxDecode, PicoDetShapeAndCountErrors) {
  // 36 cells is 6 x 6, what rounding 6.5 down would give. The distance tensor is put back to 49
  // rows so that the class tensor alone is at fault.
  auto short_level = picodet_outputs({2704, 676, 169, 36});
  short_level[7] = zeros(49, 32);
  auto found = decode_picodet(short_level, inputs(416, 416), kPico);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text,
            "PicoDet 第 3 层输出形状不符：cls [1,36,80]（期望 [1,49,80]）、dist [1,49,32]（期望 [1,49,32]）");

  auto seven = picodet_outputs({2704, 676, 169, 49});
  seven.pop_back();
  found = decode_picodet(seven, inputs(416, 416), kPico);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "PicoDet 输出不足 8 张量：实得 7");

  auto ints = picodet_outputs({2704, 676, 169, 49});
  // Output 5 is the distance tensor of level 1, and the message counts it as 1 within its own
  // half. The shape is wrong too, but the element type is what gets reported.
  ints[5] = OnnxTensor::int64s({1, 1}, {0});
  found = decode_picodet(ints, inputs(416, 416), kPico);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "PicoDet bbox 输出 1 读取失败：tensor element type is int64, not float32");

  // A batch dimension of 0 would leave nothing to read at [0, j, k].
  auto empty_batch = picodet_outputs({2704, 676, 169, 49});
  // A shape with a zero in it holds no values, so the empty data agrees with it and the dimensions
  // themselves must be refused.
  empty_batch[2] = OnnxTensor::floats({0, 169, 80}, {});
  found = decode_picodet(empty_batch, inputs(416, 416), kPico);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "模型输出不符：cls [0,169,80]");
}

TEST(OnnxDecode, DistributionAndBestClass) {
  // Equal bins give the mean bin number, (0 + 1 + ... + 7) / 8 = 3.5, times the stride.
  EXPECT_FLOAT_EQ(distribution_distance(std::vector<float>(8, 0.25f), 16.0f), 3.5f * 16.0f);
  std::vector<float> sure(8, -1000.0f);
  sure[5] = 2.0f;
  EXPECT_FLOAT_EQ(distribution_distance(sure, 8.0f), 40.0f);
  // NaN bins must come out as distance 0, or the NaN would spread into the box corners.
  EXPECT_FLOAT_EQ(distribution_distance(std::vector<float>(8, NAN), 8.0f), 0.0f);

  // On a tie the lower index wins.
  EXPECT_EQ(best_class(std::vector<float>{0.2f, 0.7f, 0.7f, 0.1f}), (std::pair<std::size_t, float>{1, 0.7f}));
  // The search starts from index 0 with score 0, so a row of negative values reports 0 and not its
  // largest value, -0.5.
  EXPECT_EQ(best_class(std::vector<float>{-1.0f, -0.5f}), (std::pair<std::size_t, float>{0, 0.0f}));
}

Candidate candidate(std::size_t klass, float score, Box box) { return Candidate{klass, score, box}; }

TEST(OnnxDecode, SuppressionByIouAndClass) {
  const Box whole{0, 0, 1, 1};
  struct Case {
    const char* name;
    Candidate second;
    std::size_t kept;
  };
  // The second box lies inside the unit square, so its IoU with that square is simply its own
  // area: 0.5 wide gives 0.5, which is not above the limit, and 0.51 is.
  const Case cases[] = {
      {"IoU exactly 0.5 keeps both", candidate(0, 0.5f, {0, 0, 0.5f, 1}), 2},
      {"IoU 0.51 drops the lower", candidate(0, 0.5f, {0, 0, 0.51f, 1}), 1},
      {"another class keeps both", candidate(1, 0.5f, {0, 0, 0.9f, 1}), 2},
      {"the same box and score keep the first", candidate(0, 0.9f, whole), 1},
      {"an empty union never suppresses", candidate(0, 0.5f, {0.5f, 0.5f, 0.5f, 0.5f}), 2},
  };
  for (const Case& c : cases) {
    // The list is handed over highest score first, so the whole square is the one that gets to
    // suppress the other.
    std::vector<Candidate> sorted{candidate(0, 0.9f, whole), c.second};
    const auto kept = suppress(sorted);
    ASSERT_EQ(kept.size(), c.kept) << c.name;
    EXPECT_EQ(kept[0].box, whole) << c.name;
  }
}

TEST(OnnxDecode, SortIsStableByScore) {
  std::vector<Candidate> list{candidate(0, 0.3f, {0, 0, 0.1f, 0.1f}), candidate(1, 0.5f, {0, 0, 0.2f, 0.2f}),
                              candidate(2, 0.3f, {0, 0, 0.3f, 0.3f}), candidate(3, 0.5f, {0, 0, 0.4f, 0.4f})};
  sort_candidates(list);
  std::vector<std::size_t> classes;
  for (const auto& c : list) classes.push_back(c.class_index);
  // Classes 1 and 3 share 0.5, classes 0 and 2 share 0.3, and each pair keeps its input order.
  // Suppression keeps the earlier of two equal boxes, so an unstable sort could change which one
  // survives.
  EXPECT_EQ(classes, (std::vector<std::size_t>{1, 3, 0, 2}));
}

TEST(OnnxDecode, PpYoloePlusShapeAndIndex) {
  // A row is 4 box values and 80 class scores, 84 in all; one value more has to be refused.
  std::vector<OnnxTensor> wide{zeros(8400, 85)};
  auto found = decode_ppyoloe_plus(wide, inputs(640, 640), PpYoloePlusHead{0});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "PP-YOLOE+ 输出形状不符：[1,8400,85]（期望 [1,N,84]）");

  found = decode_ppyoloe_plus(wide, inputs(640, 640), PpYoloePlusHead{1});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "模型输出不符：输出 1 不存在（共 1 个）");

  // The row count is free for this head. Row 0 stays zero and falls below the threshold.
  std::vector<OnnxTensor> rows{zeros(2, 84)};
  // The corners are input pixels over 640: -64 clamps to 0, 160 gives 0.25, 320 gives 0.5, and 800
  // would be 1.25 and clamps to 1.
  cell_at(rows[0], 1, 0) = -64;
  cell_at(rows[0], 1, 1) = 160;
  cell_at(rows[0], 1, 2) = 320;
  cell_at(rows[0], 1, 3) = 800;
  // Class scores start after the four box values, hence the 4 before class 56.
  cell_at(rows[0], 1, 4 + 56) = 0.4f;  // chair
  found = decode_ppyoloe_plus(rows, inputs(640, 640), PpYoloePlusHead{0});
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0], (BackendDetection{"chair", {0.0f, 0.25f, 0.5f, 1.0f}, 0.4f}));
}

TEST(OnnxDecode, NanoDetAnchorsAndShape) {
  const NanoDetHead head{7, {8, 16}};
  // 64 x 32 input: 8 x 4 anchors at stride 8 and 4 x 2 at stride 16.
  std::vector<OnnxTensor> out{zeros(40, 112)};
  // The 32 anchors of stride 8 come first, so row 33 is the second anchor of stride 16.
  cell_at(out[0], 33, 2) = 0.6f;  // stride 16, row 0 col 1: centre (24, 8)
  for (std::size_t t = 0; t < 4; ++t) {
    for (std::size_t b = 0; b < 8; ++b) cell_at(out[0], 33, 80 + t * 8 + b) = b == 1 ? 0.0f : -1000.0f;
  }
  auto found = decode_nanodet(out, inputs(64, 32), head);
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_EQ(found->size(), 1u);
  // Bin 1 means 16 pixels a side around (24, 8): x runs from 8 to 40, y from -8, clamped to 0, to
  // 24.
  EXPECT_EQ((*found)[0], (BackendDetection{"car", {8.0f / 64, 0.0f, 40.0f / 64, 24.0f / 32}, 0.6f}));

  // A row count other than the 40 anchors is not an error here; the result is an empty list. A
  // wrong row width, below, is an error.
  std::vector<OnnxTensor> other_count{zeros(41, 112)};
  found = decode_nanodet(other_count, inputs(64, 32), head);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());

  std::vector<OnnxTensor> narrow{zeros(40, 100)};
  found = decode_nanodet(narrow, inputs(64, 32), head);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "NanoDet 输出形状不符：[1,40,100]（期望 [1,A,112]）");
}

TEST(OnnxDecode, DetrQueriesAndCategoryIds) {
  const DetrHead head{0, 1};
  // The class values are logits. The filler is -10 because a logit of 0 is already a score of 0.5,
  // well above the threshold.
  std::vector<OnnxTensor> out{OnnxTensor::floats({1, 3, 91}, std::vector<float>(3 * 91, -10.0f)), zeros(3, 4)};
  cell_at(out[0], 0, 3) = 2.0f;   // id 3: car
  cell_at(out[0], 1, 12) = 5.0f;  // id 12 names no class: skipped
  cell_at(out[0], 2, 90) = 1.0f;  // id 90: toothbrush
  for (std::size_t q = 0; q < 3; ++q) {
    cell_at(out[1], q, 0) = 0.5f;
    cell_at(out[1], q, 1) = 0.5f;
    cell_at(out[1], q, 2) = 0.5f;
    // The box is centre and size: x is 0.5 -/+ 0.25, and y is 0.5 -/+ 0.75, which clamps to 0 and
    // 1.
    cell_at(out[1], q, 3) = 1.5f;
  }
  auto found = decode_detr(out, inputs(640, 640), head);
  ASSERT_TRUE(found) << found.error().text;
  // All three queries have the same box. The car and the toothbrush both survive because their
  // classes differ, and query 1 yields nothing in spite of the highest logit.
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].label, "car");
  EXPECT_FLOAT_EQ((*found)[0].confidence, 1.0f / (1.0f + std::exp(-2.0f)));
  EXPECT_EQ((*found)[0].box, (Box{0.25f, 0.0f, 0.75f, 1.0f}));
  EXPECT_EQ((*found)[1].label, "toothbrush");

  // With 80 values a row instead of 91 the result is empty and no error, even though a logit of 5
  // scores about 0.99.
  std::vector<OnnxTensor> eighty{OnnxTensor::floats({1, 3, 80}, std::vector<float>(240, 5.0f)), zeros(3, 4)};
  found = decode_detr(eighty, inputs(640, 640), head);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());

  // The twelve values would be enough for three boxes, but the missing batch dimension is refused.
  std::vector<OnnxTensor> flat_dets{out[0], OnnxTensor::floats({3, 4}, std::vector<float>(12, 0.5f))};
  found = decode_detr(flat_dets, inputs(640, 640), head);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "模型输出不符：dets [3,4]");

  // A fourth dimension of 0 leaves no class values to read in a row.
  std::vector<OnnxTensor> empty_rows{OnnxTensor::floats({1, 3, 91, 0}, {}), zeros(3, 4)};
  found = decode_detr(empty_rows, inputs(640, 640), head);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "模型输出不符：labels [1,3,91,0]");
}

TEST(OnnxDecode, NmsBoxesRowsCountAndClasses) {
  // A row is class, score, then two corners in picture pixels: 32 / 320 and 18 / 180 are both 0.1.
  auto boxes = OnnxTensor::floats({3, 6}, {0, 0.9f, 32, 18, 160, 90,  // person
                                           80, 0.9f, 0, 0, 10, 10,    // class 80: skipped
                                           2, 0.05f, 0, 0, 10, 10});  // below the threshold
  struct Case {
    std::int32_t num;
    std::size_t found;
  };
  // A negative count reads no rows, and a count above the three rows present stops at the last of
  // them.
  for (const Case c : {Case{-1, 0}, Case{0, 0}, Case{1, 1}, Case{5, 1}}) {
    std::vector<OnnxTensor> out{boxes, OnnxTensor::int32s({1}, {c.num})};
    auto found = decode_nms_boxes(out, inputs(640, 640, 320, 180));
    ASSERT_TRUE(found) << found.error().text;
    ASSERT_EQ(found->size(), c.found) << "boxes_num " << c.num;
    if (c.found) EXPECT_EQ((*found)[0], (BackendDetection{"person", {0.1f, 0.1f, 0.5f, 0.5f}, 0.9f}));
  }
  // boxes_num 5 with 3 rows reads 3: a third row that qualifies shows it was read.
  auto three = boxes;
  // Element 13 is 2 * 6 + 1, the score of the third row.
  std::get<std::vector<float>>(three.data)[13] = 0.5f;
  std::vector<OnnxTensor> out{three, OnnxTensor::int32s({1}, {5})};
  auto found = decode_nms_boxes(out, inputs(640, 640, 320, 180));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[1].label, "car");

  // A count stored as float is refused, not converted.
  std::vector<OnnxTensor> float_num{boxes, OnnxTensor::floats({1}, {1.0f})};
  found = decode_nms_boxes(float_num, inputs(640, 640));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "boxes_num 输出读取失败：tensor element type is float32, not int32");
}

TEST(OnnxDecode, LabelsBoxesScoresModesAndLabelType) {
  const auto labels = OnnxTensor::int64s({1, 3}, {0, 80, 2});
  const auto boxes = OnnxTensor::floats({1, 3, 4}, {64, 36, 128, 72, 0, 0, 1, 1, 0.5f, 0.5f, 0.5f, 0.25f});
  const auto scores = OnnxTensor::floats({1, 3}, {0.8f, 0.9f, 0.7f});
  const std::vector<OnnxTensor> out{labels, boxes, scores};
  struct Case {
    BoxMode mode;
    Box first;
    Box third;
  };
  // The same numbers are read three ways. As input pixels 64 is 64 / 640 = 0.1, as picture pixels
  // 64 / 320 = 0.2. As a normalised centre and size the first box spans 0 to 128 by 0 to 72 and is
  // clamped to the whole picture, while the third gives 0.5 -/+ 0.25 and 0.5 -/+ 0.125.
  const Case cases[] = {
      {BoxMode::InputPixels, {0.1f, 0.1f, 0.2f, 0.2f}, {0.5f / 640, 0.5f / 360, 0.5f / 640, 0.25f / 360}},
      {BoxMode::ImagePixels, {0.2f, 0.2f, 0.4f, 0.4f}, {0.5f / 320, 0.5f / 180, 0.5f / 320, 0.25f / 180}},
      {BoxMode::NormalizedCenter, {0.0f, 0.0f, 1.0f, 1.0f}, {0.25f, 0.375f, 0.75f, 0.625f}},
  };
  for (const Case& c : cases) {
    auto found = decode_labels_boxes_scores(out, inputs(640, 360, 320, 180), LabelsBoxesScoresHead{c.mode, 0, 1, 2});
    ASSERT_TRUE(found) << found.error().text;
    ASSERT_EQ(found->size(), 2u);  // the label 80 is no class
    EXPECT_EQ((*found)[0], (BackendDetection{"person", c.first, 0.8f}));
    EXPECT_EQ((*found)[1], (BackendDetection{"car", c.third, 0.7f}));
  }

  const std::vector<OnnxTensor> float_labels{OnnxTensor::floats({1, 3}, {0, 0.5f, 2}), boxes, scores};
  auto found = decode_labels_boxes_scores(float_labels, inputs(640, 360), LabelsBoxesScoresHead{});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "labels 输出读取失败：tensor element type is float32, not int64");

  found = decode_labels_boxes_scores(out, inputs(640, 360), LabelsBoxesScoresHead{BoxMode::InputPixels, 0, 1, 3});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "模型输出不符：输出 3 不存在（共 3 个）");

  struct Bad {
    std::vector<OnnxTensor> outputs;
    const char* text;
  };
  // Every entry spoils one tensor and leaves the other two good, so the text must name that one.
  // With three scores, two boxes or two labels are too few.
  const Bad bad[] = {
      {{labels, OnnxTensor::floats({1, 2, 4}, std::vector<float>(8)), scores}, "模型输出不符：boxes [1,2,4]"},
      {{labels, OnnxTensor::floats({3, 4}, std::vector<float>(12)), scores}, "模型输出不符：boxes [3,4]"},
      {{OnnxTensor::int64s({1, 2}, {0, 0}), boxes, scores}, "模型输出不符：labels [1,2]"},
      {{OnnxTensor::int64s({1, 3, 0}, {}), boxes, scores}, "模型输出不符：labels [1,3,0]"},
      {{labels, boxes, OnnxTensor::floats({0, 3}, {})}, "模型输出不符：scores [0,3]"},
  };
  for (const Bad& b : bad) {
    found = decode_labels_boxes_scores(b.outputs, inputs(640, 360), LabelsBoxesScoresHead{});
    ASSERT_FALSE(found) << b.text;
    EXPECT_EQ(found.error().text, b.text);
  }
  // Scores of rank 1: no queries at all.
  found = decode_labels_boxes_scores(std::vector<OnnxTensor>{labels, boxes, OnnxTensor::floats({3}, {1, 1, 1})},
                                     inputs(640, 360), LabelsBoxesScoresHead{});
  // Unlike the shapes above, this counts as a valid answer with nothing in it.
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

TEST(OnnxDecode, CocoNamesAndIds) {
  EXPECT_EQ(coco_class_names()[0], "person");
  EXPECT_EQ(coco_class_names()[9], "traffic light");
  EXPECT_EQ(coco_class_names()[58], "potted plant");
  EXPECT_EQ(coco_class_names()[78], "hair drier");
  EXPECT_EQ(coco_class_names()[79], "toothbrush");
  EXPECT_EQ(coco_category_index(1), 0u);
  // Ids start at 1 and skip some numbers. Id 12 is unused, so 13 lands on 11 and not on 12.
  EXPECT_EQ(coco_category_index(13), 11u);  // stop sign
  EXPECT_EQ(coco_category_index(90), 79u);
  // Ten of these are gaps between 1 and 90, which is why id 90 maps to 90 - 10 - 1 = 79. The
  // others, 0, 91 and -1, lie outside the range.
  for (const std::int64_t none : {0, 12, 26, 29, 30, 45, 66, 68, 69, 71, 83, 91, -1}) {
    EXPECT_FALSE(coco_category_index(none)) << none;
  }
}

TEST(OnnxDecode, TrackMatchCostRow) {
  const BackendDetection one{"car", {0, 0, 0.5f, 0.5f}, 0.9f};
  const std::vector<BackendDetection> others{{"car", {0, 0, 0.5f, 0.5f}, 0.1f},
                                             {"car", {0.6f, 0.6f, 1, 1}, 0.1f},
                                             {"truck", {0, 0, 0.5f, 0.5f}, 0.1f},
                                             {"car", {0.2f, 0.2f, 0.2f, 0.2f}, 0.1f}};
  // For the same label the cost is 1 - IoU: 0 for the identical box, 1 for the disjoint one and
  // for the one with no area. Another label costs 10 even on the same box. The differing
  // confidences play no part.
  EXPECT_EQ(track_match_cost_row_for_tests(one, others), (std::vector<float>{0.0f, 1.0f, 10.0f, 1.0f}));
}

}  // namespace
