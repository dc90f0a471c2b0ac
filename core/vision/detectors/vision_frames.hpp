#pragma once
// Decoded camera frames: cutting JPEG pictures off ffmpeg's MJPEG byte stream, decoding one into a
// DetectorFrame and encoding a frame back into a keyframe JPEG; the frame slot that hands the newest
// frame from a camera's frame pump to its detection worker; and the saturation monitor that turns
// the pump's delivered-frame total into a degrade level.
//
// Threading: the free JPEG helpers are pure and may run on any thread; an MjpegCutter and the
// JpegDecoder beside it belong to one frame pump's coroutine. A FrameSlot is shared by one pump
// (writer) and one worker (reader); its mutex is held only for a pointer swap or copy. A
// SaturationMonitor belongs to one worker task and has no lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/clock.hpp"
#include "core/base/jpeg.hpp"
#include "core/base/result.hpp"
#include "core/vision/detectors/vision_detectors.hpp"

namespace corvane::vision {

// Keyframes of detection events are JPEGs of this quality.
inline constexpr int kKeyframeJpegQuality = 75;

// The read buffer of ffmpeg's MJPEG byte stream, cutting complete JPEG pictures off its front
// without copying them. A picture is the bytes from the first FF D8 up to and including the first
// FF D9 at least two bytes after it; segment lengths are not read. Belongs to one frame pump.
class MjpegCutter {
 public:
  // `reserve` bytes are set aside now and again after every clear.
  explicit MjpegCutter(std::size_t reserve = 0);

  // Adds bytes read from the stream; the bytes of earlier cuts go first.
  void append(std::string_view bytes);
  // The next complete picture, what came before it dropped; the view holds until the next append
  // or clear. None, with nothing dropped, without a start marker (garbage stays: the caller bounds
  // the buffer); none, with the bytes before the start marker dropped, while the end marker has
  // not arrived.
  std::optional<std::string_view> next();
  // The bytes not cut or dropped yet.
  std::string_view pending() const { return std::string_view(buffer_).substr(cut_); }
  // Drops every byte and gives memory back down to the reserve.
  void clear();

 private:
  std::string buffer_;
  std::size_t cut_ = 0;  // bytes at the front already cut or dropped
  std::size_t reserve_;
};

// The JPEG decoded to RGB by `decoder` with `captured_at` stamped on, or "JPEG 解码失败：" and the
// decoder's text.
Result<DetectorFrame> decode_jpeg_frame(JpegDecoder& decoder, std::string_view jpeg, WallTime captured_at);
// The same with a decoder of its own, for a single picture.
Result<DetectorFrame> decode_jpeg_frame(std::string_view jpeg, WallTime captured_at);

// The frame as a JPEG of quality 75, or none when width × height × 3 overflows, `rgb` holds fewer
// bytes than that (extra bytes are ignored) or the encoder refuses.
std::optional<std::string> encode_keyframe_jpeg(const DetectorFrame& frame);

// What the frame slot holds: the newest decoded frame and when it was put in (monotonic).
struct LatestFrame {
  std::shared_ptr<const DetectorFrame> frame;
  MonoTime published{};
};

// The newest frame of a camera and the running total of frames published into it.
class FrameSlot {
 public:
  FrameSlot() = default;
  FrameSlot(const FrameSlot&) = delete;
  FrameSlot& operator=(const FrameSlot&) = delete;

  // Counts the frame, reads `clock`'s monotonic face and swaps the frame in; the previous one is
  // released once its last reader lets go.
  void publish(std::shared_ptr<const DetectorFrame> frame, const Clock& clock);
  // A copy of the slot's content (shares the frame); none before the first publication.
  std::optional<LatestFrame> latest() const;
  // Frames published so far.
  std::uint64_t published() const { return published_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> published_{0};
  mutable std::mutex mutex_;
  std::optional<LatestFrame> latest_;
};

// One outcome of SaturationMonitor::evaluate.
struct SaturationChange {
  bool changed = false;  // the level or the advice differs from before the call
  std::uint8_t level = 0;

  bool operator==(const SaturationChange&) const = default;
};

// Measures the rate at which a camera's frames are delivered against the worker's target rate and
// keeps a degrade level 0-3 and a pack-check degrade advice: two slow evaluations in a row (below
// half the target) raise the level one step, or at level 3 set the advice; three fast ones (above
// 90 % of the target) lower it one step and clear the advice. Evaluations run at most every 5 s and
// need a reading at least 15 s old; readings older than 40 s are dropped.
class SaturationMonitor {
 public:
  inline static constexpr std::chrono::seconds kEvaluateEvery{5};
  inline static constexpr std::chrono::seconds kRateWindow{15};
  inline static constexpr std::chrono::seconds kKeepSamples{40};
  inline static constexpr std::uint8_t kMaxLevel = 3;

  // `created` starts the first 5 s before an evaluation can run.
  SaturationMonitor(float target_fps, MonoTime created);

  // Appends (now, total) and drops readings more than 40 s older than `now`.
  void record(std::uint64_t delivered_total, MonoTime now);
  SaturationChange evaluate(MonoTime now);

  std::uint8_t level() const { return level_; }
  bool advised() const { return advised_; }
  std::uint8_t low_streak_for_tests() const { return low_streak_; }
  std::uint8_t high_streak_for_tests() const { return high_streak_; }
  float target_fps() const { return target_fps_; }

 private:
  std::deque<std::pair<MonoTime, std::uint64_t>> samples_;
  MonoTime last_eval_;
  float target_fps_;
  bool advised_ = false;
  std::uint8_t level_ = 0;
  std::uint8_t low_streak_ = 0;
  std::uint8_t high_streak_ = 0;
};

}  // namespace corvane::vision
