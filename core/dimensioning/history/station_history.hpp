#pragma once
// The station's measurement history and calibration log: the rows the measuring and calibration
// jobs append, and the readers of the station panels (a filtered page newest first, all filtered
// rows, the newest rows, the tally of one day). A failure to log never fails a measurement or a
// calibration: the appenders log it and return. Everything here blocks.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/dimensioning/rules/measure_subject.hpp"

namespace corvane::dimensioning {

// One history row (members in byte order when written). `record` is the result's `record`, else
// `queued_payload`; `dim_volume_cm3` comes from the result's own record only; `weight_g` is the
// context's, else the queued payload's when it is an integer of 64 bits, else null. State:
// `measured` not true → "rejected", else `queued` true → "queued", else `cloud_rejected` true →
// "cloud_rejected", else "measured" (only the boolean true counts).
nlohmann::json build_history_row(const nlohmann::json& result, const MeasureSubject& context,
                                 const std::optional<nlohmann::json>& queued_payload, std::string_view at,
                                 std::string_view local_date);

// The local calendar date "%Y-%m-%d" of a time in the process's time zone (TZ, else
// /etc/localtime), as rows carry it in `local_date`.
std::string local_date_text(WallTime time);

// Appends the row of a measure result to the history of the configuration folder, `at` being the
// clock's time in RFC 3339 UTC with "+00:00". A queued result
// takes its missing sizes from its entry in the upload queue. Failures are logged at error level
// ("本地测量日志写入失败（测量本体不受影响）: …").
void append_measurement_history(const nlohmann::json& result, const MeasureSubject& context,
                                const Clock& clock = system_clock());

// Appends the calibration job's row unchanged to the calibration log of the configuration folder;
// failures are logged ("本地标定日志写入失败（标定本体不受影响）: …").
void append_calibration_log(const nlohmann::json& row);

// Filters of the history panel; a member applies when it is not blank (it is used trimmed).
struct HistoryFilter {
  std::optional<std::string> from_date;
  std::optional<std::string> to_date;
  std::optional<std::string> state;
  std::optional<std::string> keyword;
};

// Dates compare as bytes against the row's `local_date` (missing: the empty text); `state` is
// exact; the keyword, lower-cased, is looked for in the lower-cased `subject_code`, `subject_ref`
// and `client_ref` (Unicode's simple lower-case mapping per character).
bool history_row_matches(const nlohmann::json& row, const HistoryFilter& filter);

struct HistoryPage {
  std::vector<nlohmann::json> rows;  // newest first
  std::uint64_t matched = 0;         // rows that pass the filter
  std::uint64_t total_lines = 0;     // lines that are not blank, unreadable ones included
};

// One page of matching rows, newest first: page size 0 reads as 1 and above 200 as 200, page 0 as
// 1. Two passes over the file; only the selected lines are kept and parsed. A file that cannot be
// opened is an empty page. Errors: "读取记录文件失败: …", "打开记录文件失败: …" (second open).
Result<HistoryPage> read_history_page(const std::filesystem::path& path, const HistoryFilter& filter,
                                      std::uint64_t page, std::uint64_t page_size);

// Every matching row in file order; a file that cannot be opened has none. Error:
// "读取记录文件失败: …".
Result<std::vector<nlohmann::json>> read_filtered_rows(const std::filesystem::path& path, const HistoryFilter& filter);

struct JsonlTail {
  std::vector<nlohmann::json> rows;  // file order
  bool truncated = false;            // the file is over 2 MiB, or rows beyond the limit were left out
};
// The last `limit` readable rows within the last 2 MiB of the file (the first, possibly cut line of
// that window dropped when the file is longer); bytes that are not UTF-8 are replaced. Never fails.
JsonlTail read_jsonl_tail(const std::filesystem::path& path, std::uint64_t limit);

// {"measured", "queued", "rejected"} of the rows of one local date: "queued" counts as measured too,
// "cloud_rejected" in neither.
nlohmann::json tally_day(const std::vector<nlohmann::json>& rows, std::string_view day);

}  // namespace corvane::dimensioning
