// The detectors with any parameters, frame sizes and bytes: configure and process never throw,
// nothing reads past the frame's bytes (the bytes sit in a buffer of exactly their size), and every
// output keeps its shape. The intrusion detector reads detections made from the frame's bytes
// (tests/fakes/fake_detection_backend); the YOLOX letterbox reads the frame and the YOLOX decoding
// reads the bytes as output rows.
//
// Input: width (2 bytes), height (2 bytes), parameter text length (2 bytes), tick step in seconds
// (1 signed byte), flags (1 byte: 1 no frame, 2 sizes times 65536, 4 sizes swapped after the first
// tick), then the parameter text, then the frame's bytes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/vision/detectors/vision_detectors.hpp"
#include "core/vision/detectors/vision_detectors_health.hpp"
#include "core/vision/detectors/vision_detectors_ops.hpp"
#include "core/vision/detectors/yolox_backend.hpp"
#include "tests/fakes/fake_detection_backend.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using corvane::vision::DetectorFrame;
using corvane::vision::DetectorOutput;
using nlohmann::json;

// Low byte first: 0x34 0x12 reads as 0x1234. Both bytes must exist, which the entry point's size
// check ensures for its three calls.
std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

void check_offline(const std::vector<DetectorOutput>& out) {
  FUZZ_CHECK(out.size() == 2, "camera_offline gives two outputs");
  FUZZ_CHECK(out[0].event_code == "camera_offline" && out[1].event_code == "link_unstable", "offline codes");
  for (const auto& o : out) {
    FUZZ_CHECK(o.detail.is_object() && o.detail.size() == 4, "offline detail has four members");
    const json& outage = o.detail["outage_s"];
    // is_number_unsigned looks at the stored JSON type, so a signed 5 would fail here just as -5
    // does. The rule matters because the tick step can be negative and move the clock backwards.
    FUZZ_CHECK(outage.is_null() || outage.is_number_unsigned(), "outage_s is never negative");
    FUZZ_CHECK(!o.confidence, "offline has no confidence");
  }
  FUZZ_CHECK(!(out[0].active && out[1].active), "offline and unstable are never both active");
}

void check_occlusion(const std::vector<DetectorOutput>& out) {
  FUZZ_CHECK(out.size() == 1 && out[0].event_code == "camera_occlusion", "one occlusion output");
  const DetectorOutput& o = out[0];
  // Without a confidence nothing more is asked of the detail, so mean_luma is read only for an
  // output that has one.
  if (o.confidence) {
    FUZZ_CHECK(*o.confidence >= 0.0f && *o.confidence <= 1.0f, "flat ratio is a share");
    const json& mean = o.detail["mean_luma"];
    FUZZ_CHECK(mean.is_number() && mean.get<double>() >= 0.0 && mean.get<double>() <= 255.0,
               "mean luma is a grey value");
  }
}

// `door` has to be the detector that has just produced `out`, before another process call, since
// the output is compared with its current state.
void check_door(const std::vector<DetectorOutput>& out, const corvane::vision::DockDoorDetector& door) {
  FUZZ_CHECK(out.size() == 1 && out[0].event_code == "dock_door_open", "one door output");
  FUZZ_CHECK(out[0].subject == door.door_ref(), "the subject is the door reference");
  const json& state = out[0].detail["door_state"];
  if (state == "unknown") {
    FUZZ_CHECK(!out[0].active && !out[0].confidence, "a frame not evaluated is inactive");
  } else {
    FUZZ_CHECK(state == (door.open() ? "open" : "closed") && out[0].active == door.open(), "active is the door state");
  }
  // Strictly below, whatever scores the parameters asked for: equal limits would leave no gap
  // between opening and closing.
  FUZZ_CHECK(door.close_score_for_tests() < door.open_score_for_tests(), "close stays below open");
}

// Detections from the bytes, 6 a detection: label, x1, y1, x2, y2, confidence (each / 255).
std::vector<corvane::vision::BackendDetection> detections_of(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kLabels[] = {"person", "bicycle", "car", "motorcycle",
                                                 "bus",    "truck",   "dog", "Person"};
  std::vector<corvane::vision::BackendDetection> out;
  // Stops at 64 detections and ignores a tail shorter than 6 bytes: 13 bytes give two detections
  // and leave one byte over.
  for (std::size_t i = 0; i + 6 <= bytes.size() && out.size() < 64; i += 6) {
    const auto v = [&](std::size_t k) { return static_cast<float>(bytes[i + k]) / 255.0f; };
    // The first byte only picks a label, modulo 8. The corners are not put in order: 10, 255, 0,
    // 0, 255, 128 is a "car" with box {1, 0, 0, 1}, whose x1 exceeds x2, and a confidence of about
    // 0.5.
    out.push_back({std::string(kLabels[bytes[i] % std::size(kLabels)]), {v(1), v(2), v(3), v(4)}, v(5)});
  }
  return out;
}

void check_intrusion(const std::vector<DetectorOutput>& out, const corvane::vision::IntrusionDetector& detector) {
  FUZZ_CHECK(out.size() == 1 && out[0].event_code == "intrusion" && out[0].subject.empty(), "one intrusion output");
  const DetectorOutput& o = out[0];
  FUZZ_CHECK(o.active == o.confidence.has_value(), "a confidence exactly when active");
  if (!o.detail.contains("objects")) {
    FUZZ_CHECK(!o.active && o.detail.contains("reason"), "a frame not evaluated is inactive");
    return;
  }
  const json& objects = o.detail["objects"];
  FUZZ_CHECK(objects.is_array() && o.active == !objects.empty(), "active when an object is kept");
  const auto& roi = detector.roi();
  for (const json& object : objects) {
    const auto& label = object["class"].get_ref<const std::string&>();
    FUZZ_CHECK(std::ranges::find(corvane::vision::kIntrusionLabels, label) != corvane::vision::kIntrusionLabels.end(),
               "only intrusion labels");
    FUZZ_CHECK(object["confidence"].get<double>() >= detector.min_confidence() - 1e-6, "nothing under the threshold");
    // Reading the optional relies on the checks above: an object in the list means active, and
    // active means a confidence is set. The 1e-6 leaves room for rounding between float and
    // double.
    FUZZ_CHECK(object["confidence"].get<double>() <= *o.confidence + 1e-6, "the confidence is the highest kept");
    if (roi) {
      const json& b = object["bbox"];
      // Only the centre has to lie in the region, not the whole box: x from 0.2 to 0.6 has its
      // centre at 0.4 and fits a region from 0.3 to 0.5.
      const double cx = (b[0].get<double>() + b[2].get<double>()) / 2;
      const double cy = (b[1].get<double>() + b[3].get<double>()) / 2;
      FUZZ_CHECK(
          cx >= roi->x - 1e-6 && cx <= roi->x + roi->w + 1e-6 && cy >= roi->y - 1e-6 && cy <= roi->y + roi->h + 1e-6,
          "a kept centre lies in the region");
    }
  }
  FUZZ_CHECK(detector.min_confidence() >= 0.1f && detector.min_confidence() <= 0.95f, "the threshold is clamped");
}

void check_yolox(const DetectorFrame& frame) {
  const auto tensor = corvane::vision::yolox_letterbox(frame, 32);
  if (tensor) {
    const auto& values = std::get<std::vector<float>>(tensor->data);
    FUZZ_CHECK(values.size() == 3 * 32 * 32, "the letterbox fills the input");
    for (const float v : values) FUZZ_CHECK(v >= 0.0f && v <= 1.0f, "input values are bytes / 255");
  } else {
    // No tensor is accepted only for an empty side or too few whole pixels. The product is taken
    // in 64 bits, because 65536 * 65536 would wrap to 0 in 32 bits and make a short frame look
    // complete.
    FUZZ_CHECK(
        frame.width == 0 || frame.height == 0 || frame.rgb.size() / 3 < std::uint64_t{frame.width} * frame.height,
        "a complete frame is letterboxed");
  }
  // The bytes as output rows at S 64 (84 rows at most).
  std::vector<float> rows(frame.rgb.size() / sizeof(float));
  // Copied rather than cast, since the bytes need not be aligned for float; up to 3 trailing bytes
  // are dropped. The values can be NaN or infinite. An empty vector may have a null data pointer,
  // which memcpy must not get.
  if (!rows.empty()) std::memcpy(rows.data(), frame.rgb.data(), rows.size() * sizeof(float));
  const auto candidates = corvane::vision::yolox_grid_candidates(rows, 64);
  // A row is 85 floats and a partial row does not count: 1000 bytes make 250 floats, so 2
  // candidates with 80 floats left over.
  FUZZ_CHECK(candidates.size() <= 84 && candidates.size() == std::min<std::size_t>(84, rows.size() / 85),
             "one candidate per whole row of the grid");
  const auto found = corvane::vision::yolox_decode_candidates(
      candidates, corvane::vision::yolox_frame_extent(64, 640, 480), corvane::vision::kYoloxScoreThreshold);
  for (const auto& d : found) {
    // Comparisons with NaN are false, so a NaN confidence fails here and a NaN box edge fails in
    // the next check.
    FUZZ_CHECK(d.confidence >= corvane::vision::kYoloxScoreThreshold, "nothing under the threshold");
    for (const float v : d.box) FUZZ_CHECK(v >= 0.0f && v <= 1.0f, "boxes are clamped");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint32_t width = read16(data);
  std::uint32_t height = read16(data + 2);
  // The length is cut to what is left after the 8 header bytes: with 20 bytes in all and a stated
  // length of 500, the text gets 12 and the frame none. The early return keeps size - 8 from
  // wrapping.
  const std::size_t text_size = std::min<std::size_t>(read16(data + 4), size - 8);
  const auto step = static_cast<std::int8_t>(data[6]);
  const std::uint8_t flags = data[7];
  const std::string_view text(reinterpret_cast<const char*>(data + 8), text_size);
  if (flags & 2) {
    // Fits in 32 bits, as the largest side is 65535 * 65536 = 4294901760. Such sizes make a width
    // * height taken in 32 bits wrap.
    width *= 65536u;
    height *= 65536u;
  }

  json params;
  // Text that does not parse leaves params null, and the detectors are configured with that too.
  if (auto parsed = corvane::codec::parse_json(text)) params = std::move(*parsed);

  DetectorFrame frame;
  frame.rgb.assign(data + 8 + text_size, data + size);
  frame.rgb.shrink_to_fit();
  frame.width = width;
  frame.height = height;
  const DetectorFrame* seen = (flags & 1) ? nullptr : &frame;

  try {
    // One set of detectors serves all four ticks, so state kept from one frame meets the next
    // frame, the gap and the changed sizes.
    corvane::vision::CameraOfflineDetector offline;
    corvane::vision::CameraOcclusionDetector occlusion;
    corvane::vision::DockDoorDetector door;
    offline.configure(params);
    occlusion.configure(params);
    door.configure(params);
    auto backend = std::make_shared<corvane::testing::FakeDetectionBackend>();
    corvane::vision::IntrusionDetector intrusion(backend);
    intrusion.configure(params);
    backend->answer(detections_of(frame.rgb));
    // Picks some inputs by frame length, such as 3, 10 or 17 bytes, to run the intrusion detector
    // against a failing backend.
    if (frame.rgb.size() % 7 == 3) backend->fail_with("scripted");

    corvane::WallTime now{std::chrono::seconds{1'700'000'000}};
    for (int tick = 0; tick < 4; ++tick) {
      // The third tick never has a frame, so a detector that was being fed sees the picture vanish
      // and come back.
      const DetectorFrame* f = tick == 2 ? nullptr : seen;
      // The swap comes just before the fourth tick and stays in force for the region, block and
      // letterbox checks after the loop.
      if (tick == 3 && (flags & 4)) std::swap(frame.width, frame.height);
      check_offline(offline.process(f, now));
      check_occlusion(occlusion.process(f, now));
      check_door(door.process(f, now), door);
      check_intrusion(intrusion.process(f, now), intrusion);
      // The gaps grow: a step of 1 puts the ticks at 0, 7, 21 and 42 seconds, and a step of -1 at
      // 0, -7, -21 and -42.
      now += std::chrono::seconds{step} * (tick + 1) * 7;
    }

    // The is_object test comes first because indexing an array by a name would throw.
    const auto region =
        corvane::vision::xywh_to_box(params.is_object() && params.contains("roi") ? params["roi"] : json());
    if (region) {
      FUZZ_CHECK(region->w > 0.0 || region->x == 1.0, "a region keeps a width unless it starts on the border");
      // For example, a region that starts at x 0.75 may be at most 0.25 wide, and one that starts
      // at 1 has no width left.
      FUZZ_CHECK(region->w <= 1.0 - region->x && region->h <= 1.0 - region->y, "a region is cut to the frame");
    }
    // Without a usable region the whole frame is taken, so the block code runs for every input.
    const auto blocks =
        corvane::vision::door_block_brightness(frame, region.value_or(corvane::vision::RegionXywh{0, 0, 1, 1}));
    if (blocks) {
      for (const double v : *blocks) FUZZ_CHECK(v >= 0.0 && v <= 255.0, "a block is a grey value");
    }
    FUZZ_CHECK(corvane::vision::rgb_to_luma(frame.rgb, 3).size() == frame.rgb.size() / 3, "one grey byte per pixel");
    (void)corvane::vision::read_polygon(params);
    check_yolox(frame);
  } catch (...) {
    FUZZ_CHECK(false, "the detectors never throw");
  }
  return 0;
}
