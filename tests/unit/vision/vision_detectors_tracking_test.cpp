// The tracking detectors over a scripted backend (tests/fakes/fake_detection_backend) and the real
// box tracker, one frame per second: the class groups, the zone presence table, the backend choice,
// and the rules of `zone_activity` and `vehicle_presence`. The tracker reports a track from the
// second consecutive frame that has its detection.
#include "core/vision/detectors/vision_detectors_tracking.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_detection_backend.hpp"
#include "tests/support/detector_frames.hpp"

namespace {

using namespace corvane::vision;
using corvane::testing::FakeDetectionBackend;
using nlohmann::json;

// A whole second, so that kBase plus a step count stays exact in a double and the dwell times
// below can be compared with EXPECT_EQ.
constexpr double kBase = 1'797'000'000.0;

// The cast to nanoseconds truncates. Around kBase the count is about 1.8e18, which fits in 64
// bits, and whole and half seconds convert without rounding.
corvane::WallTime at(double seconds_since_epoch) {
  return corvane::WallTime{
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds_since_epoch))};
}

BackendDetection object(std::string label, float cx, float cy, float confidence = 0.8f, float side = 0.2f) {
  return BackendDetection{std::move(label), {cx - side / 2, cy - side / 2, cx + side / 2, cy + side / 2}, confidence};
}

json zone(const char* id, const char* kind, double x, double y, double w, double h) {
  return json{{"id", id}, {"kind", kind}, {"roi", {{"x", x}, {"y", y}, {"w", w}, {"h", h}}}};
}

const json kWhole = {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}};

// Loaders that record every id asked and answer from a table (ids not in it do not load).
struct RecordingLoaders {
  // A model missing here makes the loader return nullptr, which is how a test says that it cannot
  // be loaded.
  std::map<std::string, std::shared_ptr<DetectionBackend>> models;
  std::vector<std::string> asked;

  // The lambda keeps `this`, so this object must stay where it is and outlive every detector built
  // from the loaders. No other loader is set.
  DetectorLoaders loaders() {
    DetectorLoaders l;
    l.yolox_variant = [this](std::string_view id) -> std::shared_ptr<DetectionBackend> {
      asked.emplace_back(id);
      const auto it = models.find(std::string(id));
      return it == models.end() ? nullptr : it->second;
    };
    return l;
  }
};

// A detector of type D over one scripted backend loaded as "yolox_s"; `step` answers one frame.
template <class D>
class TrackingFixture : public ::testing::Test {
 protected:
  // detector_ is built from loaders(), which already uses backend_ and stub_. That works because
  // both are declared before detector_; moving detector_ above them would use members that are not
  // yet constructed.
  TrackingFixture() : detector_(loaders()) {}

  DetectorLoaders loaders() {
    stub_.models["yolox_s"] = backend_;
    return stub_.loaders();
  }

  // Does not move the clock: a second call would process a frame with the same time.
  std::vector<DetectorOutput> step(std::vector<BackendDetection> found) {
    backend_->answer(std::move(found));
    return detector_.process(&frame_, at(now()));
  }
  // The next frame's time; each step advances one second.
  double now() const { return kBase + static_cast<double>(steps_); }
  // The counter goes up after the frame is processed, so now() read just before this call is that
  // frame's own time. The first frame is at kBase, the second, where a track is first reported, at
  // kBase + 1.
  std::vector<DetectorOutput> step_and_advance(std::vector<BackendDetection> found) {
    auto out = step(std::move(found));
    ++steps_;
    return out;
  }

  std::shared_ptr<FakeDetectionBackend> backend_ = std::make_shared<FakeDetectionBackend>("yolox_s_ocvdnn");
  RecordingLoaders stub_;
  D detector_;
  const DetectorFrame frame_ = corvane::testing::grey_frame(32, 18);
  int steps_ = 0;
};

// Returns the first match as a pointer into `outs`, or nullptr. The pointer is dead once the
// vector is assigned again, so tests look the output up anew after each step. The default empty
// subject matches only outputs without a subject.
const DetectorOutput* find_output(const std::vector<DetectorOutput>& outs, std::string_view code,
                                  std::string_view subject = "") {
  for (const auto& o : outs) {
    if (o.event_code == code && o.subject == subject) return &o;
  }
  return nullptr;
}

// Written as code/subject, or the code alone when the subject is empty. Comparing the whole list
// checks the order and that nothing extra was reported.
std::vector<std::string> output_codes(const std::vector<DetectorOutput>& outs) {
  std::vector<std::string> codes;
  for (const auto& o : outs) codes.push_back(o.event_code + (o.subject.empty() ? "" : "/" + o.subject));
  return codes;
}

// ---- the shared pipeline ----

TEST(TrackingPipelineGroups, ClassGroupsAndConfidence) {
  const std::array<std::string_view, 2> both{"person", "vehicle"};
  const std::array<std::string_view, 1> vehicles{"vehicle"};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Labels are matched exactly: "Truck" fails on its capital and "person " on its trailing space,
  // while van and dog belong to no group. Bus at 0.49 is under the threshold and the NaN car fails
  // the comparison. Four of the ten remain, in input order.
  const std::vector<BackendDetection> found = {
      object("Truck", 0.5f, 0.5f, 0.9f),  object("van", 0.5f, 0.5f, 0.9f),     object("dog", 0.5f, 0.5f, 0.9f),
      object("truck", 0.5f, 0.5f, 0.5f),  object("person", 0.2f, 0.2f, 0.7f),  object("bus", 0.5f, 0.5f, 0.49f),
      object("car", 0.1f, 0.1f, nan),     object("bicycle", 0.3f, 0.3f, 0.6f), object("motorcycle", 0.4f, 0.4f, 0.6f),
      object("person ", 0.5f, 0.5f, 0.9f)};

  const auto kept = filter_detections_by_group(found, 0.5f, both);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].group, "vehicle");
  EXPECT_EQ(kept[0].label, "truck");  // exactly at the threshold
  EXPECT_EQ(kept[0].confidence, 0.5f);
  EXPECT_EQ(kept[0].box, found[3].box);
  EXPECT_EQ(kept[1].group, "person");
  EXPECT_EQ(kept[2].label, "bicycle");
  EXPECT_EQ(kept[3].label, "motorcycle");

  // The vehicle detector's groups drop the person.
  const auto only_vehicles = filter_detections_by_group(found, 0.5f, vehicles);
  ASSERT_EQ(only_vehicles.size(), 3u);
  for (const auto& d : only_vehicles) EXPECT_EQ(d.group, "vehicle");
  // No groups asked means nothing kept, even at a threshold that nearly all of the entries pass.
  EXPECT_TRUE(filter_detections_by_group(found, 0.1f, std::span<const std::string_view>{}).empty());
  EXPECT_FALSE(class_group_for_label(found[4], vehicles).has_value());
}

TEST(TrackingPipelineGroups, MinConfidenceClamps) {
  struct Case {
    json value;
    float stored;
  };
  // Numbers are clamped to 0.1 to 0.95, so 2 becomes 0.95 and -3 becomes 0.1. Anything that is not
  // a number gives the default 0.5; the text "0.7" is not parsed.
  const Case cases[] = {{0.05, 0.1f}, {2, 0.95f}, {"0.7", 0.5f}, {-3, 0.1f}, {0.7, 0.7f}, {nullptr, 0.5f}};
  for (const Case& c : cases) {
    ZoneActivityDetector activity{DetectorLoaders{}};
    activity.configure(json{{"min_confidence", c.value}});
    EXPECT_EQ(activity.pipeline().min_confidence(), c.stored) << c.value.dump();
    VehiclePresenceDetector vehicles{DetectorLoaders{}};
    vehicles.configure(json{{"min_confidence", c.value}});
    EXPECT_EQ(vehicles.pipeline().min_confidence(), c.stored) << c.value.dump();
  }
}

// Only the centre matters to the presence table, so the box is a fixed 0.1 to each side. A NaN cx
// makes both x edges NaN, and with them the centre.
Track track_at(std::uint64_t id, float cx, float cy) {
  Track t;
  t.group = "person";
  t.label = "person";
  t.track_id = id;
  t.box = {cx - 0.1f, cy - 0.1f, cx + 0.1f, cy + 0.1f};
  return t;
}

TEST(ZonePresence, CentreInsideBoundsIncludedAndStays) {
  ZonePresenceTable table;
  // The zone runs from 0.25 to 0.75 both ways. Quarters are exact in float, so the edge cases
  // below really lie on the edge.
  table.rebuild({ZoneConfig{"z", {0.25f, 0.25f, 0.5f, 0.5f}, "generic"}});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    Track track;
    bool inside;
  };
  const Case cases[] = {
      {"on the right edge", track_at(1, 0.75f, 0.5f), true},
      {"on the bottom edge", track_at(1, 0.5f, 0.75f), true},
      {"on the top-left corner", track_at(1, 0.25f, 0.25f), true},
      {"just right of it", track_at(1, 0.7501f, 0.5f), false},
      {"a NaN centre", track_at(1, nan, 0.5f), false},
  };
  for (const Case& c : cases) {
    // The cases share track id 1, so an entry left from one would carry into the next. clear()
    // drops entries but keeps the areas, which is why rebuild is not repeated.
    table.clear();
    update_zone_presence(table, {c.track}, 100.0);
    EXPECT_EQ(tracks_in_zone(table, 0).size(), c.inside ? 1u : 0u) << c.what;
  }

  // The first entry time holds; one frame outside or unreported starts a new stay.
  table.clear();
  update_zone_presence(table, {track_at(1, 0.5f, 0.5f), track_at(2, 0.5f, 0.5f)}, 100.0);
  update_zone_presence(table, {track_at(1, 0.5f, 0.5f), track_at(2, 0.5f, 0.5f)}, 103.0);
  // The entry time stays 100 although the track was seen again at 103, hence 105 - 100 = 5.
  EXPECT_EQ(zone_dwell_seconds(table, 1, 0, 105.0), 5.0);
  EXPECT_EQ(zone_dwell_seconds(table, 1, 0, 90.0), 0.0);          // never negative
  update_zone_presence(table, {track_at(1, 0.9f, 0.5f)}, 104.0);  // 1 outside, 2 not reported
  EXPECT_TRUE(tracks_in_zone(table, 0).empty());
  EXPECT_FALSE(zone_dwell_seconds(table, 2, 0, 104.0).has_value());
  // Both tracks come back at 105 and start from there: their entries of 100 must not survive the
  // frame at 104. They are passed in the order 2, 1 to tell tracker order from id order.
  update_zone_presence(table, {track_at(2, 0.5f, 0.5f), track_at(1, 0.5f, 0.5f)}, 105.0);
  EXPECT_EQ(zone_dwell_seconds(table, 1, 0, 105.0), 0.0);
  EXPECT_EQ(zone_dwell_seconds(table, 2, 0, 105.0), 0.0);
  // Listed in this frame's tracker order.
  EXPECT_EQ(tracks_in_zone(table, 0), (std::vector<std::uint64_t>{2, 1}));
  // There is no area 1 in this table; the answer is an empty optional, the same as for a track
  // that is not inside.
  EXPECT_FALSE(zone_dwell_seconds(table, 1, 1, 105.0).has_value());
}

TEST(ZonePresence, ZonesSharingAnIdShareEntries) {
  ZonePresenceTable table;
  // Left and right half of the frame under one id. Entries are kept per id and not per area, so a
  // track that crosses the middle has not left the zone.
  table.rebuild(
      {ZoneConfig{"z", {0.0f, 0.0f, 0.5f, 1.0f}, "generic"}, ZoneConfig{"z", {0.5f, 0.0f, 0.5f, 1.0f}, "aisle"}});
  update_zone_presence(table, {track_at(1, 0.25f, 0.5f)}, 10.0);
  update_zone_presence(table, {track_at(1, 0.75f, 0.5f)}, 11.0);  // into the other area of the same id
  // Entered at 10 on the left, seen at 11 on the right, asked at 12: 2 seconds. Were the stay tied
  // to the area, it would start again at 11 and give 1.
  EXPECT_EQ(zone_dwell_seconds(table, 1, 0, 12.0), 2.0);          // one stay across both areas
  EXPECT_EQ(tracks_in_zone(table, 0), std::vector<std::uint64_t>{1});
  EXPECT_EQ(table.areas[1].key, 0u);  // the second area is known by the first one's index
}

TEST(ZonePresence, FrameTimeIsWholeSeconds) {
  EXPECT_EQ(frame_time_seconds(at(kBase + 0.999)), kBase);
  EXPECT_EQ(frame_time_seconds(at(kBase)), kBase);
  // Rounded down, not towards zero: -0.5 s becomes -1, where plain truncation would give 0.
  EXPECT_EQ(frame_time_seconds(corvane::WallTime{std::chrono::milliseconds{-500}}), -1.0);
}

// Construction asks for yolox_s and, if that fails, yolox_nano. configure() with another id asks
// for that id first and then goes through the same two again. An id of yolox_s, an empty id or a
// value that is not a string asks for nothing and leaves the backend as it is.
TEST(TrackingBackendChoice, ModelIdChain) {
  const auto s = std::make_shared<FakeDetectionBackend>("s");
  const auto m = std::make_shared<FakeDetectionBackend>("m");
  const auto nano = std::make_shared<FakeDetectionBackend>("nano");
  struct Case {
    const char* what;
    std::map<std::string, std::shared_ptr<DetectionBackend>> models;
    json model_id;
    std::shared_ptr<DetectionBackend> construction;
    std::shared_ptr<DetectionBackend> configured;
    // The ids of construction and configure together, in order. For an unknown id without S that
    // is yolox_s, yolox_nano, then abc, yolox_s, yolox_nano: the id goes to the loader as given,
    // and the failed S is tried a second time.
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"yolox_m loads", {{"yolox_s", s}, {"yolox_m", m}}, "yolox_m", s, m, {"yolox_s", "yolox_m"}},
      {"unknown id falls back to S",
       {{"yolox_s", s}, {"yolox_nano", nano}},
       "abc",
       s,
       s,
       {"yolox_s", "abc", "yolox_s"}},
      {"unknown id, no S: Nano",
       {{"yolox_nano", nano}},
       "abc",
       nano,
       nano,
       {"yolox_s", "yolox_nano", "abc", "yolox_s", "yolox_nano"}},
      {"yolox_s keeps the current backend", {{"yolox_nano", nano}, {"yolox_s", s}}, "yolox_s", s, s, {"yolox_s"}},
      {"empty id keeps it", {{"yolox_s", s}}, "", s, s, {"yolox_s"}},
      {"a number keeps it", {{"yolox_s", s}}, 7, s, s, {"yolox_s"}},
      {"nothing loads", {}, "yolox_m", nullptr, nullptr, {"yolox_s", "yolox_nano", "yolox_m", "yolox_s", "yolox_nano"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new stub per case keeps `asked` from running on. It is declared before the detector, whose
    // loader points back to it.
    RecordingLoaders stub{c.models, {}};
    ZoneActivityDetector detector{stub.loaders()};
    EXPECT_EQ(detector.pipeline().backend(), c.construction);
    detector.configure(json{{"model_id", c.model_id}});
    EXPECT_EQ(detector.pipeline().backend(), c.configured);
    EXPECT_EQ(stub.asked, c.asked);
  }

  // Without any backend every code says so, for both detectors.
  RecordingLoaders none;
  std::vector<std::unique_ptr<Detector>> detectors;
  detectors.push_back(std::make_unique<ZoneActivityDetector>(none.loaders()));
  detectors.push_back(std::make_unique<VehiclePresenceDetector>(none.loaders()));
  for (const auto& d : detectors) {
    // A zone is configured to show that the outputs are not per zone here: there is one for each
    // event code of the manifest, in manifest order. The frame passed is a real one, so the reason
    // is the backend and not a missing frame.
    d->configure(json{{"zones", json::array({zone("d", "dock", 0, 0, 1, 1)})}});
    const DetectorFrame frame = corvane::testing::grey_frame(8, 8);
    const auto out = d->process(&frame, at(kBase));
    ASSERT_EQ(out.size(), d->manifest().event_codes.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].event_code, d->manifest().event_codes[i]);
      EXPECT_FALSE(out[i].active);
      EXPECT_EQ(out[i].detail, json({{"reason", "backend_unavailable"}}));
    }
  }
  // Empty loaders still build both.
  for (const char* code : {"zone_activity", "vehicle_presence"}) {
    // Here the loader function itself is not set, while `none` above had one that returned
    // nullptr. Construction has to cope with both.
    const auto d = create_detector(code, DetectorLoaders{});
    ASSERT_NE(d, nullptr) << code;
    EXPECT_EQ(d->manifest().code, code);
  }
}

using ZoneActivity = TrackingFixture<ZoneActivityDetector>;
using VehiclePresence = TrackingFixture<VehiclePresenceDetector>;

TEST_F(ZoneActivity, BackendErrorAndMissingFrameChangeNothing) {
  detector_.configure(json{{"zones", json::array({zone("hv", "high_value", 0, 0, 1, 1)})}});
  step_and_advance({object("person", 0.5f, 0.5f)});
  step_and_advance({object("person", 0.5f, 0.5f)});  // reported from here: entry at kBase + 1
  // Copies, held to compare with the detector's state after the two frames that bring no
  // detections.
  const auto history = detector_.loiter_history();
  const auto entries = detector_.pipeline().presence().entries;
  ASSERT_EQ(entries.size(), 1u);

  backend_->fail_with("inference failed");
  auto out = detector_.process(&frame_, at(now()));
  ++steps_;
  // Each code appears once and without a subject, although a high_value zone is configured: these
  // outputs tell that nothing could be judged, not that a zone is empty.
  ASSERT_EQ(output_codes(out), (std::vector<std::string>{"sec_1", "sec_2", "sec_3", "thf_1", "ops_1"}));
  for (const auto& o : out) {
    EXPECT_FALSE(o.active);
    EXPECT_FALSE(o.confidence.has_value());
    EXPECT_EQ(o.detail, json({{"reason", "backend_error"}, {"error", "inference failed"}}));
  }
  out = detector_.process(nullptr, at(now()));
  ++steps_;
  ASSERT_EQ(output_codes(out), (std::vector<std::string>{"sec_1", "sec_2", "sec_3", "thf_1", "ops_1"}));
  for (const auto& o : out) EXPECT_EQ(o.detail, json({{"reason", "no_frame"}}));
  EXPECT_EQ(detector_.pipeline().presence().entries, entries);
  EXPECT_EQ(detector_.loiter_history().size(), history.size());
  EXPECT_EQ(detector_.loiter_history().at(1).samples().size(), history.at(1).samples().size());

  // The stay and the loiter window carry on across those frames.
  out = step_and_advance({object("person", 0.5f, 0.5f)});
  const auto* thf = find_output(out, "thf_1", "hv");
  ASSERT_NE(thf, nullptr);
  // Entered at kBase + 1, the failed and the missing frame at + 2 and + 3, this one at + 4: 3
  // seconds. Had either frame counted as an empty one, the stay and the loiter window would have
  // begun again and both values would be 0.
  EXPECT_EQ(thf->detail.at("max_dwell_s"), 3.0);
  EXPECT_EQ(find_output(out, "sec_3", "track:1")->detail.at("observed_span_s"), 3.0);
}

TEST_F(ZoneActivity, WithoutZones) {
  detector_.configure(json::object());
  auto out = step_and_advance({});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].event_code, "sec_1");
  EXPECT_FALSE(out[0].active);
  EXPECT_FALSE(out[0].confidence.has_value());
  // dump() is compared where the exact form matters: the keys come out sorted, and 300.0 differs
  // from 300, which == on json would take as equal.
  EXPECT_EQ(out[0].detail.dump(), R"({"backend":"yolox_s_ocvdnn","person_tracks":[]})");

  // The truck stands between the two persons on purpose. It takes track id 2 from the same
  // counter, so the persons are 1 and 3, but it appears in no person output.
  const std::vector<BackendDetection> two = {object("person", 0.2f, 0.2f, 0.7f), object("truck", 0.5f, 0.5f, 0.9f),
                                             object("person", 0.8f, 0.8f, 0.9f)};
  step_and_advance(two);
  out = step_and_advance(two);
  EXPECT_EQ(output_codes(out), (std::vector<std::string>{"sec_1", "sec_3/track:1", "sec_3/track:3"}));
  EXPECT_TRUE(out[0].active);
  // sec_1 carries the highest confidence of the persons, 0.9 here, while each sec_3 carries that
  // of its own track.
  EXPECT_EQ(out[0].confidence, 0.9f);
  EXPECT_EQ(out[0].detail.dump(), R"({"backend":"yolox_s_ocvdnn","person_tracks":[1,3]})");
  EXPECT_EQ(out[1].confidence, 0.7f);
  EXPECT_FALSE(out[1].active);
  EXPECT_EQ(
      out[1].detail.dump(),
      R"({"backend":"yolox_s_ocvdnn","max_displacement":0.0,"observed_span_s":0.0,"threshold_s":300.0,"track_id":1})");
}

TEST_F(ZoneActivity, OnlyTheThreeKindsHaveRules) {
  // Kinds are compared with their case, so "Aisle" gets no aisle rule. The zone with nothing but
  // an id gives no output either, and does not stop the restricted zone after it from being read.
  detector_.configure(json{{"zones", json::array({zone("g", "generic", 0, 0, 1, 1), zone("d", "dock", 0, 0, 1, 1),
                                                  zone("A", "Aisle", 0, 0, 1, 1), json{{"id", "none"}},
                                                  zone("r", "restricted", 0, 0, 1, 1)})}});
  step_and_advance({object("person", 0.5f, 0.5f)});
  const auto out = step_and_advance({object("person", 0.5f, 0.5f)});
  EXPECT_EQ(output_codes(out), (std::vector<std::string>{"sec_1", "sec_2/r", "sec_3/track:1"}));
  EXPECT_TRUE(find_output(out, "sec_2", "r")->active);
  EXPECT_EQ(find_output(out, "sec_2", "r")->detail.dump(), R"({"backend":"yolox_s_ocvdnn","person_tracks":[1]})");
}

TEST_F(ZoneActivity, VehicleBlockingAnAisle) {
  // dwell_threshold_s is lowered to 10 to show two things: ops_1 does not use it, its threshold
  // stays at 60, and a vehicle standing for a minute in the high_value zone does not count as a
  // dwelling person.
  detector_.configure(json{{"zones", json::array({zone("hv", "high_value", 0, 0, 1, 1), zone("a", "aisle", 0, 0, 1, 1),
                                                  zone("r", "restricted", 0, 0, 1, 1)})},
                           {"dwell_threshold_s", 10}});
  const auto truck = object("truck", 0.3f, 0.5f);
  const auto van = object("car", 0.7f, 0.5f);
  step_and_advance({truck});
  // The time of the next frame, in which the truck is first reported and its stay begins.
  const double entered = now();
  std::vector<DetectorOutput> out;
  // The truck is reported from the second frame; a car joins 20 s later.
  for (int i = 0; i <= 59; ++i) {
    // The car is in the frames from entered + 19 and is reported from + 20. The loop's last frame
    // is at + 59, one second short of the threshold.
    out = step_and_advance(now() - entered >= 19 ? std::vector{truck, van} : std::vector{truck});
  }
  const auto* ops = find_output(out, "ops_1", "a");
  ASSERT_NE(ops, nullptr);
  EXPECT_FALSE(ops->active);
  EXPECT_EQ(ops->detail.dump(),
            R"({"backend":"yolox_s_ocvdnn","occupant_tracks":[1,2],"occupied_for_s":59.0,"threshold_s":60.0})");
  EXPECT_FALSE(ops->confidence.has_value());
  // The frame at entered + 60: reaching the threshold is enough, it need not be passed.
  out = step_and_advance({truck, van});
  ops = find_output(out, "ops_1", "a");
  EXPECT_TRUE(ops->active);
  EXPECT_EQ(ops->detail.at("occupied_for_s"), 60.0);
  // Vehicles are no persons.
  EXPECT_FALSE(find_output(out, "sec_2", "r")->active);
  EXPECT_FALSE(find_output(out, "thf_1", "hv")->active);
  EXPECT_EQ(find_output(out, "thf_1", "hv")->detail.at("person_tracks"), json::array());
  EXPECT_EQ(find_output(out, "thf_1", "hv")->detail.at("max_dwell_s"), 0.0);
  EXPECT_FALSE(find_output(out, "sec_1")->active);

  // The earliest leaves: the count goes on from the car's entry, 20 s after the truck's.
  step_and_advance({van});
  out = step_and_advance({van});
  ops = find_output(out, "ops_1", "a");
  EXPECT_EQ(ops->detail.at("occupant_tracks"), json::array({2}));
  // This frame is at entered + 62 and the car came in at + 20, hence 42. The time runs from the
  // earliest entry among the vehicles still there, so it can go down when one leaves and the
  // output turns inactive.
  EXPECT_EQ(ops->detail.at("occupied_for_s"), 42.0);
  EXPECT_FALSE(ops->active);
  // Empty aisle.
  step_and_advance({});
  out = step_and_advance({});
  ops = find_output(out, "ops_1", "a");
  EXPECT_FALSE(ops->active);
  EXPECT_EQ(ops->detail.at("occupied_for_s"), 0.0);
}

TEST_F(ZoneActivity, HighValueDwell) {
  // The zone is the lower right quarter. The second person, at 0.2, is tracked for almost as long
  // but stays outside, so it must not appear in person_tracks.
  detector_.configure(json{{"zones", json::array({zone("hv", "high_value", 0.5, 0.5, 0.5, 0.5)})}});
  const auto inside = object("person", 0.75f, 0.75f, 0.9f);
  step_and_advance({inside});
  const double entered = now();
  std::vector<DetectorOutput> out;
  while (now() <= entered + 119) out = step_and_advance({inside, object("person", 0.2f, 0.2f)});
  auto* thf = find_output(out, "thf_1", "hv");
  EXPECT_FALSE(thf->active);
  EXPECT_EQ(thf->detail.dump(),
            R"({"backend":"yolox_s_ocvdnn","max_dwell_s":119.0,"person_tracks":[1],"threshold_s":120.0})");
  // One frame after the 119.0 above: at exactly 120 seconds the output is active.
  out = step_and_advance({inside, object("person", 0.2f, 0.2f)});
  thf = find_output(out, "thf_1", "hv");
  EXPECT_TRUE(thf->active);
  EXPECT_EQ(thf->detail.at("max_dwell_s"), 120.0);
}

TEST_F(ZoneActivity, Loitering) {
  detector_.configure(json::object());
  // Jitter of 0.01 to either side: every sample within 0.02 of the current centre.
  auto jittered = [this] { return object("person", steps_ % 2 == 0 ? 0.49f : 0.51f, 0.5f); };
  step_and_advance({jittered()});
  auto out = step_and_advance({jittered()});
  EXPECT_EQ(out.at(1).detail.at("observed_span_s"), 0.0);
  EXPECT_FALSE(out.at(1).active);
  // The first sample is at kBase + 1. These frames run to kBase + 300, a span of 299, so the next
  // one is the first to reach the threshold of 300.
  for (int i = 0; i < 299; ++i) out = step_and_advance({jittered()});
  EXPECT_EQ(out.at(1).detail.at("observed_span_s"), 299.0);
  EXPECT_FALSE(out.at(1).active);
  out = step_and_advance({jittered()});
  EXPECT_EQ(out.at(1).detail.at("observed_span_s"), 300.0);
  EXPECT_LE(out.at(1).detail.at("max_displacement").get<double>(), 0.025);
  EXPECT_TRUE(out.at(1).active);
  // The window is cut to the last 301 s.
  for (int i = 0; i < 5; ++i) out = step_and_advance({jittered()});
  EXPECT_EQ(out.at(1).detail.at("observed_span_s"), 301.0);
  // One sample a second with both ends included: 301 seconds hold 302 samples.
  EXPECT_EQ(detector_.loiter_history().at(1).samples().size(), 302u);

  // One frame without the person: its window starts again.
  step_and_advance({});
  EXPECT_TRUE(detector_.loiter_history().empty());
  // The tracker finds the lost person again at once and gives the same id, 1. The window was
  // dropped with the missing frame all the same, so a known id does not mean a long history.
  out = step_and_advance({jittered()});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.at(1).subject, "track:1");
  EXPECT_EQ(out.at(1).detail.at("observed_span_s"), 0.0);
  EXPECT_FALSE(out.at(1).active);
}

TEST_F(ZoneActivity, ASampleFurtherThanTheRadiusInTheWindowKeepsItInactive) {
  detector_.configure(json::object());
  // Five frames at one place, then 0.09 to the right for good.
  for (int i = 0; i < 5; ++i) step_and_advance({object("person", 0.4f, 0.5f)});
  // Reported from kBase + 1; the centre is at the old place until kBase + 4.
  std::vector<DetectorOutput> out;
  // Samples begin at kBase + 1, so the span reaches 300 at + 301. At + 305 the 301 s window still
  // reaches back to + 4, the last sample of the old place; one frame later it would be gone, so
  // the loop ends here.
  while (now() <= kBase + 305) {
    // Read before the step, because the step moves now() on to the following frame.
    const bool window_full = now() >= kBase + 301;
    out = step_and_advance({object("person", 0.49f, 0.5f)});
    if (!window_full) continue;
    // Span 300 and more, but a sample of the old place is still in the window.
    EXPECT_GE(out.at(1).detail.at("observed_span_s").get<double>(), 300.0);
    // 0.09 lies just over the default radius of 0.08, so the distance alone keeps the output
    // inactive although the span is long enough. The tolerance leaves room for the tracker's own
    // estimate of the box.
    EXPECT_NEAR(out.at(1).detail.at("max_displacement").get<double>(), 0.09, 0.002);
    EXPECT_FALSE(out.at(1).active);
  }
  // Once the tracker has settled and the old place is out of the window it is loitering again.
  for (int i = 0; i < 60; ++i) out = step_and_advance({object("person", 0.49f, 0.5f)});
  EXPECT_TRUE(out.at(1).active);
}

TEST_F(ZoneActivity, AClockGoingBackLeavesNoStaleSample) {
  detector_.configure(json::object());
  const auto person = object("person", 0.5f, 0.5f);
  for (int i = 0; i < 6; ++i) step_and_advance({person});  // samples at kBase + 1 ... + 5
  backend_->answer({person});
  auto out = detector_.process(&frame_, at(kBase - 100));
  EXPECT_EQ(out.at(1).detail.at("observed_span_s"), -101.0);  // from the oldest sample, kBase + 1
  EXPECT_FALSE(out.at(1).active);
  // 250 s later the sample of the early clock is out of the window, those after it are not.
  backend_->answer({person});
  out = detector_.process(&frame_, at(kBase + 250));
  const auto samples = detector_.loiter_history().at(1).samples();
  // The samples of kBase + 1 to + 5 and the new one. The window now begins at kBase - 51, so the
  // sample of kBase - 100 has to go, although it lies behind younger ones: a cut that stopped at
  // the first young sample would keep it.
  ASSERT_EQ(samples.size(), 6u);
  for (const auto& sample : samples) EXPECT_GE(sample.time, kBase + 1);
  EXPECT_EQ(out.at(1).detail.at("observed_span_s"), 249.0);
}

// Outputs rewritten in place (the caller lets each frame's outputs go, as the detection worker does)
// equal outputs built anew (a caller that keeps them all) on persons who keep moving, entering and
// leaving zones, vanishing and coming back, with a vehicle in an aisle.
TEST(ZoneActivityOutputs, RewrittenInPlaceEqualsBuiltAnew) {
  auto backend = std::make_shared<FakeDetectionBackend>("yolox_s_ocvdnn");
  RecordingLoaders stub{{{"yolox_s", backend}}, {}};
  // Two detectors with the same settings and input, which differ only in how long their caller
  // holds the outputs. They share one backend, so the answer is set again before each of the two
  // process calls.
  ZoneActivityDetector dropping{stub.loaders()};
  ZoneActivityDetector keeping{stub.loaders()};
  // 120 frames half a second apart cover just under 60 seconds, so the shortened thresholds of 30
  // and 10 seconds can be crossed within the run.
  const json params = {
      {"loiter_threshold_s", 30},
      {"dwell_threshold_s", 10},
      {"block_threshold_s", 10},
      {"zones", json::array({zone("r", "restricted", 0, 0, 0.5, 1), zone("h", "high_value", 0.5, 0, 0.5, 1),
                             zone("a", "aisle", 0, 0.5, 1, 0.5)})}};
  dropping.configure(params);
  keeping.configure(params);
  const DetectorFrame frame = corvane::testing::grey_frame(32, 18);
  std::vector<std::vector<DetectorOutput>> kept;
  std::vector<DetectorOutput> last;                  // the dropping caller holds one frame's outputs
  std::vector<const void*> older, last_places, now;  // where their details lie, never read
  std::map<std::string, int> rewritten;              // by event code
  for (int i = 0; i < 120; ++i) {
    std::vector<BackendDetection> found;
    const float drift = 0.002f * static_cast<float>(i % 40);
    found.push_back(object("person", 0.2f + drift, 0.3f + (i % 2 == 0 ? 0.003f : -0.003f)));
    // Absent in frames 45 to 49 and 95 to 99. The confidence changes from frame to frame too, so
    // an output that kept an old value would show up.
    if (i % 50 < 45) found.push_back(object("person", 0.7f - drift, 0.6f, 0.6f + 0.005f * static_cast<float>(i % 7)));
    if (i > 20) found.push_back(object("car", 0.5f, 0.8f, 0.9f));
    backend->answer(found);
    std::vector<DetectorOutput> a = dropping.process(&frame, at(kBase + 0.5 * i));
    backend->answer(found);
    kept.push_back(keeping.process(&frame, at(kBase + 0.5 * i)));
    const std::vector<DetectorOutput>& b = kept.back();
    // ASSERT, because the loop below indexes both lists by the length of the first.
    ASSERT_EQ(output_codes(a), output_codes(b)) << "frame " << i;
    now.clear();
    for (std::size_t k = 0; k < a.size(); ++k) {
      EXPECT_EQ(a[k].confidence, b[k].confidence) << "frame " << i << " " << a[k].subject;
      EXPECT_EQ(a[k].active, b[k].active) << "frame " << i << " " << a[k].subject;
      EXPECT_EQ(a[k].detail.dump(), b[k].detail.dump()) << "frame " << i << " " << a[k].subject;
      now.push_back(&a[k].detail.get());
      // `older` holds the places used up to two frames ago, whose outputs the dropping caller has
      // let go; those of the frame before are still held in `last`. A place that turns up again is
      // therefore one that was reused.
      if (std::ranges::find(older, now.back()) != older.end()) ++rewritten[a[k].event_code];
    }
    older.insert(older.end(), last_places.begin(), last_places.end());
    last_places = now;
    last = std::move(a);
  }
  // The loitering, dwell and blocking outputs did change in place.
  EXPECT_GT(rewritten["sec_3"], 20);
  EXPECT_GT(rewritten["thf_1"], 0);
  EXPECT_GT(rewritten["ops_1"], 0);
}

// The window's farthest sample, read many samples at a time, against the plain loop over the
// samples: windows of every length the steps of that reading meet, NaN coordinates among them, a
// window cut in front and one cut after the clock went back.
TEST(LoiterWindow, FarthestSampleEqualsThePlainScan) {
  std::uint32_t seed = 5;
  // A fixed seed gives the same numbers in every run, and unsigned arithmetic wraps by definition.
  // The shift leaves 24 bits, which a float holds exactly, so the result is at least 0 and below
  // 1.
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
  };
  const auto plain = [](const LoiterTrack& track, float cx, float cy) {
    float best = 0.0f;
    for (const LoiterSample& s : track.samples()) {
      const float dx = cx - s.cx;
      const float dy = cy - s.cy;
      const float d2 = dx * dx + dy * dy;
      // A NaN distance is not greater than anything, so such samples are passed over; an empty
      // window, or one with nothing but NaN, gives 0. The fast reading has to keep to both.
      if (d2 > best) best = d2;
    }
    return best;
  };
  for (int length = 0; length <= 70; ++length) {
    // With a cut of 5, five samples more than `length` are added, so that the window also gets
    // tested after losing some at its front.
    for (const int cut : {0, 5}) {
      LoiterTrack track;
      for (int i = 0; i < length + cut; ++i) {
        const bool nan = i % 13 == 7;
        // NaN falls on samples 7, 20, 33 and so on, at changing places within the blocks that are
        // read together. Braced values are evaluated left to right, so the order of the next()
        // calls is fixed.
        track.add({static_cast<double>(i), nan ? std::nanf("") : next(), next()}, static_cast<double>(cut));
      }
      if (length % 9 == 4) track.add({1.0, next(), next()}, static_cast<double>(cut));  // the clock went back
      for (int q = 0; q < 3; ++q) {
        const float cx = next();
        const float cy = next();
        // Asks for exactly the same float as the plain loop, not a close one.
        EXPECT_EQ(track.farthest_squared(cx, cy), plain(track, cx, cy)) << length << " cut " << cut;
      }
    }
  }
}

TEST(ZoneActivitySettings, Clamps) {
  struct Case {
    json params;
    double loiter_s, dwell_s, block_s;
    float radius;
  };
  // Numbers out of range move to the nearest limit: a loiter time of 10 becomes 30 and 7200
  // becomes 3600, a block time of -1 becomes 10. A string or a bool is not a number and gives the
  // default, and parameters that are not an object give defaults throughout.
  const Case cases[] = {
      {json::object(), 300, 120, 60, 0.08f},
      {{{"loiter_threshold_s", 10}, {"loiter_radius", 0}}, 30, 120, 60, 0.01f},
      {{{"loiter_threshold_s", 7200}, {"loiter_radius", 0.9}}, 3600, 120, 60, 0.5f},
      {{{"loiter_threshold_s", 45.5}, {"dwell_threshold_s", 5}, {"block_threshold_s", 9000}}, 45.5, 10, 3600, 0.08f},
      {{{"loiter_threshold_s", "60"}, {"dwell_threshold_s", true}, {"block_threshold_s", -1}}, 300, 120, 10, 0.08f},
      {json::array(), 300, 120, 60, 0.08f},
  };
  for (const Case& c : cases) {
    ZoneActivityDetector d{DetectorLoaders{}};
    d.configure(c.params);
    EXPECT_EQ(d.loiter_threshold_s_for_tests(), c.loiter_s) << c.params.dump();
    EXPECT_EQ(d.dwell_threshold_s_for_tests(), c.dwell_s) << c.params.dump();
    EXPECT_EQ(d.block_threshold_s_for_tests(), c.block_s) << c.params.dump();
    EXPECT_EQ(d.loiter_radius_for_tests(), c.radius) << c.params.dump();
  }
}

TEST_F(ZoneActivity, ConfigureResetsEverything) {
  detector_.configure(json{{"zones", json::array({zone("a", "aisle", 0, 0, 1, 1)})}});
  step_and_advance({object("person", 0.5f, 0.5f)});
  step_and_advance({object("person", 0.5f, 0.5f)});
  ASSERT_FALSE(detector_.loiter_history().empty());
  detector_.configure(json{{"zones", json::array({zone("b", "aisle", 0, 0, 1, 1)})}});
  EXPECT_TRUE(detector_.loiter_history().empty());
  // Stays are looked up by area index, and index 0 now means "b" where it meant "a". An entry left
  // over would count for the wrong zone.
  EXPECT_TRUE(detector_.pipeline().presence().entries.empty());
  EXPECT_TRUE(detector_.pipeline().tracker_for_tests().tracks().empty());
  ASSERT_EQ(detector_.pipeline().presence().areas.size(), 1u);
  EXPECT_EQ(detector_.pipeline().presence().areas[0].zone_id, "b");
  step_and_advance({object("person", 0.5f, 0.5f)});
  const auto out = step_and_advance({object("person", 0.5f, 0.5f)});
  // The outputs of the zones come between sec_1 and those of the single tracks.
  EXPECT_EQ(output_codes(out), (std::vector<std::string>{"sec_1", "ops_1/b", "sec_3/track:1"}));  // ids from 1 again
}

// ---- vehicle presence ----

TEST_F(VehiclePresence, ArrivalAndDepartureAtADock) {
  detector_.configure(json{{"zones", json::array({zone("dock1", "dock", 0.5, 0.5, 0.5, 0.5)})}});
  const auto truck = object("truck", 0.75f, 0.75f);
  auto out = step_and_advance({truck});  // not reported yet
  // A dock gets ops_6, which zones of any kind have, and then ops_3, its own code. Both are
  // present and inactive while the zone is empty.
  EXPECT_EQ(output_codes(out), (std::vector<std::string>{"ops_6/dock1", "ops_3/dock1"}));
  EXPECT_FALSE(out[0].active);
  EXPECT_EQ(out[0].detail.at("transition"), "none");

  const double arrived = now();
  // The frame in which the track is first reported is the arrival, so occupied_since_s is kBase +
  // 1 and not the time of the first detection.
  out = step_and_advance({truck});
  ASSERT_EQ(out.size(), 2u);
  for (const auto& o : out) {
    EXPECT_TRUE(o.active);
    EXPECT_EQ(o.subject, "dock1");
    EXPECT_FALSE(o.confidence.has_value());
    EXPECT_EQ(o.detail, json({{"backend", "yolox_s_ocvdnn"},
                              {"occupied_since_s", arrived},
                              {"transition", "arrived"},
                              {"vehicle_tracks", {1}}}));
  }
  out = step_and_advance({truck});
  EXPECT_TRUE(out[1].active);
  // "arrived" stands for one frame only; after it, the output stays active with the same start
  // time.
  EXPECT_EQ(out[1].detail.at("transition"), "none");
  EXPECT_EQ(out[1].detail.at("occupied_since_s"), arrived);

  // The boxes reach from 0.65 to 0.85 and from 0.1 to 0.3 and do not overlap, so the tracker
  // cannot carry track 1 over. The zone is empty at once, and the departure is told by an inactive
  // output.
  out = step_and_advance({object("truck", 0.2f, 0.2f)});  // somewhere else: a new track, not reported yet
  for (const auto& o : out) {
    EXPECT_FALSE(o.active);
    EXPECT_EQ(o.detail.dump(),
              R"({"backend":"yolox_s_ocvdnn","occupied_since_s":null,"transition":"departed","vehicle_tracks":[]})");
  }
  out = step_and_advance({});
  EXPECT_EQ(out[0].detail.at("transition"), "none");
  EXPECT_FALSE(out[1].active);
}

TEST_F(VehiclePresence, KindsAndGroups) {
  // "Dock" with a capital is treated like a generic zone: it has ops_6 but no ops_3. The centre
  // used below, (0.25, 0.25), lies in all three zones, so the difference between person and bus
  // comes from the class group alone.
  detector_.configure(json{{"zones", json::array({zone("g", "generic", 0, 0, 1, 1), zone("D", "Dock", 0, 0, 1, 1),
                                                  zone("y", "yard", 0, 0, 0.5, 0.5)})}});
  const auto person = object("person", 0.25f, 0.25f, 0.9f);
  step_and_advance({person});
  auto out = step_and_advance({person});
  EXPECT_EQ(output_codes(out), (std::vector<std::string>{"ops_6/g", "ops_6/D", "ops_6/y", "ops_4/y"}));
  for (const auto& o : out) EXPECT_FALSE(o.active) << o.event_code << o.subject;

  const auto bus = object("bus", 0.25f, 0.25f, 0.9f);
  step_and_advance({bus});
  out = step_and_advance({bus});
  for (const auto& o : out) EXPECT_TRUE(o.active) << o.event_code << o.subject;
}

TEST_F(VehiclePresence, NoFrameAndNoZones) {
  detector_.configure(json::object());
  // With a frame and no zones there is nothing to report, not even an output without a subject;
  // zone_activity still gives its sec_1 in that case.
  EXPECT_TRUE(step_and_advance({object("car", 0.5f, 0.5f)}).empty());
  for (const json& zones :
       {json::array(), json::array({zone("a", "dock", 0, 0, 1, 1), zone("b", "yard", 0, 0, 1, 1),
                                    zone("c", "generic", 0, 0, 1, 1), zone("d", "dock", 0, 0, 1, 1)})}) {
    detector_.configure(json{{"zones", zones}});
    const auto out = detector_.process(nullptr, at(now()));
    // Without a frame the list is the same for no zones and for four: each code once, with no
    // subject.
    EXPECT_EQ(output_codes(out), (std::vector<std::string>{"ops_6", "ops_3", "ops_4"}));
    for (const auto& o : out) {
      EXPECT_FALSE(o.active);
      EXPECT_EQ(o.detail, json({{"reason", "no_frame"}}));
    }
  }
}

TEST_F(VehiclePresence, ZonesOverOneAreaAndAMissedFrame) {
  detector_.configure(json{{"zones", json::array({zone("a", "dock", 0, 0, 1, 1), zone("b", "generic", 0, 0, 1, 1)})}});
  const auto car = object("car", 0.5f, 0.5f);
  step_and_advance({car});
  const double first = now();
  auto out = step_and_advance({car});
  EXPECT_EQ(output_codes(out), (std::vector<std::string>{"ops_6/a", "ops_3/a", "ops_6/b"}));
  // ops_6 and ops_3 of zone "a" both say "arrived". The change is worked out once per zone and
  // shared by its codes; if it were worked out per output, the second would already find the zone
  // occupied.
  for (const auto& o : out) EXPECT_EQ(o.detail.at("transition"), "arrived") << o.subject;
  step_and_advance({car});

  // No detection for one frame: the track is not reported and its stays end.
  out = step_and_advance({});
  for (const auto& o : out) {
    EXPECT_FALSE(o.active);
    EXPECT_EQ(o.detail.at("transition"), "departed") << o.subject;
  }
  out = step_and_advance({car});  // the lost track is matched again at once
  for (const auto& o : out) {
    EXPECT_TRUE(o.active);
    EXPECT_EQ(o.detail.at("transition"), "arrived");
    EXPECT_EQ(o.detail.at("vehicle_tracks"), json::array({1}));
    // first is kBase + 1, the empty frame is at + 3 and this one at + 4. The id is still 1, but
    // the stay is a new one and starts here.
    EXPECT_EQ(o.detail.at("occupied_since_s"), first + 3);
  }
  // Three outputs but two zones: the memory is kept per zone, not per code.
  EXPECT_EQ(detector_.occupancy_memory_for_tests().size(), 2u);
}

}  // namespace
