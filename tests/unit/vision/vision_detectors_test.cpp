/*
 * Pins down the detector catalogue, the factory and the small parameter readers of the vision
 * library through GoogleTest. A golden table holds the expected manifest of each catalogued
 * detector, and the catalogue tests walk it by index and by content, so its row order matters as
 * much as its values. The factory tests check that a code maps to the very manifest object the
 * manifest functions return, and that absent backends or frames still give a usable detector. The
 * remaining tests feed small JSON texts, pixel buffers and float values to the readers and compare
 * exact results, down to single bits where floats are involved.
 */
#include "core/vision/detectors/vision_detectors.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"

using namespace corvane::vision;
using nlohmann::json;

namespace {

// The result is unwrapped without a check, so pass only valid JSON text here. The text null is
// valid and yields a JSON null, which the reader tests use as an input of the wrong kind.
nlohmann::json detector_params(std::string_view text) { return corvane::codec::parse_json(text).value(); }

struct Golden {
  // A pointer to the manifest function rather than a copy of the manifest, so a test can compare
  // the address of the returned object as well as its fields.
  const DetectorManifest& (*manifest)();
  const char* code;
  const char* name;
  const char* category;
  // Compared as a whole vector, so the order of the event codes is part of the expectation.
  std::vector<std::string> event_codes;
  const char* pack_version;
  // An empty optional is an expected value in its own right: it demands that the manifest has no
  // model, which differs from an empty string.
  std::optional<std::string> model_id;
  std::optional<std::string> license_note;
  // Compared with exact equality, which works because the rates used here (1, 2 and 5) have exact
  // float representations.
  float sample_fps;
  const char* schema;
  // Schema and defaults need not list the same keys. The defaults carry settings such as
  // aggregation_window_s that no schema here describes, while a schema may describe a key without
  // a default, such as roi for intrusion.
  const char* defaults;
};

const std::vector<Golden>& goldens() {
  // Built once on the first call and then shared by reference. Rows must stay in catalogue order,
  // because the order test pairs row i with catalogue entry i; a detector added to the catalogue
  // needs its row at the same position. JSON texts must match the serialized form character for
  // character, without spaces.
  static const std::vector<Golden> table = {
      {camera_offline_manifest,
       "camera_offline",
       "摄像头离线检测",
       "device",
       {"camera_offline", "nvr_offline", "link_unstable"},
       "1.0.0",
       std::nullopt,
       std::nullopt,
       1.0f,
       R"({"properties":{"threshold_s":{"default":60,"maximum":300,"minimum":30,"title":"离线判定阈值（秒）","type":"integer"}},"type":"object"})",
       R"({"aggregation_window_s":300,"persistence_s":60,"recovery_hold_s":10,"threshold_s":60})"},
      {camera_occlusion_manifest,
       "camera_occlusion",
       "摄像头遮挡检测",
       "device",
       {"camera_occlusion"},
       "1.0.0",
       std::nullopt,
       std::nullopt,
       1.0f,
       R"({"properties":{"duration_s":{"default":30,"maximum":120,"minimum":10,"title":"持续时长（秒）","type":"integer"},"ratio_threshold":{"default":0.7,"maximum":0.9,"minimum":0.5,"title":"遮挡面积比阈值","type":"number"}},"type":"object"})",
       R"({"aggregation_window_s":300,"duration_s":30,"persistence_s":30,"ratio_threshold":0.7,"recovery_hold_s":30})"},
      {dock_door_open_manifest,
       "dock_door_open",
       "月台门久开检测",
       "ops",
       {"dock_door_open"},
       "1.0.0",
       std::nullopt,
       std::nullopt,
       1.0f,
       R"({"properties":{"baseline_blocks":{"title":"门关闭基线（分块亮度，capture_baseline 产出）","type":"array"},"door_ref":{"title":"月台门标识（如 DOCK-02）","type":"string"},"roi":{"title":"门区 ROI（归一化矩形）","type":"object"},"threshold_min":{"default":15,"maximum":60,"minimum":5,"title":"久开阈值（分钟）","type":"integer"}},"type":"object"})",
       R"({"aggregation_window_s":1800,"close_score":0.1,"open_score":0.18,"persistence_s":900,"recovery_hold_s":30,"threshold_min":15})"},
      {intrusion_manifest,
       "intrusion",
       "闭仓闯入检测",
       "security",
       {"intrusion"},
       "1.0.0",
       "yolox_nano",
       "YOLOX-Nano (Apache-2.0) / OpenCV DNN (Apache-2.0)",
       5.0f,
       R"({"properties":{"min_confidence":{"default":0.5,"maximum":0.95,"minimum":0.1,"title":"置信度阈值","type":"number"},"persist_s":{"default":3,"maximum":10,"minimum":1,"title":"持续时长（秒）","type":"integer"},"roi":{"title":"监控区域 ROI（归一化矩形，缺省全帧）","type":"object"}},"type":"object"})",
       R"({"aggregation_window_s":1800,"min_confidence":0.5,"persist_s":3,"persistence_s":3,"recovery_hold_s":10})"},
      {zone_activity_manifest,
       "zone_activity",
       "人员区域活动检测（安保/通道组）",
       "security",
       {"sec_1", "sec_2", "sec_3", "thf_1", "ops_1"},
       "1.2.0",
       "yolox_s",
       "YOLOX-S (Apache-2.0) / OpenCV DNN (Apache-2.0)",
       2.0f,
       R"({"properties":{"block_threshold_s":{"default":60,"maximum":3600,"minimum":10,"title":"通道堵塞占用阈值（秒）","type":"integer"},"dwell_threshold_s":{"default":120,"maximum":3600,"minimum":10,"title":"高价值区逗留阈值（秒）","type":"integer"},"loiter_radius":{"default":0.08,"maximum":0.5,"minimum":0.01,"title":"徘徊位移半径（归一化）","type":"number"},"loiter_threshold_s":{"default":300,"maximum":3600,"minimum":30,"title":"徘徊判定时长（秒）","type":"integer"},"min_confidence":{"default":0.5,"maximum":0.95,"minimum":0.1,"title":"置信度阈值","type":"number"},"model_id":{"default":"yolox_s","title":"检测模型档（缺失按 S→Nano 降级）","type":"string"},"zones":{"title":"区域集：{id, kind(restricted|high_value|aisle|generic), roi}","type":"array"}},"type":"object"})",
       R"({"aggregation_window_s":1800,"block_threshold_s":60,"dwell_threshold_s":120,"loiter_radius":0.08,"loiter_threshold_s":300,"min_confidence":0.5,"model_id":"yolox_s","persistence_s":5,"recovery_hold_s":10})"},
      {vehicle_presence_manifest,
       "vehicle_presence",
       "车辆在位检测（月台组）",
       "ops",
       {"ops_6", "ops_3", "ops_4"},
       "1.2.0",
       "yolox_s",
       "YOLOX-S (Apache-2.0) / OpenCV DNN (Apache-2.0)",
       1.0f,
       R"({"properties":{"min_confidence":{"default":0.5,"maximum":0.95,"minimum":0.1,"title":"置信度阈值","type":"number"},"model_id":{"default":"yolox_s","title":"检测模型档（缺失按 S→Nano 降级）","type":"string"},"zones":{"title":"区域集：{id, kind(dock|yard), roi}","type":"array"}},"type":"object"})",
       R"({"aggregation_window_s":1800,"min_confidence":0.5,"model_id":"yolox_s","persistence_s":5,"recovery_hold_s":15})"},
      {flow_counting_manifest,
       "flow_counting",
       "人车流量计数（越线计数）",
       "ops",
       {"count_person", "count_vehicle"},
       "1.2.0",
       "yolox_s",
       "检测模型（Apache-2.0，见注册表） / OpenCV DNN (Apache-2.0)",
       2.0f,
       R"({"properties":{"lines":{"title":"计数线集：{id, a:[x,y], b:[x,y]}（归一化坐标，方向由 a→b 定义正侧）","type":"array"},"min_confidence":{"default":0.5,"maximum":0.95,"minimum":0.1,"title":"置信度阈值","type":"number"},"model_id":{"default":"yolox_s","title":"检测模型档（可换任一在册 COCO 检测件；缺失按 YOLOX-S→Nano 降级）","type":"string"}},"type":"object"})",
       R"({"aggregation_window_s":1800,"lines":[],"min_confidence":0.5,"model_id":"yolox_s","persistence_s":5,"recovery_hold_s":10})"},
      {pack_piece_count_manifest,
       "pack_piece_count",
       "装箱件数检测（放入/取出计数）",
       "ops",
       {"pack_piece_count"},
       "1.2.0",
       "yolox_s",
       "检测模型（Apache-2.0，见注册表） / OpenCV DNN (Apache-2.0)",
       2.0f,
       R"({"properties":{"calibration_version":{"title":"ROI 标定版本（与云端台位配置对账）","type":"string"},"drift_threshold":{"default":40,"maximum":120,"minimum":5,"title":"标定漂移阈值（签名平均绝对差，持续超限判标定失效）","type":"number"},"dwell_s":{"default":1.0,"maximum":10,"minimum":0.2,"title":"收口停留阈值（秒）：进/出箱持续达此时长才收口计数","type":"number"},"min_confidence":{"default":0.5,"maximum":0.95,"minimum":0.1,"title":"置信度阈值","type":"number"},"model_id":{"default":"yolox_s","title":"检测模型档（可换任一在册通用检测件；缺失按 YOLOX-S→Nano 降级）","type":"string"},"reference_signature":{"title":"标定参考帧签名（8×8 块平均亮度，画面偏移侦测用）","type":"array"},"zones":{"properties":{"box":{"title":"箱内区","type":"array"},"consumables":{"title":"耗材区","type":"array"},"table":{"title":"台面待放区","type":"array"}},"title":"ROI 三区（归一化多边形，三区缺一不启动计数）","type":"object"}},"type":"object"})",
       R"({"aggregation_window_s":1800,"dwell_s":1.0,"min_confidence":0.5,"model_id":"yolox_s","persistence_s":5,"recovery_hold_s":10,"zones":{"box":[],"consumables":[],"table":[]}})"},
  };
  return table;
}

}  // namespace

TEST(DetectorCatalogue, EightManifestsInOrderAndTheSameRecordsOnEveryCall) {
  const auto& first = detector_catalogue();
  const auto& second = detector_catalogue();
  // Must stop the test on a mismatch, since the loop below indexes both lists with the same i and
  // would run past the end of a shorter golden table.
  ASSERT_EQ(first.size(), goldens().size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(goldens()[i].code);
    EXPECT_EQ(first[i]->code, goldens()[i].code);
    // Compares pointers: a catalogue that built new manifests on each call would fail here even
    // with equal contents.
    EXPECT_EQ(first[i], second[i]);
    // Ties the catalogue to the manifest functions, so both routes lead to one object and not to
    // two equal ones.
    EXPECT_EQ(first[i], &goldens()[i].manifest());
  }
}

TEST(DetectorCatalogue, ManifestsMatchTheirGoldenTexts) {
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.code);
    // Bound by reference, so the checks read the shared manifest itself.
    const DetectorManifest& m = g.manifest();
    // Keys in ascending byte order and numbers in the written kind (1.0 is not 1).
    EXPECT_EQ(m.params_schema.dump(), g.schema);
    EXPECT_EQ(m.default_params.dump(), g.defaults);
    EXPECT_EQ(m.code, g.code);
    EXPECT_EQ(m.name, g.name);
    EXPECT_EQ(m.category, g.category);
    EXPECT_EQ(m.event_codes, g.event_codes);
    EXPECT_EQ(m.version, "1.0.0");
    EXPECT_EQ(m.pack_code, "vision-core");
    EXPECT_EQ(m.pack_version, g.pack_version);
    EXPECT_EQ(m.model_id, g.model_id);
    EXPECT_EQ(m.license_note, g.license_note);
    EXPECT_EQ(m.sample_fps, g.sample_fps);
  }
}

TEST(CreateDetector, MatchesCodesByteForByte) {
  // Counts requests over all three loaders together. The expected total is 1 for intrusion, 2 + 2
  // for the two tracking detectors and 3 + 3 for the two counting detectors, which makes 11. A new
  // row with a model-based detector in the case list changes this sum.
  int loader_calls = 0;
  DetectorLoaders loaders;
  // Each loader reports that it has no backend by returning a null pointer. This drives the
  // fallback from one model name to the next, and the factory must still hand back a detector when
  // all of them fail.
  loaders.yolox_variant = [&](std::string_view) {
    ++loader_calls;
    return std::shared_ptr<DetectionBackend>();
  };
  loaders.picodet_or_ppyoloe = [&](std::string_view) {
    ++loader_calls;
    return std::shared_ptr<DetectionBackend>();
  };
  loaders.intrusion = [&] {
    ++loader_calls;
    return std::shared_ptr<DetectionBackend>();
  };

  struct Case {
    const char* code;
    const DetectorManifest* manifest;  // null: no detector
  };
  // The near misses rule out case folding, trimming and lookup by event code: "nvr_offline" is an
  // event of camera_offline but not a detector code, so it must give no detector.
  const std::vector<Case> cases = {
      {"camera_offline", &camera_offline_manifest()},
      {"camera_occlusion", &camera_occlusion_manifest()},
      {"dock_door_open", &dock_door_open_manifest()},
      {"Camera_offline", nullptr},
      {"camera_offline ", nullptr},
      {" dock_door_open", nullptr},
      {"", nullptr},
      {"nvr_offline", nullptr},
      {"intrusion", &intrusion_manifest()},
      {"Intrusion", nullptr},
      {"zone_activity", &zone_activity_manifest()},
      {"vehicle_presence", &vehicle_presence_manifest()},
      {"Zone_activity", nullptr},
      {"vehicle_presence ", nullptr},
      {"flow_counting", &flow_counting_manifest()},
      {"Flow_counting", nullptr},
      {"pack_piece_count", &pack_piece_count_manifest()},
  };
  for (const auto& c : cases) {
    // The quotes make leading and trailing spaces visible in a failure message.
    SCOPED_TRACE(std::string("code '") + c.code + "'");
    const auto detector = create_detector(c.code, loaders);
    if (c.manifest == nullptr) {
      EXPECT_EQ(detector, nullptr);
    } else {
      ASSERT_NE(detector, nullptr);
      // Checks identity by address, so a detector must refer to the shared manifest and not carry
      // its own copy.
      EXPECT_EQ(&detector->manifest(), c.manifest);
    }
  }
  // Absent loaders are fine too.
  const auto door = create_detector("dock_door_open", DetectorLoaders{});
  // Stops the test before the null pointer would be dereferenced below.
  ASSERT_NE(door, nullptr);
  EXPECT_EQ(door->manifest().code, "dock_door_open");
  EXPECT_EQ(door->manifest().sample_fps, 1.0f);
  // The intrusion detector asked for its backend, each tracking detector for "yolox_s" and "yolox_nano",
  // each counting detector for "yolox_s" in both families and then "yolox_nano".
  EXPECT_EQ(loader_calls, 11);
}

TEST(CreateDetector, HealthDetectorsAnswerWithoutAFrame) {
  for (const char* code : {"camera_offline", "camera_occlusion", "dock_door_open"}) {
    SCOPED_TRACE(code);
    auto detector = create_detector(code, DetectorLoaders{});
    ASSERT_NE(detector, nullptr);
    detector->configure(detector->manifest().default_params);
    // The null pointer stands for a missing frame. The time is a fixed instant, so the outcome
    // does not depend on the clock of the machine.
    const auto outputs = detector->process(nullptr, corvane::WallTime{std::chrono::seconds{1'700'000'000}});
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(outputs.empty());
    for (const auto& out : outputs) EXPECT_FALSE(out.active);
  }
}

TEST(DetectorReaders, XywhToBox) {
  struct Case {
    const char* name;
    const char* value;
    std::optional<RegionXywh> region;
  };
  // The size is cut to what remains of the unit square after the origin: x 0.75 leaves 0.25 of the
  // requested width 0.5. With y 1 and h 3 nothing remains, so the height becomes 0 and the region
  // is still returned, whereas a size given as 0 is rejected.
  const std::vector<Case> cases = {
      {"width cut to the right border", R"({"x":0.75,"y":0,"w":0.5,"h":1})", RegionXywh{0.75, 0, 0.25, 1}},
      {"integers count", R"({"x":0,"y":1,"w":2,"h":3})", RegionXywh{0, 1, 1, 0}},
      {"inside stays as it is", R"({"x":0.25,"y":0.5,"w":0.25,"h":0.125})", RegionXywh{0.25, 0.5, 0.25, 0.125}},
      {"w 0", R"({"x":0.1,"y":0.1,"w":0,"h":0.5})", std::nullopt},
      {"negative h", R"({"x":0.1,"y":0.1,"w":0.2,"h":-0.5})", std::nullopt},
      {"x beyond 1", R"({"x":1.2,"y":0,"w":0.5,"h":1})", std::nullopt},
      {"negative y", R"({"x":0,"y":-0.1,"w":0.5,"h":1})", std::nullopt},
      {"a text member", R"({"x":"0.1","y":0,"w":0.5,"h":1})", std::nullopt},
      {"a missing member", R"({"x":0.1,"y":0,"w":0.5})", std::nullopt},
      {"an array", R"([0.1,0,0.5,1])", std::nullopt},
      {"null", R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xywh_to_box(detector_params(c.value)), c.region);
  }
  // Cut in 64-bit floats.
  const auto cut = xywh_to_box(detector_params(R"({"x":0.9,"y":0,"w":0.5,"h":1})"));
  ASSERT_TRUE(cut);
  // The exact comparison is deliberate: in doubles 1.0 - 0.9 is slightly below 0.1, so neither a
  // literal 0.1 nor a result computed in 32-bit floats would match.
  EXPECT_EQ(cut->w, 1.0 - 0.9);
}

TEST(DetectorReaders, ReadPolygon) {
  struct Case {
    const char* name;
    const char* value;
    std::vector<PolygonPoint> points;
  };
  // A bad element drops only itself, and the points around it keep their order. Coordinates are
  // not limited to 0..1, as -3 and 4.5 pass through unchanged. Input that is no array gives an
  // empty polygon.
  const std::vector<Case> cases = {
      {"unusable elements skipped", R"([[0.1, 0.2], [0.5], true, [0.3, 0.4]])", {{0.1f, 0.2f}, {0.3f, 0.4f}}},
      {"further elements ignored, integers count", R"([[1, 2, "z"], [-3, 4.5]])", {{1.0f, 2.0f}, {-3.0f, 4.5f}}},
      {"a text coordinate", R"([["0.1", 0.2], [0.7, 0.8]])", {{0.7f, 0.8f}}},
      {"not an array", R"({"a":[0.1,0.2]})", {}},
      {"null", R"(null)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_polygon(detector_params(c.value)), c.points);
  }
}

TEST(DetectorReaders, RgbToLuma) {
  const std::vector<std::uint8_t> pixels = {255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  // The pixels are white, black, red, green and blue. The three pure colours add up to 253 while
  // white reaches 255, so fractions are lost per pixel and the expected values cannot be derived
  // by adding channel results.
  EXPECT_EQ(rgb_to_luma(pixels, 3), (std::vector<std::uint8_t>{255, 0, 76, 149, 28}));
  // An incomplete last pixel is ignored.
  EXPECT_EQ(rgb_to_luma(std::span(pixels).first(7), 3).size(), 2u);
  // Four channels: the fourth byte is not read.
  const std::vector<std::uint8_t> rgba = {255, 0, 0, 255, 0, 0, 0, 255, 9};
  // Nine bytes at four per pixel make two pixels, and the stray ninth byte is dropped.
  EXPECT_EQ(rgb_to_luma(rgba, 4), (std::vector<std::uint8_t>{76, 0}));
  // An unsupported channel count gives an empty result, just as empty input does.
  EXPECT_TRUE(rgb_to_luma(pixels, 2).empty());
  EXPECT_TRUE(rgb_to_luma({}, 3).empty());
}

TEST(DetectorReaders, NotEvaluatedOutput) {
  const DetectorOutput out = not_evaluated_output("intrusion", "no_frame");
  EXPECT_EQ(out.event_code, "intrusion");
  EXPECT_EQ(out.subject, "");
  // Confidence must be absent rather than 0, so that "not evaluated" stays distinct from a
  // measured score of zero.
  EXPECT_FALSE(out.confidence);
  EXPECT_EQ(out.detail.dump(), R"({"reason":"no_frame"})");
  EXPECT_FALSE(out.active);
}

// Copies of an output share its detail; a change through edit() stays with the output changed.
TEST(DetectorOutputDetail, CopiesShareAndAnEditIsTheOutputsOwn) {
  DetectorOutput out;
  EXPECT_TRUE(out.detail.is_null());
  // Looking up a key on a null detail yields null instead of failing, so readers need no check
  // beforehand.
  EXPECT_TRUE(out.detail["missing"].is_null());
  // nlohmann::json turns a list of pairs that start with a string into an object, while {1, 2}
  // becomes an array.
  out.detail = json{{"reason", "backend_error"}, {"tracks", {1, 2}}};
  const DetectorOutput copy = out;
  EXPECT_TRUE(copy.detail.shares_with_for_tests(out.detail));
  EXPECT_EQ(copy.detail, out.detail);

  // The storage is shared with copy at this point, so edit() has to separate the two before the
  // write.
  out.detail.edit()["error"] = "inference failed";
  EXPECT_FALSE(copy.detail.shares_with_for_tests(out.detail));
  EXPECT_EQ(copy.detail, (json{{"reason", "backend_error"}, {"tracks", {1, 2}}}));
  // Keys are serialized in sorted order, which puts "error" first although it was added last.
  EXPECT_EQ(out.detail.dump(), R"({"error":"inference failed","reason":"backend_error","tracks":[1,2]})");
  EXPECT_EQ(out.detail["tracks"], json::array({1, 2}));
  EXPECT_TRUE(out.detail["absent"].is_null());
  EXPECT_TRUE(out.detail.contains("error"));
  // Counts error, reason and tracks; the lookup of "absent" above must not have added a fourth.
  EXPECT_EQ(out.detail.size(), 3u);
  // A read of a missing member never inserts one.
  EXPECT_EQ(copy.detail.size(), 2u);
  const json plain = copy.detail;
  EXPECT_EQ(plain, copy.detail.get());
}

// json_f32 against its definition: format_f32's text read back as a double, over every kind of
// float (random bit patterns, both zeros, subnormals, the extremes, the non-finite ones).
TEST(DetectorReaders, JsonF32IsTheShortestTextReadBack) {
  // Values such as 0.9f show the point of the conversion: widened directly to double, 0.9f would
  // read 0.8999999761581421, while the shortest text gives 0.9.
  std::vector<float> values = {0.0f,
                               -0.0f,
                               0.9f,
                               0.08f,
                               1e-7f,
                               123456.79f,
                               std::numeric_limits<float>::min(),
                               std::numeric_limits<float>::denorm_min(),
                               std::numeric_limits<float>::max(),
                               -std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN()};
  // A fixed start value makes the sequence the same on every run, so a failing value can be
  // reproduced. The unsigned arithmetic wraps modulo 2^32 by definition.
  std::uint32_t seed = 7;
  for (int i = 0; i < 200000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Reinterpreting the bits spreads the values over all exponents, which drawing from a numeric
    // range would not do. About one pattern in 256 is an infinity or a NaN and takes the null
    // branch below.
    values.push_back(std::bit_cast<float>(seed));
  }
  for (const float v : values) {
    const json got = json_f32(v);
    // JSON has no notation for infinities or NaN, so these must become null. Skipping the rest
    // also keeps NaN out of the text comparison.
    if (!std::isfinite(v)) {
      EXPECT_TRUE(got.is_null()) << v;
      continue;
    }
    const double want = std::strtod(corvane::codec::format_f32(v).c_str(), nullptr);
    ASSERT_TRUE(got.is_number_float()) << v;
    // Compares bit patterns because == treats -0.0 and 0.0 as equal and would miss a lost sign.
    // The assertion ends the test at the first mismatch, which avoids a flood of messages from
    // 200,000 values.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got.get<double>()), std::bit_cast<std::uint64_t>(want))
        << corvane::codec::format_f32(v);
  }
}
