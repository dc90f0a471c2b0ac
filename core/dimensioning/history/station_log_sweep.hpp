#pragma once
// The retention of the station's history and calibration log: rows whose day is older than the
// retention are removed by rewriting the log under its lock (appends wait meanwhile, so none is
// lost). Lines that do not read and rows without a day stay as they are. Blocking.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace corvane::dimensioning {

// The stored retention of the station settings file in the folder; none when the file is missing,
// unreadable or without a value.
std::optional<std::int64_t> read_retention_days_for_tests(const std::filesystem::path& folder);

// The oldest local date a retention keeps, "%Y-%m-%d": today for 1 day or less, yesterday for 2,
// and so on. The empty text (keeping every row) when that date would fall outside 0000-9999.
std::string retention_cutoff(std::int64_t days, std::chrono::year_month_day today);

struct SweepCounts {
  std::uint64_t kept = 0;     // lines left in the file, unreadable ones included
  std::uint64_t removed = 0;  // rows removed
};

// Removes the rows dated before `cutoff`: a row's day is its `local_date`, else the first 10
// characters of its `at`. Blank lines are dropped only when the file is rewritten; a sweep that
// removes nothing leaves the file untouched. A missing file gives (0, 0). Errors: "读取日志失败: …",
// "创建 sweep 临时文件失败: …", "写入 sweep 临时文件失败: …", "替换日志文件失败: …"; the log then
// keeps its old content.
Result<SweepCounts> sweep_jsonl_file(const std::filesystem::path& path, std::string_view cutoff);

struct StationSweep {
  SweepCounts history;
  SweepCounts calibration;
};
// Sweeps the history, then the calibration log, of the folder with the cutoff of the retention.
// A failed history sweep fails the whole and leaves the calibration log alone.
Result<StationSweep> sweep_station_history(const std::filesystem::path& folder, std::int64_t retention_days,
                                           std::chrono::year_month_day today);

}  // namespace corvane::dimensioning
