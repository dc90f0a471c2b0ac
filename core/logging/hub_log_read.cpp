// Readers of the hub log files: tail, full export and the time-window collector.
#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/base/atomic_file.hpp"
#include "core/base/text.hpp"
#include "core/logging/hub_log.hpp"
#include "core/logging/local_time.hpp"
#include "core/logging/logging.hpp"

namespace corvane::logging {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kTailBytes = 4ULL * 1024 * 1024;
constexpr std::uint64_t kMiB = 1024ULL * 1024;
// Floor of the collector's working memory: four times the budget passes it only for budgets above
// 16 MiB.
constexpr std::uint64_t kMinMemoryCap = 64ULL * 1024 * 1024;
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// With err at 0, data holds all that was asked for; on failure data is empty, so no caller sees
// half a file.
struct FileRead {
  std::string data;
  int err = 0;
};

// Reads from offset to the end; err is the errno of the first failure.
FileRead read_file_from(const fs::path& path, std::uint64_t tail_limit, bool* was_cut = nullptr) {
  FileRead out;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    out.err = errno;
    return out;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    out.err = errno;
    ::close(fd);
    return out;
  }
  // A directory opens read-only without error, so it is refused here, before any read.
  if (S_ISDIR(st.st_mode)) {
    out.err = EISDIR;
    ::close(fd);
    return out;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A tail_limit of 0 means the whole file. Otherwise a 5 MiB file with a 4 MiB limit starts at 1
  // MiB, and was_cut tells the caller that the first line may be partial.
  if (tail_limit > 0 && size > tail_limit) {
    if (::lseek(fd, static_cast<off_t>(size - tail_limit), SEEK_SET) < 0) {
      out.err = errno;
      ::close(fd);
      return out;
    }
    if (was_cut) *was_cut = true;
  }
  char buf[65536];
  // Reads until end of file, not up to the size seen above, so lines appended meanwhile are
  // included and the data may exceed tail_limit.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.err = errno;
      out.data.clear();
      break;
    }
    if (n == 0) break;
    out.data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Lines split at "\n" with a "\r" before it removed; a last line without "\n" counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into text, which must outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Stops once start reaches the end, so "a\n" gives one line rather than a second empty one, and
  // empty text gives none.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool has_newline = end != std::string_view::npos;
    if (!has_newline) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (has_newline && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The hub's legacy numbered files, read first when present, highest number first.
std::vector<fs::path> candidate_files(const fs::path& dir) {
  std::vector<fs::path> files;
  // These files need not exist; the callers handle the failed read. hub.log comes last from the
  // listing, so the order runs from oldest to newest, which the size cap and the continuation
  // lines depend on.
  for (int n = 4; n >= 1; --n) files.push_back(dir / fmt::format("hub.log.{}", n));
  for (auto& p : list_dated_hub_logs(dir)) files.push_back(std::move(p));
  return files;
}

std::optional<std::string> relay_log_tail(const fs::path& dir, const fs::path& relay_dir) {
  // Paths compare by their text, so dir must be spelled as hub_home_dir() returns it for the relay
  // log to be read.
  if (relay_dir.empty() || dir != hub_home_dir()) return std::nullopt;
  return read_log_tail_text(relay_dir / "mediamtx.log");
}

// The instant of a line's 19-byte local timestamp; nullopt when there is no timestamp, and
// a nullopt instant when the local time does not exist.
struct Stamp {
  std::optional<WallTime> instant;
};
std::optional<Stamp> line_stamp(std::string_view line, char date_sep) {
  // The boundary check keeps substr from splitting a multi-byte character at byte 19.
  if (line.size() < 19 || !text::is_char_boundary(line, 19)) return std::nullopt;
  const auto local = local_time::parse_fixed(line.substr(0, 19), date_sep);
  if (!local) return std::nullopt;
  return Stamp{local_time::to_utc(*local)};
}

}  // namespace

std::optional<std::string> read_log_tail_text(const fs::path& file) {
  bool cut = false;
  FileRead read = read_file_from(file, kTailBytes, &cut);
  if (read.err != 0) return std::nullopt;
  // Invalid bytes are replaced before the cut line goes, as the seek may have landed inside a
  // character. A cut text without any newline is kept as it is.
  std::string text = text::to_valid_utf8(read.data);
  if (cut) {
    // The first line was cut in the middle.
    if (const auto nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
  }
  return text;
}

Result<std::vector<std::string>> read_hub_log_tail_lines(std::size_t n) {
  flush_log();  // the lines logged so far are in the file
  const fs::path path = hub_log_path();
  const FileRead read = read_file_from(path, 0);
  if (read.err != 0) return failf("读取日志失败 {}: {}", path.string(), errno_text(read.err));
  // Unlike read_log_tail_text, which repairs bad bytes, this reader reports them as a failure.
  if (!text::is_valid_utf8(read.data)) return failf("读取日志失败 {}: {}", path.string(), kNotUtf8);
  const auto lines = split_lines(read.data);
  // Keeps the subtraction below from wrapping: asking for 5 of 3 lines takes 3 and starts at index
  // 0.
  const std::size_t take = std::min(n, lines.size());
  std::vector<std::string> out;
  out.reserve(take);
  for (std::size_t i = lines.size() - take; i < lines.size(); ++i) out.emplace_back(lines[i]);
  return out;
}

Result<std::string> build_full_log_text(const fs::path& dir, std::uint64_t cap_bytes, const fs::path& relay_dir) {
  flush_log();
  std::vector<std::string> parts;
  for (const auto& file : candidate_files(dir)) {
    FileRead read = read_file_from(file, 0);
    // One unreadable, empty or non-UTF-8 file is left out instead of failing the whole export.
    if (read.err != 0 || read.data.empty() || !text::is_valid_utf8(read.data)) continue;
    parts.push_back(std::move(read.data));
  }
  // Placed last, the relay log counts as the newest part, so the cap below keeps it ahead of the
  // hub's own files.
  if (auto relay = relay_log_tail(dir, relay_dir); relay && !relay->empty()) {
    parts.push_back("===== live/mediamtx.log =====\n" + *relay);
  }
  if (parts.empty()) return failf("读取日志失败 {}: 暂无可导出的日志内容", (dir / "hub.log").string());

  std::uint64_t total = 0;
  for (const auto& p : parts) total += p.size();
  const auto concat = [](const std::vector<std::string>& taken) {
    std::string body;
    for (const auto& p : taken) {
      body += p;
      if (!p.ends_with('\n')) body += '\n';
    }
    return body;
  };
  if (total <= cap_bytes) return concat(parts);

  // Keep the newest content: whole parts from the end, then the newest lines of the next one.
  std::vector<std::string> taken;  // newest first
  std::uint64_t used = 0;
  std::size_t i = parts.size();
  // Stops at the first part that does not fit, even if an older one would, so the kept text has no
  // gap between files. With sizes 6, 5, 4 and a cap of 10 it takes 4 and 5, leaving room for 1
  // byte of the first. Only parts from i on are moved out; parts[i - 1] is still intact.
  while (i > 0 && used + parts[i - 1].size() <= cap_bytes) {
    --i;
    used += parts[i].size();
    taken.push_back(std::move(parts[i]));
  }
  if (i > 0 && used < cap_bytes) {
    const auto lines = split_lines(parts[i - 1]);
    const std::uint64_t room = cap_bytes - used;
    std::uint64_t cost = 0;
    std::size_t first = lines.size();
    // The extra byte pays for the line's newline. With room for 10 bytes and three 4-byte lines,
    // the last two cost 5 each and fit.
    while (first > 0 && cost + lines[first - 1].size() + 1 <= room) {
      cost += lines[first - 1].size() + 1;
      --first;
    }
    std::string partial;
    for (std::size_t k = first; k < lines.size(); ++k) {
      if (k > first) partial += '\n';
      partial += lines[k];
    }
    if (!partial.empty()) taken.push_back(std::move(partial));
  }
  // The partial part is the oldest and was added last, so reversing restores reading order.
  std::reverse(taken.begin(), taken.end());
  const std::string body = concat(taken);

  std::string_view first_line = std::string_view(body).substr(0, body.find('\n'));
  if (first_line.ends_with('\r')) first_line.remove_suffix(1);
  const std::string_view since = text::first_chars(first_line, 19);
  // The note comes on top of cap_bytes; its own length is not counted.
  return fmt::format(
      "（导出注记：全部日志约 {:.1f} MB，超过 {} MB 导出上限，本文件只含最新部分、自 {} 起，更早的日志已截断未包含）\n{}",
      static_cast<double>(total) / static_cast<double>(kMiB), cap_bytes / kMiB, since, body);
}

std::vector<std::pair<WallTime, std::string>> collect_mediamtx_lines(std::string_view text, WallTime window_start,
                                                                     WallTime window_end) {
  std::vector<std::pair<WallTime, std::string>> out;
  for (const auto line : split_lines(text)) {
    const auto stamp = line_stamp(line, '/');
    // Relay lines without a usable timestamp are dropped, not attached to the line before as hub
    // lines are.
    if (!stamp || !stamp->instant) continue;
    const WallTime ts = *stamp->instant;
    if (ts < window_start || ts > window_end) continue;
    out.emplace_back(ts, fmt::format("[mediamtx] {}", line));
  }
  return out;
}

namespace {

// A list of lines with its byte count (length + 1 per line) and the memory cap rule: past the
// cap, the oldest lines go until at least half of the bytes are dropped.
template <class Item>
struct CappedList {
  std::deque<Item> items;
  std::uint64_t bytes = 0;

  static std::uint64_t cost(const Item& item) {
    if constexpr (std::is_same_v<Item, std::string>)
      return item.size() + 1;
    else
      return item.second.size() + 1;
  }

  void add(Item item, std::uint64_t memory_cap, bool& truncated) {
    bytes += cost(item);
    items.push_back(std::move(item));
    if (bytes <= memory_cap) return;
    std::uint64_t dropped = 0;
    // bytes stays unchanged during the loop, so half is measured against the full total. With a
    // cap of 100 and 8-byte costs, the 13th item makes 104; seven go (56) and 48 remain. A single
    // huge item can be dropped too, leaving the list empty.
    do {
      dropped += cost(items.front());
      items.pop_front();
    } while (!items.empty() && dropped * 2 < bytes);
    bytes -= dropped;
    truncated = true;
  }

  void clear() {
    items.clear();
    bytes = 0;
  }
};

}  // namespace

LogWindow collect_log_window(const fs::path& dir, WallTime window_start, WallTime window_end,
                             std::uint64_t budget_bytes, const fs::path& relay_dir) {
  flush_log();
  // Four times the budget, saturated so that a huge budget cannot wrap to a small cap. A 32 MiB
  // budget gives 128 MiB, a 1 MiB budget the 64 MiB floor.
  const std::uint64_t memory_cap =
      std::max(budget_bytes > UINT64_MAX / 4 ? UINT64_MAX : budget_bytes * 4, kMinMemoryCap);
  CappedList<std::pair<WallTime, std::string>> kept;
  // Lines read while no timestamp is in force; the next timestamped line decides whether they are
  // kept.
  CappedList<std::string> pending;
  // The timestamp that untimestamped lines continue (set when has_current).
  WallTime current_ts{};
  // Declared outside the file loop on purpose: a record split by rotation continues into the next
  // file under the same timestamp.
  bool has_current = false;
  std::optional<WallTime> first_seen;
  bool read_error = false;
  bool truncated = false;
  const auto in_window = [&](WallTime ts) { return window_start <= ts && ts <= window_end; };

  for (const auto& file : candidate_files(dir)) {
    FileRead read = read_file_from(file, 0);
    if (read.err != 0) {
      std::error_code ec;
      // The candidate list names files that may be absent, so only a file that exists but cannot
      // be read makes the result incomplete.
      if (fs::exists(file, ec)) read_error = true;
      continue;
    }
    std::string text;
    if (text::is_valid_utf8(read.data)) {
      text = std::move(read.data);
    } else {
      // The repaired text is still searched, but the window is marked incomplete.
      read_error = true;
      text = text::to_valid_utf8(read.data);
    }
    for (const auto line : split_lines(text)) {
      const auto stamp = line_stamp(line, '-');
      if (stamp && !stamp->instant) {
        // A local time the clock skipped: out of the window.
        has_current = false;
        pending.clear();
        continue;
      }
      if (stamp) {
        const WallTime ts = *stamp->instant;
        if (!first_seen) first_seen = ts;
        current_ts = ts;
        has_current = true;
        if (in_window(ts)) {
          // Waiting lines take this line's instant and go in ahead of it, which keeps the file's
          // order.
          for (auto& p : pending.items) kept.add({ts, std::move(p)}, memory_cap, truncated);
          pending.clear();
          kept.add({ts, std::string(line)}, memory_cap, truncated);
        } else {
          pending.clear();
        }
      } else if (has_current) {
        // A continuation line shares the fate of its timestamped line. It is copied because text
        // lasts only for this file.
        if (in_window(current_ts)) kept.add({current_ts, std::string(line)}, memory_cap, truncated);
      } else {
        pending.add(std::string(line), memory_cap, truncated);
      }
    }
  }

  bool relay_gap = false;
  if (const auto relay = relay_log_tail(dir, relay_dir)) {
    for (const auto line : split_lines(*relay)) {
      const auto stamp = line_stamp(line, '/');
      if (!stamp || !stamp->instant) continue;
      // Only the first usable timestamp matters: if the window starts at 10:00 and the relay tail
      // at 10:05, five minutes may be missing.
      relay_gap = *stamp->instant > window_start;
      break;
    }
    // Relay lines follow the hub lines without merging by time, so trimming from the front removes
    // hub lines first.
    for (auto& item : collect_mediamtx_lines(*relay, window_start, window_end)) {
      kept.add(std::move(item), memory_cap, truncated);
    }
  }

  auto& lines = kept.items;
  if (kept.bytes > budget_bytes) {
    truncated = true;
    std::uint64_t remaining = kept.bytes;
    std::size_t drop = 0;
    // Finds the fewest oldest lines to drop. Costs 40, 30 and 20 with a budget of 55 leave 50
    // after one drop. The loop ends before the last line, so drop stays 0 when even that line
    // alone is over budget.
    for (std::size_t k = 1; k < lines.size(); ++k) {
      remaining -= kept.cost(lines[k - 1]);
      if (remaining <= budget_bytes) {
        drop = k;
        break;
      }
    }
    if (drop > 0) {
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(drop));
    } else {
      // The list cannot be empty here, since its byte count is above the budget; end() - 1 and
      // back() need that.
      lines.erase(lines.begin(), lines.end() - 1);
      std::string& last = lines.back().second;
      const std::uint64_t cost = last.size() + 1;
      if (cost > budget_bytes) {
        // Cuts from the front to keep the newest text. A 99-byte line costs 100, so a budget of 50
        // removes 50 bytes; moving on to a character boundary only removes more. The stored
        // instant survives even if the written timestamp is cut off.
        std::size_t cut = static_cast<std::size_t>(cost - budget_bytes);
        if (cut >= last.size()) {
          last.clear();
        } else {
          while (cut < last.size() && !text::is_char_boundary(last, cut)) ++cut;
          last.erase(0, cut);
        }
      }
    }
  }

  LogWindow window;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) window.text += '\n';
    window.text += lines[k].second;
    const WallTime ts = lines[k].first;
    // Minimum and maximum are tracked because the relay lines at the end may be older than the hub
    // lines before them.
    if (!window.first_ts || ts < *window.first_ts) window.first_ts = ts;
    if (!window.last_ts || ts > *window.last_ts) window.last_ts = ts;
  }
  window.line_count = lines.size();
  window.truncated = truncated;
  // Incomplete means the sources may not cover the window; lines dropped for size are reported by
  // truncated instead. If no timestamp was seen at all, the last test does not apply.
  window.incomplete = relay_gap || read_error || (first_seen && window_start < *first_seen);
  window.empty = lines.empty();
  return window;
}

Result<std::vector<std::string>> cmd_get_log_tail(std::size_t lines) { return read_hub_log_tail_lines(lines); }

Result<std::string> cmd_get_full_log_text(const fs::path& relay_dir) {
  // Passing hub_home_dir() itself satisfies the folder check in relay_log_tail, so the relay log
  // is included.
  return build_full_log_text(hub_home_dir(), kFullLogCapBytes, relay_dir);
}

}  // namespace corvane::logging
