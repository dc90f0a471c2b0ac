#include "core/records/dim_queue.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/atomic_file.hpp"
#include "core/base/base64.hpp"
#include "core/base/jpeg.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/jsonl_queue.hpp"
#include "core/base/text.hpp"
#include "core/config/config_store.hpp"
#include "core/logging/logging.hpp"

namespace corvane::records::dim {

using codec::kDefault;

const codec::RecordInfo& describe(codec::Tag<EvidenceJpegsB64>) {
  static const codec::RecordInfo info = codec::record<EvidenceJpegsB64>("EvidenceJpegsB64", kDefault)
                                            .field("rgb", &EvidenceJpegsB64::rgb)
                                            .field("depth", &EvidenceJpegsB64::depth)
                                            .field("station", &EvidenceJpegsB64::station);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<QueueEntry>) {
  static const codec::RecordInfo info = codec::record<QueueEntry>("QueueEntry")
                                            .field("client_ref", &QueueEntry::client_ref)
                                            .field("payload", &QueueEntry::payload)
                                            .field("queued_at", &QueueEntry::queued_at)
                                            .field("attempts", &QueueEntry::attempts, kDefault)
                                            .field("evidence", &QueueEntry::evidence, kDefault);
  return info;
}

Result<QueueEntry> read_queue_line(std::string_view line) { return codec::read_json<QueueEntry>(line); }

std::string write_queue_line(const QueueEntry& entry) { return codec::write_json(entry); }

nlohmann::json dead_letter_value(const QueueEntry& entry, std::string_view reason) {
  return nlohmann::json{{"client_ref", entry.client_ref},
                        {"payload", entry.payload},
                        {"queued_at", entry.queued_at},
                        {"reason", std::string(reason)}};
}

std::filesystem::path path_beside(const std::filesystem::path& path, std::string_view name) {
  if (!path.has_parent_path()) return std::filesystem::path(name);
  return path.parent_path() / name;
}

std::filesystem::path dimensioning_queue_path(const std::filesystem::path& config_folder) {
  return config_folder / kQueueFileName;
}

Result<std::filesystem::path> dimensioning_queue_path() {
  auto folder = config::config_dir();
  if (!folder) return std::unexpected(folder.error());
  return dimensioning_queue_path(*folder);
}

std::filesystem::path stats_file_path(const std::filesystem::path& measurement_queue_path) {
  return path_beside(measurement_queue_path, kStatsFileName);
}

Result<std::filesystem::path> stats_file_path() {
  auto queue = dimensioning_queue_path();
  if (!queue) return std::unexpected(queue.error());
  return stats_file_path(*queue);
}

// ---- shared helpers ----

namespace {

const logging::Logger kLog{"corvane_core::records::dim_queue"};

std::string_view trim(std::string_view s) { return text::trim_ascii_space(s); }

// One compact line that never fails: texts that are not UTF-8 get U+FFFD.
std::string compact_line(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<AppendFailure> append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return AppendFailure{.at_open = true, .at_folder = true, .reason = ec.message()};
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return AppendFailure{.at_open = true, .reason = errno_text(errno)};
  std::string text;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text.push_back('\n');
  }
  text.append(bytes);
  int err = 0;
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return AppendFailure{.at_open = false, .reason = errno_text(err)};
  return std::nullopt;
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes, std::string_view write_prefix,
                    std::string_view rename_prefix) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(std::string(write_prefix) + ec.message());
  AtomicWriteStep step = AtomicWriteStep::kNone;
  AtomicWriteOptions options;
  options.failed_step = &step;
  auto written = write_file_atomic(path, bytes, options);
  if (written) return ok();
  return fail(std::string(step == AtomicWriteStep::kRename ? rename_prefix : write_prefix) + written.error().text);
}

std::vector<std::string_view> split_jsonl(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// ---- the queue ----

namespace {

// Rewrites the queue with the entries, and with lines that could not be quarantined kept as they
// are (they are quarantined again at the next change).
Status rewrite_keeping(const std::filesystem::path& queue_path, const std::vector<QueueEntry>& entries,
                       const std::vector<std::string>& kept_lines) {
  std::string text;
  for (const auto& line : kept_lines) text.append(line).push_back('\n');
  for (const auto& entry : entries) text.append(write_queue_line(entry)).push_back('\n');
  return replace_file(queue_path, text, "写入量方队列失败：", "替换量方队列失败：");
}

// Quarantines the bad lines; returns those that must stay in the queue because that failed.
std::vector<std::string> quarantine_or_keep(const std::filesystem::path& queue_path,
                                            std::vector<std::string> bad_lines) {
  if (quarantine_bad_lines(queue_path, bad_lines)) return {};
  return bad_lines;
}

}  // namespace

Result<QueueFile> parse_queue_file(const std::filesystem::path& queue_path) {
  auto text = read_file_if_exists(queue_path);
  if (!text) return std::unexpected(text.error());
  QueueFile out;
  if (!*text) return out;
  for (const auto line : split_jsonl(**text)) {
    if (auto entry = read_queue_line(line))
      out.entries.push_back(std::move(*entry));
    else
      out.bad_lines.emplace_back(line);
  }
  return out;
}

Status rewrite_queue_file_for_tests(const std::filesystem::path& queue_path, const std::vector<QueueEntry>& entries) {
  return rewrite_keeping(queue_path, entries, {});
}

Status quarantine_bad_lines(const std::filesystem::path& queue_path, const std::vector<std::string>& bad_lines) {
  if (bad_lines.empty()) return ok();
  const auto bad_path = path_beside(queue_path, kQueueBadFileName);
  std::string text;
  for (const auto& line : bad_lines) text.append(line).push_back('\n');
  Status result = ok();
  if (auto failure = append_to_file(bad_path, text)) {
    const std::string message =
        (failure->at_open ? "量方队列坏行隔离文件打开失败：" : "量方队列坏行转存写入失败：") + failure->reason;
    kLog.error("{}", message);
    result = fail(message);
  }
  kLog.warn("量方队列发现 {} 行损坏记录，已转存隔离文件 {}", bad_lines.size(), bad_path.string());
  return result;
}

Status enqueue_measurement(const std::filesystem::path& queue_path, const QueueEntry& entry) {
  std::lock_guard guard(file_path_mutex(queue_path));
  auto file = parse_queue_file(queue_path);
  if (!file) return std::unexpected(file.error());
  const auto kept = quarantine_or_keep(queue_path, std::move(file->bad_lines));
  file->entries.push_back(entry);
  std::size_t moved = 0;
  if (file->entries.size() > kQueueCap) {
    // Kept as dead letters, the measurements stay on record and show in the station's status.
    const std::size_t excess = file->entries.size() - kQueueCap;
    std::string letters;
    for (std::size_t i = 0; i < excess; ++i) {
      letters += compact_line(dead_letter_value(file->entries[i], kQueueOverflowReason)) + "\n";
    }
    if (auto failure = append_to_file(path_beside(queue_path, kDeadLetterFileName), letters)) {
      kLog.error("{}", (failure->at_open ? "量方死信文件打开失败：" : "量方死信写入失败：") + failure->reason);
    } else {
      file->entries.erase(file->entries.begin(), file->entries.begin() + static_cast<std::ptrdiff_t>(excess));
      moved = excess;
    }
  }
  Status written = rewrite_keeping(queue_path, file->entries, kept);
  if (written && moved > 0) kLog.warn("量方队列超上限 {} 条，最旧 {} 条未上传记录已转入死信", kQueueCap, moved);
  return written;
}

namespace {

// Non-blank lines of a station file; a file that cannot be read counts 0.
std::size_t count_lines_of(const std::filesystem::path& path) {
  auto text = read_file_if_exists(path);
  if (!text || !*text) return 0;
  return split_jsonl(**text).size();
}

}  // namespace

std::vector<QueueEntry> read_queue_snapshot(const std::filesystem::path& queue_path) {
  std::lock_guard guard(file_path_mutex(queue_path));
  auto file = parse_queue_file(queue_path);
  if (!file) return {};
  return std::move(file->entries);
}

std::size_t queued_upload_count(const std::filesystem::path& queue_path) {
  return read_queue_snapshot(queue_path).size();
}

std::size_t queue_bad_line_count(const std::filesystem::path& queue_path) {
  std::size_t in_queue = 0;
  {
    std::lock_guard guard(file_path_mutex(queue_path));
    if (auto file = parse_queue_file(queue_path)) in_queue = file->bad_lines.size();
  }
  return in_queue + count_lines_of(path_beside(queue_path, kQueueBadFileName));
}

Result<std::size_t> remove_sent_entries(const std::filesystem::path& queue_path,
                                        const std::vector<std::string>& client_refs) {
  std::lock_guard guard(file_path_mutex(queue_path));
  auto file = parse_queue_file(queue_path);
  if (!file) return std::unexpected(file.error());
  const auto kept_lines = quarantine_or_keep(queue_path, std::move(file->bad_lines));
  std::erase_if(file->entries, [&](const QueueEntry& entry) {
    return std::find(client_refs.begin(), client_refs.end(), entry.client_ref) != client_refs.end();
  });
  if (auto written = rewrite_keeping(queue_path, file->entries, kept_lines); !written) {
    return std::unexpected(written.error());
  }
  return file->entries.size();
}

void bump_queue_attempts(const std::filesystem::path& queue_path, std::string_view client_ref) {
  std::lock_guard guard(file_path_mutex(queue_path));
  auto file = parse_queue_file(queue_path);
  Status written = file ? Status{} : Status{std::unexpected(file.error())};
  if (file) {
    const auto kept = quarantine_or_keep(queue_path, std::move(file->bad_lines));
    for (auto& entry : file->entries) {
      if (entry.client_ref == client_ref) {
        if (entry.attempts < UINT32_MAX) ++entry.attempts;
        break;
      }
    }
    written = rewrite_keeping(queue_path, file->entries, kept);
  }
  if (!written) kLog.error("量方队列 attempts 写回失败：{}", written.error().text);
}

Status write_dead_letter(const std::filesystem::path& queue_path, const QueueEntry& entry, std::string_view reason) {
  std::lock_guard guard(file_path_mutex(queue_path));
  Status result = ok();
  if (auto failure = append_to_file(path_beside(queue_path, kDeadLetterFileName),
                                    compact_line(dead_letter_value(entry, reason)) + "\n")) {
    const std::string message = (failure->at_open ? "量方死信文件打开失败：" : "量方死信写入失败：") + failure->reason;
    kLog.error("{}", message);
    result = fail(message);
  }
  kLog.warn("量方补传死信隔离：client_ref={} 原因={}", entry.client_ref, reason);
  return result;
}

std::size_t dead_letter_count(const std::filesystem::path& queue_path) {
  return count_lines_of(path_beside(queue_path, kDeadLetterFileName));
}

std::optional<std::string> first_dead_letter_reason(const std::filesystem::path& queue_path) {
  auto text = read_file_if_exists(path_beside(queue_path, kDeadLetterFileName));
  if (!text || !*text) return std::nullopt;
  std::string_view line = **text;
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto value = codec::parse_json(line);
  if (!value || !value->is_object()) return std::nullopt;
  const auto reason = value->find("reason");
  if (reason == value->end() || !reason->is_string()) return std::nullopt;
  return reason->get<std::string>();
}

// ---- evidence pictures ----

namespace {

constexpr int kEvidenceJpegQuality = 75;

}  // namespace

std::optional<std::string> evidence_frame_to_jpeg(const SidecarEvidenceImage& frame) {
  auto pixels = base64_decode(trim(frame.rgb_b64));
  if (!pixels) return std::nullopt;
  std::uint64_t expected = 0;
  if (__builtin_mul_overflow(frame.width, frame.height, &expected) ||
      __builtin_mul_overflow(expected, std::uint64_t{3}, &expected)) {
    return std::nullopt;
  }
  if (frame.width == 0 || frame.height == 0 || pixels->size() != expected) {
    kLog.warn("证据图形状不符（{}x{} 期望 {} 字节、实际 {}），丢弃该类", frame.width, frame.height, expected,
              pixels->size());
    return std::nullopt;
  }
  return encode_rgb_jpeg(*pixels, frame.width, frame.height, kEvidenceJpegQuality);
}

EvidenceImageSet encode_evidence_jpegs(const SidecarEvidence& evidence) {
  EvidenceImageSet out;
  if (evidence.rgb) out.rgb = evidence_frame_to_jpeg(*evidence.rgb);
  if (evidence.depth) out.depth = evidence_frame_to_jpeg(*evidence.depth);
  return out;
}

}  // namespace corvane::records::dim
