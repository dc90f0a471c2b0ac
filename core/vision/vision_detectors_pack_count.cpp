/*
 * Turns tracker frames into counted moves. count_step first settles each track's zone and whether
 * it is new, then marks overlapping newcomers to the box, moves each record through its dwell
 * timers, settles records whose track vanished, and last watches empty spans and forgets stale
 * records. Doubtful entries are excluded and noted in reasons_, which only grows, so a single
 * reason keeps conclusion from giving a net for the rest of the session. Frames must come in time
 * order, because dwell, empty span and forgetting are plain differences of `now`.
 */
#include "core/vision/vision_detectors_pack_count.hpp"

#include <algorithm>
#include <utility>

namespace corvane::vision {

namespace {

// Absorbs rounding in time differences: in doubles 0.3 - 0.2 is slightly below 0.1, so a dwell of
// 0.1 would otherwise be missed there.
constexpr double kDwellSlack = 0.000001;

std::string track_text(const char* before, std::uint64_t id, const char* after) {
  return before + std::to_string(id) + after;
}

}  // namespace

std::string_view pack_zone_name(PackZone zone) {
  switch (zone) {
    case PackZone::Box: return "box";
    case PackZone::Table: return "table";
    case PackZone::Consumables: return "consumables";
    case PackZone::Outside: break;
  }
  return "outside";
}

bool polygon_contains(const Polygon& polygon, float x, float y) {
  const std::size_t n = polygon.size();
  if (n < 3) return false;
  bool inside = false;
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const float xi = polygon[i].x, yi = polygon[i].y, xj = polygon[j].x, yj = polygon[j].y;
    // Flips for each edge crossed to the right of the point. The first test passes only edges
    // whose ends lie on different sides of y, so the division never sees yj equal to yi.
    if ((y < yi) != (y < yj) && x < (xj - xi) * ((y - yi) / (yj - yi)) + xi) inside = !inside;
  }
  return inside;
}

// Boxes 0,0,10,10 and 5,0,15,10 share 50 of a union of 150, giving about 0.33. Clamping at 0 keeps
// two negative sides of disjoint boxes from multiplying into a positive area.
float box_overlap(const Box& a, const Box& b) {
  const float inter = std::max(0.0f, std::min(a[2], b[2]) - std::max(a[0], b[0])) *
                      std::max(0.0f, std::min(a[3], b[3]) - std::max(a[1], b[1]));
  const auto area = [](const Box& r) { return std::max(0.0f, r[2] - r[0]) * std::max(0.0f, r[3] - r[1]); };
  const float uni = area(a) + area(b) - inter;
  return uni <= 0.0f ? 0.0f : inter / uni;
}

PackCountSession::PackCountSession(Polygon box, Polygon table, Polygon consumables, double dwell_s)
    : box_zone_(std::move(box)),
      table_zone_(std::move(table)),
      consumables_zone_(std::move(consumables)),
      dwell_s_(std::max(dwell_s, 0.1)) {}

PackZone PackCountSession::zone_of_point(float x, float y) const {
  if (polygon_contains(box_zone_, x, y)) return PackZone::Box;
  if (polygon_contains(consumables_zone_, x, y)) return PackZone::Consumables;
  if (polygon_contains(table_zone_, x, y)) return PackZone::Table;
  return PackZone::Outside;
}

std::vector<PieceCountEvent> PackCountSession::count_step(const std::vector<Track>& tracks, double now) {
  std::vector<PieceCountEvent> events;
  // Paused frames return before session_started_ is set, so the first usable frame still counts as
  // the session's first.
  if (!image_quality_ok_) return events;
  const bool first_frame = !session_started_;
  session_started_ = true;

  // The bottom centre of the box stands for the piece: {10, 20, 30, 60} gives the point (20, 60).
  const auto position_zone = [&](const Track& t) { return zone_of_point((t.box[0] + t.box[2]) * 0.5f, t.box[3]); };
  std::vector<bool> is_new(tracks.size());
  std::vector<PackZone> zones(tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    is_new[i] = !records_.contains(tracks[i].track_id);
    zones[i] = position_zone(tracks[i]);
  }

  // Entry candidates and which of them overlap another one.
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (zones[i] != PackZone::Box) continue;
    // Pieces already counted inside are no candidates, so a newcomer that overlaps one of them is
    // not bunched.
    const auto it = records_.find(tracks[i].track_id);
    if (it == records_.end() || (!it->second.inside && !it->second.excluded)) candidates.push_back(i);
  }
  std::vector<bool> bunched(tracks.size());
  for (std::size_t a = 0; a < candidates.size(); ++a) {
    for (std::size_t b = a + 1; b < candidates.size(); ++b) {
      if (box_overlap(tracks[candidates[a]].box, tracks[candidates[b]].box) >= kBunchIou) {
        bunched[candidates[a]] = bunched[candidates[b]] = true;
      }
    }
  }

  const auto event = [](const PieceTrack& r, std::string_view direction, std::uint64_t id, double at, const Box& box,
                        float confidence, PackZone origin) {
    return PieceCountEvent{r.class_name, direction, id, at, box, confidence, origin};
  };
  // A timer starts at `now` and the dwell is at least 0.1 s, so no move is counted on the frame
  // that starts its timer.
  const auto elapsed = [&](double since) { return now - since >= dwell_s_ - kDwellSlack; };

  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const Track& t = tracks[i];
    const PackZone zone = zones[i];
    auto [it, created] = records_.try_emplace(t.track_id);
    PieceTrack& r = it->second;
    if (created) {
      r.class_name = t.label;
      r.from_consumables = zone == PackZone::Consumables;
      r.origin_zone = r.last_zone = zone;
    }
    r.last_seen = now;
    r.bbox = t.box;
    r.confidence = t.score;

    // The entry itself was not seen, so the piece is neither counted in nor, later, out: nothing
    // clears `excluded`.
    if (zone == PackZone::Box && is_new[i]) {
      r.excluded = true;
      if (first_frame) {
        reasons_.push_back({track_text("track ", t.track_id, " already inside box zone at session start"),
                            "residual_suspected", now});
      } else {
        reasons_.push_back({track_text("track ", t.track_id, " first observed inside box zone"), "entry_unobserved", now});
      }
      r.last_zone = PackZone::Box;
      continue;
    }
    // Tracks first seen in the consumables zone are never counted, wherever they go; only their
    // last zone is kept current.
    if (r.excluded || r.from_consumables) {
      r.last_zone = zone;
      continue;
    }
    if (zone != PackZone::Box) {
      // Leaving the box before the dwell is over discards the entry, and the next one starts from
      // zero.
      r.enter_since.reset();
      if (r.inside) {
        if (!r.leave_since) r.leave_since = now;
        if (elapsed(*r.leave_since)) {
          r.leave_since.reset();
          r.inside = false;
          ++count_out_;
          events.push_back(event(r, "out", t.track_id, now, t.box, t.score, PackZone::Box));
        }
      }
      r.last_zone = zone;
      continue;
    }
    // Coming back cancels a pending exit: with a dwell of 1 s, out at 10.0 and back at 10.5 counts
    // nothing.
    r.leave_since.reset();
    r.last_zone = PackZone::Box;
    if (r.inside) continue;
    // Checked on each frame until the entry is counted, so an overlap late in the dwell still
    // excludes the piece.
    if (bunched[i]) {
      if (!r.bunch_reported) {
        r.bunch_reported = true;
        reasons_.push_back(
            {track_text("track ", t.track_id, " entered box bunched with another track"), "bunch_ambiguous", now});
      }
      r.excluded = true;
      r.enter_since.reset();
      continue;
    }
    if (!r.enter_since) r.enter_since = now;
    if (elapsed(*r.enter_since)) {
      r.enter_since.reset();
      r.inside = true;
      ++count_in_;
      events.push_back(event(r, "in", t.track_id, now, t.box, t.score, r.origin_zone));
    }
  }

  // Vanished records, in ascending id order.
  for (auto& [id, r] : records_) {
    if (r.excluded || r.from_consumables) continue;
    const bool current = std::ranges::any_of(tracks, [id](const Track& t) { return t.track_id == id; });
    if (current) continue;
    // A track that disappears while a timer runs has its move counted at once, without the rest of
    // the dwell, using the last box and confidence seen.
    if (r.inside && r.leave_since) {
      r.leave_since.reset();
      r.inside = false;
      ++count_out_;
      events.push_back(event(r, "out", id, now, r.bbox, r.confidence, PackZone::Box));
    } else if (!r.inside && r.enter_since && r.last_zone == PackZone::Box) {
      r.enter_since.reset();
      r.inside = true;
      ++count_in_;
      events.push_back(event(r, "in", id, now, r.bbox, r.confidence, r.origin_zone));
    }
  }

  if (!tracks.empty()) {
    empty_since_.reset();
    empty_span_suspicious_ = false;
    occluded_reported_ = false;
  } else {
    // Suspicion is judged once, on the first empty frame, while last_track_count_ still holds the
    // previous frame's count. A span that starts at 100 s is reported from 110 s on, once, until
    // tracks return.
    if (!empty_since_) {
      empty_since_ = now;
      empty_span_suspicious_ =
          last_track_count_ > 1 || std::ranges::any_of(records_, [](const auto& entry) {
            const PieceTrack& r = entry.second;
            return r.enter_since || r.leave_since || (r.last_zone == PackZone::Box && !r.inside && !r.excluded);
          });
    }
    if (empty_span_suspicious_ && now - *empty_since_ >= kOccludedSpanS && !occluded_reported_) {
      occluded_reported_ = true;
      reasons_.push_back({"tracks vanished mid-action around the box for a long span", "occluded_span", now});
    }
  }
  last_track_count_ = tracks.size();

  // Inside and excluded records stay however long they are unseen. A forgotten id that returns is
  // treated as new, so turning up in the box it would be excluded.
  std::erase_if(records_, [now](const auto& entry) {
    const PieceTrack& r = entry.second;
    return !r.inside && !r.excluded && now - r.last_seen > kForgetAfterS;
  });
  return events;
}

void PackCountSession::set_image_quality(bool ok, double now) {
  if (ok == image_quality_ok_) return;
  image_quality_ok_ = ok;
  if (ok) return;
  // Running dwells are dropped so that the unwatched time cannot complete a move; `inside` and the
  // counts stay as they were.
  for (auto& [id, r] : records_) {
    r.enter_since.reset();
    r.leave_since.reset();
  }
  reasons_.push_back({"image quality abnormal; counting paused", "image_quality", now});
}

void PackCountSession::push_reason(std::string_view code, double now, std::string detail) {
  reasons_.push_back({std::move(detail), code, now});
}

CountConclusion PackCountSession::conclusion() const {
  CountConclusion c;
  if (reasons_.empty()) {
    c.counted = true;
    // Both counts are cast before subtracting because the net may be negative: 2 in and 3 out give
    // -1, where unsigned arithmetic would wrap.
    c.net = static_cast<std::int64_t>(count_in_) - static_cast<std::int64_t>(count_out_);
    return c;
  }
  for (const CountReason& r : reasons_) {
    if (std::ranges::find(c.codes, r.code) == c.codes.end()) c.codes.push_back(r.code);
  }
  return c;
}

}  // namespace corvane::vision
