/*
 * Removes rows older than a cutoff day from the two logs. The cutoff is computed once per sweep,
 * so both files are cut at the same day. Each log is read in full, the lines to keep are gathered
 * in memory, and the file is replaced only if a row was removed. The lock is held from before the
 * open until after the replacement, so an append under the same lock cannot fall between them.
 */
#include "core/dimensioning/history/station_log_sweep.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/base/jsonl_queue.hpp"
#include "core/base/text.hpp"
#include "core/dimensioning/history/station_log_lines.hpp"
#include "core/records/dim_station_state.hpp"

namespace corvane::dimensioning {

namespace {

// The day a row is dated by, or none.
std::optional<std::string_view> row_day(const nlohmann::json& row) {
  if (!row.is_object()) return std::nullopt;
  // The returned view points into the row and must not outlive it. A local_date that is not a
  // string falls through to `at`.
  if (const auto it = row.find("local_date"); it != row.end() && it->is_string()) {
    return std::string_view(*it->get_ptr<const std::string*>());
  }
  if (const auto it = row.find("at"); it != row.end() && it->is_string()) {
    // 2024-03-05T23:30:00+00:00 gives 2024-03-05, which is the UTC date and may differ from the
    // local one.
    return text::first_chars(*it->get_ptr<const std::string*>(), 10);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> read_retention_days_for_tests(const std::filesystem::path& folder) {
  return records::dim::load_station_settings(records::dim::station_settings_path(folder)).history_retention_days;
}

std::string retention_cutoff(std::int64_t days, std::chrono::year_month_day today) {
  using namespace std::chrono;
  if (!today.ok()) return {};
  // Today counts as the first day kept: 7 days on 2024-03-05 go back 6, to 2024-02-28. Zero and
  // negative values act like 1.
  const std::int64_t back = days >= 2 ? days - 1 : 0;
  const sys_days first{year{0} / January / 1};
  const sys_days last{year{9999} / December / 31};
  const sys_days now{today};
  // Bounding `back` here, before it becomes a chrono duration, keeps a huge retention from
  // overflowing the date arithmetic below.
  if (now < first || now > last || back > (now - first).count()) return {};
  const year_month_day cutoff{now - std::chrono::days{back}};
  // The zero padding matters because days are compared as text: 2024-3-05 would sort after
  // 2024-10-01.
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(cutoff.year()), static_cast<unsigned>(cutoff.month()),
                     static_cast<unsigned>(cutoff.day()));
}

Result<SweepCounts> sweep_jsonl_file(const std::filesystem::path& path, std::string_view cutoff) {
  std::lock_guard guard(file_path_mutex(path));
  SweepCounts counts;
  auto reader = LogLineReader::open(path);
  if (!reader) return counts;
  std::string kept;
  for (;;) {
    auto line = reader->next();
    if (!line) return fail("读取日志失败: " + line.error().text);
    if (!*line) break;
    const auto parsed = parse_log_line(**line);
    if (parsed.kind == LineKind::kBlank) continue;
    if (parsed.kind == LineKind::kRow) {
      // A row dated exactly on the cutoff stays. Nothing sorts before an empty cutoff, so that
      // keeps every row.
      if (const auto day = row_day(parsed.value); day && *day < cutoff) {
        ++counts.removed;
        continue;
      }
    }
    ++counts.kept;
    // The line's own text is kept rather than written anew from the parsed value, so unreadable
    // lines survive too. A last line without a line feed gains one.
    kept.append(**line).push_back('\n');
  }
  if (counts.removed == 0) return counts;

  AtomicWriteStep step = AtomicWriteStep::kNone;
  AtomicWriteOptions options;
  options.check_size = true;
  options.failed_step = &step;
  if (auto written = write_file_atomic(path, kept, options); !written) {
    // The step reported through the options picks the message; anything other than creating or
    // renaming counts as writing.
    switch (step) {
      case AtomicWriteStep::kCreate: return fail("创建 sweep 临时文件失败: " + written.error().text);
      case AtomicWriteStep::kRename: return fail("替换日志文件失败: " + written.error().text);
      default: return fail("写入 sweep 临时文件失败: " + written.error().text);
    }
  }
  return counts;
}

Result<StationSweep> sweep_station_history(const std::filesystem::path& folder, std::int64_t retention_days,
                                           std::chrono::year_month_day today) {
  const std::string cutoff = retention_cutoff(retention_days, today);
  StationSweep out;
  auto history = sweep_jsonl_file(history_file_path(folder), cutoff);
  if (!history) return std::unexpected(history.error());
  out.history = *history;
  // The history may already be rewritten by now; an error here does not undo that, and its counts
  // are not returned.
  auto calibration = sweep_jsonl_file(calibration_log_path(folder), cutoff);
  if (!calibration) return std::unexpected(calibration.error());
  out.calibration = *calibration;
  return out;
}

}  // namespace corvane::dimensioning
