#pragma once
// The tracking detectors and the pipeline they share. Each frame's detections are filtered by
// confidence and class group, tracked by a BoxTracker and checked against the configured zones;
// the zone presence table remembers since when each track is inside each zone. `zone_activity`
// turns that into its security and aisle rules, `vehicle_presence` into dock and yard occupancy.
//
// Owned by one camera's worker (see vision_detectors.hpp); `process` blocks for one inference.
// Times are whole seconds since the Unix epoch, held as doubles (`frame_time_seconds`).
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/vision/detectors/vision_detectors.hpp"
#include "core/vision/detectors/vision_onnx_decode.hpp"
#include "core/vision/detectors/vision_tracker.hpp"
#include "core/vision/detectors/vision_zones.hpp"

namespace corvane::vision {

// The group of a label of the class group table ("person", or "vehicle" for bicycle, car,
// motorcycle, bus and truck), matched exactly; none for every other label.
std::optional<std::string_view> class_group_of(std::string_view label);

// The detection as tracker input when its label has a group and that group is one of `allowed`.
std::optional<GroupedDetection> class_group_for_label(const BackendDetection& detection,
                                                      std::span<const std::string_view> allowed);

// The detections with confidence >= `min_confidence` (NaN dropped) and an allowed group, in
// backend order.
std::vector<GroupedDetection> filter_detections_by_group(std::span<const BackendDetection> detections,
                                                         float min_confidence,
                                                         std::span<const std::string_view> allowed);

// `now` floored to whole seconds since the Unix epoch.
double frame_time_seconds(WallTime now);

struct ZoneArea {
  std::string zone_id;
  std::array<float, 4> roi{};  // x, y, w, h, compared with track box centres directly
  std::size_t key = 0;         // the index of the first area with this id: areas sharing an id share entries
};

// One track inside one zone (by the zone's key) since the frame time of the first frame of its stay.
struct PresenceEntry {
  std::uint64_t track_id = 0;
  std::size_t zone = 0;
  double since = 0.0;

  bool operator==(const PresenceEntry&) const = default;
};

// Which track is inside which zone since when, the zones known by their index.
struct ZonePresenceTable {
  std::vector<ZoneArea> areas;
  // Ordered by (track id, zone key), each pair at most once.
  std::vector<PresenceEntry> entries;
  // Track ids of the last update, in tracker order: the order `tracks_in_zone` lists them in.
  std::vector<std::uint64_t> frame_order;
  // The entries before the last update, kept for their room (contents unspecified).
  std::vector<PresenceEntry> spare;

  void rebuild(const std::vector<ZoneConfig>& zones);
  void clear();
  // The entry of the track in the zone of key `zone`, or null.
  const PresenceEntry* find(std::uint64_t track_id, std::size_t zone) const;
};

// Box centre of a track.
std::array<float, 2> box_centre(const Box& box);

// Enters every (track, zone) pair whose box centre is inside the zone (bounds included, NaN
// outside) and drops every entry whose track left or was not reported this frame.
void update_zone_presence(ZonePresenceTable& table, const std::vector<Track>& tracks, double frame_time);

// Ids of the tracks with an entry for the zone of key `zone`, in the last update's tracker order.
std::vector<std::uint64_t> tracks_in_zone(const ZonePresenceTable& table, std::size_t zone);

// max(0, frame_time - entry time) when the pair has an entry.
std::optional<double> zone_dwell_seconds(const ZonePresenceTable& table, std::uint64_t track_id, std::size_t zone,
                                         double frame_time);

// State and steps both tracking detectors share: backend choice, zones, tracker and presence.
class TrackingPipeline {
 public:
  // Asks `loaders` for "yolox_s", then "yolox_nano"; keeps the loaders for `configure`.
  explicit TrackingPipeline(DetectorLoaders loaders);

  struct Frame {
    std::vector<Track> tracks;
    double time = 0.0;
    std::string backend_name;
  };
  // Either the evaluated frame, or one inactive output per event code when it cannot be evaluated
  // (no frame, no backend, backend error); in that case nothing changed.
  using Outcome = std::variant<Frame, std::vector<DetectorOutput>>;

  // Reads `min_confidence` (finite number clamped to [0.1, 0.95], else 0.5).
  void read_min_confidence(const nlohmann::json& params);
  // Reads `model_id` and `zones`, then resets tracker and presence.
  void read_model_and_zones(const nlohmann::json& params);

  Outcome run(const DetectorFrame* frame, WallTime now, std::span<const std::string> event_codes,
              std::span<const std::string_view> allowed_groups);

  const std::vector<ZoneConfig>& zones() const { return zones_; }
  const ZonePresenceTable& presence() const { return presence_; }
  const BoxTracker& tracker_for_tests() const { return tracker_; }
  const std::shared_ptr<DetectionBackend>& backend() const { return backend_; }
  float min_confidence() const { return min_confidence_; }

 private:
  DetectorLoaders loaders_;
  BoxTracker tracker_;
  std::vector<ZoneConfig> zones_;
  ZonePresenceTable presence_;
  std::shared_ptr<DetectionBackend> backend_;
  float min_confidence_ = 0.5f;
};

struct LoiterSample {
  double time = 0.0;
  float cx = 0.0f;
  float cy = 0.0f;
};
// The recent samples of one person track, oldest first.
class LoiterTrack {
 public:
  std::span<const LoiterSample> samples() const { return std::span(buffer_).subspan(first_); }
  // Appends (time, cx, cy), then drops every sample whose time is before `cutoff` (or NaN).
  void add(LoiterSample sample, double cutoff);
  // The largest squared distance from (cx, cy) to a sample, NaN distances skipped; 0 without samples.
  float farthest_squared(float cx, float cy) const;

 private:
  void drop_front();

  std::vector<LoiterSample> buffer_;  // the samples are buffer_[first_..]; the front is dropped lazily
  // The samples' coordinates again, each in a row of its own, for the distance scan.
  std::vector<float> xs_, ys_;
  std::size_t first_ = 0;
  bool in_order_ = true;  // every sample's time >= the one before (false after the clock went back)
};
using LoiterHistory = std::map<std::uint64_t, LoiterTrack>;

class ZoneActivityDetector final : public Detector {
 public:
  explicit ZoneActivityDetector(DetectorLoaders loaders);

  const DetectorManifest& manifest() const override;
  void configure(const nlohmann::json& params) override;
  // "sec_1", then one output per restricted, high-value and aisle zone in zone order, then one
  // "sec_3" per person track.
  std::vector<DetectorOutput> process(const DetectorFrame* frame, WallTime now) override;

  const TrackingPipeline& pipeline() const { return pipeline_; }
  const LoiterHistory& loiter_history() const { return loiter_; }
  double loiter_threshold_s_for_tests() const { return loiter_threshold_s_; }
  double dwell_threshold_s_for_tests() const { return dwell_threshold_s_; }
  double block_threshold_s_for_tests() const { return block_threshold_s_; }
  float loiter_radius_for_tests() const { return loiter_radius_; }

 private:
  // What an output was last built from, and that output: an unchanged output is not built again.
  struct BuiltOutput {
    std::vector<double> inputs;
    DetectorOutput output;
    DetectorOutput spare;  // the output before `output`, rewritten in place once callers let it go
    bool seen = false;     // `inputs` and `output` are the last frame's
  };
  // Adds the output `inputs_` give: the slot's when they are unchanged, else a new one, held: the
  // spare as `refresh(spare, its detail)` rewrites it when it returns true, else `build()`'s.
  template <class Build, class Refresh>
  void add_output(std::vector<DetectorOutput>& outputs, BuiltOutput& slot, Build&& build, Refresh&& refresh);
  template <class Build>
  void add_output(std::vector<DetectorOutput>& outputs, BuiltOutput& slot, Build&& build);

  TrackingPipeline pipeline_;
  LoiterHistory loiter_;
  std::string built_backend_;                          // the backend name the built outputs carry
  std::vector<BuiltOutput> built_zones_;               // sec_1, then one per zone by index
  std::map<std::uint64_t, BuiltOutput> built_tracks_;  // sec_3 by track id
  // Per-frame scratch, kept so that a frame allocates nothing for it.
  std::vector<double> inputs_;
  std::vector<std::size_t> persons_;
  std::vector<std::uint64_t> person_ids_, inside_, persons_inside_, zone_bits_;
  std::vector<std::pair<std::uint64_t, std::size_t>> by_id_;
  double loiter_threshold_s_ = 300.0;
  double dwell_threshold_s_ = 120.0;
  double block_threshold_s_ = 60.0;
  float loiter_radius_ = 0.08f;
};

class VehiclePresenceDetector final : public Detector {
 public:
  explicit VehiclePresenceDetector(DetectorLoaders loaders);

  const DetectorManifest& manifest() const override;
  void configure(const nlohmann::json& params) override;
  // Zone by zone: "ops_6", followed by "ops_3" for a "dock" zone or "ops_4" for a "yard" zone.
  std::vector<DetectorOutput> process(const DetectorFrame* frame, WallTime now) override;

  const TrackingPipeline& pipeline() const { return pipeline_; }
  // Zone id -> occupied at the previous evaluated frame.
  const std::map<std::string, bool, std::less<>>& occupancy_memory_for_tests() const { return occupied_; }

 private:
  TrackingPipeline pipeline_;
  std::map<std::string, bool, std::less<>> occupied_;
};

}  // namespace corvane::vision
