#pragma once
// Counting pieces put into and taken out of a carton on a packing bench. Three polygon zones are
// drawn on the picture (the carton "box", the bench "table", the packing "consumables"); the
// session follows the tracker's tracks frame by frame, counts a piece "in" once it has stayed in
// the box for the dwell time and "out" once it has stayed outside as long, and records every
// circumstance that makes the count untrustworthy as a reason.
//
// A session is a plain value owned by its detector, used from the detector's worker; no clock, no
// I/O. Times are seconds (the detector passes whole seconds since the Unix epoch).
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/vision/detectors/vision_detectors.hpp"
#include "core/vision/detectors/vision_onnx_decode.hpp"
#include "core/vision/detectors/vision_tracker.hpp"

namespace corvane::vision {

enum class PackZone : std::uint8_t { Box = 0, Table = 1, Consumables = 2, Outside = 3 };
std::string_view pack_zone_name(PackZone zone);

using Polygon = std::vector<PolygonPoint>;

// Even-odd rule in 32-bit floats; fewer than 3 points contain nothing.
bool polygon_contains(const Polygon& polygon, float x, float y);

// Intersection over union of two x1, y1, x2, y2 boxes; 0 when the union is not positive.
float box_overlap(const Box& a, const Box& b);

struct CountReason {
  std::string detail;
  std::string_view code;  // static text: one of the reason codes
  double at_s = 0.0;
};

struct PieceCountEvent {
  std::string class_name;
  std::string_view direction;  // "in" or "out"
  std::uint64_t track_id = 0;
  double at_s = 0.0;
  Box bbox{};
  float confidence = 0.0f;
  PackZone origin_zone = PackZone::Box;
};

struct PieceTrack {
  std::optional<double> enter_since;
  std::optional<double> leave_since;
  std::string class_name;
  double last_seen = 0.0;
  Box bbox{};
  float confidence = 0.0f;
  bool inside = false;
  bool excluded = false;
  bool from_consumables = false;
  bool bunch_reported = false;
  PackZone origin_zone = PackZone::Outside;
  PackZone last_zone = PackZone::Outside;
};

struct CountConclusion {
  bool counted = false;
  std::int64_t net = 0;                 // when counted
  std::vector<std::string_view> codes;  // when not: distinct reason codes, first appearance first
};

class PackCountSession {
 public:
  static constexpr double kOccludedSpanS = 10.0;
  static constexpr float kBunchIou = 0.05f;
  static constexpr double kForgetAfterS = 120.0;

  // Three zones of at least 3 points each; `dwell_s` below 0.1 is raised to 0.1.
  PackCountSession(Polygon box, Polygon table, Polygon consumables, double dwell_s);

  // Box, then consumables, then table; else outside.
  PackZone zone_of_point(float x, float y) const;
  // One frame of the tracker's tracks, in tracker order: the counted moves.
  std::vector<PieceCountEvent> count_step(const std::vector<Track>& tracks, double now);
  void set_image_quality(bool ok, double now);
  // `code` must be static text (a reason code literal).
  void push_reason(std::string_view code, double now, std::string detail);
  CountConclusion conclusion() const;

  std::uint64_t count_in() const { return count_in_; }
  std::uint64_t count_out() const { return count_out_; }
  const std::vector<CountReason>& reasons() const { return reasons_; }
  const std::map<std::uint64_t, PieceTrack>& records() const { return records_; }
  double dwell_s() const { return dwell_s_; }

 private:
  std::optional<double> empty_since_;
  Polygon box_zone_;
  Polygon table_zone_;
  Polygon consumables_zone_;
  std::vector<CountReason> reasons_;
  std::map<std::uint64_t, PieceTrack> records_;
  double dwell_s_;
  std::uint64_t count_in_ = 0;
  std::uint64_t count_out_ = 0;
  std::uint64_t last_track_count_ = 0;
  bool session_started_ = false;
  bool empty_span_suspicious_ = false;
  bool occluded_reported_ = false;
  bool image_quality_ok_ = true;
};

}  // namespace corvane::vision

namespace corvane::vision {

// The detections that can be pieces: confidence >= `min_confidence` (NaN dropped) and any label
// but exactly "person"; group and label are both the label.
std::vector<GroupedDetection> filter_piece_detections(std::span<const BackendDetection> detections,
                                                      float min_confidence);

// Usable when the mean of about 4096 evenly spaced bytes lies in [8, 247]; empty: not usable.
bool picture_usable(std::span<const std::uint8_t> rgb);

// Rows of each band of blocks that the drift signature reads.
inline constexpr std::uint64_t kSignatureRows = 2;
// Pixels between two the signature reads along a row.
inline constexpr std::uint64_t kSignatureStep = 4;

// What the detector reads of each frame, from a few whole rows: 8 x 8 blocks, row-major, each the
// floored mean red byte of every kSignatureStep-th pixel of kSignatureRows evenly placed rows of its band; usable
// when the mean of those pixels' bytes lies in [8, 247]. When the frame's size and buffer do not
// agree, the signature is all zero and usability is picture_usable's over the buffer.
struct FrameSample {
  std::array<std::uint8_t, 64> signature{};
  bool usable = false;
};
FrameSample sample_frame(const DetectorFrame& frame);
// The same sample read without AVX2, as a processor without it reads it.
FrameSample sample_frame_portable(const DetectorFrame& frame);
// The signature of sample_frame.
std::array<std::uint8_t, 64> frame_signature_for_tests(const DetectorFrame& frame);

// The frame as a JPEG of quality 80, scaled to 960 wide first when wider (area filter,
// scale_rgb_by_area), in base64; none when the buffer is short, encoding fails or the JPEG is over
// 400000 bytes.
std::optional<std::string> keyframe_jpeg_b64(const DetectorFrame& frame);

class PackPieceCountDetector final : public Detector {
 public:
  explicit PackPieceCountDetector(DetectorLoaders loaders);

  const DetectorManifest& manifest() const override;
  void configure(const nlohmann::json& params) override;
  // Exactly one output, never active.
  std::vector<DetectorOutput> process(const DetectorFrame* frame, WallTime now) override;

  const std::optional<PackCountSession>& session() const { return session_; }
  const std::string& model_id() const { return model_id_; }
  const std::shared_ptr<DetectionBackend>& backend() const { return backend_; }
  double dwell_s() const { return dwell_s_; }
  double drift_threshold_for_tests() const { return drift_threshold_; }
  float min_confidence() const { return min_confidence_; }
  const std::optional<std::array<std::uint8_t, 64>>& reference_signature_for_tests() const { return reference_; }

 private:
  DetectorLoaders loaders_;
  std::optional<PackCountSession> session_;
  BoxTracker tracker_;
  Polygon box_zone_, table_zone_, consumables_zone_;
  std::string model_id_ = "yolox_s";
  std::string calibration_version_;
  std::shared_ptr<DetectionBackend> backend_;
  double dwell_s_ = 1.0;
  double drift_threshold_ = 40.0;
  std::uint64_t reported_reasons_ = 0;
  float min_confidence_ = 0.5f;
  std::uint32_t drift_streak_ = 0;
  std::optional<std::array<std::uint8_t, 64>> reference_;
  bool drift_reported_ = false;
  // What a frame's output shows besides its events and new reasons: usability, tracks, counts,
  // backend name. The last output of a frame without either is held with it.
  struct OutputKey {
    bool usable = false;
    std::size_t tracks = 0;
    std::uint64_t in = 0, out = 0;
    std::string backend;
    bool operator==(const OutputKey&) const = default;
  };
  std::optional<std::pair<OutputKey, DetectorOutput>> held_;
};

}  // namespace corvane::vision
