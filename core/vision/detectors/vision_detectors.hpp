#pragma once
// The detector contract of the vision runtime: every detector turns one camera's frames into
// outputs (event code, subject, confidence, JSON detail, active flag). The static manifests of the
// eight detectors, the catalogue, the factory and the parameter readers the detectors share live
// here too.
//
// Pure code: no I/O, no clock (time is the `now` a caller passes), no lock. A detector instance is
// owned by one camera's worker and used from one task at a time; manifests are built once, never
// change and may be read from any thread.
#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/pixel_buffer.hpp"

namespace corvane::vision {

struct DetectorManifest {
  nlohmann::json params_schema;   // {"properties": {...}, "type": "object"}
  nlohmann::json default_params;  // every key the detector reads, plus its event-policy keys
  std::string code;
  std::string name;
  std::string category;  // "device", "security" or "ops"
  std::vector<std::string> event_codes;
  std::string version;
  std::string pack_code;
  std::string pack_version;
  std::optional<std::string> license_note;  // absent for detectors without a model
  std::optional<std::string> model_id;      // absent for detectors without a model
  float sample_fps = 1.0f;
};

// One decoded camera frame: R, G, B bytes per pixel, rows top to bottom. `rgb` should hold
// width * height * 3 bytes; every reader checks that itself and never reads past `rgb`. Growing
// `rgb` without a fill value leaves the new bytes unset (see PixelBuffer).
struct DetectorFrame {
  PixelBuffer rgb;
  WallTime captured_at{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// An output's JSON detail, immutable once made: copies of an output share one value, so that a
// detector can hand back an unchanged output every frame without copying its JSON. Reads as the
// JSON value; a change goes through `edit()`, which gives this output a copy of its own first.
class OutputDetail {
 public:
  OutputDetail() = default;  // null
  OutputDetail(nlohmann::json value) : value_(std::make_shared<nlohmann::json>(std::move(value))) {}

  const nlohmann::json& get() const { return value_ ? *value_ : null_json(); }
  operator const nlohmann::json&() const { return get(); }
  const nlohmann::json& operator*() const { return get(); }
  const nlohmann::json* operator->() const { return &get(); }

  // The member `key`, or null when there is none (never inserts).
  const nlohmann::json& operator[](std::string_view key) const;
  const nlohmann::json& at(std::string_view key) const { return get().at(key); }
  bool contains(std::string_view key) const { return get().contains(key); }
  bool is_object() const { return get().is_object(); }
  bool is_null() const { return get().is_null(); }
  std::size_t size() const { return get().size(); }
  std::string dump() const { return get().dump(); }

  // This output's own copy of the value, to change.
  nlohmann::json& edit();
  // The value, to change in place, when no other output holds it any more; else null.
  nlohmann::json* sole();
  // Whether both outputs share one value (not merely equal ones).
  bool shares_with_for_tests(const OutputDetail& other) const { return value_ != nullptr && value_ == other.value_; }

  friend bool operator==(const OutputDetail& a, const OutputDetail& b) { return a.get() == b.get(); }
  friend bool operator==(const OutputDetail& a, const nlohmann::json& b) { return a.get() == b; }

 private:
  static const nlohmann::json& null_json();
  std::shared_ptr<nlohmann::json> value_;  // never changed while shared
};

std::ostream& operator<<(std::ostream& out, const OutputDetail& detail);

struct DetectorOutput {
  std::string event_code;
  std::string subject;  // empty when the detector has no subjects
  std::optional<float> confidence;
  OutputDetail detail;  // an object, or null
  bool active = false;
};

class Detector {
 public:
  virtual ~Detector() = default;
  // The same shared record on every call.
  virtual const DetectorManifest& manifest() const = 0;
  // Reads the detector's keys leniently (missing or mistyped: default; out of range: clamped);
  // never fails and never throws.
  virtual void configure(const nlohmann::json& params) = 0;
  // `frame` is null when the camera has no recent frame; `now` is the worker tick's UTC time.
  virtual std::vector<DetectorOutput> process(const DetectorFrame* frame, WallTime now) = 0;
};

// The eight manifests, each built once on first use.
const DetectorManifest& camera_offline_manifest();
const DetectorManifest& camera_occlusion_manifest();
const DetectorManifest& dock_door_open_manifest();
const DetectorManifest& intrusion_manifest();
const DetectorManifest& zone_activity_manifest();
const DetectorManifest& vehicle_presence_manifest();
const DetectorManifest& flow_counting_manifest();
const DetectorManifest& pack_piece_count_manifest();

// All eight, always in this order: camera_offline, camera_occlusion, dock_door_open, intrusion,
// zone_activity, vehicle_presence, flow_counting, pack_piece_count.
const std::array<const DetectorManifest*, 8>& detector_catalogue();

// The object-detection backend that model-based detectors share (defined with the ONNX engine).
class DetectionBackend;

// Where the model-based detectors get their backends. A missing function or a null result means
// that backend is not available; the detector is still built and reports it in its outputs.
struct DetectorLoaders {
  std::function<std::shared_ptr<DetectionBackend>(std::string_view model_id)> yolox_variant;
  std::function<std::shared_ptr<DetectionBackend>(std::string_view model_id)> picodet_or_ppyoloe;
  std::function<std::shared_ptr<DetectionBackend>()> intrusion;
};

// A new, unconfigured detector for a catalogue code matched byte for byte; null for any other code
// (and for the codes whose detectors are not built yet).
std::unique_ptr<Detector> create_detector(std::string_view code, const DetectorLoaders& loaders);

// ---- readers shared by the detectors ----

// A normalised region x, y, w, h.
struct RegionXywh {
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;

  bool operator==(const RegionXywh&) const = default;
};

// An object with numbers x, y, w, h (any JSON number kind) is a region when 0 <= x <= 1,
// 0 <= y <= 1, w > 0 and h > 0; w and h are then cut to 1 - x and 1 - y. Anything else: none.
std::optional<RegionXywh> xywh_to_box(const nlohmann::json& value);

struct PolygonPoint {
  float x = 0.0f;
  float y = 0.0f;

  bool operator==(const PolygonPoint&) const = default;
};

// One polygon: every element that is an array whose first two elements are numbers gives a point
// (further elements ignored), other elements are skipped; a value that is not an array: no points.
std::vector<PolygonPoint> read_polygon(const nlohmann::json& value);

// One grey byte (77 R + 150 G + 29 B) >> 8 per pixel of `channels` bytes (R, G, B first); an
// incomplete last pixel is ignored. Fewer than 3 channels: no pixels.
std::vector<std::uint8_t> rgb_to_luma(std::span<const std::uint8_t> pixels, unsigned channels);
// The same for `count` R, G, B pixels at `rgb` into `grey` (both hold at least that many): one row
// at a time, for readers that walk a frame without a grey copy of all of it.
void rgb_row_to_luma(const std::uint8_t* rgb, std::size_t count, std::uint8_t* grey);

// params[key] when it is a finite JSON number (unsigned, signed or fractional); else none, also
// when `params` is not an object.
std::optional<double> finite_number(const nlohmann::json& params, const char* key);

// A 32-bit value as the JSON number of its shortest decimal form (0.9f is written 0.9, not
// 0.8999999761581421); null when it is not finite.
nlohmann::json json_f32(float value);

// A JSON object from (key, value, key, value, ...) arguments, each value moved in once: a braced
// list of pairs first makes a two-element array of each pair and copies the values out of it.
inline void put_json_fields(nlohmann::json::object_t&) {}
template <class... Rest>
void put_json_fields(nlohmann::json::object_t& object, const char* key, nlohmann::json value, Rest&&... rest) {
  object.emplace(key, std::move(value));
  put_json_fields(object, std::forward<Rest>(rest)...);
}
template <class... Args>
nlohmann::json json_object_of(Args&&... args) {
  nlohmann::json out = nlohmann::json::object();
  put_json_fields(out.get_ref<nlohmann::json::object_t&>(), std::forward<Args>(args)...);
  return out;
}

// The output of a frame that could not be evaluated: empty subject, no confidence,
// detail {"reason": reason}, inactive.
DetectorOutput not_evaluated_output(std::string_view event_code, std::string_view reason);

}  // namespace corvane::vision
