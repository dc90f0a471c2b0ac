#pragma once
// The launch bookkeeping of every normal start, run on the first thread before the hub state
// exists: it counts the starts of a version that waits for its health confirmation and, at the
// third unconfirmed one, starts the automatic rollback and ends the process. One process at a time
// does it: the exclusive lock of "updater-launch.lock" in the configuration folder is taken once
// and held until the process ends.
#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>

#include "app/updater/rollback.hpp"
#include "core/base/unique_fd.hpp"

namespace corvane::app {

inline constexpr std::string_view kLaunchLockFile = "updater-launch.lock";
inline constexpr std::uint32_t kMaxUnconfirmedStarts = 3;
inline constexpr std::string_view kNoRollbackSource = "没有缓存的上一版本信息，无法自动回滚";

// Holds the launch lock's open file once taken. It must live as long as the process (the start
// hook keeps it), since closing the file releases the lock.
class LaunchLock {
 public:
  bool held() const;

 private:
  friend bool take_launch_lock(LaunchLock& lock);
  mutable std::mutex mutex_;
  UniqueFd file_;
};

// Takes the lock unless `lock` holds it already; false (logged) when another process holds it or
// the file cannot be opened.
bool take_launch_lock(LaunchLock& lock);

struct UpdaterStartupOptions {
  RollbackRunner rollback;
  // The download of the automatic rollback.
  RollbackDownloadLimits download{
      .connect = std::chrono::seconds{15}, .total = std::chrono::seconds{30}, .low_speed_bytes_per_second = 0};
  // Ends the process after a launched rollback; none: the log is flushed and the process exits.
  std::function<void(int code)> exit_process;
};

// The bookkeeping of one start (see above). Returns unless it ended the process.
void updater_startup(LaunchLock& lock, const UpdaterStartupOptions& options = {});

}  // namespace corvane::app
