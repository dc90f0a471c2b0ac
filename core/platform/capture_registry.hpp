#pragma once
// The capture children the recorder started, kept so that the exit hook can end any that still run.
// Each child is held by a pidfd opened when it is registered, so the sweep never signals a process
// that merely reuses an old id.
#include <sys/types.h>

#include <cstddef>

namespace corvane::platform {

// Opens a pidfd for the child at once (call right after starting it, before it can be reaped).
// Id 0 and ids that cannot be opened are not kept.
void register_capture_process(pid_t pid);
// Forgets the child (it ended or was stopped).
void unregister_capture_process(pid_t pid);

// Empties the registry and kills (SIGKILL) every taken child that still runs; returns how many were
// killed. Never waits for them.
std::size_t kill_registered_capture_processes();

// The exit hook: the sweep, and "corvane: 退出时直杀在案采集进程 N 个（相机释放兜底）" on `stderr_fd`
// when N > 0. Returns N.
std::size_t run_capture_sweep(int stderr_fd = 2);

}  // namespace corvane::platform
