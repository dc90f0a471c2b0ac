/*
 * Turns the detections of each frame into a running count of pieces moved into and out of a carton
 * zone, and decides whether that count can be believed. The detector samples the frame's
 * brightness and block signature, runs the backend, filters and tracks the boxes, and hands the
 * tracks to the session, which keeps a small state machine per track id. Reasons only accumulate
 * in a session, and a single one turns its conclusion from a net count to unknown until
 * `configure` builds a new session. `configure` must have supplied three usable zones before
 * `process` counts, and frames must come in time order, since dwell, occlusion and forgetting are
 * differences of the times passed in. The AVX2 and portable samplers must read the same pixels, so
 * that a signature does not depend on the processor.
 */
#include "core/vision/detectors/vision_detectors_pack_count.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/base/base64.hpp"
#include "core/base/jpeg.hpp"
#include "core/vision/detectors/vision_detectors_counting.hpp"
#include "core/vision/detectors/vision_detectors_tracking.hpp"
#include "core/vision/detectors/vision_onnx_backend.hpp"
#include "core/vision/onnx/onnx_engine.hpp"

namespace corvane::vision {

namespace {

// Absorbs rounding in `now - since`. Doubles near 1.7 billion, the size of epoch seconds, lie
// about 0.00000024 apart, so a dwell that has just been completed could otherwise come out a hair
// short and be counted a frame late.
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
    // Leaves the switch for the shared return, which also serves a value outside the enum.
    case PackZone::Outside: break;
  }
  return "outside";
}

// Follows a ray from the point towards greater x and flips `inside` at each edge it crosses; an
// odd number of crossings means inside.
bool polygon_contains(const Polygon& polygon, float x, float y) {
  const std::size_t n = polygon.size();
  if (n < 3) return false;
  bool inside = false;
  // `j` trails `i` and starts at the last vertex, so the closing edge is tested too and a polygon
  // need not repeat its first point.
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const float xi = polygon[i].x, yi = polygon[i].y, xj = polygon[j].x, yj = polygon[j].y;
    // The first test passes only when the ends lie on different sides of y, so horizontal edges
    // are skipped and yj - yi is never zero in the division. For a square from 0 to 10, the point
    // (5, 5) crosses only the edge at x = 10 and is inside; x = 0 still counts as inside, x = 10
    // does not.
    if ((y < yi) != (y < yj) && x < (xj - xi) * ((y - yi) / (yj - yi)) + xi) inside = !inside;
  }
  return inside;
}

float box_overlap(const Box& a, const Box& b) {
  // Each extent is floored at 0 by itself; for boxes apart in both directions two negative extents
  // would otherwise multiply to a positive area. Boxes 0,0,10,10 and 5,0,15,10 share 50 of a union
  // of 150, which gives 0.33.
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

// The first match wins where zones overlap, so a carton or a consumables area drawn on top of the
// table keeps its own zone. Testing the table first would hide both.
PackZone PackCountSession::zone_of_point(float x, float y) const {
  if (polygon_contains(box_zone_, x, y)) return PackZone::Box;
  if (polygon_contains(consumables_zone_, x, y)) return PackZone::Consumables;
  if (polygon_contains(table_zone_, x, y)) return PackZone::Table;
  return PackZone::Outside;
}

// Works in passes: zones and bunching for all tracks, then the state of each track, then records
// whose track is missing, then the empty-scene check and the forgetting. Bunching is settled
// before the second pass changes any record, so the result for a pair does not depend on which
// track comes first.
std::vector<PieceCountEvent> PackCountSession::count_step(const std::vector<Track>& tracks, double now) {
  std::vector<PieceCountEvent> events;
  // A paused frame leaves everything untouched, the session start included: if the first frames
  // are unusable, the first usable one is the one treated as session start.
  if (!image_quality_ok_) return events;
  const bool first_frame = !session_started_;
  session_started_ = true;

  // A track's position is the middle of its bottom edge, not its centre: the box 100,50,140,90 is
  // placed at (120, 90).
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
    const auto it = records_.find(tracks[i].track_id);
    // A track without a record is a candidate too. It will be excluded below as first seen in the
    // box, but it still makes the entry of a known piece next to it ambiguous. Pieces already
    // counted or excluded do not disturb a new entry.
    if (it == records_.end() || (!it->second.inside && !it->second.excluded)) candidates.push_back(i);
  }
  std::vector<bool> bunched(tracks.size());
  for (std::size_t a = 0; a < candidates.size(); ++a) {
    for (std::size_t b = a + 1; b < candidates.size(); ++b) {
      // Little overlap is enough: two 100 x 100 boxes sharing a strip 10 wide give 1000 / 19000 =
      // 0.053 and are bunched, while a strip 9 wide gives 0.047 and is not.
      if (box_overlap(tracks[candidates[a]].box, tracks[candidates[b]].box) >= kBunchIou) {
        bunched[candidates[a]] = bunched[candidates[b]] = true;
      }
    }
  }

  const auto event = [](const PieceTrack& r, std::string_view direction, std::uint64_t id, double at, const Box& box,
                        float confidence, PackZone origin) {
    return PieceCountEvent{r.class_name, direction, id, at, box, confidence, origin};
  };
  const auto elapsed = [&](double since) { return now - since >= dwell_s_ - kDwellSlack; };

  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const Track& t = tracks[i];
    const PackZone zone = zones[i];
    auto [it, created] = records_.try_emplace(t.track_id);
    PieceTrack& r = it->second;
    if (created) {
      // Class and origin are fixed at first sight; a different label for the same id later does
      // not change the class its events carry.
      r.class_name = t.label;
      r.from_consumables = zone == PackZone::Consumables;
      r.origin_zone = r.last_zone = zone;
    }
    // Kept fresh while the track is visible, because the pass over vanished records builds its
    // events from these stored values.
    r.last_seen = now;
    r.bbox = t.box;
    r.confidence = t.score;

    // No entry was observed for a track that first appears in the box, so it is excluded for good
    // instead of being guessed at. The reason differs only in whether the piece was there when the
    // session began or turned up later.
    if (zone == PackZone::Box && is_new[i]) {
      r.excluded = true;
      if (first_frame) {
        reasons_.push_back(
            {track_text("track ", t.track_id, " already inside box zone at session start"), "residual_suspected", now});
      } else {
        reasons_.push_back(
            {track_text("track ", t.track_id, " first observed inside box zone"), "entry_unobserved", now});
      }
      r.last_zone = PackZone::Box;
      continue;
    }
    // These tracks are followed but never counted. Origin is judged at first sight, so a track
    // that started in the consumables zone stays uncounted even after crossing the table into the
    // box.
    if (r.excluded || r.from_consumables) {
      r.last_zone = zone;
      continue;
    }
    if (zone != PackZone::Box) {
      // Stepping out before the dwell is complete cancels the entry. With a dwell of 1 s, a piece
      // in the box at 10.0, out at 10.6 and back at 10.8 is counted at 11.8, not at 11.0.
      r.enter_since.reset();
      if (r.inside) {
        // The timer starts at the first frame outside and cannot fire in that same frame, since
        // the dwell is at least 0.1 s.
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
    // Coming back cancels a pending leave, so a counted piece that briefly crosses the border is
    // neither counted out nor counted in again.
    r.leave_since.reset();
    r.last_zone = PackZone::Box;
    if (r.inside) continue;
    // Reached only while the piece is not yet counted, so bunching at any moment of the entry
    // dwell excludes it, even when the timer was already running.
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
    // Suspicion is judged once, at the first empty frame, and holds for the whole span; more than
    // one track vanishing together is enough for it.
    if (!empty_since_) {
      empty_since_ = now;
      empty_span_suspicious_ =
          last_track_count_ > 1 || std::ranges::any_of(records_, [](const auto& entry) {
            const PieceTrack& r = entry.second;
            return r.enter_since || r.leave_since || (r.last_zone == PackZone::Box && !r.inside && !r.excluded);
          });
    }
    // Reported at most once per span: if the first empty frame is at 50 s, the reason comes with
    // the first empty frame from 60 s on. Any visible track ends the span and arms the check
    // again.
    if (empty_span_suspicious_ && now - *empty_since_ >= kOccludedSpanS && !occluded_reported_) {
      occluded_reported_ = true;
      reasons_.push_back({"tracks vanished mid-action around the box for a long span", "occluded_span", now});
    }
  }
  // Stored after the empty check, which needs the count of the frame before.
  last_track_count_ = tracks.size();

  // Counted pieces are kept because they may still leave, and excluded ones so that their id never
  // looks new again. Any other id seen after being forgotten starts over as a new track, and in
  // the box that means an unobserved entry.
  std::erase_if(records_, [now](const auto& entry) {
    const PieceTrack& r = entry.second;
    return !r.inside && !r.excluded && now - r.last_seen > kForgetAfterS;
  });
  return events;
}

void PackCountSession::set_image_quality(bool ok, double now) {
  // Acts on changes only, so a run of bad frames adds one reason. Recovery resumes counting but
  // does not withdraw that reason.
  if (ok == image_quality_ok_) return;
  image_quality_ok_ = ok;
  if (ok) return;
  // Time nobody could observe must not count as dwell. An entry begun at 10.0 before a pause until
  // 20.0 would otherwise be counted at the first good frame. Pieces already inside keep that
  // state.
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
    // Each "out" needs an earlier "in" of the same record, so the net is never negative and equals
    // the number of records still inside.
    c.net = static_cast<std::int64_t>(count_in_) - static_cast<std::int64_t>(count_out_);
    return c;
  }
  for (const CountReason& r : reasons_) {
    if (std::ranges::find(c.codes, r.code) == c.codes.end()) c.codes.push_back(r.code);
  }
  return c;
}

}  // namespace corvane::vision

// ---- the detector ----

namespace corvane::vision {

namespace {

using nlohmann::json;

constexpr std::uint32_t kKeyframeWidth = 960;
constexpr std::size_t kKeyframeMaxBytes = 400000;
// Consecutive frames above the threshold; a single frame at or below it starts the run again, so a
// short disturbance of the view is not taken for a moved camera.
constexpr std::uint32_t kDriftFrames = 30;

// An out-of-range number is pulled to the nearest bound, not replaced by the fallback: a `dwell_s`
// of 60 gives 10, a missing one gives 1.
double clamped_or(const json& params, const char* key, double fallback, double lo, double hi) {
  const auto v = finite_number(params, key);
  return v ? std::clamp(*v, lo, hi) : fallback;
}

// All or nothing: a wrong length or one unusable element gives no signature, and `process` then
// skips the drift check.
std::optional<std::array<std::uint8_t, 64>> read_signature(const json& params) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find("reference_signature");
  if (it == params.end() || !it->is_array() || it->size() != 64) return std::nullopt;
  std::array<std::uint8_t, 64> sig{};
  for (std::size_t i = 0; i < 64; ++i) {
    const json& v = (*it)[i];
    if (v.is_number_unsigned()) {
      sig[i] = static_cast<std::uint8_t>(v.get<std::uint64_t>() & 0xFF);
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      // The JSON library stores parsed non-negative integers as unsigned, but a value built from a
      // signed C++ integer stays signed, so both kinds are accepted. Either way only the low eight
      // bits are kept.
      sig[i] = static_cast<std::uint8_t>(v.get<std::int64_t>() & 0xFF);
    } else {
      return std::nullopt;
    }
  }
  return sig;
}

// Any missing level gives an empty polygon, which `configure` treats as a zone not drawn.
Polygon zone_polygon(const json& params, const char* name) {
  if (!params.is_object()) return {};
  const auto zones = params.find("zones");
  if (zones == params.end() || !zones->is_object()) return {};
  const auto it = zones->find(name);
  return it == zones->end() ? Polygon{} : read_polygon(*it);
}

DetectorOutput status_output(std::string_view reason) { return not_evaluated_output("pack_piece_count", reason); }

json box_json(const Box& b) { return json::array({json_f32(b[0]), json_f32(b[1]), json_f32(b[2]), json_f32(b[3])}); }

std::string one_decimal_drift(double drift, double threshold) {
  return fmt::format("frame drift {:.1f} above threshold {} sustained", drift, threshold);
}

}  // namespace

std::vector<GroupedDetection> filter_piece_detections(std::span<const BackendDetection> detections,
                                                      float min_confidence) {
  std::vector<GroupedDetection> kept;
  kept.reserve(detections.size());
  for (const BackendDetection& d : detections) {
    // The negated comparison is what drops NaN; `confidence < min_confidence` would be false for
    // it and let it through.
    if (!(d.confidence >= min_confidence) || d.label == "person") continue;
    kept.push_back(GroupedDetection{d.label, d.label, d.box, d.confidence});
  }
  return kept;
}

bool picture_usable(std::span<const std::uint8_t> rgb) {
  if (rgb.empty()) return false;
  // The step is rounded down, so between 4096 and 8191 bytes are read from a buffer of at least
  // 4096, and all of a smaller one: 10000 bytes give step 2 and 5000 reads.
  const std::size_t step = std::max<std::size_t>(1, rgb.size() / 4096);
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < rgb.size(); i += step, ++n) sum += rgb[i];
  const double mean = sum / static_cast<double>(n);
  return mean >= 8.0 && mean <= 247.0;
}

namespace {

// The sample's geometry: block k of 8 along a side of `len`, and row j of the band [y0, y1).
std::pair<std::uint64_t, std::uint64_t> block_span(std::uint64_t k, std::uint64_t len) {
  // A side of 100 gives block 2 the range [25, 37). The end is at least start + 1, so a side
  // shorter than 8 repeats one-pixel blocks instead of leaving empty ones: with a side of 3, block
  // 0 is [0, 1) and block 7 is [2, 3).
  const std::uint64_t start = k * len / 8;
  return {start, std::min(len, std::max(start + 1, (k + 1) * len / 8))};
}

std::uint64_t band_row(std::uint64_t y0, std::uint64_t y1, std::uint64_t j) {
  // Picks the middle of each of the band's equal parts: a band of rows 0 to 90 is read at rows 22
  // and 67. A band of one row reads that row twice, so the number of rows read stays fixed.
  return y0 + (2 * j + 1) * (y1 - y0) / (2 * kSignatureRows);
}

// The red bytes of each block's read pixels and all bytes of every read pixel, summed.
struct FrameSums {
  std::array<std::uint64_t, 64> red{};
  std::uint64_t all = 0;
};

// Sums of the red bytes and of all bytes of every kSignatureStep-th pixel of `pixels` pixels at
// `p` (x, red and all carry on from a wider step). The bytes read are masked in and added by SAD, in
// place of a load and an add per byte: 16 pixels (48 bytes, four of them read) at a time with SSE2.
struct SampledSums {
  std::uint64_t x = 0, red = 0, all = 0;
};

SampledSums sampled_sums(const std::uint8_t* p, std::uint64_t pixels) {
  static_assert(kSignatureStep == 4, "the masks below read every 4th pixel");
  SampledSums s;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  // Bytes 0, 12, 24 and 36 of each 48 are a read pixel's red; with the next two, all its bytes.
  const __m128i red0 = _mm_setr_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0);
  // Byte 24 is byte 8 of the second register, and byte 36 is byte 4 of the third.
  const __m128i red1 = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0);
  const __m128i red2 = _mm_setr_epi8(0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i all0 = _mm_setr_epi8(-1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, 0);
  const __m128i all1 = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, 0, 0, 0, 0, 0);
  const __m128i all2 = _mm_setr_epi8(0, 0, 0, 0, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  // SAD against zero adds each group of eight bytes into a 64-bit lane, so the running sums cannot
  // overflow on a row.
  const auto sad = [&](__m128i v, __m128i mask) { return _mm_sad_epu8(_mm_and_si128(v, mask), zero); };
  __m128i red = zero, all = zero;
  // Runs only with 16 whole pixels left, so the loads never pass the end of the row part. Since 16
  // is a multiple of the step, the scalar loop carries on with the same spacing: 45 pixels give 8
  // reads here and then pixels 32, 36, 40 and 44.
  for (; s.x + 16 <= pixels; s.x += 16) {
    const std::uint8_t* at = p + s.x * 3;
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 32));
    red = _mm_add_epi64(red, _mm_add_epi64(sad(v0, red0), _mm_add_epi64(sad(v1, red1), sad(v2, red2))));
    all = _mm_add_epi64(all, _mm_add_epi64(sad(v0, all0), _mm_add_epi64(sad(v1, all1), sad(v2, all2))));
  }
  s.red += static_cast<std::uint64_t>(_mm_cvtsi128_si64(red)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(red, red)));
  s.all += static_cast<std::uint64_t>(_mm_cvtsi128_si64(all)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(all, all)));
#endif
  for (; s.x < pixels; s.x += kSignatureStep) {
    const std::uint8_t* px = p + s.x * 3;
    s.red += px[0];
    s.all += std::uint64_t{px[0]} + px[1] + px[2];
  }
  return s;
}

// Checks no bounds: the caller must have made sure that neither side is zero and that the buffer
// holds w * h * 3 bytes. The AVX2 version relies on the same.
FrameSums frame_sums_portable(const std::uint8_t* rgb, std::uint64_t w, std::uint64_t h) {
  FrameSums out;
  for (std::uint64_t r = 0; r < 8; ++r) {
    const auto [y0, y1] = block_span(r, h);
    for (std::uint64_t j = 0; j < kSignatureRows; ++j) {
      const std::uint8_t* row = rgb + band_row(y0, y1, j) * w * 3;
      for (std::uint64_t c = 0; c < 8; ++c) {
        const auto [x0, x1] = block_span(c, w);
        const SampledSums sums = sampled_sums(row + x0 * 3, x1 - x0);
        out.red[r * 8 + c] += sums.red;
        out.all += sums.all;
      }
    }
  }
  return out;
}

#if defined(__x86_64__)
// The same sums with AVX2, the frame in one pass: the read pixels of 32 (or 16) are gathered into
// one register by dword blends (each read pixel's three bytes and one unread byte fill a dword), so
// that two SADs sum them; the sum of all bytes stays in one register for the frame and each block's
// red in one for its band, so a block part ends without a horizontal sum.
__attribute__((target("avx2"))) std::uint64_t lanes_sum(__m256i wide, __m128i narrow) {
  const __m128i both =
      _mm_add_epi64(_mm_add_epi64(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1)), narrow);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(both)) + static_cast<std::uint64_t>(_mm_extract_epi64(both, 1));
}

// The target attribute allows AVX2 code here whatever the flags of the rest of the build, so this
// may run only after the processor check in `sample_frame`; elsewhere it would be an illegal
// instruction.
__attribute__((target("avx2"))) FrameSums frame_sums_avx2(const std::uint8_t* rgb, std::uint64_t w, std::uint64_t h) {
  static_assert(kSignatureStep == 4, "the blends below read every 4th pixel");
  FrameSums out;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i rgb_mask = _mm256_set1_epi32(0x00FFFFFF), red_mask = _mm256_set1_epi32(0xFF);
  const __m128i zero4 = _mm_setzero_si128();
  const __m128i rgb_mask4 = _mm_set1_epi32(0x00FFFFFF), red_mask4 = _mm_set1_epi32(0xFF);
  __m256i all = zero;
  __m128i all4 = zero4;
  std::uint64_t all_rest = 0;
  for (std::uint64_t r = 0; r < 8; ++r) {
    const auto [y0, y1] = block_span(r, h);
    std::array<__m256i, 8> red;
    std::array<__m128i, 8> red4;
    std::array<std::uint64_t, 8> red_rest{};
    // The register arrays start uninitialised and belong to one band, so they are cleared for
    // each; `all` and `all4` run on over the whole frame.
    red.fill(zero);
    red4.fill(zero4);
    for (std::uint64_t j = 0; j < kSignatureRows; ++j) {
      const std::uint8_t* row = rgb + band_row(y0, y1, j) * w * 3;
      for (std::uint64_t c = 0; c < 8; ++c) {
        const auto [x0, x1] = block_span(c, w);
        const std::uint8_t* p = row + x0 * 3;
        const std::uint64_t pixels = x1 - x0;
        std::uint64_t x = 0;
        __m256i block_red = red[c];
        // 96 bytes: the read pixels 0, 4 and 8 lie in dwords 0, 3 and 6 of the first 32, pixels
        // 12, 16 and 20 in dwords 1, 4 and 7 of the second, 24 and 28 in dwords 2 and 5 of the third.
        for (; x + 32 <= pixels; x += 32) {
          const std::uint8_t* at = p + x * 3;
          const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
          const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32));
          const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 64));
          // Mask 0x92 takes dwords 1, 4 and 7 from the second load and 0x24 takes 2 and 5 from the
          // third, leaving 0, 3 and 6 of the first: eight read pixels, one per dword.
          const __m256i read = _mm256_blend_epi32(_mm256_blend_epi32(v0, v1, 0x92), v2, 0x24);
          // The mask clears each dword's fourth byte, which is the red of the next, unread pixel.
          all = _mm256_add_epi64(all, _mm256_sad_epu8(_mm256_and_si256(read, rgb_mask), zero));
          block_red = _mm256_add_epi64(block_red, _mm256_sad_epu8(_mm256_and_si256(read, red_mask), zero));
        }
        red[c] = block_red;
        // 48 bytes: pixels 0 and 4 in dwords 0 and 3 of the first 16, 8 in dword 2 of the second,
        // 12 in dword 1 of the third.
        if (x + 16 <= pixels) {
          const std::uint8_t* at = p + x * 3;
          const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
          const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16));
          const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 32));
          const __m128i read = _mm_blend_epi32(_mm_blend_epi32(v0, v1, 0x4), v2, 0x2);
          all4 = _mm_add_epi64(all4, _mm_sad_epu8(_mm_and_si128(read, rgb_mask4), zero4));
          red4[c] = _mm_add_epi64(red4[c], _mm_sad_epu8(_mm_and_si128(read, red_mask4), zero4));
          x += 16;
        }
        // Fewer than 16 pixels are left, so at most four reads. A block 120 wide takes three wide
        // passes, one narrow one and pixels 112 and 116: 24 + 4 + 2 = 30 reads.
        for (; x < pixels; x += kSignatureStep) {
          const std::uint8_t* px = p + x * 3;
          red_rest[c] += px[0];
          all_rest += std::uint64_t{px[0]} + px[1] + px[2];
        }
      }
    }
    for (std::uint64_t c = 0; c < 8; ++c) out.red[r * 8 + c] = lanes_sum(red[c], red4[c]) + red_rest[c];
  }
  out.all = lanes_sum(all, all4) + all_rest;
  return out;
}
#endif

FrameSample sample_from_sums(const FrameSums& sums, std::uint64_t w) {
  FrameSample out;
  std::uint64_t pixels = 0;
  for (std::uint64_t r = 0; r < 8; ++r) {
    for (std::uint64_t c = 0; c < 8; ++c) {
      const auto [x0, x1] = block_span(c, w);
      // Must equal the number of pixels the samplers really read. The division rounds up because
      // the first pixel of a block is always read: 120 wide gives 30 per row and 60 per block.
      // Blocks are at least one pixel wide, so it is never zero.
      const std::uint64_t n = kSignatureRows * ((x1 - x0 + kSignatureStep - 1) / kSignatureStep);
      out.signature[r * 8 + c] = static_cast<std::uint8_t>(sums.red[r * 8 + c] / n);
      pixels += n;
    }
  }
  const double mean = static_cast<double>(sums.all) / static_cast<double>(pixels * 3);
  out.usable = mean >= 8.0 && mean <= 247.0;
  return out;
}

bool frame_size_agrees(const DetectorFrame& frame) {
  const std::uint64_t w = frame.width, h = frame.height;
  // The product is taken in 64 bits; 40000 x 40000 x 3 is 4.8 billion, more than 32 bits hold. A
  // buffer longer than needed is accepted.
  return w != 0 && h != 0 && frame.rgb.size() >= w * h * 3;
}

}  // namespace

FrameSample sample_frame(const DetectorFrame& frame) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  // A frame whose size and buffer disagree goes to the portable path, which handles that case
  // without addressing rows.
  if (avx2 && frame_size_agrees(frame)) {
    return sample_from_sums(frame_sums_avx2(frame.rgb.data(), frame.width, frame.height), frame.width);
  }
#endif
  return sample_frame_portable(frame);
}

FrameSample sample_frame_portable(const DetectorFrame& frame) {
  if (!frame_size_agrees(frame)) {
    FrameSample out;
    out.usable = picture_usable(frame.rgb);
    return out;
  }
  return sample_from_sums(frame_sums_portable(frame.rgb.data(), frame.width, frame.height), frame.width);
}

std::array<std::uint8_t, 64> frame_signature_for_tests(const DetectorFrame& frame) {
  return sample_frame(frame).signature;
}

std::optional<std::string> keyframe_jpeg_b64(const DetectorFrame& frame) {
  const std::uint64_t w = frame.width, h = frame.height;
  if (w == 0 || h == 0 || frame.rgb.size() < w * h * 3) return std::nullopt;
  std::optional<std::string> jpeg;
  if (w > kKeyframeWidth) {
    // Keeps the aspect ratio: 1920 x 1080 becomes 960 x 540. The floor of 1 matters for extreme
    // strips, as 5000 x 1 would round to a height of 0.
    const auto out_h = static_cast<std::uint32_t>(
        std::max<double>(1.0, std::round(static_cast<double>(h) * kKeyframeWidth / static_cast<double>(w))));
    // Scaled straight into the buffer the encoder reads; left unwritten until the scaler fills it.
    const std::size_t size = std::size_t{kKeyframeWidth} * out_h * 3;
    const auto scaled = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    if (!scale_rgb_by_area(frame.rgb, frame.width, frame.height, {scaled.get(), size}, kKeyframeWidth, out_h)) {
      return std::nullopt;
    }
    jpeg = encode_rgb_jpeg({reinterpret_cast<const char*>(scaled.get()), size}, kKeyframeWidth, out_h, 80);
  } else {
    // Passes exactly the picture's bytes, so any surplus at the end of the buffer is left out.
    jpeg = encode_rgb_jpeg({reinterpret_cast<const char*>(frame.rgb.data()), w * h * 3}, w, h, 80);
  }
  // The limit applies to the JPEG itself; base64 then adds a third, so the text can reach 533336
  // characters.
  if (!jpeg || jpeg->size() > kKeyframeMaxBytes) return std::nullopt;
  return base64_encode(*jpeg);
}

// `backend_` is loaded from the member `loaders_`, since the parameter has been moved from. This
// works because the class declares `loaders_` before `backend_`; swapping those declarations would
// load from an unset member.
PackPieceCountDetector::PackPieceCountDetector(DetectorLoaders loaders)
    : loaders_(std::move(loaders)), backend_(load_detection_model(loaders_, "yolox_s")) {}

const DetectorManifest& PackPieceCountDetector::manifest() const { return pack_piece_count_manifest(); }

void PackPieceCountDetector::configure(const json& params) {
  min_confidence_ = static_cast<float>(clamped_or(params, "min_confidence", 0.5, 0.1, 0.95));
  dwell_s_ = clamped_or(params, "dwell_s", 1.0, 0.2, 10.0);
  calibration_version_.clear();
  if (params.is_object()) {
    if (const auto it = params.find("calibration_version"); it != params.end() && it->is_string()) {
      calibration_version_ = it->get<std::string>();
    }
  }
  drift_threshold_ = clamped_or(params, "drift_threshold", 40.0, 5.0, 120.0);
  read_model_choice(params, loaders_, model_id_, backend_);
  reference_ = read_signature(params);
  box_zone_ = zone_polygon(params, "box");
  table_zone_ = zone_polygon(params, "table");
  consumables_zone_ = zone_polygon(params, "consumables");
  // Tracker and session are replaced together because the session's records are keyed by the
  // tracker's ids. Each call therefore drops the counts and reasons so far, even when the
  // parameters are unchanged.
  tracker_ = BoxTracker{};
  session_.reset();
  if (box_zone_.size() >= 3 && table_zone_.size() >= 3 && consumables_zone_.size() >= 3) {
    session_.emplace(box_zone_, table_zone_, consumables_zone_, std::max(dwell_s_, 0.1));
  }
  // An index into the session's reasons, so it must restart with the session. The held output must
  // go as well: it shows the calibration version and model id, which its key does not compare.
  reported_reasons_ = 0;
  held_.reset();
  drift_streak_ = 0;
  drift_reported_ = false;
}

std::vector<DetectorOutput> PackPieceCountDetector::process(const DetectorFrame* frame, WallTime now) {
  const double t = frame_time_seconds(now);
  if (frame == nullptr) return {status_output("no_frame")};
  if (!backend_) return {status_output("backend_unavailable")};
  if (!session_) return {status_output("zones_not_configured")};
  PackCountSession& session = *session_;

  const FrameSample sample = sample_frame(*frame);
  const bool usable = sample.usable;
  // Comes before `count_step`, so a frame that turns unusable is already left out of the count.
  // Detection and tracking below still run on it, which keeps the tracker up to date through the
  // pause.
  session.set_image_quality(usable, t);

  if (reference_) {
    const auto& sig = sample.signature;
    double total = 0.0;
    for (std::size_t i = 0; i < 64; ++i)
      total += std::abs(static_cast<int>(sig[i]) - static_cast<int>((*reference_)[i]));
    // The mean absolute difference per block, on the 0 to 255 scale: half the blocks off by 90 and
    // the rest equal gives 45, above the default threshold of 40.
    const double drift = total / 64.0;
    if (drift > drift_threshold_) {
      // Stops at the maximum, so that an endless streak cannot wrap round to 0.
      if (drift_streak_ < std::numeric_limits<std::uint32_t>::max()) ++drift_streak_;
      if (drift_streak_ >= kDriftFrames && !drift_reported_) {
        drift_reported_ = true;
        session.push_reason("calibration_invalid", t, one_decimal_drift(drift, drift_threshold_));
      }
    } else {
      drift_streak_ = 0;
    }
  }

  auto found = backend_->detect(*frame);
  // Tracker and counts are not advanced on a failed inference. Reasons added above stay pending,
  // because `reported_reasons_` has not moved, and appear in the spans of the next frame that is
  // evaluated.
  if (!found) {
    DetectorOutput out = status_output("backend_error");
    out.detail.edit()["error"] = found.error().text;
    return {std::move(out)};
  }
  const std::vector<Track> tracks = tracker_.update(filter_piece_detections(*found, min_confidence_), t);
  const std::vector<PieceCountEvent> events = session.count_step(tracks, t);

  const auto& reasons = session.reasons();
  // A frame with no event and no new reason that changes nothing the output shows gets the last
  // output again, which shares its detail.
  const OutputKey key{usable, tracks.size(), session.count_in(), session.count_out(), std::string(backend_->name())};
  const bool quiet = events.empty() && reported_reasons_ == reasons.size();
  // Only a quiet frame's output is ever held, so repeating it cannot report an event or a reason
  // twice.
  if (quiet && held_ && held_->first == key) return {held_->second};

  json spans = json::array();
  for (std::size_t i = reported_reasons_; i < reasons.size(); ++i) {
    spans.push_back(json{{"at_s", reasons[i].at_s}, {"detail", reasons[i].detail}, {"reason_code", reasons[i].code}});
  }
  // Moved on only once the spans are built, so each reason appears in the spans of exactly one
  // output.
  reported_reasons_ = reasons.size();

  std::optional<std::string> keyframe;
  // The JPEG is encoded only when a piece went in, and once for all entries of the frame.
  if (std::ranges::any_of(events, [](const PieceCountEvent& e) { return e.direction == "in"; })) {
    keyframe = keyframe_jpeg_b64(*frame);
  }
  json event_list = json::array();
  for (const PieceCountEvent& e : events) {
    json item{{"at_s", e.at_s},
              {"bbox", box_json(e.bbox)},
              {"class_name", e.class_name},
              {"confidence", json_f32(e.confidence)},
              {"direction", e.direction},
              {"origin_zone", pack_zone_name(e.origin_zone)},
              {"track_id", e.track_id}};
    // When no keyframe could be made, the event is still reported, just without evidence.
    if (e.direction == "in" && keyframe) item["evidence"] = json{{"frame_jpeg_b64", *keyframe}};
    event_list.push_back(std::move(item));
  }

  const CountConclusion c = session.conclusion();
  json conclusion = c.counted ? json_object_of("net", c.net, "state", "counted")
                              : json_object_of("reasons", c.codes, "state", "unknown");
  // Shown under "counts" even when the conclusion is unknown, so the raw tally stays visible
  // beside the reasons.
  const auto net = static_cast<std::int64_t>(session.count_in()) - static_cast<std::int64_t>(session.count_out());
  DetectorOutput out;
  out.event_code = "pack_piece_count";
  out.detail = json_object_of("backend", backend_->name(), "calibration_version", calibration_version_, "conclusion",
                              std::move(conclusion), "counts",
                              json_object_of("in", session.count_in(), "net", net, "out", session.count_out()),
                              "events", std::move(event_list), "image_quality_ok", usable, "model_id", model_id_,
                              "spans", std::move(spans), "tracks_active", tracks.size());
  // An output with events or new reasons clears the held one and is not held itself; the next
  // quiet frame builds a fresh one.
  held_.reset();
  if (quiet) held_.emplace(key, out);
  std::vector<DetectorOutput> outputs;
  outputs.push_back(std::move(out));
  return outputs;
}

}  // namespace corvane::vision
