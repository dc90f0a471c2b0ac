#pragma once
// The task that records one pack camera: it finds ffmpeg and the camera, starts the capture child
// (segment files into the camera's folder, plus the live fork when the live view asks for one),
// watches it every few seconds (preview picture, disk facts, proof that frames reach the disk) and,
// when the child ends, classifies the end, steps down the capture-mode ladder when the camera
// refused the mode, and starts it again after a growing pause. Every start first lets the second
// the folder's newest segment is named after pass (wait_before_segment_writer), so that the new
// child's first segment cannot take that name. Everything it learns goes into the
// camera's LumetraRuntime.
//
// Starting and stopping: the supervisor spawns one task per recording camera (the first with the
// main runtime, every further one with a runtime of its own) through runtime::TaskHandle::spawn and
// ends it with stop_recorder (recorder_stop.hpp), which aborts the task. On that cancellation the
// task asks ffmpeg to close its segment (SIGINT), waits up to `stop_grace` for it, then kills its
// process group and reaps it, and returns without writing to the runtime any more (the stop
// sequence clears the pid and the capture record). ffmpeg is started so that the hub's death in
// any form (SIGKILL, a crash) reaches it as SIGINT, in a process group of its own. A segment left
// without its index (a killed child, a power cut) is settled (segment_tail.hpp: rebuilt from its
// frames, else kept aside): by the task at its start, after a child's end and after its own stop. By itself the task
// returns only when the folder cannot be created, the source type is unknown, the arguments cannot be built, or a
// breaker trips.
//
// Threading: a coroutine for one strand of a multi-threaded task runtime; blocking work (folders,
// child waits, listings) goes to the blocking pool. Tasks of different cameras share only the
// live-fork registry and the process-wide capture registry.
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/capture/rtsp_url.hpp"
#include "core/capture/video_source.hpp"
#include "core/config/lumetra_section.hpp"

namespace corvane::lumetra {

class LumetraRuntime;

// Every wait of the task. The defaults are the hub's; tests shorten them. Status and log texts keep
// naming the hub's numbers whatever is set here.
struct RecorderTiming {
  std::chrono::milliseconds watch_round{5'000};            // between two looks at the running child
  std::chrono::milliseconds snapshot_cadence{10'000};      // at least this between preview pictures
  std::chrono::milliseconds snapshot_limit{15'000};        // one preview extraction, all its tries
  std::chrono::milliseconds ffmpeg_missing_retry{30'000};  // no working ffmpeg
  std::chrono::milliseconds no_camera_retry{10'000};       // no usable camera
  std::chrono::milliseconds backoff_second{1'000};         // one second of the restart back-off
  std::chrono::milliseconds long_run{120'000};             // a child running this long resets the counts
  std::chrono::milliseconds reader_wait{500};              // for the stderr reader after a child's end
  // SIGINT to SIGKILL when the task is cancelled: ffmpeg drains its encoder and writes the index,
  // which takes seconds on a busy machine.
  std::chrono::milliseconds stop_grace{5'000};
};

// What the task works from, given once at its start.
struct RecorderTaskInputs {
  // The camera's settings as the supervisor makes them (camera_settings_for, with the camera's own
  // segment folder in multi-camera mode).
  config::LumetraSection settings;
  std::optional<capture::RtspCredentials> credentials;  // for a network camera
  std::shared_ptr<LumetraRuntime> runtime;              // the camera's runtime; never null
  RecorderTiming timing{};
  // How the camera listing and the mode query run (tests point them at fixture trees).
  capture::DeviceListingOptions device_listing{};
  capture::ModeQueryOptions mode_query{};
};

// Records the camera until it gives up (see above) or is cancelled; a cancellation ends it like a
// return, once its child is gone. Nothing else escapes it.
boost::asio::awaitable<void> run_lumetra_recorder(RecorderTaskInputs inputs);

}  // namespace corvane::lumetra
