#pragma once
// What the in-process rows share: the row's paths and entry, the checks, a scratch folder, the
// generated models' folder and the pictures and bare networks several rows use; and every row's
// setup, defined in the file of its group.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "core/vision/detectors/vision_detectors.hpp"

namespace corvane::bench::inproc {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace vision = corvane::vision;

struct Broken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline void expect(bool ok, const std::string& what) {
  if (!ok) throw Broken(what);
}

// Keeps results alive so that the optimiser cannot drop the measured work.
inline volatile std::uint64_t g_sink = 0;

struct Paths {
  std::function<void()> hub;      // one sample of the hub's path
  std::function<void()> floor;    // one sample of the floor
  std::function<void()> check;    // throws Broken when a path returns the wrong shape
  std::function<void()> prepare;  // optional, untimed, before every hub sample (what the path consumes)
  // Optional, untimed, after every hub sample: waits for work the path left running in the
  // background, so that it never runs during the floor's sample.
  std::function<void()> settle;
  // Instead of hub and floor: one sample each that measures itself and returns its figure.
  std::function<double()> hub_value;
  std::function<double()> floor_value;
  // Optional, untimed, instead of the warm-up samples: what brings both sides to their steady state.
  std::function<void()> warm_up;
  // Optional, after the samples: fields the row adds to its figures (what its readings refused).
  std::function<json()> report;
};

struct Row {
  const char* id;
  const char* path;
  const char* floor_name;
  const char* target;
  std::function<Paths(bool short_run)> setup;
  int samples = 200;  // of each side in a full run
  // Judged on the ratio of each hub sample to the floor sample right after it (the median and p99
  // of those ratios), not on the ratio of the two medians: a change of the machine's memory
  // bandwidth or load during the run then falls on both sides of every pair.
  bool pairs = false;
  // Every sample starts what it measures afresh (a rig of its own), so that nothing is left warm for
  // the next: a short run takes one sample of each side, with no warm-up, which walks the whole path.
  bool fresh_each_sample = false;
};

// A folder of the row's own under the system's temporary folder, removed with what it holds.
struct ScratchFolder {
  std::filesystem::path path;
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    expect(::mkdtemp(pattern.data()) != nullptr, "no temporary folder");
    path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
};

// The folder of tests/fakes/models/make_models.py (--models).
extern std::filesystem::path g_models_dir;

// A camera-like picture: smooth gradients with a little noise, different per seed.
vision::DetectorFrame scene_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
// A model run bare by OpenCV on the CPU, and an input blob [1, 3, side, side] made once: the floors of
// the model rows.
cv::dnn::Net bare_net(const std::vector<std::uint8_t>& bytes);
cv::Mat ready_blob(int side);

// Detectors and models (detector_rows.cpp).
Paths model_free_detectors(bool short_run);
Paths onnx_detect(bool short_run);
Paths intrusion_detect(bool short_run);
Paths yolox_decoding(bool short_run);
Paths zone_activity_tracks(bool short_run);
Paths pack_piece_count_frame(bool short_run);
Paths pack_piece_keyframe(bool short_run);
// The detection worker (worker_rows.cpp).
Paths worker_rate(bool short_run);
Paths frame_to_outbox(bool short_run);
// ffmpeg, JPEG and RTP (media_rows.cpp).
Paths keyframe_grab(bool short_run);
Paths packetise_and_protect(bool short_run);
Paths frame_pump_decode(bool short_run);
// The live path (live_rows.cpp).
Paths ts_demux(bool short_run);
Paths send_path(bool short_run, bool cpu);
#ifdef CORVANE_BENCH_FAKE_CLOUD
Paths glass_to_glass(bool short_run, unsigned fps);
// A viewer's start on pictures that waited for a reader (live_start_rows.cpp).
Paths live_view_start(bool short_run);
// Against the fake cloud (cloud_rows.cpp).
Paths vision_sync_rows(bool short_run);
Paths event_upload_rows(bool short_run);
#endif
// Diagnostics and logs (records_rows.cpp).
Paths diag_event_journal(bool short_run);
Paths log_segment(bool short_run);

}  // namespace corvane::bench::inproc
