#pragma once
// The standalone supervisor: the one long-running task of the standalone mode. Every pass (5 s) it
// follows the configuration: off, it stops its recorder; beside the WMS-mode recorder (both
// switches on) it refuses to run, reports that once per conflict period and stops its recorder;
// otherwise it loads the segment index and the event outbox once, closes segments a crash left
// open (once), keeps the pairing stamp in step, starts the LAN retrieval endpoint (once, never
// stopped), keeps one recorder task running with the current `lumetra` settings, trims the
// recording folder, drops index segments whose video is gone and sweeps expired retrieval copies.
// At most every 30 s, with backend URL and key set, a pass also runs a cloud cycle: throttle read,
// outbox upload, pairing and binding while unbound, heartbeat, and with a hub row the window id
// sync and one runner cycle.
//
// Threading: one task on the cloud sync runtime (multi-threaded); the recorder and the LAN endpoint
// are tasks of their own on the same executor. The supervisor owns the index and the outbox and
// lends them to the steps it awaits; the configuration lock is held only for a copy.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/config/hub_config.hpp"
#include "core/hub/hub_state.hpp"
#include "core/lumetra/recorder/recorder_tasks.hpp"
#include "core/lumetra/segments/retention.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/standalone/backend/standalone_rest.hpp"
#include "core/standalone/files/local_index.hpp"
#include "core/standalone/runner/lan_retrieval.hpp"
#include "core/standalone/runner/standalone_command.hpp"

namespace corvane::env {
class EnvSnapshotCache;
}

namespace corvane::standalone {

struct StandaloneTiming {
  std::chrono::nanoseconds pass{std::chrono::seconds{5}};          // the wait after every pass
  std::chrono::nanoseconds cloud_every{std::chrono::seconds{30}};  // at least this between cloud cycles
};

struct StandaloneSupervisorHooks {
  lumetra::RecorderStarter start_recorder;  // must be set
  // The wait after a pass; empty: a timer.
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
  LanRetrievalOptions lan;  // for the LAN endpoint (tests learn its port)
  std::chrono::milliseconds ffmpeg_limit = kRetrievalFfmpegLimit;
  StandaloneTiming timing;
};

// "standalone|<source>|<device>|<camera id>|<w>x<h>@<fps>|cap<gb>|ring<hours>|seg<seconds>".
std::string standalone_recorder_fingerprint(const config::LumetraSection& section);

// Every segment still `open` becomes `abnormal`, recovered, ended at `at`; copies of them in index
// order.
std::vector<LocalSegment> close_open_segments(LocalIndex& index, WallTime at);

// Binds index segments to the hub row's cloud windows of the last 24 h: per window (oldest first),
// the first segment without a window id starting less than 3 whole seconds apart takes its id (and
// its tracking id, bound, when it waited for one). Call errors and unusable rows change nothing.
boost::asio::awaitable<void> sync_segment_window_ids(const StandaloneRestContext& rest, std::string hub_row_id,
                                                     LocalIndex& index, const Clock& clock);

// Names the trim may delete from the listing of `data_dir`: the retention pass
// (lumetra::plan_retention_pass) with what the index protects as the protected names; it leaves
// out files the recorder may still be writing.
std::vector<std::string> standalone_trim_names(const config::LumetraSection& section, const LocalIndex& index,
                                               const std::filesystem::path& data_dir, WallTime now,
                                               lumetra::RingHoursNotice& notice);

// Drops the ended segments whose video is gone from the index, which would otherwise only grow:
// none of their files is in `files` (the recording folder's listing) and they ended before its
// oldest segment began. An empty listing drops nothing. Returns how many went.
std::size_t prune_local_index(LocalIndex& index, const std::vector<lumetra::SegmentFile>& files);

// Runs the passes; never returns.
boost::asio::awaitable<void> run_standalone_supervisor(std::shared_ptr<hub::HubState> hub,
                                                       StandaloneSupervisorHooks hooks);

}  // namespace corvane::standalone
