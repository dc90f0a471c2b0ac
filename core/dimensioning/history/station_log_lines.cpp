/*
 * Appends JSON values to line logs and reads such logs back. An append builds its whole line
 * first, then takes the file's lock and writes. On the reading side, LogLineReader cuts the file
 * into raw lines and parse_log_line judges each one separately, so a bad line does not stop the
 * reading. The reader takes no lock, so a caller that must keep appends out has to hold
 * file_path_mutex itself.
 */
#include "core/dimensioning/history/station_log_lines.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "core/base/atomic_file.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/jsonl_queue.hpp"
#include "core/base/text.hpp"
#include "core/records/dim_queue.hpp"

namespace corvane::dimensioning {

namespace {

constexpr std::size_t kBufferSize = 8192;

}  // namespace

std::filesystem::path history_file_path(const std::filesystem::path& folder) { return folder / kHistoryFileName; }

std::filesystem::path calibration_log_path(const std::filesystem::path& folder) {
  return folder / kCalibrationLogFileName;
}

Status append_jsonl_line(const std::filesystem::path& path, const nlohmann::json& value) {
  std::string line = codec::json_text(value);
  // The writer copies string bytes as they are; a line that is not UTF-8 would be unreadable.
  if (!text::is_valid_utf8(line)) return fail("日志序列化失败: a string is not valid UTF-8");
  line.push_back('\n');
  std::lock_guard guard(file_path_mutex(path));
  const auto failure = records::dim::append_to_file(path, line);
  if (!failure) return ok();
  // The flags tell which step failed; with neither set, the failure is reported as one of writing.
  if (failure->at_folder) return fail("创建日志目录失败: " + failure->reason);
  return fail((failure->at_open ? "打开日志文件失败: " : "写入日志失败: ") + failure->reason);
}

// ---- reading ----

LogLineReader::LogLineReader(UniqueFd fd) : fd_(std::move(fd)), buffer_(new char[kBufferSize]) {}

Result<LogLineReader> LogLineReader::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno_text(errno));
  return LogLineReader(UniqueFd(fd));
}

Result<std::optional<std::string_view>> LogLineReader::next() {
  line_.clear();
  // Tells an unfinished last line from the end of the file, since line_ is empty in both an empty
  // line and no line.
  bool have_bytes = false;
  for (;;) {
    if (begin_ < end_) {
      const char* start = buffer_.get() + begin_;
      const auto* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      if (feed != nullptr) {
        line_.append(start, static_cast<std::size_t>(feed - start));
        begin_ += static_cast<std::size_t>(feed - start) + 1;
        // Tested on the gathered line, not the buffer, because the carriage return may have ended
        // one read and the line feed begun the next.
        if (line_.ends_with('\r')) line_.pop_back();
        return std::optional<std::string_view>(line_);
      }
      // No line feed yet: the rest of the buffer is saved before the next read overwrites it. A
      // line of 10000 bytes starting at a full buffer's front takes 8192 bytes here and 1808 after
      // the refill.
      line_.append(start, end_ - begin_);
      have_bytes = true;
      begin_ = end_;
    }
    if (at_eof_) break;
    const ssize_t n = ::read(fd_.get(), buffer_.get(), kBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    // Stays set, so after an unfinished last line is handed out the next call returns none without
    // reading again.
    if (n == 0) at_eof_ = true;
  }
  if (!have_bytes) return std::optional<std::string_view>();
  return std::optional<std::string_view>(line_);
}

// ---- lines ----

LogLine parse_log_line(std::string_view line) {
  if (!text::is_valid_utf8(line)) return {.kind = LineKind::kUnreadable};
  const std::string_view text = text::trim_white(line);
  if (text.empty()) return {.kind = LineKind::kBlank};
  auto value = codec::parse_json(text);
  if (!value) return {.kind = LineKind::kUnreadable};
  // A row may be any JSON value, such as a bare number, so users must check for an object before
  // looking up members.
  return {.kind = LineKind::kRow, .value = std::move(*value)};
}

}  // namespace corvane::dimensioning
