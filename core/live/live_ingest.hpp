#pragma once
// The live ingest of one camera: a client of the Unix socket tap that the camera's recorder serves
// (its path from live_tap_socket_path), which cuts the MPEG transport stream into H.264 access
// units and pushes them into the camera's frame ring. It reconnects across recorder restarts and
// stalls until its stop flag is set. Beside it, the live manager's registry of sessions and ingests
// and the reaper of idle ingests.
//
// Threading: run_live_ingest is a coroutine on the live manager's runtime; its stop flag is the
// only link to the manager. LiveRegistry is shared between the manager and the session tasks and
// changed only under its mutex.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/config/hub_config.hpp"
#include "core/live/live_frame_ring.hpp"

namespace corvane::live {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct IngestEntry {
  std::shared_ptr<LiveFrameRing> tap;  // the camera's ring; sessions hold it too
  StopFlag stop;                       // shared with the camera's run_live_ingest
  MonoTime last_used{};                // from the registry's clock
};

struct LiveRegistry {
  explicit LiveRegistry(std::shared_ptr<const Clock> clock) : clock(std::move(clock)) {}

  const std::shared_ptr<const Clock> clock;            // never null
  std::mutex mutex;                                    // guards both maps
  std::map<std::string, std::string> session_cameras;  // live session id -> camera id
  std::map<std::string, IngestEntry> camera_ingests;   // camera id -> its ingest
};

// Stops and removes every ingest whose camera has no registered session and that was last used at
// least `ingest_idle_grace_secs` whole seconds ago; returns their camera ids. A removed ingest's
// ring lives on while a session still holds it. The form without params reads the process's live
// tuning settings at the call.
std::vector<std::string> reap_idle_ingests(LiveRegistry& registry, const config::LiveDebugParams& params);
std::vector<std::string> reap_idle_ingests(LiveRegistry& registry);

// The ingest's pauses; tests shorten them.
struct LiveIngestTiming {
  std::chrono::milliseconds connect_retry{500};    // after a refused or failed connect
  std::chrono::milliseconds reconnect_pause{200};  // after the end of a connection
  std::chrono::milliseconds restart_first{500};    // before the first restart of an ingest that ended
  std::chrono::milliseconds restart_most{30000};   // the restart pause doubles up to this
};

// Runs until `stop` is seen (before a connect or a read). Connected, it logs
// "lm-live ingest connected camera_id={} socket={}"; each read waits at most the current
// `tap_read_timeout_secs`; a stream that ends, fails or stalls has its pending unit flushed into the
// ring and is connected again after the pause. Only a cancellation of its task ends it otherwise.
boost::asio::awaitable<void> run_live_ingest(std::string camera_id, std::shared_ptr<LiveFrameRing> tap, StopFlag stop,
                                             LiveIngestTiming timing = {});

using LiveIngestRunner = std::function<boost::asio::awaitable<void>(
    std::string camera_id, std::shared_ptr<LiveFrameRing> tap, StopFlag stop, LiveIngestTiming timing)>;

// The ingest as the live manager runs it: every end is logged with its reason
// ("lm-live ingest ended camera_id={} reason={}"); one that ends while its stop flag is still unset
// (a session needs it) is started again after a pause that doubles from `restart_first` up to
// `restart_most` (a run that lasted `restart_most` starts the doubling afresh).
boost::asio::awaitable<void> run_supervised_live_ingest(std::string camera_id, std::shared_ptr<LiveFrameRing> tap,
                                                        StopFlag stop, LiveIngestTiming timing = {},
                                                        LiveIngestRunner run = nullptr);

}  // namespace corvane::live
