#pragma once
// Glass to glass through the hub's live path on this machine: the numbered RTSP test camera
// (tests/fakes/rtsp_camera, --numbered --h264: H.264 as network cameras send it, which ffmpeg
// decodes with threads, unlike MJPEG), recorded by Debian's ffmpeg on the recorder's own command
// line (RTSP source, live tap on), the live ingest filling the camera's frame ring, one peer session
// with the product's WebRTC stack, and GStreamer's webrtcbin viewer (tests/support/webrtc_viewer.py
// --numbered) reading on every decoded picture how long ago the camera made it. Beside it, on
// request, the same viewer decoding the camera straight from RTSP: the floor. Shared by the live
// end-to-end test and the glass-to-glass bench row; the viewer's reading (next_glass_frame,
// first_fresh_frame) also serves the program's own live view test.
//
// Threading: one test thread uses it; the recorder is kept by a thread of its own, the ingest runs
// on a runtime of its own, the session on its own thread, and a pump thread forwards nothing but
// drains the session's events.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/live/live_frame_ring.hpp"
#include "core/live/live_ingest.hpp"
#include "core/live/live_peer_session.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/support/tap_recorder.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/webrtc_loopback.hpp"

namespace corvane::testing {

// One decoded picture of the numbered camera: its number and its age when decoded.
struct GlassFrame {
  unsigned number = 0;
  double age_ms = 0;
};

// Pictures a reading refused: those whose blocks failed their check bits (the viewer's "misread"
// lines), and those read with an age no picture of the camera can have (older than the camera).
struct GlassRefusals {
  std::size_t misread = 0;
  std::size_t impossible_age = 0;
  std::size_t total() const { return misread + impossible_age; }
};

// The next picture `viewer` (webrtc_viewer.py --numbered) decoded, from its line `from` on (moved
// past the lines read), waiting at most `limit`. Misread pictures, and with `max_age_ms` ages above
// it, are skipped and counted in `refused` (when given): they are never figures.
std::optional<GlassFrame> next_glass_frame(ViewerProcess& viewer, std::size_t& from, std::chrono::milliseconds limit,
                                           GlassRefusals* refused = nullptr,
                                           std::optional<double> max_age_ms = std::nullopt);

// Reads pictures through `next` (given the time left) until one is younger than one second or
// `deadline` has passed: that picture, and the youngest age seen (-1 when none came).
struct FreshFrame {
  std::optional<GlassFrame> fresh;
  double youngest_ms = -1;
};
FreshFrame first_fresh_frame(const std::function<std::optional<GlassFrame>(std::chrono::milliseconds)>& next,
                             std::chrono::steady_clock::time_point deadline);

// The ages of `count` pictures read through `next` (given the time left before `deadline`); fewer
// when pictures stop coming.
std::vector<double> glass_ages(const std::function<std::optional<GlassFrame>(std::chrono::milliseconds)>& next,
                               std::size_t count, std::chrono::steady_clock::time_point deadline);

// The `share` quantile (0..1) of `values` (nearest rank); 0 for none.
double quantile(std::vector<double> values, double share);

class LiveGlassRig {
 public:
  // When the ingest first connects to the recorder's tap: before the session starts (once a key
  // frame reached the ring), or held back until the viewer has connected, so that the recorder has
  // made pictures for the tap all that time and the session waits on an empty ring.
  enum class Ingest { kFirst, kAfterViewer };
  // Starts everything with the camera at `fps` and connects the viewer; throws std::runtime_error
  // naming the step that failed.
  explicit LiveGlassRig(unsigned fps = 10, Ingest ingest = Ingest::kFirst);
  ~LiveGlassRig();
  LiveGlassRig(const LiveGlassRig&) = delete;
  LiveGlassRig& operator=(const LiveGlassRig&) = delete;

  // When the session reported the viewer connected (steady clock).
  std::chrono::steady_clock::time_point connected_at() const { return connected_at_; }
  // The next picture the WebRTC viewer decoded, waiting at most `limit`.
  std::optional<GlassFrame> next_hub(std::chrono::milliseconds limit);
  // The next picture the floor viewer decoded straight from RTSP (started at the first call).
  std::optional<GlassFrame> next_floor(std::chrono::milliseconds limit);
  // Moves both readings past every picture decoded so far: the next ones read are decoded from now
  // on, by both viewers alike.
  void skip_to_now();
  // What the readings of either viewer refused so far.
  const GlassRefusals& hub_refused() const { return hub_refused_; }
  const GlassRefusals& floor_refused() const { return floor_refused_; }
  // Everything the WebRTC viewer said, for a failure's message.
  std::string viewer_text() const;
  // The recorder's and the ingest's state and the recorder's last words, for a failure's message.
  std::string recorder_and_ingest_text() const;
  unsigned fps() const { return fps_; }
  // With Ingest::kAfterViewer: starts the ingest (the rig starts it otherwise); once only.
  void start_ingest();
  // Stops the camera for `pause` and lets it go on: the pictures it owes then come at once, as a
  // loaded sender's do, each stamped when it was sent.
  void stall_camera(std::chrono::milliseconds pause);

 private:
  class RecorderKeeper;
  // The steps after the recorder's start: the ingest, the session and the viewer, up to connected.
  void connect();
  // Ends what runs, in the order that lets each part see its peer go; safe after any step.
  void tear_down();

  // The oldest a picture can be: the time since the camera was started.
  double oldest_possible_ms() const;

  unsigned fps_;
  Ingest ingest_;
  bool ingest_started_ = false;
  // Before the camera starts: no picture it draws is older.
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  FakeRtspCamera camera_;
  TempDir folder_;
  // Held until the recorder is gone (members end in reverse order).
  HeldTapPort tap_;
  std::unique_ptr<RecorderKeeper> recorder_;
  runtime::TaskRuntime tasks_{1, "glass-ingest"};
  std::shared_ptr<live::LiveFrameRing> ring_ = std::make_shared<live::LiveFrameRing>();
  live::StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> ingest_ended_{false};
  std::optional<runtime::UnboundedSender<live::LivePeerSignal>> signals_;
  std::thread session_;
  std::thread pump_;
  std::unique_ptr<ViewerProcess> viewer_;
  std::unique_ptr<ViewerProcess> floor_;
  std::size_t hub_from_ = 0;
  std::size_t floor_from_ = 0;
  GlassRefusals hub_refused_;
  GlassRefusals floor_refused_;
  std::chrono::steady_clock::time_point connected_at_{};
};

}  // namespace corvane::testing
