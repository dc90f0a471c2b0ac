#pragma once
// The hub's own log files in ~/.quillory-hub: the rotating writer behind the log pipeline, the
// clean-up of old files, and the readers (tail, full export, time-window collector).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"

namespace corvane::logging {

inline constexpr std::uint64_t kHubLogMaxBytes = 20ULL * 1024 * 1024;
inline constexpr std::uint64_t kFullLogCapBytes = 32ULL * 1024 * 1024;

// HOME (valid UTF-8; empty counts), else USERPROFILE, else "."; joined with ".quillory-hub".
std::filesystem::path hub_home_dir();
std::filesystem::path hub_log_path();

// Appends to "hub.log", moving it to "hub-<date>[-n].log" on a new local day or before it would
// pass max_bytes. Shared by every thread; all writes are serialised.
class HubLogWriter {
 public:
  HubLogWriter(std::filesystem::path dir, int fd, std::uint64_t written, std::uint64_t max_bytes,
               std::chrono::year_month_day date, std::shared_ptr<const Clock> clock);
  ~HubLogWriter();
  HubLogWriter(const HubLogWriter&) = delete;
  HubLogWriter& operator=(const HubLogWriter&) = delete;

  // Writes all bytes (rotating first when due); returns the count written.
  Result<std::size_t> write(std::string_view bytes);
  // Writes the records in order, each as write() would (rotating before any that is due), with
  // as few system calls as the rotations allow. Fails at the first failed write.
  Status write_records(std::span<const std::string> records);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  void rotate_hub_log(std::chrono::year_month_day today);
  bool rotation_due(std::chrono::year_month_day today, std::uint64_t written, std::size_t next) const;
  // Writes all bytes at the end of the file; the errno of a failure, else 0.
  int append_all(std::string_view bytes);

  std::mutex mutex_;
  const std::filesystem::path dir_;
  int fd_;
  std::uint64_t written_;
  const std::uint64_t max_bytes_;
  std::chrono::year_month_day date_;
  const std::shared_ptr<const Clock> clock_;
};

// Creates dir and opens its "hub.log" for appending.
Result<std::shared_ptr<HubLogWriter>> open_hub_log_writer(const std::filesystem::path& dir, std::uint64_t max_bytes,
                                                          std::shared_ptr<const Clock> clock = system_clock_ptr());

// Deletes dated files older than six days, then the oldest (in the listing's order) while
// everything passes 200 MiB.
void cleanup_old_logs(const std::filesystem::path& dir, const Clock& clock = system_clock());

// Dated files oldest first: by day, then "hub-D.log" before "hub-D-2.log", "hub-D-3.log", ... by
// number, other names of the day last. Then dir/"hub.log" (always, whether it exists or not).
std::vector<std::filesystem::path> list_dated_hub_logs(const std::filesystem::path& dir);

// At most the last 4 MiB of a file as text (invalid UTF-8 replaced); none on any error.
std::optional<std::string> read_log_tail_text(const std::filesystem::path& file);

// The last n lines of hub.log, oldest first; "读取日志失败 <path>: <reason>" on failure.
Result<std::vector<std::string>> read_hub_log_tail_lines(std::size_t n);

// All logs as one text, newest content kept within cap_bytes. relay_dir is the media relay's
// log folder (the configuration folder's "live"), read when dir is the hub home folder; an
// empty path means there is none.
Result<std::string> build_full_log_text(const std::filesystem::path& dir, std::uint64_t cap_bytes,
                                        const std::filesystem::path& relay_dir);

struct LogWindow {
  std::string text;
  std::uint64_t line_count = 0;
  std::optional<WallTime> first_ts;
  std::optional<WallTime> last_ts;
  bool incomplete = false;
  bool truncated = false;
  bool empty = true;
};

// Lines stamped within [window_start, window_end] (both inclusive) with their continuation lines,
// hub files first, then the relay's lines; at most about budget_bytes. Blocking: run it on the
// blocking pool.
LogWindow collect_log_window(const std::filesystem::path& dir, WallTime window_start, WallTime window_end,
                             std::uint64_t budget_bytes, const std::filesystem::path& relay_dir);

// Relay log lines stamped within the window, as (instant, "[mediamtx] <line>").
std::vector<std::pair<WallTime, std::string>> collect_mediamtx_lines(std::string_view text, WallTime window_start,
                                                                     WallTime window_end);

// Window command bodies; the router applies the argument rules.
Result<std::vector<std::string>> cmd_get_log_tail(std::size_t lines);
Result<std::string> cmd_get_full_log_text(const std::filesystem::path& relay_dir);
// cmd_open_log_dir starts a process and lives in core/platform/open_log_dir.hpp.

}  // namespace corvane::logging
