#pragma once
// The capture children the recorder started, kept so that the exit hook can end any that still run,
// and the process operations the recorder's stop sequence uses on them.
//
// Each child is held by a pidfd taken while the child could not yet have been reaped (a duplicate of
// the spawner's own pidfd, or one opened right after the start), so nothing here ever signals or
// probes a process that merely reuses an old id: kill and alive answer only for registered children.
//
// Containment beyond the registry: every platform::spawn child already leads its own process group
// and gets PR_SET_PDEATHSIG from the spawner thread (process.hpp), so it ends with the hub. There is
// no separate job object to join; the two assign calls below only report a child without a process.
//
// Threading: every call may come from any thread; the registry is one process-wide set behind a
// mutex held only for an insert, a removal or a copy.
#include <chrono>
#include <compare>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace corvane::platform {

class Child;

// How long the exit sweep gives its children together to end after the request to finish.
inline constexpr std::chrono::milliseconds kCaptureFinishGrace{5'000};

// Opens a pidfd for the child at once (call right after starting it, before it can be reaped).
// Id 0 and ids that cannot be opened are not kept.
void register_capture_process(pid_t pid);
// Keeps a duplicate of the child's own pidfd under its pid. An empty Child is not kept.
void register_capture_process(const Child& child);
// Forgets the child (it ended or was stopped).
void unregister_capture_process(pid_t pid);

// Whether the registered child `pid` still runs: its pidfd is not yet readable (an exited child
// that nobody reaped yet is not running). False for pid 0 and for pids that are not registered.
bool process_alive(pid_t pid);
// SIGKILL through the registered child's pidfd; true when the signal call succeeded. False, and
// nothing signalled, for pid 0 and for pids that are not registered.
bool kill_process(pid_t pid);

// The pids registered right now, ascending.
std::vector<pid_t> registered_capture_processes();

// A file by device and inode, as lstat/stat report them.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FileId&) const = default;
};
// The files that registered children which still run hold open (their /proc/<pid>/fd entries).
// Blocking: reads /proc.
std::set<FileId> files_open_in_capture_processes();

// A capture child an earlier run of the hub left running (the hub died; ffmpeg closed its segment
// on the death signal but still waits, e.g. for a live reader that never comes): the process `pid`
// when it still runs and its command line holds `output_arg` (the output pattern naming the
// segment folder). It is given up to `grace` to close its files below `folder`, then SIGINT (which
// ends what still blocks), then up to `grace` more before SIGKILL. Checked through a pidfd taken
// before its command line is read, so a reused pid is never signalled. True when one was found.
// Blocking.
bool end_leftover_capture_process(pid_t pid, const std::filesystem::path& folder, std::string_view output_arg,
                                  std::chrono::milliseconds grace = kCaptureFinishGrace);

// The containment report of a just-started child: nothing to do for a child with a process (spawn
// contained it); for an empty Child a WARN naming `label` that the child is not contained.
void assign_child_to_job_for_tests(const Child& child, std::string_view label);
// The same for children started from a task runtime; the label is "asio".
void assign_async_child_to_job(const Child& child);

// Empties the registry and ends every taken child that still runs: SIGINT to all of them (ffmpeg
// then closes the segment it writes), a wait of up to `grace` for all together, then SIGKILL (with
// a WARN line naming the pid) to each that still runs. Returns how many it ended.
std::size_t kill_registered_capture_processes(std::chrono::milliseconds grace = kCaptureFinishGrace);

// The exit hook: the sweep, and "corvane: 退出时直杀在案采集进程 N 个（相机释放兜底）" on `stderr_fd`
// when N > 0. Returns N.
std::size_t run_capture_sweep(int stderr_fd = 2, std::chrono::milliseconds grace = kCaptureFinishGrace);

}  // namespace corvane::platform
