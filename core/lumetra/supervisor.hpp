#pragma once
// The Lumetra supervisor: the long-running task that keeps pack-video recording in step with the
// configuration and the cloud. Every cycle (5 s) it clones the configuration, decides the hub gate
// (the cloud recording switch) and each camera's gate, starts, restarts and stops the recorder tasks
// and runs their watchdog (recorder_tasks.hpp), publishes the camera statuses, the recorder state,
// the disk cap and the data folder, pursues release debts, schedules the cloud sync and retrieval
// ticks (tick_schedule.hpp) and sends the status beacon (status_beacon.hpp). It never returns on
// its own; lumetra_supervisor_task restarts it after every end with a growing pause.
//
// While standalone mode owns the camera (standalone on, `lumetra` off), the standalone recorder
// writes into the same main runtime: a cycle then stops its own recorders, publishes no camera
// list and leaves the recorder status to that recorder.
//
// Threading: one task on the cloud sync runtime (multi-threaded); recorder tasks and ticks are
// tasks of their own on the same executor. The configuration lock is held only while cloning, and
// each runtime part lock only for one copy or update.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/config/hub_config.hpp"
#include "core/hub/hub_state.hpp"
#include "core/lumetra/cameras/status_reason.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/lumetra/recorder/recorder_tasks.hpp"
#include "core/lumetra/status_rows/status_beacon.hpp"
#include "core/lumetra/tick_schedule.hpp"
#include "core/runtime/restart_loop.hpp"

namespace corvane::lumetra {

struct SupervisorTiming {
  std::chrono::seconds cycle{5};
  TickTiming ticks;
  std::chrono::seconds beacon_every{20};
  std::chrono::seconds readiness_every{300};
};

// Spawns one tick on the executor with its cloud context, a copy of the section and the main
// runtime, and hands back its handle.
using TickBody =
    std::function<runtime::TaskHandle(const boost::asio::any_io_executor& executor, LumetraCloudContext context,
                                      config::LumetraSection section, std::shared_ptr<LumetraRuntime> runtime)>;

// What the supervisor starts and calls besides itself. Empty members start or send nothing.
struct SupervisorHooks {
  RecorderStarter start_recorder;
  TickBody cloud_tick;
  TickBody retrieval_tick;
  RecorderStatusUpsert upsert_recorder_status;
  // The live-session claim loop, spawned once per hub state by the first run that has it.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<hub::HubState>)> live_manager;
  // The wait between cycles; empty: a timer.
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
  ReleaseOptions release;
  SupervisorTiming timing;
};

// The readiness of the hub's cloud coordinates, as the readiness line compares it.
struct ReadinessSnapshot {
  std::optional<bool> desired;  // the cloud recording switch
  CloudGate gate = CloudGate::kUnknown;
  std::string reason_code;
  bool ready = false;
  bool addressable = false;
  bool org_from_roster = false;

  bool operator==(const ReadinessSnapshot&) const = default;
};

struct Readiness {
  ReadinessSnapshot snapshot;
  // The cloud section with the roster identity's organisation and hub row in place of its own.
  config::CloudSection cloud;
};

// Coordinates from the cloud section, the roster identity's non-empty organisation and hub row
// replacing the section's; addressable = URL, anon key, organisation and hub row present; ready =
// addressable and a hub row from the roster identity. Reason code: the first of
// "coords_missing_url", "coords_missing_anon_key", "coords_missing_org", "registry_row_absent",
// "binding_not_ready", else "ready".
Readiness hub_readiness(const config::CloudSection& cloud, const std::optional<std::string>& roster_org,
                        const std::optional<std::string>& roster_hub_row, std::optional<bool> recording_switch);

// "lm-chain step=readiness org_id=... reason_code=...".
std::string readiness_line(const Readiness& readiness);

// Renames a "snapshot.jpg" left in `data_dir` by a single-camera setup to
// "snapshot.jpg.legacy-<UTC %Y%m%d%H%M%S>" (then "-2", "-3", ... while a name is taken), never over
// an existing file. Logs the outcome; nothing when there is no such file.
void archive_legacy_preview(const std::filesystem::path& data_dir, WallTime now);

// Runs the supervisor until it is cancelled or fails.
boost::asio::awaitable<void> run_lumetra_supervisor(std::shared_ptr<hub::HubState> hub, SupervisorHooks hooks);

// The restart wrapper's seams; empty: the machine's clock and a timer.
struct RestartSeams {
  std::shared_ptr<const Clock> clock;
  std::function<boost::asio::awaitable<void>(runtime::LoopDuration)> sleep;
};

// Runs `run` again after every end: 5 s after the first, doubling up to 300 s, back to 5 s after a
// run of 600 s or more; each end is an ERROR line. Never returns.
boost::asio::awaitable<void> restart_lumetra_supervisor(std::function<boost::asio::awaitable<void>()> run,
                                                        RestartSeams seams = {});

// The background task body: run_lumetra_supervisor under its restart wrapper, on the hub's clock.
boost::asio::awaitable<void> lumetra_supervisor_task(std::shared_ptr<hub::HubState> hub, SupervisorHooks hooks);

}  // namespace corvane::lumetra
