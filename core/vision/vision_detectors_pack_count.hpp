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
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/vision/vision_detectors.hpp"
#include "core/vision/vision_tracker.hpp"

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
  bool image_quality_ok() const { return image_quality_ok_; }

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
