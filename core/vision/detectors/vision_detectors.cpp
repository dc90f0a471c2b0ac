/*
 * Builds the static manifest of each detector, makes detectors from a code, and holds the JSON and
 * pixel helpers they share. The manifests are function-local statics assembled by `make`, and the
 * catalogue points to them. `create_detector` matches codes against its own list, so a new
 * detector needs an entry in both places. The parameter readers answer malformed input with
 * nothing or an empty list, which leaves the default to the caller. OutputDetail is copy-on-write:
 * reads share one value, and `edit` detaches a shared one before a change.
 */
#include "core/vision/detectors/vision_detectors.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <ostream>
#include <utility>

#include "core/vision/detectors/vision_detectors_counting.hpp"
#include "core/vision/detectors/vision_detectors_health.hpp"
#include "core/vision/detectors/vision_detectors_ops.hpp"
#include "core/vision/detectors/vision_detectors_pack_count.hpp"
#include "core/vision/detectors/vision_detectors_tracking.hpp"

namespace corvane::vision {

namespace {

using nlohmann::json;

// The engine that runs every model of the catalogue, named after each model's licence.
constexpr std::string_view kEngineNote = " / OpenCV DNN (Apache-2.0)";
constexpr std::string_view kVersion = "1.0.0";
constexpr std::string_view kPackCode = "vision-core";

json titled(std::string_view type, std::string_view title) { return json{{"type", type}, {"title", title}}; }

// A ranged schema entry; numbers keep the kind they are passed as (an integer or a decimal).
template <typename T>
json ranged(std::string_view type, T minimum, T maximum, T fallback, std::string_view title) {
  // One T for all three numbers means they must share a type: mixing 10 with 0.2 does not compile,
  // and 5, 120, 40 under type "number" are written as integers.
  return json{{"type", type}, {"minimum", minimum}, {"maximum", maximum}, {"default", fallback}, {"title", title}};
}

json with_default(std::string_view type, std::string_view fallback, std::string_view title) {
  return json{{"type", type}, {"default", fallback}, {"title", title}};
}

json object_schema(json properties) { return json{{"type", "object"}, {"properties", std::move(properties)}}; }

// Fills in what the manifests have in common. Defaults arrive twice, as `default` in the schema
// and as values in `defaults`, and nothing here compares them, so change both together.
DetectorManifest make(std::string_view code, std::string_view name, std::string_view category,
                      std::vector<std::string> event_codes, std::string_view pack_version,
                      std::optional<std::string> model_id, std::optional<std::string> model_licence, float sample_fps,
                      json schema, json defaults) {
  DetectorManifest m;
  m.params_schema = std::move(schema);
  m.default_params = std::move(defaults);
  m.code = code;
  m.name = name;
  m.category = category;
  m.event_codes = std::move(event_codes);
  m.version = kVersion;
  m.pack_code = kPackCode;
  m.pack_version = pack_version;
  // Without a licence the note stays absent. "YOLOX-S (Apache-2.0)" becomes "YOLOX-S (Apache-2.0)
  // / OpenCV DNN (Apache-2.0)".
  if (model_licence) m.license_note = *model_licence + std::string(kEngineNote);
  m.model_id = std::move(model_id);
  m.sample_fps = sample_fps;
  return m;
}

json min_confidence_entry() { return ranged("number", 0.1, 0.95, 0.5, "置信度阈值"); }

}  // namespace

// The static is built on the first call, which the language guards against concurrent first calls;
// the other manifests work the same way. `default_params` also carries keys that the schema leaves
// out, here the last three.
const DetectorManifest& camera_offline_manifest() {
  static const DetectorManifest manifest =
      make("camera_offline", "摄像头离线检测", "device", {"camera_offline", "nvr_offline", "link_unstable"}, "1.0.0",
           std::nullopt, std::nullopt, 1.0f,
           object_schema({{"threshold_s", ranged("integer", 30, 300, 60, "离线判定阈值（秒）")}}),
           json{{"threshold_s", 60}, {"persistence_s", 60}, {"recovery_hold_s", 10}, {"aggregation_window_s", 300}});
  return manifest;
}

const DetectorManifest& camera_occlusion_manifest() {
  static const DetectorManifest manifest = make(
      "camera_occlusion", "摄像头遮挡检测", "device", {"camera_occlusion"}, "1.0.0", std::nullopt, std::nullopt, 1.0f,
      object_schema({{"ratio_threshold", ranged("number", 0.5, 0.9, 0.7, "遮挡面积比阈值")},
                     {"duration_s", ranged("integer", 10, 120, 30, "持续时长（秒）")}}),
      json{{"ratio_threshold", 0.7},
           {"duration_s", 30},
           {"persistence_s", 30},
           {"recovery_hold_s", 30},
           {"aggregation_window_s", 300}});
  return manifest;
}

// `threshold_min` is in minutes and `persistence_s` in seconds; the defaults agree, as 15 x 60 =
// 900. `open_score` and `close_score` have defaults but no schema entry.
const DetectorManifest& dock_door_open_manifest() {
  static const DetectorManifest manifest =
      make("dock_door_open", "月台门久开检测", "ops", {"dock_door_open"}, "1.0.0", std::nullopt, std::nullopt, 1.0f,
           object_schema({{"door_ref", titled("string", "月台门标识（如 DOCK-02）")},
                          {"roi", titled("object", "门区 ROI（归一化矩形）")},
                          {"baseline_blocks", titled("array", "门关闭基线（分块亮度，capture_baseline 产出）")},
                          {"threshold_min", ranged("integer", 5, 60, 15, "久开阈值（分钟）")}}),
           json{{"threshold_min", 15},
                {"persistence_s", 900},
                {"recovery_hold_s", 30},
                {"aggregation_window_s", 1800},
                {"open_score", 0.18},
                {"close_score", 0.1}});
  return manifest;
}

// The schema has no `model_id` entry, unlike the other model-based detectors: `create_detector`
// hands this one a backend rather than the loaders.
const DetectorManifest& intrusion_manifest() {
  static const DetectorManifest manifest = make(
      "intrusion", "闭仓闯入检测", "security", {"intrusion"}, "1.0.0", "yolox_nano", "YOLOX-Nano (Apache-2.0)", 5.0f,
      object_schema({{"roi", titled("object", "监控区域 ROI（归一化矩形，缺省全帧）")},
                     {"min_confidence", min_confidence_entry()},
                     {"persist_s", ranged("integer", 1, 10, 3, "持续时长（秒）")}}),
      json{{"min_confidence", 0.5},
           {"persist_s", 3},
           {"persistence_s", 3},
           {"recovery_hold_s", 10},
           {"aggregation_window_s", 1800}});
  return manifest;
}

const DetectorManifest& zone_activity_manifest() {
  static const DetectorManifest manifest =
      make("zone_activity", "人员区域活动检测（安保/通道组）", "security",
           {"sec_1", "sec_2", "sec_3", "thf_1", "ops_1"}, "1.2.0", "yolox_s", "YOLOX-S (Apache-2.0)", 2.0f,
           object_schema({{"model_id", with_default("string", "yolox_s", "检测模型档（缺失按 S→Nano 降级）")},
                          {"min_confidence", min_confidence_entry()},
                          {"zones", titled("array", "区域集：{id, kind(restricted|high_value|aisle|generic), roi}")},
                          {"loiter_threshold_s", ranged("integer", 30, 3600, 300, "徘徊判定时长（秒）")},
                          {"loiter_radius", ranged("number", 0.01, 0.5, 0.08, "徘徊位移半径（归一化）")},
                          {"dwell_threshold_s", ranged("integer", 10, 3600, 120, "高价值区逗留阈值（秒）")},
                          {"block_threshold_s", ranged("integer", 10, 3600, 60, "通道堵塞占用阈值（秒）")}}),
           json{{"model_id", "yolox_s"},
                {"min_confidence", 0.5},
                {"loiter_threshold_s", 300},
                {"loiter_radius", 0.08},
                {"dwell_threshold_s", 120},
                {"block_threshold_s", 60},
                {"persistence_s", 5},
                {"recovery_hold_s", 10},
                {"aggregation_window_s", 1800}});
  return manifest;
}

const DetectorManifest& vehicle_presence_manifest() {
  static const DetectorManifest manifest =
      make("vehicle_presence", "车辆在位检测（月台组）", "ops", {"ops_6", "ops_3", "ops_4"}, "1.2.0", "yolox_s",
           "YOLOX-S (Apache-2.0)", 1.0f,
           object_schema({{"model_id", with_default("string", "yolox_s", "检测模型档（缺失按 S→Nano 降级）")},
                          {"min_confidence", min_confidence_entry()},
                          {"zones", titled("array", "区域集：{id, kind(dock|yard), roi}")}}),
           json{{"model_id", "yolox_s"},
                {"min_confidence", 0.5},
                {"persistence_s", 5},
                {"recovery_hold_s", 15},
                {"aggregation_window_s", 1800}});
  return manifest;
}

// The licence text stays general, as `model_id` can select another model. `lines` starts empty, so
// with the defaults alone the detector reports zero totals.
const DetectorManifest& flow_counting_manifest() {
  static const DetectorManifest manifest =
      make("flow_counting", "人车流量计数（越线计数）", "ops", {"count_person", "count_vehicle"}, "1.2.0", "yolox_s",
           "检测模型（Apache-2.0，见注册表）", 2.0f,
           object_schema(
               {{"model_id",
                 with_default("string", "yolox_s", "检测模型档（可换任一在册 COCO 检测件；缺失按 YOLOX-S→Nano 降级）")},
                {"min_confidence", min_confidence_entry()},
                {"lines", titled("array", "计数线集：{id, a:[x,y], b:[x,y]}（归一化坐标，方向由 a→b 定义正侧）")}}),
           json{{"model_id", "yolox_s"},
                {"min_confidence", 0.5},
                {"lines", json::array()},
                {"persistence_s", 5},
                {"recovery_hold_s", 10},
                {"aggregation_window_s", 1800}});
  return manifest;
}

const DetectorManifest& pack_piece_count_manifest() {
  // A lambda builds this one, since `zones` needs its nested `properties` added before it is moved
  // into the schema.
  static const DetectorManifest manifest = [] {
    json zones = titled("object", "ROI 三区（归一化多边形，三区缺一不启动计数）");
    zones["properties"] = json{{"box", titled("array", "箱内区")},
                               {"table", titled("array", "台面待放区")},
                               {"consumables", titled("array", "耗材区")}};
    return make(
        "pack_piece_count", "装箱件数检测（放入/取出计数）", "ops", {"pack_piece_count"}, "1.2.0", "yolox_s",
        "检测模型（Apache-2.0，见注册表）", 2.0f,
        object_schema(
            {{"model_id",
              with_default("string", "yolox_s", "检测模型档（可换任一在册通用检测件；缺失按 YOLOX-S→Nano 降级）")},
             {"min_confidence", min_confidence_entry()},
             // 10 is written as an integer, the other numbers of this entry as decimals.
             {"dwell_s", json{{"type", "number"},
                              {"minimum", 0.2},
                              {"maximum", 10},
                              {"default", 1.0},
                              {"title", "收口停留阈值（秒）：进/出箱持续达此时长才收口计数"}}},
             {"calibration_version", titled("string", "ROI 标定版本（与云端台位配置对账）")},
             {"zones", std::move(zones)},
             {"reference_signature", titled("array", "标定参考帧签名（8×8 块平均亮度，画面偏移侦测用）")},
             {"drift_threshold", ranged("number", 5, 120, 40, "标定漂移阈值（签名平均绝对差，持续超限判标定失效）")}}),
        json{{"model_id", "yolox_s"},
             {"min_confidence", 0.5},
             {"dwell_s", 1.0},
             {"zones", {{"box", json::array()}, {"table", json::array()}, {"consumables", json::array()}}},
             {"persistence_s", 5},
             {"recovery_hold_s", 10},
             {"aggregation_window_s", 1800}});
  }();
  return manifest;
}

const std::array<const DetectorManifest*, 8>& detector_catalogue() {
  static const std::array<const DetectorManifest*, 8> catalogue = {
      &camera_offline_manifest(), &camera_occlusion_manifest(), &dock_door_open_manifest(),
      &intrusion_manifest(),      &zone_activity_manifest(),    &vehicle_presence_manifest(),
      &flow_counting_manifest(),  &pack_piece_count_manifest()};
  return catalogue;
}

// Codes are compared exactly, so a different case or a stray space gives null. The detectors that
// take `loaders` receive the functions, not a loaded model.
std::unique_ptr<Detector> create_detector(std::string_view code, const DetectorLoaders& loaders) {
  if (code == "camera_occlusion") return std::make_unique<CameraOcclusionDetector>();
  if (code == "camera_offline") return std::make_unique<CameraOfflineDetector>();
  if (code == "dock_door_open") return std::make_unique<DockDoorDetector>();
  // An empty std::function throws when called, hence the test; the detector is then built with a
  // null backend.
  if (code == "intrusion")
    return std::make_unique<IntrusionDetector>(loaders.intrusion ? loaders.intrusion() : nullptr);
  if (code == "vehicle_presence") return std::make_unique<VehiclePresenceDetector>(loaders);
  if (code == "zone_activity") return std::make_unique<ZoneActivityDetector>(loaders);
  if (code == "flow_counting") return std::make_unique<FlowCountingDetector>(loaders);
  if (code == "pack_piece_count") return std::make_unique<PackPieceCountDetector>(loaders);
  return nullptr;
}

// Integers are widened to double, so 3 and 3.0 read alike. Refusing NaN matters to callers that
// clamp the result, as `FlowCountingDetector::configure` does: std::clamp would let NaN through.
std::optional<double> finite_number(const json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<RegionXywh> xywh_to_box(const json& value) {
  if (!value.is_object()) return std::nullopt;
  double member[4];
  const char* names[4] = {"x", "y", "w", "h"};
  for (int i = 0; i < 4; ++i) {
    const auto it = value.find(names[i]);
    if (it == value.end() || !it->is_number()) return std::nullopt;
    member[i] = it->get<double>();
  }
  const auto [x, y, w, h] = member;
  // Written so that NaN fails every test.
  if (!(x >= 0.0 && x <= 1.0 && y >= 0.0 && y <= 1.0 && w > 0.0 && h > 0.0)) return std::nullopt;
  // Cuts the region at the right and bottom edges: x 0.75 with w 0.5 gives w 0.25. An x of exactly
  // 1 passes the test above and gives w 0, so a returned region can have no area.
  return RegionXywh{x, y, std::min(w, 1.0 - x), std::min(h, 1.0 - y)};
}

// Coordinates are not checked against 0 to 1, and the result may have fewer than three points, so
// the caller must judge whether it forms a polygon. [[0.1, 0.2], [0.5], [0.3, 0.4, 9]] gives (0.1,
// 0.2) and (0.3, 0.4).
std::vector<PolygonPoint> read_polygon(const json& value) {
  std::vector<PolygonPoint> points;
  if (!value.is_array()) return points;
  for (const auto& element : value) {
    if (!element.is_array() || element.size() < 2 || !element[0].is_number() || !element[1].is_number()) continue;
    points.push_back({element[0].get<float>(), element[1].get<float>()});
  }
  return points;
}

std::vector<std::uint8_t> rgb_to_luma(std::span<const std::uint8_t> pixels, unsigned channels) {
  std::vector<std::uint8_t> luma;
  if (channels < 3) return luma;
  const std::size_t count = pixels.size() / channels;
  luma.resize(count);
  if (channels == 3) {
    rgb_row_to_luma(pixels.data(), count, luma.data());
    return luma;
  }
  const std::uint8_t* p = pixels.data();
  for (std::size_t i = 0; i < count; ++i, p += channels) {
    // The same formula as in `rgb_row_to_luma`, with a step of `channels` bytes so that bytes
    // after the third are skipped. Change both together, or frames with 3 and 4 channels would get
    // different greys.
    luma[i] = static_cast<std::uint8_t>((77u * p[0] + 150u * p[1] + 29u * p[2]) >> 8);
  }
  return luma;
}

// The weights add up to 256, so the shift by 8 divides by their sum and the result fits a byte:
// white gives 255, and (200, 100, 50) gives 31850 >> 8 = 124. The fraction is dropped.
void rgb_row_to_luma(const std::uint8_t* rgb, std::size_t count, std::uint8_t* grey) {
  for (std::size_t i = 0; i < count; ++i, rgb += 3) {
    grey[i] = static_cast<std::uint8_t>((77u * rgb[0] + 150u * rgb[1] + 29u * rgb[2]) >> 8);
  }
}

json json_f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The shortest digits that give the float back, read as a double: format_f32's digits, parsed
  // without a string or a locale.
  char buffer[64];
  // 64 bytes hold any float in this form (sign, at most nine digits, point, exponent), so the
  // error code is not tested. 0.9f is written as 9e-01 and read back as the double 0.9.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  double out = 0.0;
  std::from_chars(buffer, written.ptr, out, std::chars_format::scientific);
  return out;
}

const json& OutputDetail::null_json() {
  static const json null;
  return null;
}

// A value that is not an object counts as having no members. The reference points into the shared
// value, so it is good only while an output holds that value and nobody edits it.
const json& OutputDetail::operator[](std::string_view key) const {
  const json& value = get();
  if (!value.is_object()) return null_json();
  const auto it = value.find(key);
  return it == value.end() ? null_json() : *it;
}

// Leaves other holders untouched: if two outputs share {"a": 1} and one is edited, it gets a new
// copy and the other still reads {"a": 1}. An empty detail gets a JSON null of its own, which
// turns into an object on the first keyed assignment. Do not write through the reference after
// copying the output, as the copy shares the value.
json& OutputDetail::edit() {
  if (json* own = sole()) return *own;
  value_ = std::make_shared<json>(get());
  return *value_;
}

// A count of 1 means this object holds the only share, so another can appear only by copying this
// very object; callers must not let that happen at the same time.
json* OutputDetail::sole() {
  if (!value_ || value_.use_count() != 1) return nullptr;
  // The last other holder let go with a release; this orders its reads before our writes.
  std::atomic_thread_fence(std::memory_order_acquire);
  return value_.get();
}

std::ostream& operator<<(std::ostream& out, const OutputDetail& detail) { return out << detail.get(); }

DetectorOutput not_evaluated_output(std::string_view event_code, std::string_view reason) {
  DetectorOutput out;
  out.event_code = event_code;
  // Makes the detail an object, so that a caller can add members through `edit`, as the counting
  // detector does with `error`. `active` and `confidence` keep their defaults.
  out.detail = json{{"reason", reason}};
  return out;
}

}  // namespace corvane::vision
