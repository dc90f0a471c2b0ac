#pragma once
// The station's two JSON-lines logs in the configuration folder: the measurement history and the
// calibration log. One compact JSON object per line, appended only (a retention sweep may rewrite
// them). Appends and sweeps of one log file hold its process-wide lock (file_path_mutex), so a row
// appended while a sweep rewrites the file is never lost. Everything here blocks; callers on a
// runtime run it on the blocking pool or inline for one short append.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/base/unique_fd.hpp"

namespace corvane::dimensioning {

inline constexpr std::string_view kHistoryFileName = "dimensioning-history.jsonl";
inline constexpr std::string_view kCalibrationLogFileName = "dimensioning-calibration-log.jsonl";

std::filesystem::path history_file_path(const std::filesystem::path& folder);
std::filesystem::path calibration_log_path(const std::filesystem::path& folder);

// Appends the value as one compact line (members in byte order, non-ASCII as it is) and a line
// feed, under the file's lock, in one O_APPEND write; the parent folders are created and a new file
// gets mode 0600. When the file's last line lacks its line feed (a torn append), a line feed goes
// first. Errors: "创建日志目录失败: …", "日志序列化失败: …" (a text that is not UTF-8),
// "打开日志文件失败: …", "写入日志失败: …".
Status append_jsonl_line(const std::filesystem::path& path, const nlohmann::json& value);

// Reads a file line by line through one 8192-byte buffer: a line feed ends a line, one carriage
// return before it is dropped, and a last line without a line feed is still a line. Lines are
// handed out as bytes; whether they are UTF-8 is the caller's question.
class LogLineReader {
 public:
  // Opens the file read-only; the error is the system's text.
  static Result<LogLineReader> open(const std::filesystem::path& path);

  // The next line (valid until the next call), or none at the end of the file. The error is the
  // system's text of the failed read.
  Result<std::optional<std::string_view>> next();

 private:
  explicit LogLineReader(UniqueFd fd);

  UniqueFd fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool at_eof_ = false;
  std::string line_;
};

// What one log line holds. A line that is not UTF-8 is unreadable like one that is not JSON: it
// spoils only itself (a crash in the middle of an append must not make the whole log unreadable).
enum class LineKind { kBlank, kUnreadable, kRow };
struct LogLine {
  LineKind kind = LineKind::kBlank;
  nlohmann::json value;  // the parsed value of a kRow line
};
// Blank: nothing but white space (Unicode White_Space). Otherwise the trimmed line is parsed as
// one JSON value.
LogLine parse_log_line(std::string_view line);

// The text without Unicode white space at either end; invalid UTF-8 is never trimmed.
std::string_view trim_white_space(std::string_view text);

}  // namespace corvane::dimensioning
