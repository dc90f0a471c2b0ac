/*
 * Turns raw MJPEG bytes into decoded frames, hands over the newest one and judges whether frames
 * arrive fast enough. Bytes appended to the cutter come back as views of whole JPEGs, which the
 * decoder makes into RGB frames stamped with their capture time. The slot keeps one frame, so a
 * slow reader misses frames instead of queueing them. The monitor works on recorded running
 * totals, so `evaluate` has nothing to judge until `record` has been called.
 */
#include "core/vision/detectors/vision_frames.hpp"

#include <algorithm>

namespace corvane::vision {

namespace {

constexpr std::string_view kStartOfImage = "\xFF\xD8";
constexpr std::string_view kEndOfImage = "\xFF\xD9";

// Stays at 255 instead of wrapping to 0, which would make a long streak look like none.
template <class T>
std::uint8_t saturating_increment(T value) {
  return value == 255 ? value : static_cast<std::uint8_t>(value + 1);
}

}  // namespace

MjpegCutter::MjpegCutter(std::size_t reserve) : reserve_(reserve) { buffer_.reserve(reserve_); }

void MjpegCutter::append(std::string_view bytes) {
  // Once per read rather than once per picture: a picture is cut as a view, not copied out.
  buffer_.erase(0, cut_);
  cut_ = 0;
  buffer_.append(bytes);
}

std::optional<std::string_view> MjpegCutter::next() {
  std::string_view rest = pending();
  if (rest.size() < 2) return std::nullopt;
  const std::size_t start = rest.find(kStartOfImage);
  if (start == std::string_view::npos) return std::nullopt;
  // Moves past the garbage even if the picture turns out incomplete, so the next call starts its
  // search at the marker.
  cut_ += start;
  rest.remove_prefix(start);
  if (rest.size() < 4) return std::nullopt;
  const std::size_t end = rest.find(kEndOfImage, 2);
  if (end == std::string_view::npos) return std::nullopt;
  // For two garbage bytes, then FF D8 x FF D9: `start` is 2, `end` is 3, `length` is 5 and `cut_`
  // ends at 7.
  const std::size_t length = end + kEndOfImage.size();
  cut_ += length;
  return rest.substr(0, length);
}

void MjpegCutter::clear() {
  // A fresh string replaces the old one because `std::string::clear` may keep the grown capacity.
  buffer_ = std::string();
  buffer_.reserve(reserve_);
  cut_ = 0;
}

Result<DetectorFrame> decode_jpeg_frame(JpegDecoder& decoder, std::string_view jpeg, WallTime captured_at) {
  auto image = decoder.decode(jpeg);
  if (!image) return failf("JPEG 解码失败：{}", image.error().text);
  DetectorFrame frame;
  frame.rgb = std::move(image->pixels);
  frame.captured_at = captured_at;
  frame.width = image->width;
  frame.height = image->height;
  return frame;
}

Result<DetectorFrame> decode_jpeg_frame(std::string_view jpeg, WallTime captured_at) {
  JpegDecoder decoder;
  return decode_jpeg_frame(decoder, jpeg, captured_at);
}

std::optional<std::string> encode_keyframe_jpeg(const DetectorFrame& frame) {
  std::uint64_t bytes = 0;
  // Both products are checked before the size comparison: a wrapped product could look small
  // enough to pass for a short buffer.
  if (__builtin_mul_overflow(std::uint64_t{frame.width}, std::uint64_t{frame.height}, &bytes) ||
      __builtin_mul_overflow(bytes, std::uint64_t{3}, &bytes) || frame.rgb.size() < bytes) {
    return std::nullopt;
  }
  const std::string_view pixels(reinterpret_cast<const char*>(frame.rgb.data()), static_cast<std::size_t>(bytes));
  return encode_rgb_jpeg(pixels, frame.width, frame.height, kKeyframeJpegQuality);
}

void FrameSlot::publish(std::shared_ptr<const DetectorFrame> frame, const Clock& clock) {
  published_.fetch_add(1, std::memory_order_relaxed);
  std::optional<LatestFrame> swapped(LatestFrame{std::move(frame), clock.mono_now()});
  {
    std::lock_guard lock(mutex_);
    latest_.swap(swapped);
  }
  // `swapped` now holds the previous frame, released here outside the lock.
}

std::optional<LatestFrame> FrameSlot::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

SaturationMonitor::SaturationMonitor(float target_fps, MonoTime created)
    : last_eval_(created), target_fps_(target_fps) {}

void SaturationMonitor::record(std::uint64_t delivered_total, MonoTime now) {
  samples_.emplace_back(now, delivered_total);
  while (!samples_.empty() && now - samples_.front().first > kKeepSamples) samples_.pop_front();
}

SaturationChange SaturationMonitor::evaluate(MonoTime now) {
  const std::uint8_t level_before = level_;
  const bool advised_before = advised_;
  const auto whole_seconds = [](MonoTime::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d); };
  if (whole_seconds(now - last_eval_) < kEvaluateEvery) return {false, level_};
  // Set before the checks below, so a call that finds too few readings also uses up its turn and
  // the next waits 5 s.
  last_eval_ = now;
  if (samples_.empty()) return {false, level_};

  const std::uint64_t newest = samples_.back().second;
  // Searches from the newest backwards: of readings 3, 16 and 30 s old it takes the one 16 s old.
  const auto old_enough = std::find_if(samples_.rbegin(), samples_.rend(), [&](const auto& sample) {
    return whole_seconds(now - sample.first) >= kRateWindow;
  });
  if (old_enough == samples_.rend()) return {false, level_};
  // A total that went backwards counts as nothing delivered; the unsigned subtraction would
  // otherwise give a huge rate.
  const std::uint64_t delivered = newest > old_enough->second ? newest - old_enough->second : 0;
  const float rate = static_cast<float>(delivered) / static_cast<float>(kRateWindow.count());

  if (rate < 0.5f * target_fps_) {
    high_streak_ = 0;
    low_streak_ = saturating_increment(low_streak_);
    if (low_streak_ >= 2) {
      if (level_ < kMaxLevel) {
        ++level_;
      } else {
        advised_ = true;
      }
      // Each step needs two new slow evaluations: from level 0, six in a row reach level 3 and the
      // eighth sets the advice.
      low_streak_ = 0;
    }
  } else if (rate > 0.9f * target_fps_) {
    low_streak_ = 0;
    high_streak_ = saturating_increment(high_streak_);
    if (high_streak_ >= 3) {
      if (level_ > 0) --level_;
      advised_ = false;
      high_streak_ = 0;
    }
  } else {
    // A rate between the two limits breaks either streak, so the level holds still there.
    low_streak_ = 0;
    high_streak_ = 0;
  }
  return {level_ != level_before || advised_ != advised_before, level_};
}

}  // namespace corvane::vision
