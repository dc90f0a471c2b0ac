// The model-free detectors with any parameters, frame sizes and bytes: configure and process never
// throw, nothing reads past the frame's bytes (the bytes sit in a buffer of exactly their size), and
// every output keeps its shape.
//
// Input: width (2 bytes), height (2 bytes), parameter text length (2 bytes), tick step in seconds
// (1 signed byte), flags (1 byte: 1 no frame, 2 sizes times 65536, 4 sizes swapped after the first
// tick), then the parameter text, then the frame's bytes.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/vision/vision_detectors.hpp"
#include "core/vision/vision_detectors_health.hpp"
#include "core/vision/vision_detectors_ops.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using corvane::vision::DetectorFrame;
using corvane::vision::DetectorOutput;
using nlohmann::json;

std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

void check_offline(const std::vector<DetectorOutput>& out) {
  FUZZ_CHECK(out.size() == 2, "camera_offline gives two outputs");
  FUZZ_CHECK(out[0].event_code == "camera_offline" && out[1].event_code == "link_unstable", "offline codes");
  for (const auto& o : out) {
    FUZZ_CHECK(o.detail.is_object() && o.detail.size() == 4, "offline detail has four members");
    const json& outage = o.detail["outage_s"];
    FUZZ_CHECK(outage.is_null() || outage.is_number_unsigned(), "outage_s is never negative");
    FUZZ_CHECK(!o.confidence, "offline has no confidence");
  }
  FUZZ_CHECK(!(out[0].active && out[1].active), "offline and unstable are never both active");
}

void check_occlusion(const std::vector<DetectorOutput>& out) {
  FUZZ_CHECK(out.size() == 1 && out[0].event_code == "camera_occlusion", "one occlusion output");
  const DetectorOutput& o = out[0];
  if (o.confidence) {
    FUZZ_CHECK(*o.confidence >= 0.0f && *o.confidence <= 1.0f, "flat ratio is a share");
    const json& mean = o.detail["mean_luma"];
    FUZZ_CHECK(mean.is_number() && mean.get<double>() >= 0.0 && mean.get<double>() <= 255.0, "mean luma is a grey value");
  }
}

void check_door(const std::vector<DetectorOutput>& out, const corvane::vision::DockDoorDetector& door) {
  FUZZ_CHECK(out.size() == 1 && out[0].event_code == "dock_door_open", "one door output");
  FUZZ_CHECK(out[0].subject == door.door_ref(), "the subject is the door reference");
  const json& state = out[0].detail["door_state"];
  if (state == "unknown") {
    FUZZ_CHECK(!out[0].active && !out[0].confidence, "a frame not evaluated is inactive");
  } else {
    FUZZ_CHECK(state == (door.open() ? "open" : "closed") && out[0].active == door.open(), "active is the door state");
  }
  FUZZ_CHECK(door.close_score() < door.open_score(), "close stays below open");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint32_t width = read16(data);
  std::uint32_t height = read16(data + 2);
  const std::size_t text_size = std::min<std::size_t>(read16(data + 4), size - 8);
  const auto step = static_cast<std::int8_t>(data[6]);
  const std::uint8_t flags = data[7];
  const std::string_view text(reinterpret_cast<const char*>(data + 8), text_size);
  if (flags & 2) {
    width *= 65536u;
    height *= 65536u;
  }

  json params;
  if (auto parsed = corvane::codec::parse_json(text)) params = std::move(*parsed);

  DetectorFrame frame;
  frame.rgb.assign(data + 8 + text_size, data + size);
  frame.rgb.shrink_to_fit();
  frame.width = width;
  frame.height = height;
  const DetectorFrame* seen = (flags & 1) ? nullptr : &frame;

  try {
    corvane::vision::CameraOfflineDetector offline;
    corvane::vision::CameraOcclusionDetector occlusion;
    corvane::vision::DockDoorDetector door;
    offline.configure(params);
    occlusion.configure(params);
    door.configure(params);

    corvane::WallTime now{std::chrono::seconds{1'700'000'000}};
    for (int tick = 0; tick < 4; ++tick) {
      const DetectorFrame* f = tick == 2 ? nullptr : seen;
      if (tick == 3 && (flags & 4)) std::swap(frame.width, frame.height);
      check_offline(offline.process(f, now));
      check_occlusion(occlusion.process(f, now));
      check_door(door.process(f, now), door);
      now += std::chrono::seconds{step} * (tick + 1) * 7;
    }

    const auto region = corvane::vision::xywh_to_box(params.is_object() && params.contains("roi") ? params["roi"] : json());
    if (region) {
      FUZZ_CHECK(region->w > 0.0 || region->x == 1.0, "a region keeps a width unless it starts on the border");
      FUZZ_CHECK(region->w <= 1.0 - region->x && region->h <= 1.0 - region->y, "a region is cut to the frame");
    }
    const auto blocks = corvane::vision::door_block_brightness(frame, region.value_or(corvane::vision::RegionXywh{0, 0, 1, 1}));
    if (blocks) {
      for (const double v : *blocks) FUZZ_CHECK(v >= 0.0 && v <= 255.0, "a block is a grey value");
    }
    FUZZ_CHECK(corvane::vision::rgb_to_luma(frame.rgb, 3).size() == frame.rgb.size() / 3, "one grey byte per pixel");
    (void)corvane::vision::read_polygon(params);
  } catch (...) {
    FUZZ_CHECK(false, "the detectors never throw");
  }
  return 0;
}
