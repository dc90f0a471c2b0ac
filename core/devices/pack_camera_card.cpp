/*
 * Estimates how many hours of recording the disk and the cap can hold, and cuts a short tail out
 * of a device identity. The hourly rate starts as a guess from picture size and is replaced by a
 * measured one when enough segment sizes are given. Ring length, days and warnings all derive from
 * that one rate, so they are filled in after it is settled. Nothing here keeps state between
 * calls.
 */
#include "core/devices/pack_camera_card.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "core/base/text.hpp"

namespace corvane::devices {
namespace {

constexpr std::size_t kMaxSegmentsSampled = 20;
// Picture-size estimate: 0.07 bits per pixel per frame.
constexpr double kBitsPerPixel = 0.07;

double picture_rate(const RecordingCapacityInput& in) {
  // Whole-number product first so that only the last two factors round.
  const double pixels_per_hour = static_cast<double>(in.fps) * in.height * in.width * 3600.0;
  // The factor 0.125 turns bits into bytes: 1920x1080 at 30 fps gives about 1.96 GB per hour.
  return pixels_per_hour * kBitsPerPixel * 0.125;
}

}  // namespace

RecordingCapacity estimate_recording_capacity(const RecordingCapacityInput& in) {
  RecordingCapacity out;
  out.bytes_per_hour = picture_rate(in);
  // Fewer than three segments, or an unknown segment length, keep the picture-size estimate.
  if (in.segment_seconds != 0 && in.segment_sizes.size() > 2) {
    const std::size_t n = std::min(in.segment_sizes.size(), kMaxSegmentsSampled);
    std::uint64_t sum = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const auto size = in.segment_sizes[k];
      // Saturates rather than wraps, since a wrapped sum would pass for a tiny rate.
      sum = size > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                   : sum + size;
    }
    if (sum != 0) {
      // Three 10 MB segments of 60 s give 30 MB * 3600 / 180 = 600 MB per hour.
      out.bytes_per_hour =
          static_cast<double>(sum) * 3600.0 / (static_cast<double>(in.segment_seconds) * static_cast<double>(n));
      out.measured = true;
    }
  }
  const double cap = static_cast<double>(in.cap_bytes);
  out.cap_nearly_full = in.cap_bytes != 0 && static_cast<double>(in.used_bytes) >= 0.85 * cap;
  const double rate = out.bytes_per_hour;
  // Without a rate the divisions below would be by zero; the defaults stay, apart from
  // cap_nearly_full set above.
  if (rate <= 0.0) return out;

  const double half_free = static_cast<double>(in.free_bytes) / 2.0;
  auto fits = [&](double hours) { return hours * rate <= cap && hours * rate <= half_free; };
  out.recommended_ring_hours = 24;
  // Longest first, so the first fit wins; 24 stands even when it does not fit.
  for (std::uint32_t hours : std::array<std::uint32_t, 4>{720, 336, 168, 72}) {
    if (fits(hours)) {
      out.recommended_ring_hours = hours;
      break;
    }
  }
  out.days_by_space = half_free / (24.0 * rate);
  out.days_by_cap = cap / (24.0 * rate);
  out.low_space = !fits(24);
  const double ring_bytes = static_cast<double>(in.ring_hours) * rate;
  // Compares with all the free space, not the half used for the recommendation.
  out.retention_unreachable_by_space = static_cast<double>(in.free_bytes) < ring_bytes;
  out.retention_unreachable_by_cap = cap < ring_bytes;
  return out;
}

std::optional<std::string> identity_tail(std::optional<std::string_view> identity) {
  if (!identity || identity->empty()) return std::nullopt;
  auto text = *identity;
  // "usb:046d#SN-00x9f41" is cut to "SN-00x9f41", filtered to "SN00X9F41" and returned as
  // "0X9F41".
  if (const auto colon = text.find(':'); colon != std::string_view::npos) text.remove_prefix(colon + 1);
  if (const auto hash = text.rfind('#'); hash != std::string_view::npos) text.remove_prefix(hash + 1);
  std::string kept;
  for (char c : text::ascii_upper(text)) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) kept.push_back(c);
  }
  if (kept.size() <= 3) return std::nullopt;
  return kept.substr(kept.size() - std::min<std::size_t>(kept.size(), 6));
}

}  // namespace corvane::devices
