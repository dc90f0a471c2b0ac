#pragma once
// The process-wide state of the vision ingest, built once at start-up and held by the hub state:
// the ring settings, the registry of roster rows and running ingest supervisors with their
// credential, camera clock and live split tables, the clock reporter slot and two switches. Also
// the live split table's read and removal, and the stderr tail reader of the ingest's children.
//
// Threading: every vision task shares the one VisionRingState. The settings and the reporter slot
// sit behind async reader-writer locks, taken for a copy or a store only. The registry sits behind
// one plain mutex, reached through with_registry() and held only for a look-up, a copy or an
// update: never across an await, a request or a child. The two switches are atomics. None of these
// locks is held while another is taken.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/unique_fd.hpp"
#include "core/capture/rtsp_url.hpp"
#include "core/capture/stderr_tail.hpp"
#include "core/config/hub_config.hpp"
#include "core/runtime/rw_lock.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/vision/ingest/vision_camera_row.hpp"
#include "core/vision/ingest/vision_source.hpp"

namespace corvane::vision {

// The ring root's folder name in the configuration folder.
inline constexpr std::string_view kRingFolderName = "vision-ring";
inline constexpr std::uint64_t kDefaultRingSeconds = 600;
// Ten years: no setting can trim every segment, and instants plus this never overflow.
inline constexpr std::uint64_t kMaxRingSeconds = 315'360'000;

struct RingSettings {
  // Where every camera's ring folder lives. Empty only when no configuration folder could be
  // found; nothing may be written then.
  std::filesystem::path ring_root;
  std::uint64_t ring_seconds = kDefaultRingSeconds;  // how much video the ring keeps
  std::uint32_t segment_seconds = 60;                // length of one segment file

  bool operator==(const RingSettings&) const = default;
};

// The configured `vision.ring_seconds` as the ring uses it: 600 for 0 or less, at most ten years.
std::uint64_t effective_ring_seconds(std::int64_t configured);

// Where an ingest supervisor stands. The values are fixed: statuses are compared by them.
enum class IngestState : std::uint8_t { kRunning = 0, kStarting = 1, kStopped = 2, kFailed = 3 };

// One supervisor's status, written by the supervisor and read by whoever shows it.
struct IngestStatus {
  std::string source_id;
  std::string adapter_code;
  std::string status_text = "正在启动";  // for the user
  std::string ring_dir;                  // the camera's ring folder as text
  std::string analysis_note;             // who reads the ring
  std::optional<WallTime> newest_segment;
  IngestState state = IngestState::kStarting;

  bool operator==(const IngestStatus&) const = default;
};

// A supervisor in the registry's table: what it was started from and how to stop and watch it.
struct IngestSupervisorHandle {
  std::string fingerprint;                  // of the source record and ring settings it runs with
  std::shared_ptr<std::atomic<bool>> stop;  // set to end the supervisor
  runtime::TaskHandle task;                 // abort() drops the supervisor at its next wait
  std::shared_ptr<runtime::RwValue<IngestStatus>> status;
};

// One successful camera clock check.
struct CameraClockSample {
  std::string source_id;
  std::int64_t offset_ms = 0;  // camera minus station, truncated toward zero
  WallTime camera_time;        // as the camera reported it, whole seconds
  WallTime station_time;       // when the answer had been read

  bool operator==(const CameraClockSample&) const = default;
};

// A live view's request to split a camera's ring writer: the asking session and where to push.
struct LiveSplit {
  std::string owner;   // live session id
  std::string target;  // push address

  bool operator==(const LiveSplit&) const = default;
};

// Tables keyed by the exact camera id text.
struct IngestRegistry {
  std::vector<VisionCameraRow> rows;  // the last fetched roster, in fetch order
  std::unordered_map<std::string, IngestSupervisorHandle> supervisors;
  std::unordered_map<std::string, capture::RtspCredentials> credentials;
  std::unordered_map<std::string, CameraClockSample> clock_samples;  // newest per camera, never removed
  std::unordered_map<std::string, LiveSplit> live_splits;
};

// Forwards a clock sample to the camera's cloud row.
using ClockReporter = std::function<void(const CameraClockSample&)>;

class VisionRingState {
 public:
  // `onvif` null: an adapter over a memory-only cache.
  VisionRingState(RingSettings settings, bool vision_enabled, bool dev_sources_enabled,
                  std::shared_ptr<OnvifRtspAdapter> onvif = nullptr);
  VisionRingState(const VisionRingState&) = delete;
  VisionRingState& operator=(const VisionRingState&) = delete;

  // The one ONVIF adapter every "generic_onvif_rtsp" camera goes through, so that all share its
  // cache. Fixed for the life of the state.
  const std::shared_ptr<OnvifRtspAdapter>& onvif_adapter() const { return onvif_; }

  // Runs `f` on the registry under its mutex and returns what it returns. `f` must not block or
  // wait, and must not call back into this state's registry.
  template <class F>
  decltype(auto) with_registry(F&& f) {
    std::lock_guard lock(registry_mutex_);
    return std::forward<F>(f)(registry_);
  }

  // The ring root never changes; ring_seconds and segment_seconds follow the configuration.
  runtime::RwValue<RingSettings> settings;
  // Null until the roster sync installs one. Copy the pointer under the read lock, then call it.
  runtime::RwValue<std::shared_ptr<const ClockReporter>> clock_reporter;
  std::atomic<bool> vision_enabled;
  std::atomic<bool> dev_sources_enabled;

 private:
  std::shared_ptr<OnvifRtspAdapter> onvif_;
  std::mutex registry_mutex_;
  IngestRegistry registry_;
};

// An empty state: memory-only ONVIF cache, empty tables, no clock reporter.
std::shared_ptr<VisionRingState> new_vision_ring_index(RingSettings settings, bool vision_enabled,
                                                       bool dev_sources_enabled);

// The state at start-up, from the loaded configuration: the ring root is the configuration folder's
// "vision-ring" (nothing is created), the ONVIF adapter holds the cache loaded from the
// configuration folder (missing or unreadable: empty). Logs a warning for a `ring_seconds` of 0 or
// less. Never fails. `clock` stamps the cache's entries.
std::shared_ptr<VisionRingState> load_vision_ring_state(const config::HubConfig& config,
                                                        std::shared_ptr<const Clock> clock = system_clock_ptr());

// The `vision.enabled` switch as last published (a plain read).
bool vision_ingest_enabled(const VisionRingState& state);

// The camera's live split request, or none.
std::optional<LiveSplit> live_split_source(VisionRingState& state, std::string_view camera_id);
// Removes the camera's live split request; a missing one is no error.
void ingest_split_helper_for_tests(VisionRingState& state, std::string_view camera_id);

// The stderr tail reader of the ingest's children is the shared one.
using capture::kStderrLineCap;
using capture::run_stderr_tail_reader;
using capture::StderrReadErrorHook;
using capture::StderrTail;

}  // namespace corvane::vision
