#pragma once
// The frame pump of a camera's detection worker: it picks the camera's analysis input (the sub
// stream where the access method has one), runs ffmpeg (with_live_decoding) to sample it at 8 pictures a second as
// MJPEG on a pipe, cuts and decodes the pictures and keeps only the newest in the worker's frame slot. ffmpeg is
// started again after the restart back-off whenever it ends; the pump ends once it sees the worker's stop flag (at the
// start of a cycle, between reads, or when a run ends).
//
// Every cycle looks the camera up again, so roster, credential and ONVIF changes take effect at the
// next start of ffmpeg. ffmpeg's argument list holds the camera's credentials: it is never logged.
//
// Threading: one pump task per worker, on the worker's runtime. The ring state's registry is held
// only for the look-up and the choice of the input; the frame slot only for the swap. Decoding runs
// on the pump's own task. Cancelling the task kills ffmpeg with its process group.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/vision/detectors/vision_frames.hpp"
#include "core/vision/ingest/vision_ingest.hpp"

namespace corvane::vision {

inline constexpr std::string_view kNoAnalysisStreamText = "这台摄像头没有可用的码流，分析输入不可用";

// ffmpeg's arguments after the input: video only, 8 pictures a second, MJPEG on standard output.
inline constexpr std::string_view kFramePumpOutputArgs[] = {"-an",     "-vf",   "fps=8", "-f", "image2pipe",
                                                            "-vcodec", "mjpeg", "-q:v",  "4",  "pipe:1"};

// The pump's waits and limits; tests shorten them.
struct PumpTimings {
  std::chrono::nanoseconds backoff_second{std::chrono::seconds{1}};  // one second of restart_backoff
  std::chrono::nanoseconds no_ffmpeg_wait{std::chrono::seconds{30}};
  // A read that brings nothing for this long asks whether ffmpeg still runs (a silent ffmpeg is
  // left running).
  std::chrono::nanoseconds read_slice{std::chrono::seconds{10}};
  // A run of at least this many whole seconds starts the failure count again at 1.
  std::chrono::seconds long_run{120};
  // How long the end of a run waits for the killed ffmpeg to be reaped.
  std::chrono::milliseconds reap_limit{std::chrono::seconds{10}};
};

// Waits the given time; the pump's back-off and no-ffmpeg waits go through it.
using PumpWait = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;

struct FramePumpOptions {
  PumpTimings timings;
  // Stamps `captured_at` (wall) and the publication and run lengths (monotonic).
  std::shared_ptr<const Clock> clock = system_clock_ptr();
  PumpWait wait;  // empty: a plain timer wait
};

// The ffmpeg input arguments of the camera's analysis stream, or the refusal for the user: the
// source record check's, "不认识的接入方式「{code}」", kNoAnalysisStreamText, or the adapter's. A
// "generic_onvif_rtsp" camera goes through the ring state's shared adapter (the sub stream its
// cache holds, else the registered addresses); no ONVIF request is made. Takes no lock of `state`.
Result<std::vector<std::string>> choose_analysis_input(const VisionRingState& state,
                                                       const capture::VisionSourceEntry& source);

// The pump of one camera; completes only after it has seen `stop` set.
boost::asio::awaitable<void> run_frame_pump(std::string camera_id, std::shared_ptr<VisionRingState> ring,
                                            std::shared_ptr<FrameSlot> slot, std::shared_ptr<std::atomic<bool>> stop,
                                            FramePumpOptions options = {});

}  // namespace corvane::vision
