// The in-process rows of the detectors and their models: 8, 12, 15, 16, 20, 21 and 22.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "bench/inproc/harness.hpp"
#include "core/base/base64.hpp"
#include "core/base/clock.hpp"
#include "core/base/jpeg.hpp"
#include "core/vision/detectors/vision_detectors.hpp"
#include "core/vision/detectors/vision_detectors_ops.hpp"
#include "core/vision/detectors/vision_detectors_pack_count.hpp"
#include "core/vision/detectors/vision_detectors_tracking.hpp"
#include "core/vision/detectors/vision_onnx_backend.hpp"
#include "core/vision/detectors/yolox_backend.hpp"

namespace corvane::bench::inproc {

// ---- row 8: the model-free detectors ----
Paths model_free_detectors(bool) {
  // The closures in Paths outlive this function, so they share the state through one shared_ptr.
  // Capturing it by value would fail to compile: std::function needs a copyable closure, and the
  // detectors sit in unique_ptrs. check reads what hub left in last, so at least one hub sample
  // has to come first.
  struct State {
    std::vector<vision::DetectorFrame> frames;
    std::vector<std::unique_ptr<vision::Detector>> detectors;
    // A fixed start keeps the run independent of the machine's clock. hub adds one second per
    // sample, so the detectors see time move forward evenly.
    corvane::WallTime now{std::chrono::seconds{1'700'000'000}};
    std::size_t tick = 0;        // of the hub path
    std::size_t floor_tick = 0;  // of the floor
    std::vector<std::vector<vision::DetectorOutput>> last;
  };
  auto state = std::make_shared<State>();
  state->frames.push_back(scene_frame(1920, 1080, 1));
  state->frames.push_back(scene_frame(1920, 1080, 2));
  json door_params = vision::dock_door_open_manifest().default_params;
  door_params["door_ref"] = "DOCK-01";
  // The region is the whole picture in fractions from 0 to 1. check measures the blocks over the
  // same region, so the two belong together.
  door_params["roi"] = {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}};
  door_params["baseline_blocks"] = std::vector<double>(vision::kDoorBlocks, 100.0);
  // The order of the codes fixes the indices in last that check reads: 0 is camera_offline, 1 is
  // camera_occlusion and 2 is dock_door_open.
  for (const char* code : {"camera_offline", "camera_occlusion", "dock_door_open"}) {
    auto detector = vision::create_detector(code, vision::DetectorLoaders{});
    expect(detector != nullptr, std::string("no detector for ") + code);
    // The string_view makes == compare the characters, not the two pointers. The door detector
    // gets the parameters filled in above; the other two run on the defaults of their manifests.
    detector->configure(std::string_view(code) == "dock_door_open" ? door_params : detector->manifest().default_params);
    state->detectors.push_back(std::move(detector));
  }
  state->last.resize(state->detectors.size());

  Paths paths;
  // One tick: the three detectors on one frame; the frames alternate so that no picture is frozen.
  paths.hub = [state] {
    const vision::DetectorFrame& frame = state->frames[state->tick++ % state->frames.size()];
    state->now += std::chrono::seconds{1};
    for (std::size_t i = 0; i < state->detectors.size(); ++i) {
      // Each sample overwrites the slots, so check sees the outputs of the last frame and last
      // does not grow with the number of samples.
      state->last[i] = state->detectors[i]->process(&frame, state->now);
    }
    g_sink = g_sink + state->last.size();
  };
  paths.floor = [state] {
    // The floor steps through the frames with its own counter. Sharing tick would make hub and
    // floor skip frames for each other, and strictly alternating samples would leave hub on one
    // frozen picture.
    const vision::DetectorFrame& frame = state->frames[state->floor_tick++ % state->frames.size()];
    const auto luma = vision::rgb_to_luma(frame.rgb, 3);
    g_sink = g_sink + luma[luma.size() / 2];
  };
  paths.check = [state] {
    const auto& frame = state->frames[0];
    expect(vision::rgb_to_luma(frame.rgb, 3).size() == std::size_t{1920} * 1080, "one grey byte per pixel");
    expect(state->last[0].size() == 2, "camera_offline gives two outputs");
    expect(state->last[1].size() == 1, "camera_occlusion gives one output");
    expect(state->last[2].size() == 1, "dock_door_open gives one output");
    const json& occlusion = state->last[1][0].detail;
    expect(occlusion.is_object() && occlusion.size() == 3 && occlusion.contains("flat_ratio"),
           "the occlusion detail holds the frame statistics: " + occlusion.dump());
    const json& door = state->last[2][0].detail;
    expect(door.is_object() && door.contains("score"), "the door frame was evaluated: " + door.dump());
    const auto blocks = vision::door_block_brightness(frame, vision::RegionXywh{0, 0, 1, 1});
    expect(blocks && blocks->size() == vision::kDoorBlocks, "48 door blocks");
  };
  return paths;
}

// ---- row 12: the shared ONNX detection pipeline ----
Paths onnx_detect(bool) {
  struct State {
    std::shared_ptr<vision::SharedOnnxDetector> detector;
    vision::DetectorFrame frame;
    cv::dnn::Net bare;
    cv::Mat blob;
    std::vector<cv::String> names;
    std::vector<cv::Mat> bare_out;
    std::size_t found = 0;
    bool detected = false;
  };
  auto state = std::make_shared<State>();
  const auto path = g_models_dir / "picodet_s.onnx";
  const auto bytes = read_bytes(path);
  auto detector = vision::prepare_onnx_detector(bytes, vision::picodet_s_config());
  // The message argument is built even when the check passes, so the conditional keeps error()
  // from being read on a result that holds a value. The dereference below relies on this check
  // having thrown otherwise.
  expect(detector.has_value(), detector ? "" : detector.error().text);
  state->detector = *detector;
  state->frame = scene_frame(1920, 1080, 3);
  // The floor: the same model run bare by OpenCV on an input blob made once.
  state->bare = bare_net(bytes);
  state->blob = ready_blob(416);
  // forward fills bare_out in the order of these names: the four class outputs come first, then
  // the four distance outputs. That is why check finds cls_0 at index 0.
  for (int i = 0; i < 4; ++i) state->names.push_back("cls_" + std::to_string(i));
  for (int i = 0; i < 4; ++i) state->names.push_back("dist_" + std::to_string(i));

  Paths paths;
  paths.hub = [state] {
    // detect starts from the full 1920 x 1080 picture, while the floor starts from a finished
    // blob. The gap between the two therefore holds all that detect does around the network.
    auto found = state->detector->detect(state->frame);
    state->detected = found.has_value();
    // A failed call leaves the count of an earlier sample in place. A positive found proves
    // nothing by itself, so check tests detected first.
    if (found) state->found = found->size();
    g_sink = g_sink + state->found;
  };
  paths.floor = [state] {
    state->bare.setInput(state->blob, "image");
    state->bare.forward(state->bare_out, state->names);
    g_sink = g_sink + state->bare_out.size();
  };
  paths.check = [state] {
    expect(state->detected, "detect failed on the PicoDet-shaped model");
    expect(state->found > 0, "the PicoDet-shaped model finds something in the scene");
    expect(state->bare_out.size() == 8, "the bare forward gives the eight outputs");
    // A 416 input at stride 8 gives 416 / 8 = 52 cells a side, and 52 x 52 = 2704 rows. With 80
    // classes that makes 216,320 values.
    expect(state->bare_out[0].total() == std::size_t{2704} * 80, "the first class output is [1,2704,80]");
  };
  return paths;
}

// ---- rows 15 and 16: the YOLOX backend and the intrusion detector ----

Paths intrusion_detect(bool) {
  struct State {
    std::unique_ptr<vision::IntrusionDetector> detector;
    vision::DetectorFrame frame;
    cv::dnn::Net bare;
    cv::Mat blob;
    std::vector<cv::Mat> bare_out;
    corvane::WallTime now{std::chrono::seconds{1'700'000'000}};
    std::vector<vision::DetectorOutput> last;
  };
  auto state = std::make_shared<State>();
  const std::string file = "yolox_416.onnx";
  const auto bytes = read_bytes(g_models_dir / file);
  const vision::VerifiedModel verified{g_models_dir / file, std::string(bytes.begin(), bytes.end())};
  auto model = vision::load_onnx_model(verified, 416, "yolox_nano_ocvdnn");
  expect(model.has_value(), model ? "" : model.error().text);
  // The detector is given its backend ready made, so loading the model stays in the setup and out
  // of the samples.
  state->detector = std::make_unique<vision::IntrusionDetector>(std::make_shared<vision::SharedYoloxBackend>(*model));
  // The region runs from 0.1 to 0.9 on both axes, so a border of a tenth of the picture lies
  // outside it.
  state->detector->configure({{"roi", {{"x", 0.1}, {"y", 0.1}, {"w", 0.8}, {"h", 0.8}}}, {"min_confidence", 0.1}});
  state->frame = scene_frame(1920, 1080, 4);
  // The floor: the same model bytes run bare by OpenCV on an input blob made once.
  state->bare = bare_net(bytes);
  state->blob = ready_blob(416);

  Paths paths;
  paths.hub = [state] {
    state->last = state->detector->process(&state->frame, state->now);
    g_sink = g_sink + state->last.size();
  };
  paths.floor = [state] {
    state->bare.setInput(state->blob, "image");
    state->bare.forward(state->bare_out, std::vector<cv::String>{"output"});
    g_sink = g_sink + state->bare_out.size();
  };
  paths.check = [state] {
    expect(state->last.size() == 1, "the intrusion detector gives one output");
    // Reading element 0 relies on the size check above. Only the presence of "objects" is
    // required, since the number found depends on the generated model.
    const json& detail = state->last[0].detail;
    expect(detail.contains("objects"), "the intrusion detector evaluated the frame: " + detail.dump());
    // The rows are the cells of three grids on a 416 input: 52 x 52 + 26 x 26 + 13 x 13 = 2704 +
    // 676 + 169 = 3549. The 85 values are four for the box, one objectness and 80 classes.
    expect(state->bare_out.size() == 1 && state->bare_out[0].total() == std::size_t{3549} * 85,
           "the bare forward gives [1,3549,85]");
  };
  return paths;
}

// Measures the decoding of network output without a network. The setup fabricates the raw rows
// once, hub turns them into boxes, and the floor merely reads the same buffer, which is the least
// a decoder has to do.
Paths yolox_decoding(bool) {
  struct State {
    std::vector<float> rows;
    std::size_t found = 0;
    float floor_sum = 0.0f;
  };
  auto state = std::make_shared<State>();
  // A 640 input has 80 x 80 + 40 x 40 + 20 x 20 = 6400 + 1600 + 400 = 8400 cells. This number and
  // the 640 passed in hub have to change together.
  constexpr std::size_t kRows = 8400;  // S 640
  constexpr std::size_t kObjects = 20;
  state->rows.resize(kRows * vision::kYoloxRowWidth);
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    // The unsigned product wraps modulo 2^32 by definition, so the fixed seed yields the same
    // buffer on each run and platform.
    seed = seed * 1664525u + 1013904223u;
    // Dropping 8 bits leaves 24, which a float holds exactly. The largest result is 16777215 /
    // 16777216, so 1.0 is never reached.
    return static_cast<float>(seed >> 8) / 16777216.0f;  // [0, 1)
  };
  // Every row a weak candidate (objectness 0.01: each class is scored, none reaches 0.1), and twenty
  // objects spread over the stride-8 grid, each one cell apart from the next.
  for (std::size_t r = 0; r < kRows; ++r) {
    // A row holds four box values, the objectness at index 4 and the class scores from index 5.
    // The row width must therefore be at least 5 + kCocoClasses, or the class loop would write
    // into the next row.
    float* row = state->rows.data() + r * vision::kYoloxRowWidth;
    row[0] = next();
    row[1] = next();
    row[2] = next();
    row[3] = next();
    row[4] = 0.01f;
    for (std::size_t k = 0; k < vision::kCocoClasses; ++k) row[5 + k] = next();
  }
  for (std::size_t i = 0; i < kObjects; ++i) {
    // The step of 397 keeps the objects in distinct rows: i = 0 gives row 81 and i = 19 gives 19 *
    // 397 + 81 = 7624, still below 8400. More objects or a larger step must stay under that bound.
    float* row = state->rows.data() + (i * 397 + 81) * vision::kYoloxRowWidth;
    row[2] = row[3] = 0.5f;
    // With a class score of at least 0.95 the product is at least 0.9 * 0.95 = 0.855, far above
    // the 0.1 threshold. The random scores of the other classes stay in the row, so one of them
    // may be the highest.
    row[4] = 0.9f;
    row[5 + (i % 8)] = 0.95f;
  }

  Paths paths;
  paths.hub = [state] {
    const auto candidates = vision::yolox_grid_candidates(state->rows, 640);
    const auto found = vision::yolox_decode_candidates(candidates, vision::YoloxExtent{640, 480}, 0.1f);
    state->found = found.size();
    g_sink = g_sink + state->found;
  };
  paths.floor = [state] {
    float sum = 0.0f;
    // No value in the buffer is negative, so the sum is positive. The cast to an unsigned integer
    // below is well defined for that reason.
    for (const float v : state->rows) sum += v;
    state->floor_sum = sum;
    g_sink = g_sink + static_cast<std::uint64_t>(sum);
  };
  paths.check = [state] {
    // The exact count guards both directions: a weak row that passes the threshold raises it, and
    // two objects merged into one lower it.
    expect(state->found == kObjects, "decoding finds the twenty objects, got " + std::to_string(state->found));
    expect(state->floor_sum > 0.0f, "the floor read the buffer");
  };
  return paths;
}

// ---- row 20: the zone activity detector on tracked persons ----

// A backend that answers every frame with the detections it is given.
class ReplayBackend final : public vision::DetectionBackend {
 public:
  // The setup rewrites this list before each process call. detect returns a copy, so the list
  // stays intact whatever the caller does with the result.
  std::vector<vision::BackendDetection> detections;
  corvane::Result<std::vector<vision::BackendDetection>> detect(const vision::DetectorFrame&) override {
    return detections;
  }
  std::string_view name() const override { return "replay"; }
};

// Measures tracking and zone rules with the model taken out: a replay backend supplies the
// persons, and the floor is a bare BoxTracker fed the same boxes. The setup first plays enough
// frames to reach the steady state, so that samples do not run on half-empty histories.
Paths zone_activity_tracks(bool short_run) {
  constexpr int kPersons = 20;
  struct State {
    std::shared_ptr<ReplayBackend> backend = std::make_shared<ReplayBackend>();
    std::unique_ptr<vision::ZoneActivityDetector> detector;
    vision::BoxTracker floor_tracker;
    std::vector<vision::GroupedDetection> grouped;
    vision::DetectorFrame frame;
    double t = 1'700'000'000.0;  // two frames a second, as the manifest samples
    double floor_t = 1'700'000'000.0;
    std::size_t tick = 0;
    std::vector<vision::DetectorOutput> last;
    std::size_t floor_reported = 0;
  };
  auto state = std::make_shared<State>();
  // Twenty persons on a 5 x 4 grid, each jittering by 0.004 frame to frame.
  const auto place = [state](std::size_t tick) {
    // Both hub and floor call this inside their samples, so its cost, the grouping below included,
    // falls on both sides alike.
    state->backend->detections.clear();
    for (int i = 0; i < kPersons; ++i) {
      // Person 7 is in column 2, row 1: cx is 0.5 plus or minus 0.002 and cy is 0.375. Boxes are
      // 0.1 wide and 0.2 high, so neighbours never touch. From one frame to the next a box
      // overlaps itself by 0.096 / 0.104, about 0.92, which makes it easy to follow.
      const float cx = 0.1f + 0.2f * static_cast<float>(i % 5) + (tick % 2 == 0 ? 0.002f : -0.002f);
      const float cy = 0.125f + 0.25f * static_cast<float>(i / 5);
      state->backend->detections.push_back({"person", {cx - 0.05f, cy - 0.1f, cx + 0.05f, cy + 0.1f}, 0.8f});
    }
    state->grouped =
        vision::filter_detections_by_group(state->backend->detections, 0.5f, std::array<std::string_view, 1>{"person"});
  };
  // Steps of 0.5 are exact in a double of this size, so the added times do not drift however many
  // samples run.
  const auto at = [](double t) {
    return corvane::WallTime{std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(t))};
  };
  vision::DetectorLoaders loaders;
  // The backend itself, not the state: the state holds the detector that holds this loader.
  loaders.yolox_variant = [backend = state->backend](std::string_view) -> std::shared_ptr<vision::DetectionBackend> {
    return backend;
  };
  state->detector = std::make_unique<vision::ZoneActivityDetector>(loaders);
  // Eight zones, two of each kind with rules plus two generic ones, over halves and quarters.
  json zones = json::array();
  const char* kinds[] = {"restricted", "high_value", "aisle", "generic"};
  // z % 2 picks the left or right half and z / 2 % 2 the upper or lower one. Zones 0 to 3 are the
  // four quarters. From 4 on the width reaches the right edge: zone 4 is the whole upper half,
  // while zone 5 starts at x = 0.5 and covers the same quarter as zone 1.
  for (int z = 0; z < 8; ++z) {
    const double x = (z % 2) * 0.5;
    const double y = (z / 2 % 2) * 0.5;
    zones.push_back({{"id", "zone-" + std::to_string(z)},
                     {"kind", kinds[z % 4]},
                     {"roi", {{"x", x}, {"y", y}, {"w", z < 4 ? 0.5 : 1.0 - x}, {"h", 0.5}}}});
  }
  json params = vision::zone_activity_manifest().default_params;
  params["zones"] = zones;
  state->detector->configure(params);
  // The replay backend ignores the picture, so a tiny one will do here.
  state->frame = scene_frame(64, 36, 5);
  // Fill every loiter window: 300 s at two frames a second (the short run fills a few seconds).
  const int fill = short_run ? 10 : 2 * 301 + 2;
  // The full run plays 604 frames, a little over the 600 samples per person that check asks for.
  // tick and t carry on into hub, so the first sample follows the last filled frame without a jump
  // in time.
  for (int i = 0; i < fill; ++i) {
    place(state->tick++);
    state->detector->process(&state->frame, at(state->t));
    state->t += 0.5;
  }
  // The floor's tracker has its own clock and is fed two frames before the samples begin.
  // Overwriting the shared detections here is harmless, because hub places its own before it calls
  // process.
  for (int i = 0; i < 2; ++i) {
    place(i);
    (void)state->floor_tracker.update(state->grouped, state->floor_t);
    state->floor_t += 0.5;
  }

  Paths paths;
  paths.hub = [state, place, at] {
    place(state->tick++);
    state->last = state->detector->process(&state->frame, at(state->t));
    state->t += 0.5;
    g_sink = g_sink + state->last.size();
  };
  paths.floor = [state, place] {
    // tick is read but not advanced: hub moves it on, so the floor's boxes jitter as long as hub
    // samples run in between. The order of the samples thus affects what the floor sees.
    place(state->tick);
    state->floor_reported = state->floor_tracker.update(state->grouped, state->floor_t).size();
    state->floor_t += 0.5;
    g_sink = g_sink + state->floor_reported;
  };
  paths.check = [state, short_run] {
    // sec_1, six zones with rules, one sec_3 per person.
    expect(state->last.size() == 1 + 6 + kPersons,
           "zone activity gives 27 outputs, got " + std::to_string(state->last.size()));
    expect(state->floor_reported == kPersons, "the floor tracker reports the twenty persons");
    std::size_t samples = 0;
    for (const auto& [id, history] : state->detector->loiter_history()) samples += history.samples().size();
    const std::size_t least = short_run ? 10 : 600;
    // The sum runs over all tracks: 20 * 600 = 12,000 samples in a full run and 20 * 10 = 200 in a
    // short one.
    expect(samples >= kPersons * least, "the loiter windows are full: " + std::to_string(samples) + " samples");
  };
  return paths;
}

// ---- rows 21 and 22: the pack piece count detector ----

Paths pack_piece_count_frame(bool) {
  constexpr int kPieces = 10;
  struct State {
    std::shared_ptr<ReplayBackend> backend = std::make_shared<ReplayBackend>();
    std::unique_ptr<vision::PackPieceCountDetector> detector;
    vision::BoxTracker floor_tracker;
    std::vector<vision::GroupedDetection> grouped;
    std::vector<vision::DetectorFrame> frames;
    double t = 1'700'000'000.0;
    double floor_t = 1'700'000'000.0;
    std::size_t tick = 0;
    std::vector<vision::DetectorOutput> last;
    std::size_t floor_reported = 0;
  };
  auto state = std::make_shared<State>();
  // Ten pieces waiting on the bench, each jittering a little: tracked, never counted.
  const auto place = [state](std::size_t tick) {
    state->backend->detections.clear();
    for (int i = 0; i < kPieces; ++i) {
      // Centres run from 0.05 to 0.86 and boxes are 0.06 wide, so the pieces keep a gap of 0.03
      // and stay inside the picture.
      const float cx = 0.05f + 0.09f * static_cast<float>(i) + (tick % 2 == 0 ? 0.002f : -0.002f);
      state->backend->detections.push_back({"bottle", {cx - 0.03f, 0.7f, cx + 0.03f, 0.85f}, 0.8f});
    }
    state->grouped = vision::filter_piece_detections(state->backend->detections, 0.5f);
  };
  const auto at = [](double t) {
    return corvane::WallTime{std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(t))};
  };
  vision::DetectorLoaders loaders;
  // The backend itself, not the state: the state holds the detector that holds this loader.
  loaders.yolox_variant = [backend = state->backend](std::string_view) -> std::shared_ptr<vision::DetectionBackend> {
    return backend;
  };
  state->detector = std::make_unique<vision::PackPieceCountDetector>(loaders);
  json params = vision::pack_piece_count_manifest().default_params;
  // Each zone is a polygon of corner points: "box" is the upper left quarter, "consumables" the
  // upper right and "table" the lower half. The pieces lie between y = 0.7 and 0.85, wholly on the
  // table, and never move into the box.
  params["zones"] = json::parse(R"({"box":[[0,0],[0.5,0],[0.5,0.5],[0,0.5]],
      "consumables":[[0.5,0],[1,0],[1,0.5],[0.5,0.5]],"table":[[0,0.5],[1,0.5],[1,1],[0,1]]})");
  params["reference_signature"] = std::vector<int>(64, 100);
  params["drift_threshold"] = 120;
  state->detector->configure(params);
  state->frames.push_back(scene_frame(1920, 1080, 3));
  state->frames.push_back(scene_frame(1920, 1080, 4));
  // Detector and floor tracker see the same three placements at the same times, so both enter the
  // samples with equal histories.
  for (int i = 0; i < 3; ++i) {
    place(state->tick++);
    state->detector->process(&state->frames[0], at(state->t));
    state->t += 0.5;
    (void)state->floor_tracker.update(state->grouped, state->floor_t);
    state->floor_t += 0.5;
  }

  Paths paths;
  paths.hub = [state, place, at] {
    place(state->tick);
    // The increment comes after place has read tick, so the jitter and the picture of one sample
    // use the same number.
    state->last = state->detector->process(&state->frames[state->tick++ % 2], at(state->t));
    state->t += 0.5;
    g_sink = g_sink + state->last.size();
  };
  paths.floor = [state, place] {
    place(state->tick);
    state->floor_reported = state->floor_tracker.update(state->grouped, state->floor_t).size();
    state->floor_t += 0.5;
    g_sink = g_sink + state->floor_reported;
  };
  paths.check = [state] {
    expect(state->last.size() == 1, "pack piece count gives one output");
    const json& detail = state->last[0].detail;
    // value() falls back to 0 when the key is absent, so a frame without tracking fails here,
    // before the next line reads "events".
    expect(detail.value("tracks_active", 0) == kPieces, "the ten pieces are tracked: " + detail.dump());
    expect(detail["events"].empty(), "no piece is counted");
    expect(state->floor_reported == kPieces, "the floor tracker reports the ten pieces");
  };
  return paths;
}

Paths pack_piece_keyframe(bool) {
  struct State {
    vision::DetectorFrame frame;
    std::string ready;  // the same picture at 960 x 540
    std::optional<std::string> last;
    std::size_t floor_size = 0;
  };
  auto state = std::make_shared<State>();
  state->frame = scene_frame(1920, 1080, 6);
  // The floor's picture is drawn at 960 x 540 directly, so its sample pays for the JPEG encoding
  // alone, with no scaling and no base64.
  const vision::DetectorFrame small = scene_frame(960, 540, 6);
  state->ready.assign(small.rgb.begin(), small.rgb.end());
  Paths paths;
  paths.hub = [state] {
    state->last = vision::keyframe_jpeg_b64(state->frame);
    g_sink = g_sink + (state->last ? state->last->size() : 0);
  };
  paths.floor = [state] {
    const auto jpeg = corvane::encode_rgb_jpeg(state->ready, 960, 540, 80);
    state->floor_size = jpeg ? jpeg->size() : 0;
    g_sink = g_sink + state->floor_size;
  };
  paths.check = [state] {
    expect(state->last.has_value(), "the keyframe is encoded");
    // check undoes the path step by step, from base64 to JPEG to pixels. Each dereference rests on
    // the expect before it.
    const auto jpeg = corvane::base64_decode(*state->last);
    expect(jpeg.has_value(), "the keyframe is base64");
    const auto image = corvane::decode_jpeg_rgb(*jpeg);
    expect(image && image->width == 960 && image->height == 540, "the keyframe is 960x540");
    expect(state->floor_size > 0, "the floor encodes");
  };
  return paths;
}

}  // namespace corvane::bench::inproc
