/*
 * Counts people and vehicles that cross configured lines. Each frame goes through the backend, the
 * confidence and group filter and the tracker; `process` then compares each track's side of a line
 * with the side remembered for its id, and adds one when it has changed. Counts and side memory
 * live in `lines_` and last from frame to frame until `configure` replaces them. Models come
 * through `load_detection_model`, first in the constructor and again when `configure` names
 * another id.
 */
#include "core/vision/detectors/vision_detectors_counting.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/vision/detectors/vision_detectors_tracking.hpp"
#include "core/vision/detectors/vision_onnx_backend.hpp"

namespace corvane::vision {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 2> kPersonAndVehicle{"person", "vehicle"};
constexpr float kDeadBand = 0.000001f;

// An array whose first two elements are numbers, as (x, y).
std::optional<std::array<float, 2>> read_point(const json& line, const char* key) {
  const auto it = line.find(key);
  if (it == line.end() || !it->is_array() || it->size() < 2) return std::nullopt;
  if (!(*it)[0].is_number() || !(*it)[1].is_number()) return std::nullopt;
  return std::array<float, 2>{static_cast<float>((*it)[0].get<double>()), static_cast<float>((*it)[1].get<double>())};
}

json counter_json(const LineSideCounter& c) {
  return json{{"to_negative", c.to_negative}, {"to_positive", c.to_positive}, {"total", c.to_positive + c.to_negative}};
}

// Side memory of ids the tracker no longer holds: ids are never reused, so dropping them changes
// no count and keeps a long-running instance from growing.
void forget_removed(LineSideCounter& counter, const std::vector<KalmanTrack>& held) {
  std::erase_if(counter.last_side, [&](const auto& entry) {
    return std::ranges::none_of(held, [&](const KalmanTrack& t) { return t.track_id == entry.first; });
  });
}

}  // namespace

// Asks both loaders for the exact id before falling back. When `yolox_s` is missing, only
// `yolox_nano` is left to try, as the loop skips an id already asked for. Null means that nothing
// could be loaded.
std::shared_ptr<DetectionBackend> load_detection_model(const DetectorLoaders& loaders, std::string_view id) {
  if (loaders.picodet_or_ppyoloe) {
    if (auto backend = loaders.picodet_or_ppyoloe(id)) return backend;
  }
  if (!loaders.yolox_variant) return nullptr;
  if (auto backend = loaders.yolox_variant(id)) return backend;
  for (std::string_view fallback : {std::string_view("yolox_s"), std::string_view("yolox_nano")}) {
    if (fallback == id) continue;
    if (auto backend = loaders.yolox_variant(fallback)) return backend;
  }
  return nullptr;
}

void read_model_choice(const json& params, const DetectorLoaders& loaders, std::string& model_id,
                       std::shared_ptr<DetectionBackend>& backend) {
  if (!params.is_object()) return;
  const auto it = params.find("model_id");
  if (it == params.end() || !it->is_string()) return;
  const auto& id = it->get_ref<const std::string&>();
  // An unchanged id keeps the backend, so repeated configuration does not load the model again.
  if (id.empty() || id == model_id) return;
  model_id = id;
  backend.reset();  // the previous model is released before the next one loads
  backend = load_detection_model(loaders, id);
}

void update_line_side(LineSideCounter& counter, const std::vector<Track>& tracks) {
  for (const Track& track : tracks) {
    const float cx = (track.box[0] + track.box[2]) * 0.5f;
    const float cy = (track.box[1] + track.box[3]) * 0.5f;
    // The cross product of a→b with a→centre, whose sign tells the side. For a (0, 0.5) and b (1,
    // 0.5), a centre at y 0.6 gives v 0.1 and side 1, and one at y 0.4 gives side -1. The line is
    // taken as endless; equal a and b give 0, so nothing is counted.
    const float v = (counter.bx - counter.ax) * (cy - counter.ay) - (counter.by - counter.ay) * (cx - counter.ax);
    const int side = v > kDeadBand ? 1 : v < -kDeadBand ? -1 : 0;  // NaN gives 0
    // A centre on the line leaves the remembered side alone, so touching it and turning back
    // counts nothing, and going on across counts once.
    if (side == 0) continue;
    auto [it, inserted] = counter.last_side.try_emplace(track.track_id, side);
    // The first sighting only records a side; a crossing needs an earlier side to differ from.
    if (inserted || it->second == side) continue;
    if (side > 0) {
      ++counter.to_positive;
    } else {
      ++counter.to_negative;
    }
    it->second = side;
  }
}

std::vector<CountingLine> read_counting_lines(const json& params) {
  std::vector<CountingLine> lines;
  if (!params.is_object()) return lines;
  const auto list = params.find("lines");
  if (list == params.end() || !list->is_array()) return lines;
  for (const json& element : *list) {
    if (!element.is_object()) continue;
    const auto id = element.find("id");
    if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    const auto a = read_point(element, "a");
    const auto b = read_point(element, "b");
    if (!a || !b) continue;
    LineSideCounter counter;
    counter.id = id->get<std::string>();
    counter.ax = (*a)[0];
    counter.ay = (*a)[1];
    counter.bx = (*b)[0];
    counter.by = (*b)[1];
    // Two copies of the fresh counter keep the person and vehicle counts, and their side memories,
    // apart.
    lines.push_back(CountingLine{counter.id, counter, counter});
  }
  return lines;
}

// `backend_` loads through the member, as the parameter has been moved from; `loaders_` must
// therefore be declared before `backend_`.
FlowCountingDetector::FlowCountingDetector(DetectorLoaders loaders)
    : loaders_(std::move(loaders)), backend_(load_detection_model(loaders_, "yolox_s")) {}

const DetectorManifest& FlowCountingDetector::manifest() const { return flow_counting_manifest(); }

void FlowCountingDetector::configure(const json& params) {
  const auto confidence = finite_number(params, "min_confidence");
  min_confidence_ = static_cast<float>(confidence ? std::clamp(*confidence, 0.1, 0.95) : 0.5);
  read_model_choice(params, loaders_, model_id_, backend_);
  lines_ = read_counting_lines(params);
  // Side memory is keyed by track id, so tracker and counters are replaced together. Every call
  // thus restarts the counts, even with the same lines.
  tracker_ = BoxTracker{};
}

std::vector<DetectorOutput> FlowCountingDetector::process(const DetectorFrame* frame, WallTime now) {
  const std::array<std::string_view, 2> codes{"count_person", "count_vehicle"};
  const auto both = [&](std::string_view reason) {
    return std::vector<DetectorOutput>{not_evaluated_output(codes[0], reason), not_evaluated_output(codes[1], reason)};
  };
  // The early returns from here on leave tracker and counters as they are, so the counts carry on
  // with the next usable frame.
  if (frame == nullptr) return both("no_frame");
  if (!backend_) return both("backend_unavailable");
  auto found = backend_->detect(*frame);
  if (!found) {
    auto out = both("backend_error");
    for (auto& o : out) o.detail.edit()["error"] = found.error().text;
    return out;
  }
  const auto grouped = filter_detections_by_group(*found, min_confidence_, kPersonAndVehicle);
  const std::vector<Track> tracks = tracker_.update(grouped, frame_time_seconds(now));
  std::vector<Track> persons;
  std::vector<Track> vehicles;
  for (const Track& t : tracks) {
    if (t.group == "person") persons.push_back(t);
    if (t.group == "vehicle") vehicles.push_back(t);
  }

  json lines = json::array();
  std::uint64_t person_total = 0;
  std::uint64_t vehicle_total = 0;
  for (CountingLine& line : lines_) {
    update_line_side(line.person, persons);
    update_line_side(line.vehicle, vehicles);
    forget_removed(line.person, tracker_.tracks());
    forget_removed(line.vehicle, tracker_.tracks());
    // Totals add up the lines and both directions: one person crossing two lines adds 2.
    person_total += line.person.to_positive + line.person.to_negative;
    vehicle_total += line.vehicle.to_positive + line.vehicle.to_negative;
    lines.push_back(
        json{{"id", line.id}, {"person", counter_json(line.person)}, {"vehicle", counter_json(line.vehicle)}});
  }
  json detail{{"backend", std::string(backend_->name())},
              {"lines", std::move(lines)},
              {"model_id", model_id_},
              {"totals", {{"person", person_total}, {"vehicle", vehicle_total}}},
              {"tracks_active", tracks.size()}};

  std::vector<DetectorOutput> outputs(2);
  for (std::size_t i = 0; i < 2; ++i) {
    outputs[i].event_code = codes[i];
    // Each assignment copies the JSON, so the two outputs have separate details. `active` stays
    // false and no confidence is set.
    outputs[i].detail = detail;
  }
  return outputs;
}

}  // namespace corvane::vision
