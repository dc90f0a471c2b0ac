// The line-crossing counter: the side rule on scripted tracks, and the detector over a scripted
// backend (tests/fakes/fake_detection_backend) and the real box tracker, one frame per second. The
// tracker reports a track from the second consecutive frame that has its detection.
#include "core/vision/detectors/vision_detectors_counting.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_detection_backend.hpp"
#include "tests/support/detector_frames.hpp"

namespace {

using namespace corvane::vision;
using corvane::testing::FakeDetectionBackend;
using nlohmann::json;

// Frame times are this base plus the step number, so consecutive frames of the fixture lie one
// second apart.
constexpr double kCountBase = 1'797'000'000.0;

corvane::WallTime wall_at(double seconds) { return corvane::testing::wall_time_at(seconds); }

// The box reaches 0.05 to each side of (cx, cy), so its centre is the scripted point. A NaN in cy
// makes both y edges NaN, which is how a centre that is not a number gets in.
Track count_track_at(std::uint64_t id, float cx, float cy, const char* group = "person") {
  Track t;
  t.group = group;
  t.label = group;
  t.track_id = id;
  t.box = {cx - 0.05f, cy - 0.05f, cx + 0.05f, cy + 0.05f};
  return t;
}

// The line runs from left to right at y = 0.5. With the ends in this order a centre with larger y
// is on side 1 and one with smaller y on side -1, so moving down the picture raises to_positive.
LineSideCounter horizontal_line() {
  LineSideCounter c;
  c.id = "L";
  c.ax = 0.0f;
  c.ay = 0.5f;
  c.bx = 1.0f;
  c.by = 0.5f;
  return c;
}

// ---- the side rule ----

TEST(UpdateLineSide, ScriptedCentres) {
  // The expected counters are running totals after the step, not the change it makes.
  struct Step {
    float cy;
    std::uint64_t to_positive;
    std::uint64_t to_negative;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const float on_line = 0.5f;
  // A crossing is a change between the stored side and the new one. In "up, down, up again" 0.8
  // stores side 1, 0.3 adds one to_negative, 0.7 one to_positive and 0.2 a second to_negative. A
  // centre on the line leaves the stored side alone, so 0.3, 0.5, 0.7 counts once and 0.3, 0.5,
  // 0.3 not at all.
  const std::vector<Case> cases = {
      {"below and staying there", {{0.8f, 0, 0}, {0.7f, 0, 0}, {0.9f, 0, 0}}},
      {"up, down, up again", {{0.8f, 0, 0}, {0.3f, 0, 1}, {0.7f, 1, 1}, {0.2f, 1, 2}}},
      {"first seen on the line, then below", {{on_line, 0, 0}, {0.6f, 0, 0}, {0.4f, 0, 1}}},
      {"touching the line and back", {{0.3f, 0, 0}, {on_line, 0, 0}, {on_line, 0, 0}, {0.3f, 0, 0}}},
      {"across by way of the line", {{0.3f, 0, 0}, {on_line, 0, 0}, {0.7f, 1, 0}}},
      {"jitter counts every change", {{0.49f, 0, 0}, {0.51f, 1, 0}, {0.49f, 1, 1}, {0.51f, 2, 1}, {0.49f, 2, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own counter: the track id is 7 in all of them, so a shared one would
    // compare a first step with the last side of the case before.
    LineSideCounter counter = horizontal_line();
    for (const Step& s : c.steps) {
      update_line_side(counter, {count_track_at(7, 0.5f, s.cy)});
      EXPECT_EQ(counter.to_positive, s.to_positive);
      EXPECT_EQ(counter.to_negative, s.to_negative);
    }
  }
}

TEST(UpdateLineSide, DegenerateLinesNaNAndNewIds) {
  LineSideCounter point = horizontal_line();
  point.bx = point.ax;
  point.by = point.ay;
  for (float cy : {0.1f, 0.9f, 0.1f}) update_line_side(point, {count_track_at(1, 0.3f, cy)});
  EXPECT_EQ(point.to_positive + point.to_negative, 0u);
  EXPECT_TRUE(point.last_side.empty());

  // A centre that is not a number keeps the stored side.
  LineSideCounter counter = horizontal_line();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  update_line_side(counter, {count_track_at(1, 0.5f, 0.2f)});
  update_line_side(counter, {count_track_at(1, 0.5f, nan)});
  EXPECT_EQ(counter.last_side.at(1), -1);

  // Reborn under a new id on the other side: the new id only stores its side.
  update_line_side(counter, {count_track_at(2, 0.5f, 0.8f)});
  EXPECT_EQ(counter.to_positive + counter.to_negative, 0u);
  EXPECT_EQ(counter.last_side.at(2), 1);

  // Beyond the segment's ends the whole line still counts; several tracks in one frame each count.
  update_line_side(counter, {count_track_at(1, 3.0f, 0.9f), count_track_at(2, -2.0f, 0.1f)});
  EXPECT_EQ(counter.to_positive, 1u);
  EXPECT_EQ(counter.to_negative, 1u);
}

// ---- the detector ----

// Loaders that record every request ("p:" generic family, "y:" YOLOX) and answer from a table.
struct CountingLoaders {
  // Looked up at each request, so a test can change the table after the detector was built and the
  // next load sees it. A missing key answers null, like a model that fails to load.
  std::map<std::string, std::shared_ptr<DetectionBackend>> models;  // keyed like the requests
  std::vector<std::string> asked;

  // The returned functions hold a pointer to this object, so it must stay in place for as long as
  // a detector may call them.
  DetectorLoaders loaders() {
    DetectorLoaders l;
    auto answer = [this](std::string prefix) {
      return [this, prefix](std::string_view id) -> std::shared_ptr<DetectionBackend> {
        asked.push_back(prefix + std::string(id));
        const auto it = models.find(asked.back());
        return it == models.end() ? nullptr : it->second;
      };
    };
    l.picodet_or_ppyoloe = answer("p:");
    l.yolox_variant = answer("y:");
    return l;
  }
};

BackendDetection count_object(std::string label, float cx, float cy, float confidence = 0.8f) {
  return BackendDetection{std::move(label), {cx - 0.1f, cy - 0.1f, cx + 0.1f, cy + 0.1f}, confidence};
}

const json kLine = json::parse(R"({"lines":[{"id":"gate","a":[0,0.5],"b":[1,0.5]}]})");

class FlowCounting : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared: backend_ and stub_ have to come before
  // detector_, because loaders() uses both while detector_ is being constructed. It also means
  // that detector_ is destroyed before stub_, to which its loaders point.
  FlowCounting() : detector_(loaders()) {}

  DetectorLoaders loaders() {
    stub_.models["y:yolox_s"] = backend_;
    return stub_.loaders();
  }
  // Scripts the backend's answer, then runs one frame. The step counter advances here and in
  // missing_frame(), so a missing frame takes up a second of its own.
  std::vector<DetectorOutput> step(std::vector<BackendDetection> found) {
    backend_->answer(std::move(found));
    return detector_.process(&frame_, wall_at(kCountBase + steps_++));
  }
  std::vector<DetectorOutput> missing_frame() { return detector_.process(nullptr, wall_at(kCountBase + steps_++)); }
  // A person walking from cy `from` to `to` in steps of 0.05.
  json walk(float from, float to, const char* label = "person") {
    json last;
    const float dir = to > from ? 0.05f : -0.05f;
    // Repeated adding of 0.05 gathers rounding error, so the end test allows 1e-4 beyond `to`;
    // without it the last position could be left out. walk(0.3f, 0.4f) gives three frames, at
    // about 0.3, 0.35 and 0.4.
    for (float cy = from; dir > 0 ? cy <= to + 1e-4f : cy >= to - 1e-4f; cy += dir) {
      last = step({count_object(label, 0.5f, cy)})[0].detail;
    }
    return last;
  }

  std::shared_ptr<FakeDetectionBackend> backend_ = std::make_shared<FakeDetectionBackend>("yolox_s_stub");
  CountingLoaders stub_;
  FlowCountingDetector detector_;
  const DetectorFrame frame_ = corvane::testing::grey_frame(32, 18);
  int steps_ = 0;
};

TEST_F(FlowCounting, ConstructionAsksForYoloxSThroughBothFamilies) {
  EXPECT_EQ(stub_.asked, (std::vector<std::string>{"p:yolox_s", "y:yolox_s"}));
  EXPECT_EQ(detector_.model_id(), "yolox_s");
  EXPECT_EQ(detector_.min_confidence(), 0.5f);
  // Compares addresses: manifest() has to return the shared manifest itself, not an equal copy.
  EXPECT_EQ(&detector_.manifest(), &flow_counting_manifest());
}

TEST_F(FlowCounting, NoLinesStillReportsTotalsAndTracks) {
  detector_.configure(json::object());
  step({count_object("person", 0.3f, 0.3f), count_object("car", 0.7f, 0.7f), count_object("dog", 0.5f, 0.1f)});
  const auto out =
      step({count_object("person", 0.3f, 0.3f), count_object("car", 0.7f, 0.7f), count_object("dog", 0.5f, 0.1f)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].event_code, "count_person");
  EXPECT_EQ(out[1].event_code, "count_vehicle");
  // Whole objects are compared, so an extra key fails as well. The totals count crossings, not
  // objects, and stay 0 although two tracks are active.
  const json expected = {{"backend", "yolox_s_stub"},
                         {"lines", json::array()},
                         {"model_id", "yolox_s"},
                         {"totals", {{"person", 0}, {"vehicle", 0}}},
                         {"tracks_active", 2}};
  for (const auto& o : out) {
    EXPECT_EQ(o.detail, expected);
    EXPECT_FALSE(o.active);
    EXPECT_TRUE(o.subject.empty());
    EXPECT_FALSE(o.confidence.has_value());
  }
}

TEST_F(FlowCounting, MalformedLinesAreSkippedInOrder) {
  detector_.configure(json::parse(R"({"lines":[
      {"id":"one","a":[0,0.5],"b":[1,0.5]},
      {"id":"short","a":[0],"b":[1,0.5]},
      {"id":"","a":[0,0.5],"b":[1,0.5]},
      {"id":"texts","a":["0","0.5"],"b":[1,0.5]},
      {"a":[0,0.5],"b":[1,0.5]},
      "line",
      {"id":"two","a":[0.5,0,7],"b":[0.5,1]},
      {"id":"nob","a":[0,0.5]},
      {"id":3,"a":[0,0.5],"b":[1,0.5]},
      {"id":"three","a":[-2,5],"b":[3,-1]}]})"));
  // Three of the ten entries survive, in the order given. "two" has a third number in "a", which
  // is ignored, while too few numbers, texts in place of numbers, or an id that is empty, absent
  // or not a string drop the entry.
  ASSERT_EQ(detector_.lines().size(), 3u);
  EXPECT_EQ(detector_.lines()[0].id, "one");
  EXPECT_EQ(detector_.lines()[1].id, "two");
  EXPECT_EQ(detector_.lines()[1].vehicle.ax, 0.5f);
  EXPECT_EQ(detector_.lines()[2].id, "three");
  EXPECT_EQ(detector_.lines()[2].person.ax, -2.0f);  // no range test
  EXPECT_EQ(detector_.lines()[2].person.by, -1.0f);

  // An object in place of the array gives no lines, and the three from the call before are gone
  // too.
  detector_.configure(json::parse(R"({"lines":{"id":"one"}})"));
  EXPECT_TRUE(detector_.lines().empty());
}

TEST_F(FlowCounting, ModelChoiceAndFallback) {
  json params = kLine;
  params["model_id"] = "abc";
  stub_.asked.clear();
  detector_.configure(params);
  EXPECT_EQ(stub_.asked, (std::vector<std::string>{"p:abc", "y:abc", "y:yolox_s"}));
  const auto out = step({});
  // model_id names the model that was asked for and backend the one that serves, so the two differ
  // after a fallback.
  EXPECT_EQ(out[0].detail["model_id"], "abc");
  EXPECT_EQ(out[0].detail["backend"], "yolox_s_stub");

  stub_.asked.clear();
  detector_.configure(params);  // the same id again loads nothing
  EXPECT_TRUE(stub_.asked.empty());

  // "yolox_s" itself is asked once; "yolox_nano" serves when it fails.
  auto nano = std::make_shared<FakeDetectionBackend>("nano_stub");
  stub_.models.erase("y:yolox_s");
  stub_.models["y:yolox_nano"] = nano;
  params["model_id"] = "yolox_s";
  detector_.configure(params);
  EXPECT_EQ(stub_.asked, (std::vector<std::string>{"p:yolox_s", "y:yolox_s", "y:yolox_nano"}));
  EXPECT_EQ(step({})[1].detail["backend"], "nano_stub");

  // The generic family comes first.
  auto pico = std::make_shared<FakeDetectionBackend>("pico_stub");
  stub_.models["p:picodet_s"] = pico;
  params["model_id"] = "picodet_s";
  stub_.asked.clear();
  detector_.configure(params);
  EXPECT_EQ(stub_.asked, (std::vector<std::string>{"p:picodet_s"}));
  EXPECT_EQ(step({})[0].detail["backend"], "pico_stub");

  // Nothing loads: every output says so. Other model_id values keep the backend.
  stub_.models.clear();
  // The id has to change here: with "picodet_s" again nothing would be loaded and the old backend
  // would stay.
  params["model_id"] = "yolox_nano";
  detector_.configure(params);
  EXPECT_EQ(detector_.backend(), nullptr);
  const auto none = step({});
  ASSERT_EQ(none.size(), 2u);
  for (const auto& o : none) EXPECT_EQ(o.detail, json({{"reason", "backend_unavailable"}}));
  stub_.asked.clear();
  // None of these is a usable id, so the detector keeps "yolox_nano" and does not try to load
  // again, even though it holds no backend.
  for (const json& id : {json(""), json(5), json(nullptr)}) {
    params["model_id"] = id;
    detector_.configure(params);
  }
  EXPECT_TRUE(stub_.asked.empty());
  EXPECT_EQ(detector_.model_id(), "yolox_nano");
}

TEST_F(FlowCounting, CountsCrossingsPerGroupAndLine) {
  detector_.configure(json::parse(R"({"lines":[{"id":"gate","a":[0,0.5],"b":[1,0.5]},
                                                {"id":"far","a":[0,0.65],"b":[1,0.65]}]})"));
  walk(0.3f, 0.8f);                 // a person down across both lines
  // The walk begins where the last one ended, so the same track goes on. It stops at 0.55, past
  // the line at 0.65 but short of the one at 0.5, which gives "far" a second crossing and "gate"
  // none.
  json detail = walk(0.8f, 0.55f);  // and back up across "far" only
  EXPECT_EQ(detail["lines"][0]["person"], json({{"to_negative", 0}, {"to_positive", 1}, {"total", 1}}));
  EXPECT_EQ(detail["lines"][1]["person"], json({{"to_negative", 1}, {"to_positive", 1}, {"total", 2}}));
  EXPECT_EQ(detail["lines"][0]["vehicle"]["total"], 0);
  // The totals add up the lines: 1 + 2 = 3.
  EXPECT_EQ(detail["totals"], json({{"person", 3}, {"vehicle", 0}}));

  // A new instance of the same settings: a car and a bicycle are vehicles; a dog is not tracked.
  detector_.configure(kLine);
  // The car goes down from 0.3 to 0.7 while the bicycle goes up from 0.7 to 0.3, so each crosses
  // once, in opposite directions. The limit of 0.71 leaves room for rounding.
  for (float cy = 0.3f; cy <= 0.71f; cy += 0.05f) {
    detail = step({count_object("car", 0.2f, cy), count_object("bicycle", 0.8f, 1.0f - cy),
                   count_object("dog", 0.5f, cy)})[1]
                 .detail;
  }
  EXPECT_EQ(detail["lines"][0]["vehicle"], json({{"to_negative", 1}, {"to_positive", 1}, {"total", 2}}));
  EXPECT_EQ(detail["totals"], json({{"person", 0}, {"vehicle", 2}}));
  EXPECT_EQ(detail["tracks_active"], 2);
}

TEST_F(FlowCounting, FramesThatCannotBeEvaluatedChangeNothing) {
  detector_.configure(kLine);
  walk(0.3f, 0.4f);
  const auto gap = missing_frame();
  ASSERT_EQ(gap.size(), 2u);
  EXPECT_EQ(gap[0].event_code, "count_person");
  EXPECT_EQ(gap[1].event_code, "count_vehicle");
  for (const auto& o : gap) EXPECT_EQ(o.detail, json({{"reason", "no_frame"}}));

  backend_->fail_with("inference failed: out of memory");
  // Not through step(), which would script a new answer after the failure was set.
  const auto failed = detector_.process(&frame_, wall_at(kCountBase + steps_++));
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& o : failed) {
    EXPECT_EQ(o.detail, json({{"reason", "backend_error"}, {"error", "inference failed: out of memory"}}));
    EXPECT_FALSE(o.active);
  }
  // The next frame compares with the side before the gap.
  const json detail = walk(0.45f, 0.6f);
  EXPECT_EQ(detail["lines"][0]["person"]["to_positive"], 1);
  EXPECT_EQ(detail["totals"]["person"], 1);
}

TEST_F(FlowCounting, SideMemoryFollowsTheTrackersTracks) {
  detector_.configure(kLine);
  walk(0.3f, 0.4f);
  ASSERT_EQ(detector_.lines()[0].person.last_side.size(), 1u);
  const std::uint64_t id = detector_.lines()[0].person.last_side.begin()->first;

  // Lost for three frames, back on the other side under the same id: counted.
  for (int i = 0; i < 3; ++i) step({});
  // The boxes around 0.4 and 0.55 still overlap, from 0.45 to 0.5, and the test relies on the
  // tracker joining them. A known track is reported again in its first frame back.
  json detail = step({count_object("person", 0.5f, 0.55f)})[0].detail;
  EXPECT_EQ(detail["tracks_active"], 1);
  EXPECT_EQ(detail["lines"][0]["person"]["to_positive"], 1);
  EXPECT_EQ(detector_.lines()[0].person.last_side.at(id), 1);

  // Removed by the tracker after 30 frames without it: the entry goes, the count stays.
  for (int i = 0; i < 31; ++i) step({});
  EXPECT_TRUE(detector_.lines()[0].person.last_side.empty());
  detail = step({})[0].detail;
  EXPECT_EQ(detail["totals"]["person"], 1);
}

TEST(FlowCountingFactory, CreateDetectorBuildsIt) {
  auto backend = std::make_shared<FakeDetectionBackend>("stub");
  DetectorLoaders loaders;
  // Answers null for "yolox_s", the model tried first, so the detector can only come up through
  // its "yolox_nano" fallback. The generic-family loader is left unset.
  loaders.yolox_variant = [&](std::string_view id) -> std::shared_ptr<DetectionBackend> {
    return id == "yolox_nano" ? backend : nullptr;
  };
  auto detector = create_detector("flow_counting", loaders);
  ASSERT_NE(detector, nullptr);
  const DetectorFrame frame = corvane::testing::grey_frame(8, 8);
  const auto out = detector->process(&frame, wall_at(kCountBase));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].detail["backend"], "stub");
  // One processed frame means one inference; building the detector runs none.
  EXPECT_EQ(backend->calls(), 1u);
}

}  // namespace
