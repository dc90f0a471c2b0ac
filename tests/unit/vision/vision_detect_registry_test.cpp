/*
 * Checks how a camera's settings become running detectors and event timings. build_detector_set
 * picks the codes, lays each entry's parameters over the manifest's defaults, and has a factory
 * make the detector; event_policy_for later reads the timings from those merged parameters. The
 * codes come from the activation list alone when the camera has one, even an empty one, and
 * otherwise from the "detectors" object plus the two health detectors. Most tests go through a
 * fixture whose factory records its fakes, and the pack tests feed it from a file on disk. That
 * record grows with each build, so table tests replace the factory for each case.
 */
#include "core/vision/workers/vision_detect_registry.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/records/detector_activations.hpp"
#include "core/records/edge_automation.hpp"
#include "tests/fakes/fake_detector.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane::vision;
using corvane::testing::FakeDetectorFactory;
using corvane::testing::LogCapture;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using nlohmann::json;

namespace {

// The log captures filter on this text. If it no longer matched the target the registry logs
// under, the tests that list warnings would fail, but the one that expects no warnings would pass
// without checking anything.
constexpr std::string_view kRegistryTarget = "corvane_core::vision::vision_detect_runtime";

json parse(std::string_view text) { return corvane::codec::parse_json(text).value(); }

// The codes whose detectors are built by a later change get fakes; the others are the real ones.
const std::vector<std::string> kFakedCodes = {"intrusion", "zone_activity", "vehicle_presence", "flow_counting",
                                              "pack_piece_count"};

// Leaves the activation list unset, so detect_config decides. The camera id is the one the
// expected log lines contain.
CameraDetectConfig camera_config(json detect_config) {
  CameraDetectConfig config;
  config.camera_id = "cam-1";
  config.detect_config = std::move(detect_config);
  return config;
}

// The configuration enables intrusion on purpose: if it were consulted beside the list, an extra
// intrusion detector and the health detectors would turn up in the result.
CameraDetectConfig activated(std::vector<std::pair<std::string, json>> activations) {
  CameraDetectConfig config = camera_config(parse(R"({"detectors":{"intrusion":{"enabled":true}}})"));
  config.activations = std::move(activations);
  return config;
}

// Keeps slot order and duplicates, so comparing the result checks both.
std::vector<std::string> codes_of(const std::vector<DetectorSlot>& slots) {
  std::vector<std::string> codes;
  for (const auto& slot : slots) codes.push_back(slot.manifest->code);
  return codes;
}

// Returns the catalogue's own object, not a copy, which lets expect_whole compare addresses. A
// mistyped code throws and so fails the test.
const DetectorManifest& manifest_of(std::string_view code) {
  for (const auto* manifest : detector_catalogue()) {
    if (manifest->code == code) return *manifest;
  }
  throw std::logic_error("no such manifest");
}

// Builds the expected parameters without calling merge_detector_params, so a mistake there cannot
// hide on both sides of a comparison. The overlay has to be an object.
json defaults_with(std::string_view code, std::string_view overlay) {
  json merged = manifest_of(code).default_params;
  for (const auto& [key, value] : parse(overlay).items()) merged[key] = value;
  return merged;
}

// Runs the real build_detector_set over the real catalogue, with fakes for the codes in
// kFakedCodes. The loaders stay empty.
class DetectorSet : public ::testing::Test {
 protected:
  // Takes the function from factory_ at each call, so a test that assigns a new factory first gets
  // the new one's fakes and records.
  std::vector<DetectorSlot> build(const CameraDetectConfig& config) {
    return build_detector_set(config, loaders_, detector_catalogue(), factory_.function());
  }

  // Every slot is whole: its manifest is the catalogue's, its detector is of that code and was
  // configured once with the slot's parameters when it is a fake.
  void expect_whole(const std::vector<DetectorSlot>& slots) {
    // Counts the slots met so far for each faked code, to pair the nth slot with the nth probe:
    // two intrusion slots are checked against probes 0 and 1. This holds only if factory_ made no
    // fakes of that code before the build that gave these slots.
    std::vector<std::size_t> seen(kFakedCodes.size(), 0);
    for (const auto& slot : slots) {
      // A fatal failure here leaves only this helper; the calling test goes on.
      ASSERT_NE(slot.detector, nullptr);
      // Addresses are compared, here and on the next line: slot and detector must both point at
      // the catalogue's manifest, and an equal copy would fail.
      EXPECT_EQ(slot.manifest, &manifest_of(slot.manifest->code));
      EXPECT_EQ(&slot.detector->manifest(), slot.manifest);
      for (std::size_t i = 0; i < kFakedCodes.size(); ++i) {
        if (kFakedCodes[i] != slot.manifest->code) continue;
        const auto probe = factory_.probe(kFakedCodes[i], seen[i]++);
        ASSERT_NE(probe, nullptr) << kFakedCodes[i];
        // Comparing with a list of one checks two things at once: that configure was called
        // exactly once, and that it got the merged parameters and not the bare entry.
        EXPECT_EQ(probe->configured(), std::vector<json>{slot.params}) << kFakedCodes[i];
      }
    }
  }

  DetectorLoaders loaders_;
  FakeDetectorFactory factory_{kFakedCodes};
};

// Health detectors run unless their entry has "enabled" set to the JSON value false. The other
// detectors need an entry that is a non-empty object, and again only a real false turns them off:
// "no", 0 and null leave them running.
TEST_F(DetectorSet, ConfiguredDetectorsInCatalogueOrder) {
  // Codes are matched with their case, so "Intrusion" is ignored like an unknown one. A
  // configuration or a "detectors" member that is no object counts as empty, which leaves the two
  // health detectors.
  const struct {
    const char* detect_config;
    std::vector<std::string> codes;
  } cases[] = {
      {"{}", {"camera_offline", "camera_occlusion"}},
      {R"({"detectors":{}})", {"camera_offline", "camera_occlusion"}},
      {R"({"detectors":{"camera_offline":{"enabled":false}}})", {"camera_occlusion"}},
      {R"({"detectors":{"camera_offline":{"enabled":false},"camera_occlusion":{"enabled":false}}})", {}},
      // A health detector's non-object entry has no "enabled" member: it still runs, on its defaults.
      {R"({"detectors":{"camera_offline":false,"camera_occlusion":"off"}})", {"camera_offline", "camera_occlusion"}},
      {R"({"detectors":{"intrusion":{}}})", {"camera_offline", "camera_occlusion"}},
      {R"({"detectors":{"intrusion":true,"zone_activity":[1],"flow_counting":"on"}})",
       {"camera_offline", "camera_occlusion"}},
      {R"({"detectors":{"intrusion":{"enabled":true}}})", {"camera_offline", "camera_occlusion", "intrusion"}},
      {R"({"detectors":{"intrusion":{"enabled":false,"min_confidence":0.6}}})", {"camera_offline", "camera_occlusion"}},
      {R"({"detectors":{"zone_activity":{"enabled":"no"}}})", {"camera_offline", "camera_occlusion", "zone_activity"}},
      {R"({"detectors":{"zone_activity":{"enabled":0}}})", {"camera_offline", "camera_occlusion", "zone_activity"}},
      {R"({"detectors":{"zone_activity":{"enabled":null}}})", {"camera_offline", "camera_occlusion", "zone_activity"}},
      // Catalogue order, not the order of the entries' keys.
      {R"({"detectors":{"flow_counting":{"lines":[]},"zone_activity":{"zones":[]},"dock_door_open":{"door_ref":"D2"},"camera_occlusion":{"enabled":false}}})",
       {"camera_offline", "dock_door_open", "zone_activity", "flow_counting"}},
      {R"({"detectors":{"Intrusion":{"enabled":true},"unknown":{"a":1}}})", {"camera_offline", "camera_occlusion"}},
      {"null", {"camera_offline", "camera_occlusion"}},
      {"[1,2]", {"camera_offline", "camera_occlusion"}},
      {R"("detectors")", {"camera_offline", "camera_occlusion"}},
      {R"({"detectors":[{"intrusion":{"enabled":true}}]})", {"camera_offline", "camera_occlusion"}},
      {R"({"detectors":"intrusion"})", {"camera_offline", "camera_occlusion"}},
  };
  for (const auto& c : cases) {
    // A fresh factory starts the probes at 0 again. Without it expect_whole would look at the
    // fakes of an earlier case.
    factory_ = FakeDetectorFactory(kFakedCodes);
    const auto slots = build(camera_config(parse(c.detect_config)));
    EXPECT_EQ(codes_of(slots), c.codes) << c.detect_config;
    for (const auto& slot : slots) EXPECT_FALSE(slot.shadow) << c.detect_config << " " << slot.manifest->code;
    expect_whole(slots);
  }
}

TEST_F(DetectorSet, ShadowAndParametersComeFromTheEntry) {
  const auto slots = build(camera_config(parse(R"({"detectors":{
      "camera_offline":{"shadow":true,"threshold_s":120},
      "camera_occlusion":{"shadow":"yes","duration_s":50},
      "intrusion":{"shadow":true,"min_confidence":0.6},
      "zone_activity":{"shadow":1,"model_id":"yolox_nano"},
      "pack_piece_count":{"zones":{"box":[[0,0],[1,0],[1,1]]},"dwell_s":2}}})")));
  ASSERT_EQ(codes_of(slots), (std::vector<std::string>{"camera_offline", "camera_occlusion", "intrusion",
                                                       "zone_activity", "pack_piece_count"}));
  // Only the JSON value true makes a shadow slot. The "yes" of camera_occlusion and the 1 of
  // zone_activity do not count, though both values stay in the parameters.
  const bool shadows[] = {true, false, true, false, false};
  for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i].shadow, shadows[i]) << slots[i].manifest->code;

  EXPECT_EQ(slots[0].params, defaults_with("camera_offline", R"({"shadow":true,"threshold_s":120})"));
  EXPECT_EQ(slots[1].params, defaults_with("camera_occlusion", R"({"shadow":"yes","duration_s":50})"));
  EXPECT_EQ(slots[2].params, defaults_with("intrusion", R"({"shadow":true,"min_confidence":0.6})"));
  EXPECT_EQ(slots[2].params["min_confidence"], 0.6);
  // The entry did not set this one; 3 is the manifest's default showing through the merge.
  EXPECT_EQ(slots[2].params["persist_s"], 3);
  // A nested object replaces the default's whole: the other two zones are gone.
  EXPECT_EQ(slots[4].params["zones"], parse(R"({"box":[[0,0],[1,0],[1,1]]})"));
  EXPECT_EQ(slots[4].params["dwell_s"], 2);
  EXPECT_EQ(slots[4].params["model_id"], "yolox_s");
  expect_whole(slots);
}

// Three builds with three factories share one log capture. A detector that cannot be made costs
// only its own slot, whether the factory returns null or throws.
TEST_F(DetectorSet, DetectorsThatCannotBeMadeAreLoggedAndLeftOut) {
  const LogCapture log = LogCapture::of_target(kRegistryTarget);
  // The real factory, except that it cannot make the two counting detectors.
  const FakeDetectorFactory::Fallback no_counting = [](std::string_view code, const DetectorLoaders& l) {
    // Refusing just these two leaves the real health detectors to be built, which shows that the
    // failures do not empty the set.
    return code == "flow_counting" || code == "pack_piece_count" ? nullptr : create_detector(code, l);
  };
  const auto slots = build_detector_set(
      camera_config(parse(R"({"detectors":{"flow_counting":{"enabled":true},"pack_piece_count":{"dwell_s":2}}})")),
      loaders_, detector_catalogue(), no_counting);
  EXPECT_EQ(codes_of(slots), (std::vector<std::string>{"camera_offline", "camera_occlusion"}));

  FakeDetectorFactory none({}, FakeDetectorFactory::nothing());
  const auto empty = build_detector_set(camera_config(parse(R"({"detectors":{"dock_door_open":{"door_ref":"D"}}})")),
                                        loaders_, detector_catalogue(), none.function());
  EXPECT_TRUE(empty.empty());

  const FakeDetectorFactory::Fallback throwing = [](std::string_view,
                                                    const DetectorLoaders&) -> std::unique_ptr<Detector> {
    throw std::runtime_error("model file unreadable");
  };
  // Both health detectors are attempted although the first one throws, so the exception is caught
  // for each detector and does not leave the build.
  const auto thrown = build_detector_set(camera_config(json::object()), loaders_, detector_catalogue(), throwing);
  EXPECT_TRUE(thrown.empty());

  // The lines follow the builds: two from the first, three from the second and two from the
  // throwing one. A null and an exception give the same text, and the exception's message is not
  // part of it.
  EXPECT_EQ(log.messages("WARN"), (std::vector<std::string>{
                                      "vision detect: 相机 cam-1 的检测器 flow_counting 未注册，跳过",
                                      "vision detect: 相机 cam-1 的检测器 pack_piece_count 未注册，跳过",
                                      "vision detect: 相机 cam-1 的检测器 camera_offline 未注册，跳过",
                                      "vision detect: 相机 cam-1 的检测器 camera_occlusion 未注册，跳过",
                                      "vision detect: 相机 cam-1 的检测器 dock_door_open 未注册，跳过",
                                      "vision detect: 相机 cam-1 的检测器 camera_offline 未注册，跳过",
                                      "vision detect: 相机 cam-1 的检测器 camera_occlusion 未注册，跳过",
                                  }));
}

TEST_F(DetectorSet, TheFactoryGetsTheCodeAndTheCallersLoaders) {
  (void)build(camera_config(parse(R"({"detectors":{"vehicle_presence":{"zones":[]}}})")));
  const auto requests = factory_.requests();
  // One code is configured but three are requested, because the health detectors go through the
  // same factory before it passes them to its fallback.
  ASSERT_EQ(requests.size(), 3u);
  const char* codes[] = {"camera_offline", "camera_occlusion", "vehicle_presence"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].code, codes[i]);
    // The address is compared, so the factory must be handed the caller's own loaders and not a
    // copy of them.
    EXPECT_EQ(requests[i].loaders, &loaders_);
  }
}

// With a list present, neither detect_config nor the health defaults add anything. The list's
// order and its duplicates are kept, and "enabled" has no effect in it.
TEST_F(DetectorSet, ActivationsDecideAlone) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, json>> activations;
    std::vector<std::string> codes;
    std::vector<json> params;
  } cases[] = {
      {"empty list", {}, {}, {}},
      {"one health detector",
       {{"camera_occlusion", parse(R"({"duration_s":60})")}},
       {"camera_occlusion"},
       {defaults_with("camera_occlusion", R"({"duration_s":60})")}},
      {"the same code twice",
       {{"intrusion", parse(R"({"persist_s":5})")}, {"intrusion", parse(R"({"persist_s":8,"shadow":true})")}},
       {"intrusion", "intrusion"},
       {defaults_with("intrusion", R"({"persist_s":5})"),
        defaults_with("intrusion", R"({"persist_s":8,"shadow":true})")}},
      {"activation order, not catalogue order",
       {{"pack_piece_count", json::object()}, {"camera_offline", json::object()}, {"dock_door_open", json::object()}},
       {"pack_piece_count", "camera_offline", "dock_door_open"},
       {defaults_with("pack_piece_count", "{}"), defaults_with("camera_offline", "{}"),
        defaults_with("dock_door_open", "{}")}},
      {"params that are no object keep the defaults",
       {{"zone_activity", json()}, {"zone_activity", parse("[1,2]")}, {"zone_activity", json("x")}},
       {"zone_activity", "zone_activity", "zone_activity"},
       {defaults_with("zone_activity", "{}"), defaults_with("zone_activity", "{}"),
        defaults_with("zone_activity", "{}")}},
      {"an entry disabled in the activation still runs",
       {{"flow_counting", parse(R"({"enabled":false})")}},
       {"flow_counting"},
       {defaults_with("flow_counting", R"({"enabled":false})")}},
  };
  const LogCapture log = LogCapture::of_target(kRegistryTarget);
  for (const auto& c : cases) {
    factory_ = FakeDetectorFactory(kFakedCodes);
    const auto slots = build(activated(c.activations));
    EXPECT_EQ(codes_of(slots), c.codes) << c.name;
    ASSERT_EQ(slots.size(), c.params.size()) << c.name;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      EXPECT_EQ(slots[i].params, c.params[i]) << c.name << " " << i;
      // This covers the second intrusion entry, whose "shadow" is true: in an activation it is
      // carried along as a parameter but does not make the slot a shadow.
      EXPECT_FALSE(slots[i].shadow) << c.name << " " << i;
    }
    expect_whole(slots);
    // Two activations of one code must not share a detector, or configuring the second would
    // overwrite the parameters of the first.
    if (slots.size() == 2) EXPECT_NE(slots[0].detector.get(), slots[1].detector.get()) << c.name;
    // An empty list is still a list: the factory is not asked even for the health detectors.
    if (c.activations.empty()) EXPECT_TRUE(factory_.requests().empty());
  }
  // Parameters that are no object are replaced by the defaults silently, without a warning.
  EXPECT_TRUE(log.messages("WARN").empty()) << log.messages();
}

// The two messages tell the causes apart: 未注册 for a code the catalogue does not have, 无法构造 for a
// known code whose factory made nothing. On the detect_config path both kinds of factory failure
// are logged with the first wording.
TEST_F(DetectorSet, ActivationsThatCannotRunAreLoggedAndTheOthersBuilt) {
  const LogCapture log = LogCapture::of_target(kRegistryTarget);
  // zone_activity goes to a fallback that makes nothing.
  factory_ = FakeDetectorFactory({"intrusion"}, [](std::string_view code, const DetectorLoaders& loaders) {
    return code == "zone_activity" ? nullptr : create_detector(code, loaders);
  });
  const auto slots = build(activated({{"intrusion", json::object()},
                                      {"people_count", json::object()},
                                      {"zone_activity", json::object()},
                                      {"Camera_Offline", json::object()},
                                      {"camera_offline", json::object()}}));
  // The list has "Camera_Offline" just before "camera_offline", and only the exact spelling is
  // built. The entries that fail do not stop those after them.
  EXPECT_EQ(codes_of(slots), (std::vector<std::string>{"intrusion", "camera_offline"}));
  expect_whole(slots);
  EXPECT_EQ(log.messages("WARN"), (std::vector<std::string>{
                                      "vision detect: 相机 cam-1 的激活检测器 people_count 未注册，跳过",
                                      "vision detect: 相机 cam-1 的激活检测器 zone_activity 无法构造，跳过",
                                      "vision detect: 相机 cam-1 的激活检测器 Camera_Offline 未注册，跳过",
                                  }));
  // A code outside the catalogue never reaches the factory.
  for (const auto& request : factory_.requests()) EXPECT_NE(request.code, "people_count");
}

// A member of the configuration replaces the default of that name whole, even with null, and
// unknown members are kept. A configuration that is no object changes nothing.
TEST(MergeDetectorParams, OverlaysOneLevel) {
  const DetectorManifest& pack = pack_piece_count_manifest();
  const struct {
    const char* configured;
    json expected;
  } cases[] = {
      {"{}", pack.default_params},
      {R"({"dwell_s":3,"extra":"kept"})", defaults_with("pack_piece_count", R"({"dwell_s":3,"extra":"kept"})")},
      {R"({"zones":{"box":[]}})", defaults_with("pack_piece_count", R"({"zones":{"box":[]}})")},
      {R"({"zones":null})", defaults_with("pack_piece_count", R"({"zones":null})")},
      {"null", pack.default_params},
      {"[]", pack.default_params},
      {"7", pack.default_params},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_detector_params(pack, parse(c.configured)), c.expected) << c.configured;

  // The manifest is shared and constant, so a copy is altered. When the defaults themselves are no
  // object there is nothing to merge into, and they come back as they are.
  DetectorManifest odd = pack;
  odd.default_params = parse("[1]");
  EXPECT_EQ(merge_detector_params(odd, parse(R"({"a":1})")), parse("[1]"));
}

TEST(EventPolicyFor, ReadsWholeNumbersAndClamps) {
  // The two huge dock door values sit on either side of the unsigned 64-bit limit. The first still
  // fits, is cut to 60 minutes before the multiplication and gives 3600. The second is one larger,
  // parses as a floating-point number and so falls back to 900.
  const struct {
    const char* code;
    const char* configured;  // merged over the manifest's defaults; "raw:" puts the rest in place of them
    const char* event_code;
    // In order: persistence, recovery hold and aggregation window, all in seconds. The last two
    // fall back to 30 and 300, not to the manifest's defaults: camera_offline has a hold of 10,
    // but a configured -5 has already replaced it in the merge, so the result is 30.
    EventPolicy expected;
  } cases[] = {
      {"intrusion", R"({"persist_s":0})", "intrusion", {1, 10, 1800}},
      {"intrusion", R"({"persist_s":25})", "intrusion", {10, 10, 1800}},
      {"intrusion", R"({"persist_s":2.0})", "intrusion", {3, 10, 1800}},
      {"intrusion", R"({"persist_s":7})", "intrusion", {7, 10, 1800}},
      {"intrusion", "{}", "intrusion", {3, 10, 1800}},
      {"intrusion", "raw:{}", "intrusion", {3, 30, 300}},
      {"intrusion", "{}", "link_unstable", {0, 10, 1800}},
      {"camera_occlusion", R"({"duration_s":5})", "camera_occlusion", {10, 30, 300}},
      {"camera_occlusion", R"({"duration_s":200})", "camera_occlusion", {120, 30, 300}},
      {"camera_occlusion", R"({"duration_s":45})", "camera_occlusion", {45, 30, 300}},
      {"camera_occlusion", R"({"duration_s":"45"})", "camera_occlusion", {30, 30, 300}},
      {"camera_occlusion", "raw:{}", "camera_occlusion", {30, 30, 300}},
      {"dock_door_open", R"({"threshold_min":1})", "dock_door_open", {300, 30, 1800}},
      {"dock_door_open", R"({"threshold_min":90})", "dock_door_open", {3600, 30, 1800}},
      {"dock_door_open", R"({"threshold_min":20})", "dock_door_open", {1200, 30, 1800}},
      {"dock_door_open", R"({"threshold_min":18446744073709551615})", "dock_door_open", {3600, 30, 1800}},
      {"dock_door_open", R"({"threshold_min":18446744073709551616})", "dock_door_open", {900, 30, 1800}},
      {"dock_door_open", R"({"threshold_min":2.5})", "dock_door_open", {900, 30, 1800}},
      {"dock_door_open", R"({"threshold_min":-3})", "dock_door_open", {900, 30, 1800}},
      {"dock_door_open", "raw:{}", "dock_door_open", {900, 30, 300}},
      {"dock_door_open", "{}", "camera_offline", {0, 30, 1800}},
      {"camera_offline", "{}", "camera_offline", {0, 10, 300}},
      {"camera_offline", "{}", "link_unstable", {0, 10, 300}},
      // Any other code of the detector goes by its "persistence_s".
      {"camera_offline", "{}", "nvr_offline", {60, 10, 300}},
      {"camera_offline", R"({"recovery_hold_s":"30"})", "camera_offline", {0, 30, 300}},
      {"camera_offline", R"({"recovery_hold_s":-5})", "camera_offline", {0, 30, 300}},
      {"camera_offline", R"({"recovery_hold_s":0,"aggregation_window_s":0})", "camera_offline", {0, 0, 0}},
      {"camera_offline", R"({"aggregation_window_s":1e3})", "camera_offline", {0, 10, 300}},
      {"camera_offline", R"({"aggregation_window_s":1000})", "camera_offline", {0, 10, 1000}},
      {"zone_activity", "{}", "sec_1", {5, 10, 1800}},
      {"zone_activity", R"({"persistence_s":100000})", "sec_2", {100000, 10, 1800}},
      {"zone_activity", R"({"persistence_s":-1})", "sec_2", {0, 10, 1800}},
      {"zone_activity", R"({"persistence_s":true})", "sec_2", {0, 10, 1800}},
      {"zone_activity", "raw:null", "sec_2", {0, 30, 300}},
      {"pack_piece_count", "raw:[1,2,3]", "pack_piece_count", {0, 30, 300}},
  };
  for (const auto& c : cases) {
    const DetectorManifest& manifest = manifest_of(c.code);
    const std::string_view configured = c.configured;
    // The slot has no detector: the policy is worked out from the manifest and the parameters
    // alone.
    DetectorSlot slot;
    slot.manifest = &manifest;
    // Raw parameters skip the merge. This is how the rows reach the built-in fallbacks, which the
    // manifest's defaults would otherwise cover.
    slot.params = configured.starts_with("raw:") ? parse(configured.substr(4))
                                                 : merge_detector_params(manifest, parse(configured));
    EXPECT_EQ(event_policy_for(slot, c.event_code), c.expected) << c.code << " " << c.configured << " " << c.event_code;
  }
}

TEST_F(DetectorSet, BuiltSlotsCarryTheirPolicies) {
  const auto slots = build(camera_config(parse(R"({"detectors":{
      "camera_occlusion":{"duration_s":5},"intrusion":{"persist_s":25,"recovery_hold_s":4}}})")));
  ASSERT_EQ(codes_of(slots), (std::vector<std::string>{"camera_offline", "camera_occlusion", "intrusion"}));
  EXPECT_EQ(event_policy_for(slots[0], "camera_offline"), (EventPolicy{0, 10, 300}));
  EXPECT_EQ(event_policy_for(slots[1], "camera_occlusion"), (EventPolicy{10, 30, 300}));
  // From the entry and the defaults together: 25 is cut to the limit of 10, the hold of 4 is taken
  // as given, and 1800 is the manifest's window.
  EXPECT_EQ(event_policy_for(slots[2], "intrusion"), (EventPolicy{10, 4, 1800}));
}

// The applied activations file of a real pack folder, read through the records reader as the vision
// sync pass reads it: only a record in effect gives the camera an activation list.
class ActivationsPack : public DetectorSet {
 protected:
  // The source is pasted in as JSON text, so a string needs its own quotes, "null" writes a real
  // null, and a null pointer leaves the key out. The default is the value that puts the record in
  // effect.
  void put(const std::string& items, const char* source = R"("manifest")") {
    // The "future" key is unknown to the reader on purpose, as is "note" in each item: a file with
    // additional keys must still load.
    std::string text = R"({"hub_id":"hub-1","manifest_hash":"abc","applied_at":"2026-12-01T08:00:00Z","future":1,)";
    if (source != nullptr) text += std::string(R"("activation_source":)") + source + ",";
    corvane::testing::write_file(dir_ / std::string(corvane::edge::kActivationsFileName),
                                 text + R"("items":)" + items + "}");
  }

  // Without a record in effect the activation list stays unset, and the intrusion entry decides.
  // With one the list is always set, and it is empty for a camera that the file does not name.
  CameraDetectConfig plan(const std::string& camera_id) {
    CameraDetectConfig config = camera_config(parse(R"({"detectors":{"intrusion":{"enabled":true}}})"));
    config.camera_id = camera_id;
    if (auto record = corvane::edge::load_activations_in_effect(corvane::edge::vision_pack_dir())) {
      config.activations = corvane::edge::detectors_for_camera(*record, camera_id);
    }
    return config;
  }

  // The parameters go in as raw JSON, while the other arguments are put between quotes without
  // escaping.
  static std::string item(const char* camera_id, const char* code, const char* params) {
    return std::string(R"({"camera_id":")") + camera_id + R"(","pack_code":"vision-core","version":"1.0.0",)" +
           R"("detector_code":")" + code + R"(","params":)" + params + R"(,"note":"ignored"})";
  }

  TempDir dir_;
  // Has to come after dir_, whose path it uses. Being destroyed first, it also stops pointing at
  // the folder before the folder goes.
  ScopedEnv pack_dir_{"VISION_PACK_DIR", dir_.path().c_str()};
};

// The reader must not fold elements with the same camera and code into one. The file has three
// elements, two of them for cam-1, and each of those becomes a detector with its own parameters.
TEST_F(ActivationsPack, TwoElementsForOneCameraAndCodeGiveTwoDetectors) {
  put("[" + item("cam-1", "intrusion", R"({"persist_s":4})") + "," + item("cam-2", "dock_door_open", "{}") + "," +
      item("cam-1", "intrusion", R"({"persist_s":9})") + "]");
  const auto record = corvane::edge::load_detector_activations(corvane::edge::vision_pack_dir());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->items.size(), 3u);
  const auto pairs = corvane::edge::detectors_for_camera(*record, "cam-1");
  ASSERT_EQ(pairs.size(), 2u);

  const auto slots = build(plan("cam-1"));
  ASSERT_EQ(codes_of(slots), (std::vector<std::string>{"intrusion", "intrusion"}));
  // Both 4 and 9 lie within intrusion's limits of 1 to 10, so they come through unchanged and tell
  // the two slots apart.
  EXPECT_EQ(event_policy_for(slots[0], "intrusion").persistence, 4u);
  EXPECT_EQ(event_policy_for(slots[1], "intrusion").persistence, 9u);
  expect_whole(slots);
  EXPECT_EQ(codes_of(build(plan("cam-2"))), std::vector<std::string>{"dock_door_open"});
}

// The list is present but empty, which is not the same as having none: it also switches off the
// intrusion entry and the health detectors that the camera would otherwise run.
TEST_F(ActivationsPack, ACameraWithAListButNoElementRunsNothing) {
  put("[" + item("cam-2", "intrusion", "{}") + "]");
  const auto config = plan("cam-1");
  ASSERT_TRUE(config.activations);
  EXPECT_TRUE(config.activations->empty());
  EXPECT_TRUE(build(config).empty());
}

// A file can fail to take effect in two ways: it reads well but its source is not "manifest", or
// it cannot be read. The camera must end up with the same detectors either way.
TEST_F(ActivationsPack, FilesNotInEffectLeaveTheCameraItsOwnConfiguration) {
  const std::vector<std::string> health_and_intrusion = {"camera_offline", "camera_occlusion", "intrusion"};
  const std::string items = "[" + item("cam-1", "dock_door_open", "{}") + "]";
  const struct {
    const char* name;
    std::string items;
    const char* source;
    // Whether the plain loader gives a record, regardless of its source. One element without a
    // required member spoils the whole file, even when the element before it is complete.
    bool readable;
  } cases[] = {
      {"manual source", items, R"("manual")", true},
      {"no source", items, nullptr, true},
      {"null source", items, "null", true},
      {"an element without params",
       "[" + item("cam-1", "dock_door_open", "{}") +
           R"(,{"camera_id":"cam-1","pack_code":"vision-core","version":"1.0.0","detector_code":"intrusion"}])",
       R"("manifest")", false},
      {"an element without camera_id", R"([{"pack_code":"p","version":"1","detector_code":"intrusion","params":{}}])",
       R"("manifest")", false},
  };
  for (const auto& c : cases) {
    put(c.items, c.source);
    EXPECT_EQ(corvane::edge::load_detector_activations(corvane::edge::vision_pack_dir()).has_value(), c.readable)
        << c.name;
    EXPECT_FALSE(corvane::edge::load_activations_in_effect(corvane::edge::vision_pack_dir())) << c.name;
    const auto config = plan("cam-1");
    EXPECT_FALSE(config.activations) << c.name;
    // The files name dock_door_open or repeat intrusion, so a list that leaked through would lose
    // the health detectors and show up here.
    EXPECT_EQ(codes_of(build(config)), health_and_intrusion) << c.name;
  }
  // The same file in effect decides instead.
  put(items);
  EXPECT_EQ(codes_of(build(plan("cam-1"))), std::vector<std::string>{"dock_door_open"});
}

}  // namespace

namespace {

// The shared fake answers each process call with the next scripted list and records what it saw.
TEST(FakeDetector, AnswersFromItsScriptAndRecordsCalls) {
  // Only intrusion is faked; other codes go to the default fallback, which makes the real
  // detector.
  FakeDetectorFactory factory({"intrusion"});
  // Queues two answers: one active output, then an empty list.
  factory.script_for("intrusion", {{DetectorOutput{"intrusion", "", 0.9f, json::object(), true}}, {}});
  auto detector = factory.function()("intrusion", DetectorLoaders{});
  ASSERT_NE(detector, nullptr);
  EXPECT_EQ(&detector->manifest(), &intrusion_manifest());
  const auto probe = factory.probe("intrusion");
  ASSERT_NE(probe, nullptr);
  // Appends a third answer after the detector was made, so the probe and the detector share one
  // script.
  probe->script({DetectorOutput{"intrusion", "z1", std::nullopt, json(), false}});

  DetectorFrame frame;
  frame.width = 4;
  frame.height = 2;
  // One second before now, so that a fake which mixed up the two times would be caught below.
  frame.captured_at = corvane::WallTime{std::chrono::seconds{100}};
  const corvane::WallTime now{std::chrono::seconds{101}};
  const auto first = detector->process(&frame, now);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].active);
  EXPECT_EQ(first[0].confidence, 0.9f);
  // This is the scripted empty answer, not the end of the script: the next call still gets the
  // output for z1.
  EXPECT_TRUE(detector->process(nullptr, now).empty());
  const auto third = detector->process(nullptr, now);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].subject, "z1");
  // The fourth call finds the script used up and gets an empty list.
  EXPECT_TRUE(detector->process(&frame, now).empty());

  const auto calls = probe->calls();
  // Every call is recorded, including those without a frame and those that returned nothing.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[0].had_frame);
  EXPECT_EQ(calls[0].width, 4u);
  EXPECT_EQ(calls[0].height, 2u);
  EXPECT_EQ(calls[0].captured_at, frame.captured_at);
  EXPECT_EQ(calls[0].now, now);
  EXPECT_FALSE(calls[1].had_frame);

  // Codes it does not fake go to the fallback: the real detector, or nothing.
  EXPECT_NE(dynamic_cast<corvane::testing::FakeDetector*>(detector.get()), nullptr);
  auto real = factory.function()("camera_offline", DetectorLoaders{});
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(dynamic_cast<corvane::testing::FakeDetector*>(real.get()), nullptr);
  EXPECT_EQ(FakeDetectorFactory({}, FakeDetectorFactory::nothing()).function()("camera_offline", {}), nullptr);
  // The real camera_offline detector counts as a request but not as a fake made, hence one against
  // two. The factory that makes nothing is a separate object and adds to neither.
  EXPECT_EQ(factory.made().size(), 1u);
  EXPECT_EQ(factory.requests().size(), 2u);
}

}  // namespace
