#pragma once
// The recorder tasks of the process, whichever supervisor started them, so that the program's exit
// can stop them all the way a supervisor stops one (recorder_task.hpp: ffmpeg is asked to close its
// segment, given a bounded wait, then killed) instead of leaving them to the exit's kill sweep,
// which cuts the open segment off unreadable.
//
// Threading: spawn and close may be called from any thread or task; one mutex guards the list and
// is held only to add, prune or copy it.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/lumetra/recorder/recorder_tasks.hpp"
#include "core/runtime/task_handle.hpp"

namespace corvane::lumetra {

// The whole wait of the exit for every recorder together; what still runs after it is left to the
// kill sweep. Longer than a recorder's own grace (RecorderTiming::stop_grace), so a child that
// ignores the request is killed by its task, which then still settles the segment it left.
inline constexpr std::chrono::milliseconds kExitStopLimit{8000};

class RecorderFleet {
 public:
  // Starts `task` on the executor and keeps its handle. Once closed, starts nothing and returns an
  // empty handle (which counts as finished).
  runtime::TaskHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

  // Closes the fleet, aborts every task that still runs, all at once, and waits for them up to
  // `limit` in all.
  struct Closed {
    std::size_t aborted = 0;  // tasks that were still running
    std::size_t left = 0;     // of those, the ones that had not ended when the limit passed
  };
  boost::asio::awaitable<Closed> close(std::chrono::steady_clock::duration limit);

  bool closed() const;

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<runtime::TaskHandle> tasks_;
};

// The hub's starter (spawn_lumetra_recorder's task) through the fleet; a null fleet starts the task
// without it.
RecorderStarter fleet_recorder_starter(std::shared_ptr<RecorderFleet> fleet);

// The exit step, for a thread outside every task runtime: close(limit) on a runtime of its own,
// with one line of what it did (none when nothing ran).
RecorderFleet::Closed stop_recorders_for_exit(RecorderFleet& fleet,
                                              std::chrono::steady_clock::duration limit = kExitStopLimit);

}  // namespace corvane::lumetra
