#pragma once
// Ends a process that was identified earlier by its pid, without trusting the bare pid: the process
// is pinned with a pidfd, its identity is checked again, and only then is it killed through the pidfd.
// Blocking (reads /proc): run it on the blocking pool.
#include <cstdint>
#include <functional>
#include <string_view>

namespace corvane::platform {

// SIGKILL to `pid`, sent only when the process still runs an executable whose path `expected_exe`
// accepts, has our real uid and started at `start_time` (clock ticks since boot, as read when it was
// looked up). True when the signal was delivered; any failed check or call gives false.
bool terminate_process(std::uint32_t pid, std::uint64_t start_time,
                       const std::function<bool(std::string_view exe_path)>& expected_exe);

}  // namespace corvane::platform
