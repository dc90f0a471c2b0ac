#pragma once
// The supervisor's recorder tasks: the primary camera's in the main runtime, every further camera's
// in a runtime of its own. Each open-gate cycle starts what may record, restarts a task whose inputs
// (its fingerprint: settings, credentials, live generation) changed or that ended by itself, stops
// what may no longer record or is no longer configured, and runs the watchdog; a closed gate stops
// them all. Stops go through stop_recorder, one at a time in list order; an unconfirmed stop leaves a
// release debt that settle_debts pursues on every later cycle.
//
// Threading: owned by one supervisor run and used only from its task. Recorder tasks run on the
// executor given, each as a task of its own; nothing here waits for a start.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/capture/rtsp_url.hpp"
#include "core/config/hub_config.hpp"
#include "core/lumetra/cameras/pack_camera_row.hpp"
#include "core/lumetra/recorder/recorder_stop.hpp"
#include "core/lumetra/recorder/recording_gate.hpp"
#include "core/lumetra/recorder/watchdog.hpp"
#include "core/runtime/task_handle.hpp"

namespace corvane::lumetra {

// Spawns one camera's recorder task with its inputs on the executor and hands back its handle.
using RecorderStarter = std::function<runtime::TaskHandle(
    const boost::asio::any_io_executor& executor, config::LumetraSection settings,
    std::optional<capture::RtspCredentials> credentials, std::shared_ptr<LumetraRuntime> runtime)>;

// The hub's starter: run_lumetra_recorder (recorder_task.hpp) with its own timings.
runtime::TaskHandle spawn_lumetra_recorder(const boost::asio::any_io_executor& executor,
                                           config::LumetraSection settings,
                                           std::optional<capture::RtspCredentials> credentials,
                                           std::shared_ptr<LumetraRuntime> runtime);

struct PrimaryRecorderSlot {
  std::string fingerprint;
  runtime::TaskHandle task;
};

struct CameraRecorderChild {
  std::string fingerprint;
  std::filesystem::path folder;
  runtime::TaskHandle task;
  WallTime started_at{};
  std::optional<WallTime> stall_mark;  // the last segment seen at its stall; empty: none seen
};

// What one cycle works from: copies taken at its start.
struct RecorderCycle {
  const config::HubConfig& config;
  const std::vector<config::LocalCameraEntry>& cameras;  // effective_camera_list of the section
  const std::vector<PackCameraRow>& rows;
  WallTime now{};
};

// The primary's settings: the first camera's (in its own folder when the section lists cameras), or
// the section itself when it names no camera.
config::LumetraSection primary_settings(const config::LumetraSection& section,
                                        const std::vector<config::LocalCameraEntry>& cameras);

// "<settings>|secret:<credentials>": what the recorder writes into the restart latch.
std::string recorder_fingerprint_base(const config::LumetraSection& settings,
                                      const std::optional<capture::RtspCredentials>& credentials);

// The stored RTSP login of a cloud camera id; none without an id, an entry or an opened password.
std::optional<capture::RtspCredentials> recorder_credentials(const config::HubConfig& config,
                                                             const std::optional<std::string>& camera_id);

// The status of a held recorder: its release debt's (Error) when one stands, else Stopped with
// `detail`; unchanged when it already says so.
boost::asio::awaitable<void> hold_recorder_status(LumetraRuntime& runtime, std::string_view detail);

class RecorderTasks {
 public:
  // `starter` must be set.
  RecorderTasks(boost::asio::any_io_executor executor, std::shared_ptr<LumetraRuntime> main, RecorderStarter starter,
                ReleaseOptions release = {});

  // Primary, then the further cameras, each with its watchdog.
  boost::asio::awaitable<void> open_gate_cycle(const RecorderCycle& cycle);
  // The hub gate closed: every child stopped ("child_gate_off"), then the primary ("gate_off", swept
  // when confirmed); the primary's flags and stall mark reset.
  boost::asio::awaitable<void> stop_all(const RecorderCycle& cycle);
  // One round on every camera runtime that carries a release debt.
  boost::asio::awaitable<void> settle_debts(const RecorderCycle& cycle);

  // Whether a recorder task of this set is kept (running or not yet stopped).
  bool holds_recorders() const { return primary_.has_value() || !children_.empty(); }
  const CameraRuntimes& camera_states() const { return camera_states_; }
  std::uint64_t generation() const { return generation_; }

 private:
  boost::asio::awaitable<void> primary_cycle(const RecorderCycle& cycle);
  boost::asio::awaitable<void> child_cycle(const RecorderCycle& cycle);
  boost::asio::awaitable<bool> stop(runtime::TaskHandle task, std::filesystem::path folder, std::string reason,
                                    std::shared_ptr<LumetraRuntime> runtime, const config::HubConfig& config);
  // Stops a child through its camera's runtime, or aborts it when the camera has none.
  boost::asio::awaitable<void> stop_child(const std::string& key, CameraRecorderChild child, std::string reason,
                                          const config::HubConfig& config);
  runtime::TaskHandle start(config::LumetraSection settings, std::optional<capture::RtspCredentials> credentials,
                            std::shared_ptr<LumetraRuntime> runtime);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<LumetraRuntime> main_;
  RecorderStarter starter_;
  ReleaseOptions release_;

  std::optional<PrimaryRecorderSlot> primary_;
  std::map<std::string, CameraRecorderChild> children_;
  std::map<std::string, std::filesystem::path> camera_folders_;
  CameraRuntimes camera_states_;
  std::uint64_t generation_ = 0;
  std::optional<WallTime> primary_started_at_;
  PrimaryStallMark stall_;
};

}  // namespace corvane::lumetra
