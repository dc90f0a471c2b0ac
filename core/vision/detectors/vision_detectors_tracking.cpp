/*
 * Turns the boxes of a detection backend into tracked persons and vehicles, and those into events
 * per frame, per zone and per track. Both detectors call TrackingPipeline::run, which detects,
 * filters by group, updates the tracker and then the zone presence table; they read the tracks and
 * that table to judge occupancy, dwell and loitering. Tracker, presence, loiter histories and held
 * outputs live on between frames, so configure clears them together. Zones come in through
 * configure, and a process call before it sees none of its own.
 */
#include "core/vision/detectors/vision_detectors_tracking.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/vision/detectors/vision_onnx_backend.hpp"

namespace corvane::vision {

namespace {

using nlohmann::json;

// These are group names as class_group_of returns them, not labels: "car" in such a list would
// match nothing.
constexpr std::array<std::string_view, 2> kPersonAndVehicle{"person", "vehicle"};
constexpr std::array<std::string_view, 1> kVehicleOnly{"vehicle"};

// An unset loader counts as a model that did not load, so callers only have to handle null.
std::shared_ptr<DetectionBackend> load(const DetectorLoaders& loaders, std::string_view id) {
  return loaders.yolox_variant ? loaders.yolox_variant(id) : nullptr;
}

// The first of `ids` that loads, each id asked once.
std::shared_ptr<DetectionBackend> first_loaded(const DetectorLoaders& loaders,
                                               std::initializer_list<std::string_view> ids) {
  std::vector<std::string_view> asked;
  for (std::string_view id : ids) {
    // The configured id may be one of the fallbacks: {"yolox_nano", "yolox_s", "yolox_nano"} asks
    // for yolox_nano once, then yolox_s, and does not repeat a load that has just failed.
    if (std::ranges::find(asked, id) != asked.end()) continue;
    asked.push_back(id);
    if (auto backend = load(loaders, id)) return backend;
  }
  return nullptr;
}

// A frame that could not be judged still yields one output per event code, so a caller can tell it
// from a frame with nothing to report.
std::vector<DetectorOutput> not_evaluated_all(std::span<const std::string> codes, std::string_view reason) {
  std::vector<DetectorOutput> out;
  out.reserve(codes.size());
  for (const auto& code : codes) out.push_back(not_evaluated_output(code, reason));
  return out;
}

json id_list(const std::vector<std::uint64_t>& ids) {
  json list = json::array();
  list.get_ref<json::array_t&>().reserve(ids.size());
  for (const std::uint64_t id : ids) list.push_back(id);
  return list;
}

// Whether `detail` holds `ids` as the list under `key`.
bool holds_ids(const json& detail, const char* key, const std::vector<std::uint64_t>& ids) {
  const auto list = detail.find(key);
  if (list == detail.end() || !list->is_array() || list->size() != ids.size()) return false;
  // Order counts: [3, 7] against [7, 3] is a mismatch, which merely makes the caller build the
  // output anew.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if ((*list)[i] != ids[i]) return false;
  }
  return true;
}

// The earliest entry time of `ids` in the zone of key `zone`; none without ids.
std::optional<double> earliest_entry(const ZonePresenceTable& table, const std::vector<std::uint64_t>& ids,
                                     std::size_t zone) {
  std::optional<double> earliest;
  for (const std::uint64_t id : ids) {
    const PresenceEntry* entry = table.find(id, zone);
    // An id with no entry for this zone is passed over, so the result is empty as well when none
    // of the ids is inside.
    if (entry == nullptr) continue;
    if (!earliest || entry->since < *earliest) earliest = entry->since;
  }
  return earliest;
}

// The sort in update_zone_presence and the binary search in ZonePresenceTable::find both rest on
// this order; change it for both or lookups miss. The entry time takes no part, so a probe can
// carry any value there.
bool presence_before(const PresenceEntry& a, const PresenceEntry& b) {
  return a.track_id != b.track_id ? a.track_id < b.track_id : a.zone < b.zone;
}

double clamped_or(const json& params, const char* key, double fallback, double lo, double hi) {
  const auto v = finite_number(params, key);
  // Only a given value is clamped; the fallback is returned as it is. A min_confidence of 2
  // becomes 0.95, a missing one 0.5.
  return v ? std::clamp(*v, lo, hi) : fallback;
}

}  // namespace

// The views returned point at string literals, so they outlive the label passed in. A label
// outside these six has no group and is dropped by the filter.
std::optional<std::string_view> class_group_of(std::string_view label) {
  if (label == "person") return "person";
  if (label == "bicycle" || label == "car" || label == "motorcycle" || label == "bus" || label == "truck") {
    return "vehicle";
  }
  return std::nullopt;
}

std::optional<GroupedDetection> class_group_for_label(const BackendDetection& detection,
                                                      std::span<const std::string_view> allowed) {
  const auto group = class_group_of(detection.label);
  if (!group || std::ranges::find(allowed, *group) == allowed.end()) return std::nullopt;
  return GroupedDetection{std::string(*group), detection.label, detection.box, detection.confidence};
}

std::vector<GroupedDetection> filter_detections_by_group(std::span<const BackendDetection> detections,
                                                         float min_confidence,
                                                         std::span<const std::string_view> allowed) {
  std::vector<GroupedDetection> kept;
  kept.reserve(detections.size());
  for (const BackendDetection& d : detections) {
    // Negated so that a NaN confidence is dropped too; a confidence equal to the minimum is kept.
    if (!(d.confidence >= min_confidence)) continue;
    if (auto grouped = class_group_for_label(d, allowed)) kept.push_back(std::move(*grouped));
  }
  return kept;
}

double frame_time_seconds(WallTime now) {
  // Rounds down to whole seconds, so 12.9 gives 12. Frames within one second share a time, their
  // dwell values do not change, and held outputs can be handed out again.
  return static_cast<double>(std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
}

// Zones that repeat an id share the key of the first one: ids A, B, A get keys 0, 1, 0. There is
// one area per zone in the same order, so areas[z] belongs to zones[z] and each key is below the
// number of zones. The entries are cleared because their keys referred to the old list.
void ZonePresenceTable::rebuild(const std::vector<ZoneConfig>& zones) {
  areas.clear();
  for (const auto& zone : zones) {
    std::size_t key = areas.size();
    for (std::size_t i = 0; i < areas.size(); ++i) {
      if (areas[i].zone_id == zone.id) {
        key = areas[i].key;
        break;
      }
    }
    areas.push_back({zone.id, zone.roi, key});
  }
  clear();
}

void ZonePresenceTable::clear() {
  entries.clear();
  frame_order.clear();
}

// Needs entries sorted by presence_before. The pointer refers into entries and holds only until
// the next update, rebuild or clear.
const PresenceEntry* ZonePresenceTable::find(std::uint64_t track_id, std::size_t zone) const {
  const PresenceEntry probe{track_id, zone, 0.0};
  const auto it = std::lower_bound(entries.begin(), entries.end(), probe, presence_before);
  return it != entries.end() && it->track_id == track_id && it->zone == zone ? &*it : nullptr;
}

// The box holds two corners, unlike a zone's roi, which is an origin with width and height. A box
// from (0.2, 0.4) to (0.4, 0.8) has its centre at (0.3, 0.6).
std::array<float, 2> box_centre(const Box& box) { return {(box[0] + box[2]) / 2.0f, (box[1] + box[3]) / 2.0f}; }

// Builds this frame's entries from the tracks while the last frame's stay readable in
// table.entries for the entry times. A track that is outside a zone for one evaluated frame gets
// no entry, so coming back starts a new stay.
void update_zone_presence(ZonePresenceTable& table, const std::vector<Track>& tracks, double frame_time) {
  // Written into the last frame's spare buffer, then swapped in: no allocation once warm.
  std::vector<PresenceEntry>& kept = table.spare;
  kept.clear();
  table.frame_order.clear();
  for (const Track& track : tracks) {
    table.frame_order.push_back(track.track_id);
    const std::size_t own = kept.size();  // this track's entries start here
    const auto [cx, cy] = box_centre(track.box);
    for (const ZoneArea& area : table.areas) {
      const auto [x, y, w, h] = area.roi;
      // Written so that a NaN coordinate is outside.
      if (!(x <= cx && cx <= x + w && y <= cy && cy <= y + h)) continue;
      const auto mine = std::span(kept).subspan(own);
      // Areas with the same key count as one zone, so a centre inside two of them gives a single
      // entry. Only this track's own entries are searched, as other tracks may hold the same key.
      if (std::ranges::any_of(mine, [&](const PresenceEntry& e) { return e.zone == area.key; })) continue;
      // An existing stay goes on with its entry time.
      const PresenceEntry* old = table.find(track.track_id, area.key);
      kept.push_back({track.track_id, area.key, old != nullptr ? old->since : frame_time});
    }
  }
  // Tracks come in id order and zones by key, so the entries mostly are in order already.
  if (!std::is_sorted(kept.begin(), kept.end(), presence_before)) std::sort(kept.begin(), kept.end(), presence_before);
  // Must come last: the lookups above read the old entries. After the swap spare holds them, to be
  // overwritten in the next frame.
  table.entries.swap(kept);
}

std::vector<std::uint64_t> tracks_in_zone(const ZonePresenceTable& table, std::size_t zone) {
  std::vector<std::uint64_t> ids;
  // Keeps the order in which the tracks were passed to the last update, which the entries
  // themselves, sorted by id, do not record.
  for (const std::uint64_t id : table.frame_order) {
    if (table.find(id, zone) != nullptr) ids.push_back(id);
  }
  return ids;
}

std::optional<double> zone_dwell_seconds(const ZonePresenceTable& table, std::uint64_t track_id, std::size_t zone,
                                         double frame_time) {
  const PresenceEntry* entry = table.find(track_id, zone);
  if (entry == nullptr) return std::nullopt;
  // The time comes from the wall clock, which can be set back: an entry at 100 seen at 97 gives 0,
  // not -3.
  return std::max(0.0, frame_time - entry->since);
}

// ---- the shared pipeline ----

TrackingPipeline::TrackingPipeline(DetectorLoaders loaders)
    : loaders_(std::move(loaders)), backend_(first_loaded(loaders_, {"yolox_s", "yolox_nano"})) {}

void TrackingPipeline::read_min_confidence(const json& params) {
  // Written on every call, so a configuration without the key brings back 0.5 instead of keeping
  // the earlier value.
  min_confidence_ = static_cast<float>(clamped_or(params, "min_confidence", 0.5, 0.1, 0.95));
}

void TrackingPipeline::read_model_and_zones(const json& params) {
  if (params.is_object()) {
    const auto it = params.find("model_id");
    if (it != params.end() && it->is_string()) {
      const auto& id = it->get_ref<const std::string&>();
      // "yolox_s" and an empty id keep the backend chosen at construction.
      if (!id.empty() && id != "yolox_s") backend_ = first_loaded(loaders_, {id, "yolox_s", "yolox_nano"});
    }
  }
  zones_ = read_zones(params);
  // Has to follow the assignment of zones_, since the detectors pair areas[z] with zones_[z]. It
  // also empties the presence, so that no stay recorded under the old tracker can pass to a track
  // of the new one with the same id.
  presence_.rebuild(zones_);
  tracker_ = BoxTracker{};
}

// The failure cases return before the tracker and the presence table are touched, so both keep the
// state of the last evaluated frame. On success the order is fixed: presence needs the tracks of
// this frame, and both updates take the same rounded time.
TrackingPipeline::Outcome TrackingPipeline::run(const DetectorFrame* frame, WallTime now,
                                                std::span<const std::string> event_codes,
                                                std::span<const std::string_view> allowed_groups) {
  if (frame == nullptr) return not_evaluated_all(event_codes, "no_frame");
  if (!backend_) return not_evaluated_all(event_codes, "backend_unavailable");
  auto found = backend_->detect(*frame);
  if (!found) {
    std::vector<DetectorOutput> out = not_evaluated_all(event_codes, "backend_error");
    for (auto& o : out) o.detail.edit()["error"] = found.error().text;
    return out;
  }
  Frame evaluated;
  evaluated.time = frame_time_seconds(now);
  const auto grouped = filter_detections_by_group(*found, min_confidence_, allowed_groups);
  evaluated.tracks = tracker_.update(grouped, evaluated.time);
  update_zone_presence(presence_, evaluated.tracks, evaluated.time);
  evaluated.backend_name = std::string(backend_->name());
  return evaluated;
}

// ---- zone activity ----

void LoiterTrack::add(LoiterSample sample, double cutoff) {
  // The size check keeps back() off an empty buffer. Once a sample arrives with an earlier time,
  // add does not set the flag back, and this history is filtered in full from then on.
  if (first_ < buffer_.size() && buffer_.back().time > sample.time) in_order_ = false;
  // buffer_, xs_ and ys_ run in parallel and share first_: index i is the same sample in all
  // three, so every change must be made to each. The separate coordinate arrays let
  // farthest_squared load neighbouring values straight into vector registers.
  buffer_.push_back(sample);
  xs_.push_back(sample.cx);
  ys_.push_back(sample.cy);
  // A sample exactly at the cutoff stays; the negation makes a NaN time count as old.
  const auto old = [cutoff](const LoiterSample& s) { return !(s.time >= cutoff); };
  if (in_order_) {
    // In time order the old samples are all in front: step over them, and move the rest down
    // only once the dropped part is as long as the kept one.
    while (first_ < buffer_.size() && old(buffer_[first_])) ++first_;
    // With 6 samples, 2 dropped ones stay in place (2 < 4) and 3 are erased (3 >= 3). Each erase
    // thus moves no more samples than it removes, which keeps the average cost of add constant. A
    // fully outdated buffer is emptied here as well.
    if (first_ >= buffer_.size() - first_) drop_front();
  } else {
    // Samples already stepped over go first, which sets first_ to 0, so the pass below can compact
    // from the start of the arrays.
    drop_front();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < buffer_.size(); ++i) {
      if (old(buffer_[i])) continue;
      buffer_[kept] = buffer_[i];
      xs_[kept] = xs_[i];
      ys_[kept] = ys_[i];
      ++kept;
    }
    buffer_.resize(kept);
    xs_.resize(kept);
    ys_.resize(kept);
  }
}

void LoiterTrack::drop_front() {
  const auto front = static_cast<std::ptrdiff_t>(first_);
  buffer_.erase(buffer_.begin(), buffer_.begin() + front);
  xs_.erase(xs_.begin(), xs_.begin() + front);
  ys_.erase(ys_.begin(), ys_.begin() + front);
  first_ = 0;
}

namespace {

// The largest of `best` and (cx - xs[i])² + (cy - ys[i])² over [i, n), a NaN distance never
// winning (max keeps its second operand then). Eight samples at a time where the processor has
// AVX2, four with SSE; each distance is rounded as the plain expression rounds it.
#if defined(__x86_64__)
__attribute__((target("avx2"))) float farthest_avx2(const float* xs, const float* ys, std::size_t& i, std::size_t n,
                                                    float cx, float cy, float best) {
  // Moves i past the samples it has handled and leaves at most 7 to the caller: from i = 0 with n
  // = 29 it takes 16, then 8, and returns with i at 24. It may run only after a check of the
  // processor, since the target attribute permits AVX2 instructions in this function whatever the
  // rest is built for.
  const __m256 qx = _mm256_set1_ps(cx);
  const __m256 qy = _mm256_set1_ps(cy);
  // Two running maxima, so that each max waits on the one before it only every other step.
  __m256 lanes = _mm256_set1_ps(best);
  __m256 more = lanes;
  for (; i + 16 <= n; i += 16) {
    const __m256 dx = _mm256_sub_ps(qx, _mm256_loadu_ps(xs + i));
    const __m256 dy = _mm256_sub_ps(qy, _mm256_loadu_ps(ys + i));
    const __m256 ex = _mm256_sub_ps(qx, _mm256_loadu_ps(xs + i + 8));
    const __m256 ey = _mm256_sub_ps(qy, _mm256_loadu_ps(ys + i + 8));
    // The new distance must stay the first operand, or a NaN would replace the maximum. Multiply
    // and add stay separate because a fused operation rounds once and could differ from the plain
    // loop.
    lanes = _mm256_max_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)), lanes);
    more = _mm256_max_ps(_mm256_add_ps(_mm256_mul_ps(ex, ex), _mm256_mul_ps(ey, ey)), more);
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 dx = _mm256_sub_ps(qx, _mm256_loadu_ps(xs + i));
    const __m256 dy = _mm256_sub_ps(qy, _mm256_loadu_ps(ys + i));
    lanes = _mm256_max_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)), lanes);
  }
  // The aligned store requires this alignment; the loads above are the unaligned kind because xs +
  // i can start anywhere.
  alignas(32) float out[8];
  _mm256_store_ps(out, _mm256_max_ps(lanes, more));
  for (const float v : out) best = v > best ? v : best;
  return best;
}
#endif

}  // namespace

// Starts at first_, as outdated samples may still lie in front of it. The stages hand on i and
// best: with 29 samples AVX2 takes 24, SSE 4 and the plain loop the last one. An empty history
// gives 0. The result is squared, so the caller takes a single root.
float LoiterTrack::farthest_squared(float cx, float cy) const {
  const float* const xs = xs_.data();
  const float* const ys = ys_.data();
  const std::size_t n = xs_.size();
  std::size_t i = first_;
  float best = 0.0f;
#if defined(__x86_64__)
  // The processor is asked once; later calls reuse the answer.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) best = farthest_avx2(xs, ys, i, n, cx, cy, best);
#endif
#if defined(__SSE2__)
  const __m128 qx = _mm_set1_ps(cx);
  const __m128 qy = _mm_set1_ps(cy);
  __m128 lanes = _mm_set1_ps(best);
  for (; i + 4 <= n; i += 4) {
    const __m128 dx = _mm_sub_ps(qx, _mm_loadu_ps(xs + i));
    const __m128 dy = _mm_sub_ps(qy, _mm_loadu_ps(ys + i));
    lanes = _mm_max_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), lanes);
  }
  alignas(16) float out[4];
  _mm_store_ps(out, lanes);
  for (const float v : out) best = v > best ? v : best;
#endif
  for (; i < n; ++i) {
    const float dx = cx - xs[i];
    const float dy = cy - ys[i];
    const float d2 = dx * dx + dy * dy;
    best = d2 > best ? d2 : best;  // a NaN distance never wins
  }
  return best;
}

ZoneActivityDetector::ZoneActivityDetector(DetectorLoaders loaders) : pipeline_(std::move(loaders)) {}

const DetectorManifest& ZoneActivityDetector::manifest() const { return zone_activity_manifest(); }

void ZoneActivityDetector::configure(const json& params) {
  pipeline_.read_min_confidence(params);
  loiter_threshold_s_ = clamped_or(params, "loiter_threshold_s", 300.0, 30.0, 3600.0);
  loiter_radius_ = static_cast<float>(clamped_or(params, "loiter_radius", 0.08, 0.01, 0.5));
  dwell_threshold_s_ = clamped_or(params, "dwell_threshold_s", 120.0, 10.0, 3600.0);
  block_threshold_s_ = clamped_or(params, "block_threshold_s", 60.0, 10.0, 3600.0);
  pipeline_.read_model_and_zones(params);
  loiter_.clear();
  // Held outputs carry the thresholds in their detail, but the inputs they are compared by do not.
  // Left in place, they would be handed out with the old thresholds. The loiter histories go
  // because they are keyed by ids of the replaced tracker.
  built_backend_.clear();
  built_zones_.clear();
  built_tracks_.clear();
}

// Before the call inputs_ must hold everything that can change in this slot's output, because
// equal inputs return the held output without calling build or refresh. A NaN among them compares
// unequal to itself and so forces a new output each time.
template <class Build, class Refresh>
void ZoneActivityDetector::add_output(std::vector<DetectorOutput>& outputs, BuiltOutput& slot, Build&& build,
                                      Refresh&& refresh) {
  // The held output shares its detail with the copy handed out: a copy costs no JSON.
  if (!slot.seen || slot.inputs != inputs_) {
    // The output before the last one, once no caller holds it any more, is rewritten in place
    // where `refresh` can; its JSON is then not made anew.
    json* spare = slot.spare.detail.sole();
    if (spare != nullptr && refresh(slot.spare, *spare)) {
      // After a successful refresh the rewritten spare becomes the current output and the former
      // current one the next spare. The two alternate, so a caller still holding the latest output
      // does not see it change.
      std::swap(slot.output, slot.spare);
    } else {
      slot.spare = std::move(slot.output);
      slot.output = build();
    }
    slot.inputs.assign(inputs_.begin(), inputs_.end());
    slot.seen = true;
  }
  outputs.push_back(slot.output);
}

template <class Build>
void ZoneActivityDetector::add_output(std::vector<DetectorOutput>& outputs, BuiltOutput& slot, Build&& build) {
  add_output(outputs, slot, std::forward<Build>(build), [](DetectorOutput&, json&) { return false; });
}

std::vector<DetectorOutput> ZoneActivityDetector::process(const DetectorFrame* frame, WallTime now) {
  auto outcome = pipeline_.run(frame, now, manifest().event_codes, kPersonAndVehicle);
  // A failed frame leaves before histories are extended or pruned, so a person tracked on both
  // sides of it keeps the earlier samples and the span goes on.
  if (auto* failed = std::get_if<std::vector<DetectorOutput>>(&outcome)) return std::move(*failed);
  const auto& [tracks, t, backend] = std::get<TrackingPipeline::Frame>(outcome);
  const ZonePresenceTable& presence = pipeline_.presence();
  const std::vector<ZoneConfig>& zones = pipeline_.zones();
  // Slot 0 is the output for the whole frame and slot z + 1 belongs to zone z, so 3 zones need 4
  // slots. The backend name is written into each detail but is not part of inputs_, so a change of
  // name has to drop all held outputs.
  if (backend != built_backend_ || built_zones_.size() != zones.size() + 1) {
    built_backend_ = backend;
    built_zones_.assign(zones.size() + 1, BuiltOutput{});
    built_tracks_.clear();
  }
  const auto add_ids = [this](const std::vector<std::uint64_t>& ids) {
    for (const std::uint64_t id : ids) inputs_.push_back(static_cast<double>(id));
  };

  std::vector<std::size_t>& persons = persons_;  // indices into tracks
  std::vector<std::uint64_t>& person_ids = person_ids_;
  persons.clear();
  person_ids.clear();
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (tracks[i].group != "person") continue;
    persons.push_back(i);
    person_ids.push_back(tracks[i].track_id);
  }

  // The zones (by key) each track is inside, read off the presence entries once; with more zones
  // than bits, each zone asks the table.
  std::vector<std::pair<std::uint64_t, std::size_t>>& by_id = by_id_;  // (track id, index), by id
  std::vector<std::uint64_t>& zone_bits = zone_bits_;
  by_id.clear();
  zone_bits.clear();
  for (std::size_t i = 0; i < tracks.size(); ++i) by_id.emplace_back(tracks[i].track_id, i);
  std::ranges::sort(by_id);
  // Each key is below the number of zones, so with up to 64 zones the shift stays within the word.
  // A track in the zones with keys 0 and 2 ends up with 5.
  if (zones.size() <= 64) {
    zone_bits.assign(tracks.size(), 0);
    // The entries run by track id too: one walk over both.
    auto track = by_id.begin();
    for (const PresenceEntry& entry : presence.entries) {
      while (track != by_id.end() && track->first < entry.track_id) ++track;
      if (track != by_id.end() && track->first == entry.track_id)
        zone_bits[track->second] |= std::uint64_t{1} << entry.zone;
    }
  }

  std::vector<DetectorOutput> outputs;
  outputs.reserve(1 + zones.size() + persons.size());
  {
    std::optional<float> confidence;
    for (const std::size_t i : persons) {
      if (!confidence || tracks[i].score > *confidence) confidence = tracks[i].score;
    }
    // A confidence of -1 stands for no persons. Refilling by assign also removes what the last
    // output left in inputs_.
    inputs_.assign(1, confidence ? static_cast<double>(*confidence) : -1.0);
    add_ids(person_ids);
    add_output(outputs, built_zones_[0], [&] {
      DetectorOutput sec1;
      sec1.event_code = "sec_1";
      sec1.confidence = confidence;
      sec1.active = !persons.empty();
      sec1.detail = json_object_of("backend", backend, "person_tracks", id_list(person_ids));
      return sec1;
    });
  }

  for (std::size_t z = 0; z < zones.size(); ++z) {
    const ZoneConfig& zone = zones[z];
    const std::string_view code = zone.kind == "restricted"   ? "sec_2"
                                  : zone.kind == "high_value" ? "thf_1"
                                  : zone.kind == "aisle"      ? "ops_1"
                                                              : "";
    // A zone of another kind gives no output here; its slot stays unused so that z + 1 keeps
    // matching the zone.
    if (code.empty()) continue;
    const std::size_t key = presence.areas[z].key;
    std::vector<std::uint64_t>& inside = inside_;
    std::vector<std::uint64_t>& persons_inside = persons_inside_;
    inside.clear();
    persons_inside.clear();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      const Track& track = tracks[i];
      // zone_bits is empty inside this loop only when there are more than 64 zones. Zones that
      // share an id share the key, so each of them sees the tracks inside any of their areas.
      const bool in =
          zone_bits.empty() ? presence.find(track.track_id, key) != nullptr : (zone_bits[i] >> key & 1) != 0;
      if (!in) continue;
      inside.push_back(track.track_id);
      if (track.group == "person") persons_inside.push_back(track.track_id);
    }
    inputs_.clear();
    const auto build = [&]() {
      DetectorOutput out;
      out.event_code = code;
      out.subject = zone.id;
      return out;
    };
    if (code == "sec_2") {
      add_ids(persons_inside);
      add_output(outputs, built_zones_[z + 1], [&] {
        DetectorOutput out = build();
        out.active = !persons_inside.empty();
        out.detail = json_object_of("backend", backend, "person_tracks", id_list(persons_inside));
        return out;
      });
    } else if (code == "thf_1") {
      // The longest stay decides. Persons who entered at 100 and 160 have been inside 130 and 70
      // seconds at time 230, so dwell is 130 and passes the default threshold of 120.
      double dwell = 0.0;
      for (const std::uint64_t id : persons_inside) {
        dwell = std::max(dwell, zone_dwell_seconds(presence, id, key, t).value_or(0.0));
      }
      inputs_.push_back(dwell);
      add_ids(persons_inside);
      add_output(
          outputs, built_zones_[z + 1],
          [&] {
            DetectorOutput out = build();
            out.active = dwell >= dwell_threshold_s_;
            out.detail = json_object_of("backend", backend, "max_dwell_s", dwell, "person_tracks",
                                        id_list(persons_inside), "threshold_s", dwell_threshold_s_);
            return out;
          },
          // The zone's own slot: with the same persons inside only the dwell changed.
          [&](DetectorOutput& out, json& detail) {
            // The spare is older than the held output, so its id list has to be checked itself;
            // the slot's inputs describe the held output only.
            if (!holds_ids(detail, "person_tracks", persons_inside)) return false;
            out.active = dwell >= dwell_threshold_s_;
            detail["max_dwell_s"] = dwell;
            return true;
          });
    } else {
      // Counts persons and vehicles alike, but only those still inside. With entries at 100 and
      // 150 the aisle is occupied for 70 seconds at time 170; if the first track leaves, the
      // figure falls to 20.
      const auto entered = earliest_entry(presence, inside, key);
      const double occupied = entered ? std::max(0.0, t - *entered) : 0.0;
      inputs_.push_back(occupied);
      add_ids(inside);
      add_output(
          outputs, built_zones_[z + 1],
          [&] {
            DetectorOutput out = build();
            out.active = !inside.empty() && occupied >= block_threshold_s_;
            out.detail = json_object_of("backend", backend, "occupant_tracks", id_list(inside), "occupied_for_s",
                                        occupied, "threshold_s", block_threshold_s_);
            return out;
          },
          // With the same occupants only the time occupied changed.
          [&](DetectorOutput& out, json& detail) {
            if (!holds_ids(detail, "occupant_tracks", inside)) return false;
            out.active = !inside.empty() && occupied >= block_threshold_s_;
            detail["occupied_for_s"] = occupied;
            return true;
          });
    }
  }

  // The extra second lets the span reach a threshold that is not a whole number. With 30.5 at time
  // 1000 the cutoff is 968.5, so a sample at 969 stays and the span is 31; a cutoff of 969.5 would
  // hold it at 30 when samples come every second.
  const double cutoff = t - loiter_threshold_s_ - 1.0;
  for (const std::size_t i : persons) {
    const Track& p = tracks[i];
    const auto [cx, cy] = box_centre(p.box);
    LoiterTrack& history = loiter_[p.track_id];
    history.add({t, cx, cy}, cutoff);
    const auto samples = history.samples();
    const double span = samples.empty() ? 0.0 : t - samples.front().time;
    // The distance from the present centre to the farthest kept sample, not the length of the
    // path. An offset of 0.03 by 0.04 gives 0.0025 squared and 0.05 after the root, within the
    // default radius of 0.08.
    const float moved = std::sqrt(history.farthest_squared(cx, cy));
    // The track id is not needed among the inputs, as each id has its own slot.
    inputs_.assign({static_cast<double>(p.score), span, static_cast<double>(moved)});
    const bool active = span >= loiter_threshold_s_ && loiter_radius_ >= moved;
    add_output(
        outputs, built_tracks_[p.track_id],
        [&] {
          DetectorOutput out;
          out.event_code = "sec_3";
          out.subject = "track:" + std::to_string(p.track_id);
          out.confidence = p.score;
          out.active = active;
          out.detail = json_object_of("backend", backend, "max_displacement", json_f32(moved), "observed_span_s", span,
                                      "threshold_s", loiter_threshold_s_, "track_id", p.track_id);
          return out;
        },
        // The track's own slot: code, subject, backend, threshold and id are the ones built.
        [&](DetectorOutput& out, json& detail) {
          out.confidence = p.score;
          out.active = active;
          detail["max_displacement"] = json_f32(moved);
          detail["observed_span_s"] = span;
          return true;
        });
  }

  // Only the ids of this frame keep their history: a person not reported starts again.
  const auto gone = [&](std::uint64_t id) {
    // Relies on by_id still being sorted as it was above, with the tracks of this frame.
    const auto it = std::ranges::lower_bound(by_id, id, {}, &std::pair<std::uint64_t, std::size_t>::first);
    return it == by_id.end() || it->first != id;
  };
  std::erase_if(loiter_, [&](const auto& entry) { return gone(entry.first); });
  // Held outputs go together with the histories; otherwise the map would grow with each person who
  // has left.
  std::erase_if(built_tracks_, [&](const auto& entry) { return gone(entry.first); });
  return outputs;
}

// ---- vehicle presence ----

VehiclePresenceDetector::VehiclePresenceDetector(DetectorLoaders loaders) : pipeline_(std::move(loaders)) {}

const DetectorManifest& VehiclePresenceDetector::manifest() const { return vehicle_presence_manifest(); }

void VehiclePresenceDetector::configure(const json& params) {
  pipeline_.read_min_confidence(params);
  pipeline_.read_model_and_zones(params);
  // With no memory a zone counts as empty: the first evaluated frame after configure reports
  // "arrived" if a vehicle is already inside and "none" if not.
  occupied_.clear();
}

std::vector<DetectorOutput> VehiclePresenceDetector::process(const DetectorFrame* frame, WallTime now) {
  auto outcome = pipeline_.run(frame, now, manifest().event_codes, kVehicleOnly);
  // Returning here leaves occupied_ alone, so a vehicle that leaves during failed frames is
  // reported as departed on the next evaluated one.
  if (auto* failed = std::get_if<std::vector<DetectorOutput>>(&outcome)) return std::move(*failed);
  const auto& backend = std::get<TrackingPipeline::Frame>(outcome).backend_name;
  const ZonePresenceTable& presence = pipeline_.presence();

  std::vector<DetectorOutput> outputs;
  const std::vector<ZoneConfig>& zones = pipeline_.zones();
  for (std::size_t z = 0; z < zones.size(); ++z) {
    const ZoneConfig& zone = zones[z];
    const std::size_t key = presence.areas[z].key;
    const std::vector<std::uint64_t> inside = tracks_in_zone(presence, key);
    const bool occupied = !inside.empty();
    const auto memory = occupied_.find(zone.id);
    const bool was = memory != occupied_.end() && memory->second;
    const char* transition = occupied == was ? "none" : occupied ? "arrived" : "departed";
    occupied_.insert_or_assign(zone.id, occupied);

    // A point in time, not a duration, taken from the vehicles still inside. When the one that
    // came first leaves, the value moves to the next earliest entry; an empty zone reports null.
    const auto since = earliest_entry(presence, inside, key);
    DetectorOutput out;
    out.event_code = "ops_6";
    out.subject = zone.id;
    out.active = occupied;
    out.detail = json{{"backend", backend},
                      {"occupied_since_s", since ? json(*since) : json(nullptr)},
                      {"transition", transition},
                      {"vehicle_tracks", id_list(inside)}};
    // Pushed as a copy because out is used again below: a dock zone reports ops_6 and then ops_3
    // with the same subject, state and detail, a yard zone ops_6 and ops_4.
    outputs.push_back(out);
    if (zone.kind == "dock" || zone.kind == "yard") {
      out.event_code = zone.kind == "dock" ? "ops_3" : "ops_4";
      outputs.push_back(std::move(out));
    }
  }
  return outputs;
}

}  // namespace corvane::vision
