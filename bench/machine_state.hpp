#pragma once
// What the machine was doing when a group of bench rows started: the load average and how long a
// small write plus fsync takes on the disk the hub saves to, so a reader of the table can tell
// noise from a regression. Header-only: every bench program prints the same line.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace corvane::bench {

struct MachineState {
  std::array<double, 3> load{};  // 1, 5 and 15 minutes
  double fsync_ms = -1;          // median of three 4 KiB write + fsync; -1 when the folder is not writable
};

inline MachineState machine_state(const std::filesystem::path& folder) {
  MachineState state;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &state.load[0], &state.load[1], &state.load[2]) != 3) state.load = {};
    std::fclose(f);
  }
  const std::string path = (folder / ".bench-fsync-probe").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return state;
  std::array<char, 4096> block{};
  std::array<double, 3> times{};
  bool ok = true;
  for (double& t : times) {
    const auto start = std::chrono::steady_clock::now();
    ok = ok && ::pwrite(fd, block.data(), block.size(), 0) == static_cast<ssize_t>(block.size()) && ::fsync(fd) == 0;
    t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  ::close(fd);
  ::unlink(path.c_str());
  if (!ok) return state;
  std::sort(times.begin(), times.end());
  state.fsync_ms = times[1];
  return state;
}

// "load 12.1 10.4 8.2, fsync 3.10 ms"
inline std::string describe(const MachineState& state) {
  char text[96];
  std::snprintf(text, sizeof text, "load %.1f %.1f %.1f, fsync %.2f ms", state.load[0], state.load[1], state.load[2],
                state.fsync_ms);
  return text;
}

// Prints "bench: <group> (load ..., fsync ...)" to stderr and returns the same text for the notes.
inline std::string announce_group(const std::string& group, const std::filesystem::path& folder) {
  const std::string line = group + " (" + describe(machine_state(folder)) + ")";
  std::fprintf(stderr, "bench: %s\n", line.c_str());
  return line;
}

}  // namespace corvane::bench
