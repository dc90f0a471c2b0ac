#pragma once
// The update service's data folder and its log. The service runs as root; its folder and files are
// root's alone, so nothing in them can be planted or read by the users it serves.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sys/types.h>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"

namespace corvane::update_service {

// The production data folder (systemd's StateDirectory of the unit).
inline constexpr std::string_view kDataDir = "/var/lib/quillory-hub-updater";
// A log above this many bytes is moved to "service.log.old" before the next line.
inline constexpr std::uintmax_t kLogRotateBytes = 2'097'152;
// At most this many lines of one key (see ServiceLog::limited_line) each minute.
inline constexpr unsigned kLimitedLinesPerMinute = 60;

// Makes `data_dir` and its "logs" and "packages" folders (mode 0700) where missing, and refuses any
// of them that is not a real folder owned by `owner` or that grants group or other users any access:
// "data folder <path>: <reason>".
Status prepare_data_dir(const std::filesystem::path& data_dir, uid_t owner);

// <data folder>/logs/service.log
std::filesystem::path log_path_in(const std::filesystem::path& data_dir);

// A value from a request or a caller as the log shows it: in double quotes, with quotes,
// backslashes and control characters escaped, so that no value can forge a line.
std::string log_value(std::string_view value);

// The service log. Until init() it writes nothing (an administrator's sub-command never opens it).
// Every line opens the file anew (appending, never through a symbolic link, mode 0600) and closes it,
// so the file can be read, copied or removed at any time. Any thread.
class ServiceLog {
 public:
  explicit ServiceLog(std::shared_ptr<const Clock> clock = system_clock_ptr());

  // Makes the parent folder (0700; a failure is ignored) and writes to `path` from now on.
  void init(const std::filesystem::path& path);
  // Appends "[unix:<seconds>] <text>\n"; failures are silent: the service works without a log.
  void line(std::string_view text) const;
  // As line(), for what a caller can make happen as often as it likes (a refused account's
  // connections): at most kLimitedLinesPerMinute lines of one `key` each minute, so that a crowd
  // never fills the log and moves every earlier line out with the rotation. The key's first line
  // of a later minute first says how many were left out ("<n> lines of <key> not logged").
  void limited_line(std::string_view key, std::string_view text) const;

 private:
  struct Minute {
    MonoTime started{};
    unsigned written = 0;
    std::uint64_t left_out = 0;
  };

  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;  // guards path_ and minutes_
  std::optional<std::filesystem::path> path_;
  mutable std::unordered_map<std::string, Minute> minutes_;
};

}  // namespace corvane::update_service
