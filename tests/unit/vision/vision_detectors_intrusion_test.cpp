// The intrusion detector over a scripted backend (tests/fakes/fake_detection_backend): labels,
// region, confidence threshold, the output's detail and the frames it cannot evaluate.
#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/vision/detectors/vision_detectors_ops.hpp"
#include "tests/fakes/fake_detection_backend.hpp"

namespace {

using namespace corvane::vision;
using corvane::testing::FakeDetectionBackend;
using nlohmann::json;

// A fixed base time keeps the tests independent of the clock; run() adds a growing offset to it.
const corvane::WallTime kTick{std::chrono::seconds{1'797'000'000}};

// A flat grey picture of 64 * 36 * 3 = 6912 bytes, three per pixel. The grey level plays no part
// in the results, because the scripted backend supplies the detections.
DetectorFrame small_frame() {
  DetectorFrame f;
  f.width = 64;
  f.height = 36;
  f.rgb.assign(std::size_t{64} * 36 * 3, 90);
  return f;
}

BackendDetection object(std::string label, Box box, float confidence) {
  return BackendDetection{std::move(label), box, confidence};
}

// A box of side 0.1 centred on (cx, cy); exact in binary for the centres used below.
Box around(float cx, float cy) { return {cx - 0.0625f, cy - 0.0625f, cx + 0.0625f, cy + 0.0625f}; }

// The detector holds the same backend object as the fixture, so answers queued on backend_ are
// what detector_ receives. backend_ has to stay declared before detector_: members are initialised
// in declaration order, and the detector is built from the pointer.
class Intrusion : public ::testing::Test {
 protected:
  Intrusion() : backend_(std::make_shared<FakeDetectionBackend>("yolox_nano_ocvdnn")), detector_(backend_) {}

  // Configures, answers one frame with `found` and returns the one output.
  DetectorOutput run(const json& params, std::vector<BackendDetection> found) {
    detector_.configure(params);
    backend_->answer(std::move(found));
    const DetectorFrame frame = small_frame();
    // The counter is raised first, so successive calls get kTick + 1 s, kTick + 2 s and so on,
    // never the same time twice within a test.
    auto out = detector_.process(&frame, kTick + std::chrono::seconds(++ticks_));
    // A failed EXPECT does not stop the function; the at(0) calls after it throw on an empty
    // result instead of reading past the end.
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out.at(0).event_code, "intrusion");
    EXPECT_EQ(out.at(0).subject, "");
    return out.at(0);
  }

  // Number of detections that passed the label, region and confidence filters, so a test can check
  // the list apart from the active flag.
  std::size_t kept(const DetectorOutput& out) const { return out.detail.at("objects").size(); }

  std::shared_ptr<FakeDetectionBackend> backend_;
  IntrusionDetector detector_;
  int ticks_ = 0;
};

// Watches 0.25 to 0.75 on both axes. These numbers are exact in binary, which lets the tests place
// a centre precisely on a bound.
const json kCentreRoi = {{"roi", {{"x", 0.25}, {"y", 0.25}, {"w", 0.5}, {"h", 0.5}}}};

TEST_F(Intrusion, PeopleAndVehiclesCountOtherLabelsDoNot) {
  struct Case {
    const char* label;
    bool active;
  };
  // Labels match exactly: a capital letter or a trailing space is enough to drop a detection. All
  // boxes sit in the middle of the region at 0.8, so only the label can decide.
  const Case cases[] = {{"person", true}, {"bicycle", true},  {"car", true},  {"motorcycle", true},
                        {"bus", true},    {"truck", true},    {"dog", false}, {"Person", false},
                        {"van", false},   {"person ", false}, {"", false},    {"TRUCK", false}};
  for (const Case& c : cases) {
    const auto out = run(kCentreRoi, {object(c.label, around(0.5f, 0.5f), 0.8f)});
    EXPECT_EQ(out.active, c.active) << c.label;
    EXPECT_EQ(kept(out), c.active ? 1u : 0u) << c.label;
  }
}

TEST_F(Intrusion, TheBoxCentreDecidesBoundsIncluded) {
  struct Case {
    const char* what;
    Box box;
    bool inside;
  };
  // The centre is the mean of the two corners and the region's bounds are inclusive. For the right
  // edge, (0.5 + 1.0) / 2 = 0.75 is still inside; the next float above 1.0 moves the centre just
  // past 0.75 and out. Overlap alone does not count: 0.625 to 0.9375 overlaps the region, but its
  // centre is 0.78125.
  const Case cases[] = {
      {"centre on the right edge", {0.5f, 0.4f, 1.0f, 0.6f}, true},
      {"centre on the bottom edge", {0.4f, 0.5f, 0.6f, 1.0f}, true},
      {"centre on the top-left corner", {0.0f, 0.0f, 0.5f, 0.5f}, true},
      {"centre just right of the region", {0.5f, 0.4f, 1.0000001f, 0.6f}, false},
      {"overlapping, centre outside", {0.625f, 0.625f, 0.9375f, 0.9375f}, false},
      {"overlapping, centre above", {0.375f, 0.0f, 0.625f, 0.375f}, false},
      {"far away", around(0.1f, 0.9f), false},
  };
  for (const Case& c : cases) {
    const auto out = run(kCentreRoi, {object("person", c.box, 0.8f)});
    EXPECT_EQ(out.active, c.inside) << c.what;
  }
  // A region cut at the frame's edge: x 0.5, w 0.8 watches 0.5 to 1.
  const json cut = {{"roi", {{"x", 0.5}, {"y", 0}, {"w", 0.8}, {"h", 1}}}};
  EXPECT_TRUE(run(cut, {object("person", around(0.9375f, 0.5f), 0.8f)}).active);
  // The box spans 0.375 to 0.5, so it touches the region's left edge while its centre stays
  // outside.
  EXPECT_FALSE(run(cut, {object("person", around(0.4375f, 0.5f), 0.8f)}).active);
}

TEST_F(Intrusion, ConfidenceThresholdAndTheOutputsDetail) {
  // Without parameters the threshold is 0.5 and the whole frame is watched. The threshold is
  // inclusive: 0.49 is dropped, 0.5 is kept.
  auto out = run(json::object(), {object("person", around(0.5f, 0.5f), 0.49f)});
  EXPECT_FALSE(out.active);
  out = run(json::object(), {object("person", around(0.5f, 0.5f), 0.5f)});
  EXPECT_TRUE(out.active);
  EXPECT_EQ(out.confidence, 0.5f);

  out = run(json::object(),
            {object("car", {0.1f, 0.2f, 0.3f, 0.4f}, 0.6f), object("dog", {0.0f, 0.0f, 1.0f, 1.0f}, 0.99f),
             object("person", {0.5f, 0.5f, 0.7f, 0.9f}, 0.9f), object("truck", {0.25f, 0.125f, 0.75f, 1.0f}, 0.7f),
             object("bus", {0.25f, 0.125f, 0.75f, 1.0f}, 0.3f)});
  EXPECT_TRUE(out.active);
  // The highest confidence among the kept objects. The dog's 0.99 is ignored because of its label,
  // and the bus at 0.3 is under the default threshold.
  EXPECT_EQ(out.confidence, 0.9f);
  // Float fields in their shortest 32-bit form; objects in backend order.
  EXPECT_EQ(out.detail.dump(), R"({"backend":"yolox_nano_ocvdnn","objects":[)"
                               R"({"bbox":[0.1,0.2,0.3,0.4],"class":"car","confidence":0.6},)"
                               R"({"bbox":[0.5,0.5,0.7,0.9],"class":"person","confidence":0.9},)"
                               R"({"bbox":[0.25,0.125,0.75,1.0],"class":"truck","confidence":0.7}]})");
}

TEST_F(Intrusion, NothingFoundAndRegionsThatWatchTheWholeFrame) {
  auto out = run(json::object(), {});
  EXPECT_FALSE(out.active);
  // No kept object means no confidence at all, not 0. The empty objects array still marks the
  // frame as evaluated, unlike the outputs that carry a reason.
  EXPECT_EQ(out.confidence, std::nullopt);
  EXPECT_EQ(out.detail, (json{{"backend", "yolox_nano_ocvdnn"}, {"objects", json::array()}}));

  // Centred at 0.9375 on both axes: outside the centre region but inside the frame, so it tells a
  // working region from an ignored one.
  const BackendDetection corner = object("person", around(0.9375f, 0.9375f), 0.8f);
  EXPECT_FALSE(run(kCentreRoi, {corner}).active);
  // Zero width, a start beyond the frame, a wrong type, null, a missing key and parameters that
  // are not an object all lead to watching the whole frame.
  const json whole_frame[] = {
      {{"roi", {{"x", 0.1}, {"y", 0.1}, {"w", 0}, {"h", 0.5}}}},
      {{"roi", {{"x", 1.5}, {"y", 0.1}, {"w", 0.2}, {"h", 0.5}}}},
      {{"roi", {0.25, 0.25, 0.5, 0.5}}},
      {{"roi", "0.25,0.25,0.5,0.5"}},
      {{"roi", nullptr}},
      json::object(),
      json::array(),
  };
  for (const json& params : whole_frame) {
    EXPECT_TRUE(run(params, {corner}).active) << params.dump();
    // The bad region is dropped, not replaced by a full-frame one.
    EXPECT_EQ(detector_.roi(), std::nullopt) << params.dump();
  }
}

TEST_F(Intrusion, FramesThatCannotBeEvaluated) {
  detector_.configure(kCentreRoi);
  auto out = detector_.process(nullptr, kTick);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].detail, (json{{"reason", "no_frame"}}));
  // A null frame is answered before the backend is asked.
  EXPECT_EQ(backend_->calls(), 0u);

  IntrusionDetector without(nullptr);
  const DetectorFrame frame = small_frame();
  // With both the backend and the frame absent, the frame is reported first.
  for (const DetectorFrame* f : {&frame, static_cast<const DetectorFrame*>(nullptr)}) {
    out = without.process(f, kTick);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].detail, (json{{"reason", f ? "backend_unavailable" : "no_frame"}}));
  }

  // The backend's message reaches the detail unchanged, non-ASCII text included.
  for (const char* error : {"推理失败：out of memory", "YOLOX 共享后端锁中毒"}) {
    backend_->fail_with(error);
    out = detector_.process(&frame, kTick);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].detail, (json{{"reason", "backend_error"}, {"error", error}}));
  }
  // out[0] still holds the last backend error here, so the loop covers one output of each kind:
  // backend error, no backend, no frame. Each keeps the event code but is inactive and has no
  // confidence.
  for (const auto& o : {out[0], without.process(&frame, kTick)[0], detector_.process(nullptr, kTick)[0]}) {
    EXPECT_EQ(o.event_code, "intrusion");
    EXPECT_FALSE(o.active);
    EXPECT_EQ(o.confidence, std::nullopt);
    EXPECT_EQ(o.subject, "");
  }
  // The frame reaches the backend as it is.
  EXPECT_EQ(backend_->frames().back(), (std::pair<std::uint32_t, std::uint32_t>{64, 36}));
}

TEST_F(Intrusion, MinConfidenceIsClampedOrDefaulted) {
  struct Case {
    json value;
    float want;
  };
  // Numbers are clamped to 0.1 to 0.95, integers included, so 2 becomes 0.95. Anything that is not
  // a number gives the default 0.5; the string "0.7" is not parsed.
  const Case cases[] = {{0.05, 0.1f}, {2, 0.95f},  {"0.7", 0.5f},   {-3, 0.1f},
                        {0.3, 0.3f},  {1u, 0.95f}, {nullptr, 0.5f}, {json::array({0.7}), 0.5f},
                        {0.95, 0.95f}};
  for (const Case& c : cases) {
    detector_.configure(json{{"min_confidence", c.value}});
    EXPECT_EQ(detector_.min_confidence(), c.want) << c.value.dump();
  }
  // The clamped value is what filters: 0.1 keeps a 0.1 detection.
  EXPECT_TRUE(run({{"min_confidence", 0.01}}, {object("person", around(0.5f, 0.5f), 0.1f)}).active);
  // 2 is clamped to 0.95, which drops 0.94.
  EXPECT_FALSE(run({{"min_confidence", 2}}, {object("person", around(0.5f, 0.5f), 0.94f)}).active);
}

TEST_F(Intrusion, EachOutputDescribesItsOwnFrameOnly) {
  detector_.configure(kCentreRoi);
  // Answers queue up and are used in order, one per processed frame; the empty one in the middle
  // would stay active if the detector carried anything over.
  backend_->answer({object("person", around(0.5f, 0.5f), 0.8f)});
  backend_->answer({});
  backend_->answer({object("truck", around(0.5f, 0.5f), 0.6f)});
  const DetectorFrame frame = small_frame();
  std::vector<bool> active;
  for (int i = 0; i < 3; ++i) active.push_back(detector_.process(&frame, kTick + std::chrono::seconds(i))[0].active);
  EXPECT_EQ(active, (std::vector<bool>{true, false, true}));
  // Compares addresses: the detector hands out the shared manifest, not a copy.
  EXPECT_EQ(&detector_.manifest(), &intrusion_manifest());
  // configure never changes the backend.
  detector_.configure(json::object());
  EXPECT_EQ(detector_.backend(), backend_);
}

}  // namespace
