// The pack piece count detector over a scripted backend (tests/fakes/fake_detection_backend), the
// real box tracker and the real JPEG codec, one frame per second. Zones: the carton in the upper
// left quarter, packing materials in the upper right, the bench in the lower half. Pieces move a
// twentieth of the picture a frame so that the tracker keeps their ids.
#include "core/vision/detectors/vision_detectors_pack_count.hpp"

#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/base/jpeg.hpp"
#include "core/vision/onnx/onnx_engine.hpp"
#include "tests/fakes/fake_detection_backend.hpp"
#include "tests/support/detector_frames.hpp"

namespace {

using namespace corvane::vision;
using corvane::testing::FakeDetectionBackend;
using nlohmann::json;

constexpr double kBase = 1'797'000'000.0;

corvane::WallTime pack_time_at(double seconds) { return corvane::testing::wall_time_at(seconds); }

const json kZones = json::parse(R"({"box":[[0,0],[0.5,0],[0.5,0.5],[0,0.5]],
                                     "consumables":[[0.5,0],[1,0],[1,0.5],[0.5,0.5]],
                                     "table":[[0,0.5],[1,0.5],[1,1],[0,1]]})");

BackendDetection piece(float x, float y2, const char* label = "bottle", float confidence = 0.9f) {
  return BackendDetection{label, {x - 0.04f, y2 - 0.2f, x + 0.04f, y2}, confidence};
}

class PackPieceCount : public ::testing::Test {
 protected:
  PackPieceCount() : detector_(loaders()) {}

  DetectorLoaders loaders() {
    DetectorLoaders l;
    auto answer = [this](std::string prefix) {
      return [this, prefix](std::string_view id) -> std::shared_ptr<DetectionBackend> {
        asked_.push_back(prefix + std::string(id));
        const auto it = models_.find(asked_.back());
        return it == models_.end() ? nullptr : it->second;
      };
    };
    models_["y:yolox_s"] = backend_;
    l.picodet_or_ppyoloe = answer("p:");
    l.yolox_variant = answer("y:");
    return l;
  }
  void configure(json extra = json::object()) {
    json params = {{"zones", kZones}};
    params.update(extra);
    detector_.configure(params);
  }
  json step(std::vector<BackendDetection> found, const DetectorFrame* frame = nullptr) {
    backend_->answer(std::move(found));
    const auto out = detector_.process(frame ? frame : &frame_, pack_time_at(kBase + steps_++));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].event_code, "pack_piece_count");
    EXPECT_FALSE(out[0].active);
    last_ = out[0].detail;
    for (const auto& e : last_.value("events", json::array())) events_.push_back(e);
    return last_;
  }
  // Pieces at columns `xs` from the bench (y2 0.8) into the carton (y2 0.3), then resting there.
  void put_in(const std::vector<float>& xs, const DetectorFrame* frame = nullptr) {
    for (float y2 = 0.8f; y2 >= 0.3f - 1e-4f; y2 -= 0.05f) step(many(xs, y2), frame);
    for (int i = 0; i < 3; ++i) step(many(xs, 0.3f), frame);
  }
  // One piece moved down until it settles in the carton (its dwell timer runs); returns its y2.
  float settle(float x) {
    for (float y2 = 0.8f; y2 >= 0.3f - 1e-4f; y2 -= 0.05f) {
      step({piece(x, y2)});
      for (const auto& [id, r] : detector_.session()->records()) {
        if (r.enter_since) return y2;
      }
    }
    ADD_FAILURE() << "the piece never entered the carton";
    return 0.3f;
  }
  static std::vector<BackendDetection> many(const std::vector<float>& xs, float y2) {
    std::vector<BackendDetection> d;
    for (float x : xs) d.push_back(piece(x, y2));
    return d;
  }

  std::shared_ptr<FakeDetectionBackend> backend_ = std::make_shared<FakeDetectionBackend>("yolox_s_stub");
  std::map<std::string, std::shared_ptr<DetectionBackend>> models_;
  std::vector<std::string> asked_;
  PackPieceCountDetector detector_;
  const DetectorFrame frame_ = corvane::testing::grey_frame(32, 18);
  int steps_ = 0;
  json last_;
  std::vector<json> events_;
};

TEST_F(PackPieceCount, ParametersClampAndDefault) {
  struct Case {
    json params;
    float min_confidence;
    double dwell;
    double drift;
  };
  const std::vector<Case> cases = {
      {{{"min_confidence", 0.05}, {"dwell_s", 0}, {"drift_threshold", 1}}, 0.1f, 0.2, 5},
      {{{"min_confidence", 2}, {"dwell_s", 30}, {"drift_threshold", 500}}, 0.95f, 10, 120},
      {{{"min_confidence", "0.7"}, {"dwell_s", "2"}, {"drift_threshold", nullptr}}, 0.5f, 1.0, 40},
      {{{"min_confidence", 0.7}, {"dwell_s", 2.5}, {"drift_threshold", 60}}, 0.7f, 2.5, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    configure(c.params);
    EXPECT_EQ(detector_.min_confidence(), c.min_confidence);
    EXPECT_EQ(detector_.dwell_s(), c.dwell);
    EXPECT_EQ(detector_.drift_threshold_for_tests(), c.drift);
    ASSERT_TRUE(detector_.session().has_value());
    EXPECT_EQ(detector_.session()->dwell_s(), c.dwell);
  }
}

TEST_F(PackPieceCount, ZonesModelAndCalibrationVersion) {
  EXPECT_EQ(asked_, (std::vector<std::string>{"p:yolox_s", "y:yolox_s"}));
  EXPECT_EQ(detector_.process(&frame_, pack_time_at(kBase))[0].detail, json({{"reason", "zones_not_configured"}}));
  EXPECT_EQ(detector_.process(nullptr, pack_time_at(kBase))[0].detail, json({{"reason", "no_frame"}}));

  detector_.configure(json::object());
  EXPECT_EQ(step({})["reason"], "zones_not_configured");
  json two_points = kZones;
  two_points["table"] = json::parse("[[0,0.5],[1,0.5],\"x\"]");
  configure({{"zones", two_points}});
  EXPECT_EQ(step({})["reason"], "zones_not_configured");

  configure({{"calibration_version", "cal-7"}});
  EXPECT_EQ(step({})["calibration_version"], "cal-7");
  configure();
  EXPECT_EQ(step({})["calibration_version"], "");
  EXPECT_EQ(last_["model_id"], "yolox_s");
  EXPECT_EQ(last_["backend"], "yolox_s_stub");

  auto pico = std::make_shared<FakeDetectionBackend>("pico_stub");
  models_["p:picodet_s"] = pico;
  asked_.clear();
  configure({{"model_id", "picodet_s"}});
  EXPECT_EQ(asked_, (std::vector<std::string>{"p:picodet_s"}));
  EXPECT_EQ(step({})["backend"], "pico_stub");
  asked_.clear();
  configure({{"model_id", ""}});
  configure();
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(detector_.backend(), pico);

  configure({{"model_id", "abc"}});
  EXPECT_EQ(asked_, (std::vector<std::string>{"p:abc", "y:abc", "y:yolox_s"}));
  EXPECT_EQ(step({})["model_id"], "abc");
  EXPECT_EQ(last_["backend"], "yolox_s_stub");

  models_.clear();
  configure({{"model_id", "yolox_nano"}});
  EXPECT_EQ(step({}), json({{"reason", "backend_unavailable"}}));
}

TEST_F(PackPieceCount, ReferenceSignatureAndDrift) {
  const auto signature = [](json entry, std::size_t n = 64) {
    json sig = json::array();
    for (std::size_t i = 0; i < n; ++i) sig.push_back(i == 5 ? entry : json(0));
    return sig;
  };
  for (const json& bad : {signature(0, 63), signature(-1), signature(2.5), signature("1"), json("x")}) {
    configure({{"reference_signature", bad}});
    EXPECT_FALSE(detector_.reference_signature_for_tests().has_value()) << bad.dump();
  }
  configure({{"reference_signature", signature(300)}});
  ASSERT_TRUE(detector_.reference_signature_for_tests().has_value());
  EXPECT_EQ((*detector_.reference_signature_for_tests())[5], 44);

  // A red value v everywhere gives a signature of v, so a drift of v from an all-zero reference.
  const DetectorFrame red100 = corvane::testing::solid_frame(64, 48, {100, 128, 128});
  const DetectorFrame red40 = corvane::testing::solid_frame(64, 48, {40, 128, 128});
  EXPECT_EQ(frame_signature_for_tests(red100)[63], 100);
  configure({{"reference_signature", signature(0)}});
  for (int i = 0; i < 29; ++i) step({}, &red100);
  EXPECT_TRUE(detector_.session()->reasons().empty());
  step({}, &red40);  // exactly at the threshold: the streak restarts
  for (int i = 0; i < 29; ++i) step({}, &red100);
  EXPECT_TRUE(detector_.session()->reasons().empty());
  const json thirtieth = step({}, &red100);
  ASSERT_EQ(thirtieth["spans"].size(), 1u);
  EXPECT_EQ(thirtieth["spans"][0]["reason_code"], "calibration_invalid");
  EXPECT_EQ(thirtieth["spans"][0]["detail"], "frame drift 100.0 above threshold 40 sustained");
  EXPECT_EQ(thirtieth["conclusion"], json({{"reasons", {"calibration_invalid"}}, {"state", "unknown"}}));
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(step({}, &red100)["spans"].empty());

  // A frame of no size drifts by the reference's mean (and is not usable either).
  json half = json::array();
  for (int i = 0; i < 64; ++i) half.push_back(i < 32 ? 101 : 0);
  configure({{"reference_signature", half}, {"drift_threshold", 50}});
  DetectorFrame empty;
  for (int i = 0; i < 30; ++i) step({}, &empty);
  const auto& reasons = detector_.session()->reasons();
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_EQ(reasons[0].code, "image_quality");
  EXPECT_EQ(reasons[1].detail, "frame drift 50.5 above threshold 50 sustained");
}

TEST_F(PackPieceCount, UnusablePicturesPauseCounting) {
  EXPECT_FALSE(picture_usable({}));
  configure();
  const DetectorFrame black = corvane::testing::solid_frame(64, 48, {0, 0, 0});
  const DetectorFrame white = corvane::testing::solid_frame(64, 48, {255, 255, 255});
  const float y = settle(0.25f);
  ASSERT_EQ(events_.size(), 0u);
  json dark = step({piece(0.25f, y)}, &black);
  EXPECT_FALSE(dark["image_quality_ok"].get<bool>());
  EXPECT_TRUE(dark["events"].empty());
  ASSERT_EQ(dark["spans"].size(), 1u);
  EXPECT_EQ(dark["spans"][0]["reason_code"], "image_quality");
  EXPECT_EQ(dark["spans"][0]["detail"], "image quality abnormal; counting paused");
  EXPECT_TRUE(step({piece(0.25f, y)}, &white)["spans"].empty());
  EXPECT_EQ(events_.size(), 0u);
  step({piece(0.25f, y)});  // fresh dwell timer
  EXPECT_EQ(events_.size(), 0u);
  const json resumed = step({piece(0.25f, y)});
  EXPECT_TRUE(resumed["image_quality_ok"].get<bool>());
  EXPECT_EQ(resumed["counts"]["in"], 1);
  EXPECT_TRUE(resumed["spans"].empty());
}

TEST_F(PackPieceCount, PersonsAreNotPiecesAndTicksFloorToSeconds) {
  const std::vector<BackendDetection> found = {piece(0.2f, 0.8f, "person", 0.99f), piece(0.8f, 0.8f, "Person"),
                                               piece(0.5f, 0.9f, "bottle", 0.4f),
                                               piece(0.4f, 0.7f, "bottle", std::numeric_limits<float>::quiet_NaN())};
  const auto kept = filter_piece_detections(found, 0.5f);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].group, "Person");
  EXPECT_EQ(kept[0].label, "Person");

  configure();
  step(found);
  EXPECT_EQ(step(found)["tracks_active"], 1);

  // 0.9 s past a second is that second: the event's time.
  configure();
  const float y = settle(0.25f);
  backend_->answer({piece(0.25f, y)});
  const auto out = detector_.process(&frame_, pack_time_at(kBase + steps_ + 0.9));
  ASSERT_EQ(out[0].detail["events"].size(), 1u);
  EXPECT_EQ(out[0].detail["events"][0]["at_s"], kBase + steps_);
}

TEST_F(PackPieceCount, CountsEventsKeyframesAndConclusion) {
  configure();
  const DetectorFrame wide = corvane::testing::frame_of(1920, 1080, [](std::uint32_t c, std::uint32_t r) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(c / 8), static_cast<std::uint8_t>(r / 5), 90};
  });
  put_in({0.1f, 0.25f}, &wide);
  ASSERT_EQ(events_.size(), 2u);
  ASSERT_TRUE(events_[0].contains("evidence"));
  EXPECT_EQ(events_[0]["evidence"], events_[1]["evidence"]);
  const auto jpeg = corvane::base64_decode(events_[0]["evidence"]["frame_jpeg_b64"].get<std::string>());
  ASSERT_TRUE(jpeg.has_value());
  const auto decoded = corvane::decode_jpeg_rgb(*jpeg);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 960u);
  EXPECT_EQ(decoded->height, 540u);
  // The scaled picture keeps the gradient: column 480 of the output was column 960 of the input.
  const std::size_t mid = (std::size_t{270} * 960 + 480) * 3;
  EXPECT_NEAR(decoded->pixels[mid], 120, 6);
  EXPECT_NEAR(decoded->pixels[mid + 1], 108, 6);

  const json& in = events_[0];
  EXPECT_EQ(in["direction"], "in");
  EXPECT_EQ(in["origin_zone"], "table");
  EXPECT_EQ(in["class_name"], "bottle");
  EXPECT_EQ(in["bbox"].size(), 4u);
  EXPECT_EQ(in["confidence"], 0.9);

  const DetectorFrame tall = corvane::testing::grey_frame(960, 720);
  // The first two stay in view while the third goes in.
  for (float y2 = 0.8f; y2 >= 0.3f - 1e-4f; y2 -= 0.05f)
    step({piece(0.1f, 0.3f), piece(0.25f, 0.3f), piece(0.4f, y2)}, &tall);
  for (int i = 0; i < 3; ++i) step(many({0.1f, 0.25f, 0.4f}, 0.3f), &tall);
  ASSERT_EQ(events_.size(), 3u);
  const auto second =
      corvane::decode_jpeg_rgb(*corvane::base64_decode(events_[2]["evidence"]["frame_jpeg_b64"].get<std::string>()));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->width, 960u);
  EXPECT_EQ(second->height, 720u);

  // The three pieces now rest in the carton; one is taken out.
  for (int i = 0; i < 2; ++i) step(many({0.1f, 0.25f, 0.4f}, 0.3f));
  for (float y2 = 0.3f; y2 <= 0.8f + 1e-4f; y2 += 0.05f) step({piece(0.1f, 0.3f), piece(0.25f, 0.3f), piece(0.4f, y2)});
  for (int i = 0; i < 2; ++i) step({piece(0.1f, 0.3f), piece(0.25f, 0.3f), piece(0.4f, 0.8f)});
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[3]["direction"], "out");
  EXPECT_EQ(events_[3]["origin_zone"], "box");
  EXPECT_FALSE(events_[3].contains("evidence"));
  EXPECT_EQ(last_["counts"], json({{"in", 3}, {"net", 2}, {"out", 1}}));
  EXPECT_EQ(last_["conclusion"], json({{"net", 2}, {"state", "counted"}}));
  EXPECT_TRUE(last_["spans"].empty());

  // Two pieces entering overlapping: the count is unknown for the rest of the session.
  for (float y2 = 0.8f; y2 >= 0.3f - 1e-4f; y2 -= 0.05f)
    step({piece(0.1f, 0.3f), piece(0.25f, 0.3f), piece(0.37f, y2), piece(0.43f, y2)});
  EXPECT_EQ(last_["conclusion"], json({{"reasons", {"bunch_ambiguous"}}, {"state", "unknown"}}));
  for (int i = 0; i < 3; ++i) step({piece(0.1f, 0.3f), piece(0.25f, 0.3f)});
  EXPECT_EQ(last_["conclusion"]["state"], "unknown");
  EXPECT_EQ(last_["counts"]["in"], 3);
}

// A frame that changes nothing the output shows gets the last output again; each change (tracks,
// picture quality, a reason, an event, the settings) gives a new one with only what is new.
TEST_F(PackPieceCount, AnUnchangedFrameGetsTheLastOutputAndEachChangeANewOne) {
  configure({{"calibration_version", "v1"}});
  std::vector<DetectorOutput> last;
  const auto next = [&](std::vector<BackendDetection> found, const DetectorFrame* frame = nullptr) {
    backend_->answer(std::move(found));
    std::vector<DetectorOutput> out = detector_.process(frame ? frame : &frame_, pack_time_at(kBase + steps_++));
    EXPECT_EQ(out.size(), 1u);
    const bool same = !last.empty() && out[0].detail.shares_with_for_tests(last[0].detail);
    if (same) EXPECT_EQ(out[0].detail, last[0].detail);
    last = out;
    return same;
  };
  const auto detail = [&]() -> const json& { return last.at(0).detail.get(); };
  EXPECT_FALSE(next({}));
  EXPECT_TRUE(next({}));
  EXPECT_EQ(detail()["tracks_active"], 0);

  // A piece on the bench is tracked from its second frame: its first changes nothing shown.
  EXPECT_TRUE(next({piece(0.8f, 0.8f)}));
  EXPECT_EQ(detail()["tracks_active"], 0);
  EXPECT_FALSE(next({piece(0.8f, 0.8f)}));
  EXPECT_EQ(detail()["tracks_active"], 1);
  EXPECT_TRUE(next({piece(0.8f, 0.8f)}));

  // A dark frame pauses counting with a span; the next dark frame shows no span again, then holds.
  const DetectorFrame black = corvane::testing::solid_frame(64, 48, {0, 0, 0});
  EXPECT_FALSE(next({piece(0.8f, 0.8f)}, &black));
  EXPECT_FALSE(detail()["image_quality_ok"].get<bool>());
  EXPECT_EQ(detail()["spans"].size(), 1u);
  EXPECT_FALSE(next({piece(0.8f, 0.8f)}, &black));
  EXPECT_TRUE(detail()["spans"].empty());
  EXPECT_TRUE(next({piece(0.8f, 0.8f)}, &black));
  // Quality back: no reason is added, the output changes all the same.
  EXPECT_FALSE(next({piece(0.8f, 0.8f)}));
  EXPECT_TRUE(detail()["image_quality_ok"].get<bool>());
  EXPECT_TRUE(next({piece(0.8f, 0.8f)}));

  // A piece counted in: the event's frame, then the frame after it without the event.
  const float y = settle(0.25f);
  last.clear();
  bool counted = false;
  for (int i = 0; i < 5 && !counted; ++i) {
    next({piece(0.25f, y)});
    counted = !detail()["events"].empty();
  }
  ASSERT_TRUE(counted);
  EXPECT_EQ(detail()["counts"]["in"], 1);
  EXPECT_FALSE(next({piece(0.25f, y)}));
  EXPECT_TRUE(detail()["events"].empty());
  EXPECT_EQ(detail()["counts"]["in"], 1);
  EXPECT_TRUE(next({piece(0.25f, y)}));

  // New settings: nothing of the last session's output is handed out again.
  configure({{"calibration_version", "v2"}});
  EXPECT_FALSE(next({}));
  EXPECT_EQ(detail()["calibration_version"], "v2");
  EXPECT_EQ(detail()["counts"]["in"], 0);
  EXPECT_TRUE(next({}));
}

TEST(PackPieceCountFactory, CreateDetectorBuildsIt) {
  auto detector = create_detector("pack_piece_count", DetectorLoaders{});
  ASSERT_NE(detector, nullptr);
  EXPECT_EQ(&detector->manifest(), &pack_piece_count_manifest());
  const DetectorFrame frame = corvane::testing::grey_frame(8, 8);
  EXPECT_EQ(detector->process(&frame, pack_time_at(kBase))[0].detail, json({{"reason", "backend_unavailable"}}));
}

}  // namespace

namespace {

std::vector<std::uint8_t> area_scaled(const DetectorFrame& in, std::uint32_t out_w, std::uint32_t out_h) {
  std::vector<std::uint8_t> out(std::size_t{out_w} * out_h * 3);
  EXPECT_TRUE(scale_rgb_by_area(in.rgb, in.width, in.height, out, out_w, out_h));
  return out;
}

// Ramps of slope 3 (red across, green down): halving a side averages source pixels 2i and 2i + 1,
// so output i is 3 * (2i + 0.5) up to rounding, borders included.
TEST(AreaScaler, HalvesRampsByAveragingPairs) {
  const DetectorFrame ramp = corvane::testing::frame_of(80, 40, [](std::uint32_t c, std::uint32_t r) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(3 * c), static_cast<std::uint8_t>(3 * r), 77};
  });
  const auto out = area_scaled(ramp, 40, 20);
  const auto at_px = [&](std::uint32_t x, std::uint32_t y, int c) {
    return int{out[(std::size_t{y} * 40 + x) * 3 + c]};
  };
  for (std::uint32_t y = 0; y < 20; ++y) {
    for (std::uint32_t x = 0; x < 40; ++x) {
      EXPECT_NEAR(at_px(x, y, 0), 3 * (2 * x + 0.5), 1.0) << x << "," << y;
      EXPECT_NEAR(at_px(x, y, 1), 3 * (2 * y + 0.5), 1.0) << x << "," << y;
      EXPECT_EQ(at_px(x, y, 2), 77);
    }
  }
  // Short buffers and empty sizes are refused, and nothing is written.
  std::vector<std::uint8_t> small(10, 9);
  EXPECT_FALSE(scale_rgb_by_area(ramp.rgb, 80, 40, small, 40, 20));
  EXPECT_FALSE(scale_rgb_by_area({ramp.rgb.data(), 100}, 80, 40, small, 2, 1));
  EXPECT_FALSE(scale_rgb_by_area(ramp.rgb, 0, 40, small, 1, 1));
  EXPECT_FALSE(scale_rgb_by_area(ramp.rgb, 80, 40, small, 0, 1));
  EXPECT_EQ(small, std::vector<std::uint8_t>(10, 9));
}

// A flat picture stays flat at any ratio, the odd ones and enlarging included.
TEST(AreaScaler, KeepsAFlatColourAtEveryRatio) {
  const struct {
    std::uint32_t w, h, out_w, out_h;
  } cases[] = {{1920, 1080, 960, 540}, {1000, 7, 960, 7}, {37, 23, 11, 5}, {5, 3, 1, 1}, {4, 4, 9, 7}};
  for (const auto& c : cases) {
    const DetectorFrame flat = corvane::testing::frame_of(
        c.w, c.h, [](std::uint32_t, std::uint32_t) { return std::array<std::uint8_t, 3>{200, 13, 255}; });
    const auto out = area_scaled(flat, c.out_w, c.out_h);
    for (std::size_t i = 0; i < out.size(); i += 3) {
      ASSERT_EQ(out[i], 200) << c.w << "x" << c.h << " -> " << c.out_w << "x" << c.out_h << " at " << i / 3;
      ASSERT_EQ(out[i + 1], 13);
      ASSERT_EQ(out[i + 2], 255);
    }
  }
}

}  // namespace
