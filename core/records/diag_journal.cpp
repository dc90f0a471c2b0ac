#include "core/records/diag_journal.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <time.h>

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/base/instant.hpp"
#include "core/base/jsonl_queue.hpp"
#include "core/base/text.hpp"
#include "core/logging/logging.hpp"

namespace corvane::records {
namespace {

namespace fs = std::filesystem;

const logging::Logger kLog{"corvane_core::records::diag_journal"};

std::string_view trim(std::string_view text) { return text::trim_ascii_space(text); }

struct FileTexts {
  const char* folder;
  const char* write;
  const char* rename;
};

// Creates the folder, then replaces the file, each failure worded by the caller's texts.
Status replace_file(const fs::path& folder, std::string_view name, std::string_view bytes, const FileTexts& texts) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failf("{}{}", texts.folder, ec.message());
  AtomicWriteStep step = AtomicWriteStep::kNone;
  AtomicWriteOptions options;
  options.failed_step = &step;
  auto written = write_file_atomic(folder / name, bytes, options);
  if (written) return ok();
  return failf("{}{}", step == AtomicWriteStep::kRename ? texts.rename : texts.write, written.error().text);
}

DiagEvent make_event(std::string level, std::string step, std::string error_code, std::string message) {
  DiagEvent event;
  event.level = std::move(level);
  event.step = std::move(step);
  event.error_code = std::move(error_code);
  event.message = std::move(message);
  return event;
}

}  // namespace

DiagEvent diag_event_error(std::string step, std::string error_code, std::string message) {
  return make_event("error", std::move(step), std::move(error_code), std::move(message));
}

DiagEvent diag_event_warning(std::string step, std::string error_code, std::string message) {
  return make_event("warning", std::move(step), std::move(error_code), std::move(message));
}

const codec::RecordInfo& describe(codec::Tag<DiagStateFile>) {
  static const codec::RecordInfo info = codec::record<DiagStateFile>("DiagStateFile", codec::kDefault)
                                            .field("next_seq", &DiagStateFile::next_seq)
                                            .field("daily", &DiagStateFile::daily);
  return info;
}

std::unique_lock<std::mutex> lock_diag_journal(const fs::path& folder) {
  return std::unique_lock(file_path_mutex(folder / kDiagQueueFile));
}

Result<std::vector<StoredDiagEvent>> read_diag_queue(const fs::path& folder) {
  auto content = read_file_if_exists(folder / kDiagQueueFile);
  if (!content) return std::unexpected(std::move(content.error()));
  std::vector<StoredDiagEvent> events;
  if (!*content) return events;
  // Line by line, so that a damaged line (bad JSON, invalid UTF-8) costs only itself.
  std::string_view rest = **content;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    if (auto event = codec::read_json<StoredDiagEvent>(line)) events.push_back(std::move(*event));
  }
  return events;
}

Status write_diag_queue(const fs::path& folder, const std::vector<StoredDiagEvent>& events) {
  std::string text;
  for (const auto& event : events) {
    text += codec::write_json(event);
    text += '\n';
  }
  return replace_file(folder, kDiagQueueFile, text, {"创建诊断目录失败: ", "写诊断队列失败: ", "落盘诊断队列失败: "});
}

Result<DiagStateFile> read_diag_state(const fs::path& folder) {
  auto content = read_file_if_exists(folder / kDiagStateFile);
  if (!content) return std::unexpected(std::move(content.error()));
  if (!*content) return DiagStateFile{};
  auto state = codec::read_json<DiagStateFile>(**content);
  return state ? std::move(*state) : DiagStateFile{};
}

Status write_diag_state(const fs::path& folder, const DiagStateFile& state) {
  return replace_file(folder, kDiagStateFile, codec::write_json_indented(state),
                      {"创建诊断目录失败: ", "写诊断状态失败: ", "落盘诊断状态失败: "});
}

Result<std::uint64_t> enqueue_diag_event(const fs::path& folder, const DiagEvent& event, std::string_view brand,
                                         const DiagRedactor& redact, const Clock& clock) {
  if (!redact) return fail("no redactor given for the diagnostic message");
  auto lock = lock_diag_journal(folder);
  auto state = read_diag_state(folder);
  if (!state) return std::unexpected(std::move(state.error()));
  auto queue = read_diag_queue(folder);
  if (!queue) return std::unexpected(std::move(queue.error()));

  std::uint64_t seq = 1;
  for (const auto& queued : *queue) seq = std::max(seq, queued.seq + 1);
  seq = std::max(seq, state->next_seq);
  if (seq == 0) seq = 1;  // one past UINT64_MAX wraps; 0 is never a number

  state->next_seq = seq + 1;
  if (auto written = write_diag_state(folder, *state); !written) return std::unexpected(std::move(written.error()));

  StoredDiagEvent stored;
  stored.seq = seq;
  stored.occurred_at = format_rfc3339(clock.wall_now(), TimeForm::kZMillis);
  stored.level = event.level == "warning" ? "warning" : "error";
  stored.step = event.step;
  stored.error_code = event.error_code;
  stored.message = redact(event.message);
  stored.device_id = event.device_id;
  stored.job_id = event.job_id;
  stored.session_id = event.session_id;
  stored.camera_id = event.camera_id;
  stored.printer = event.printer;
  stored.hub_version = CORVANE_VERSION;
  stored.brand = std::string(brand);
  stored.os = "linux";
  queue->push_back(std::move(stored));

  if (queue->size() > kDiagQueueCap) {
    const std::size_t dropped = queue->size() - kDiagQueueCap;
    queue->erase(queue->begin(), queue->begin() + static_cast<std::ptrdiff_t>(dropped));
    kLog.warn("诊断队列超上限 {} 条，已丢弃最旧 {} 条未发事件", kDiagQueueCap, dropped);
  }
  if (auto written = write_diag_queue(folder, *queue); !written) return std::unexpected(std::move(written.error()));
  return seq;
}

std::string diag_date_key(const Clock& clock) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(clock.wall_now());
  const time_t t = static_cast<time_t>(seconds.time_since_epoch().count());
  // localtime_r does not re-read TZ by itself.
  ::tzset();
  struct tm local{};
  if (::localtime_r(&t, &local) == nullptr) ::gmtime_r(&t, &local);
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

Status add_daily_diag_count(const fs::path& folder, std::string_view device_key, std::uint64_t ok, std::uint64_t failed,
                            const Clock& clock) {
  const std::string date = diag_date_key(clock);
  auto lock = lock_diag_journal(folder);
  auto state = read_diag_state(folder);
  if (!state) return std::unexpected(std::move(state.error()));
  auto row = std::find_if(state->daily.begin(), state->daily.end(), [&](const DiagDailyCounts& counts) {
    return counts.date == date && counts.device_key == device_key;
  });
  if (row != state->daily.end()) {
    row->ok += ok;
    row->failed += failed;
  } else {
    state->daily.push_back(DiagDailyCounts{date, std::string(device_key), ok, failed});
  }
  return write_diag_state(folder, *state);
}

}  // namespace corvane::records
