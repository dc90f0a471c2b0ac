#pragma once
// A running program's process tree as /proc shows it: shared by the desktop tests and the bench's
// footprint rows. Header-only, with no hub code, so the bench client can use it too.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace corvane::testing {

// The state letter of /proc/<pid>/stat (R, S, D, Z, ...); 0 when there is no such process.
inline char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  // The command name may hold spaces and parentheses: the fields go on after the last ')'.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

// Whether the process has ended: gone, or exited and not yet reaped (a zombie keeps its pid, its
// name and its entry in /proc, and kill(pid, 0) still succeeds, but it runs and maps nothing).
inline bool process_ended(pid_t pid) {
  const char state = process_state(pid);
  return state == 0 || state == 'Z' || state == 'X' || state == 'x';
}

// Every process whose parent chain reaches `root`, `root` first; ended processes (zombies) below
// it are left out.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, ppid)
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // ended meanwhile
    // The command name may hold spaces and parentheses: the fields go on after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X' || state == 'x') continue;
    try {
      parents.emplace_back(static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(std::stol(stat.substr(close + 4))));
    } catch (const std::exception&) {
      continue;
    }
  }
  std::vector<pid_t> tree{root};
  for (std::size_t k = 0; k < tree.size(); ++k) {
    for (const auto& [pid, ppid] : parents) {
      if (ppid == tree[k]) tree.push_back(pid);
    }
  }
  return tree;
}

// The process's command name (/proc/<pid>/comm); empty once it has ended, reaped or not.
inline std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  // Read after the name: a process that ends in between reads as ended.
  if (process_ended(pid)) return {};
  return name;
}

// Whether a file whose path contains `part` is mapped into the process.
inline bool maps_file(pid_t pid, const std::string& part) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line)) {
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.find(part, slash) != std::string::npos) return true;
  }
  return false;
}

// A figure of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:"; `pid` "self" for this process); 0
// when the process or the line is not there.
inline std::size_t process_status_kib(const std::string& pid, std::string_view key) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return static_cast<std::size_t>(std::stoull(line.substr(key.size())));
  }
  return 0;
}

// Starts the process's peak over: its VmHWM is its VmRSS from here on (its owner may ask).
inline bool reset_peak_rss(const std::string& pid) {
  std::ofstream out("/proc/" + pid + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// What some work cost a process in resident memory: its peak over the level before, and what it
// still held over that level once the work was done (KiB).
struct RssCost {
  std::size_t peak_over_kib = 0;
  std::size_t kept_kib = 0;
};

// The cost to `pid` of what runs between the two calls.
class RssMeter {
 public:
  explicit RssMeter(std::string pid) : pid_(std::move(pid)) {
    reset_peak_rss(pid_);
    before_kib_ = process_status_kib(pid_, "VmRSS:");
  }
  RssCost cost() const {
    const std::size_t peak = process_status_kib(pid_, "VmHWM:");
    const std::size_t now = process_status_kib(pid_, "VmRSS:");
    return {peak - std::min(peak, before_kib_), now - std::min(now, before_kib_)};
  }

 private:
  std::string pid_;
  std::size_t before_kib_ = 0;
};

// Whether a WebKit web process runs below `program`.
inline bool has_web_process(pid_t program) {
  const auto tree = process_tree(program);
  return std::any_of(tree.begin() + 1, tree.end(),
                     [](pid_t pid) { return process_name(pid).rfind("WebKitWebProces", 0) == 0; });
}

}  // namespace corvane::testing
