#include "core/dimensioning/history/station_history.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/instant.hpp"
#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"
#include "core/config/config_store.hpp"
#include "core/dimensioning/history/station_log_lines.hpp"
#include "core/dimensioning/rules/result_fields.hpp"
#include "core/logging/logging.hpp"
#include "core/records/dim_queue.hpp"

namespace corvane::dimensioning {

namespace {

const logging::Logger kLog{"corvane_core::dimensioning::station_history"};

constexpr std::uint64_t kMaxPageSize = 200;
constexpr std::uint64_t kTailWindow = 2 * 1024 * 1024;

using nlohmann::json;

bool is_true(const json& object, std::string_view name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The member when it is a string.
const std::string* string_member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// A member of the filter that applies: present and not blank, trimmed.
std::optional<std::string_view> applied(const std::optional<std::string>& member) {
  if (!member) return std::nullopt;
  const std::string_view text = text::trim_white(*member);
  if (text.empty()) return std::nullopt;
  return text;
}

std::string_view local_date_of(const json& row) {
  const std::string* date = string_member(row, "local_date");
  return date != nullptr ? std::string_view(*date) : std::string_view();
}

void log_append_failure(std::string_view prefix, const std::string& error) { kLog.error("{}{}", prefix, error); }

}  // namespace

// ---- rows ----

json build_history_row(const json& result, const MeasureSubject& context, const std::optional<json>& queued_payload,
                       std::string_view at, std::string_view local_date) {
  const json own_record = member_or_null(result, "record");
  const json* record = nullptr;
  if (!own_record.is_null())
    record = &own_record;
  else if (queued_payload)
    record = &*queued_payload;
  const json none;
  const json& source = record != nullptr ? *record : none;

  std::string state = "measured";
  if (!is_true(result, "measured"))
    state = "rejected";
  else if (is_true(result, "queued"))
    state = "queued";
  else if (is_true(result, "cloud_rejected"))
    state = "cloud_rejected";

  json weight = nullptr;
  if (context.weight_g) {
    weight = *context.weight_g;
  } else if (queued_payload) {
    // Only a whole number that fits 64 signed bits; 1.5 gives null.
    const json payload_weight = member_or_null(*queued_payload, "weight_g");
    if (payload_weight.is_number_unsigned()) {
      const auto value = payload_weight.get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        weight = static_cast<std::int64_t>(value);
      }
    } else if (payload_weight.is_number_integer()) {
      weight = payload_weight.get<std::int64_t>();
    }
  }

  json confidence = member_or_null(result, "confidence");
  if (confidence.is_null()) confidence = member_or_null(source, "confidence");

  const json simulated = member_or_null(result, "simulated");
  const bool counted_state = state == "measured" || state == "queued" || state == "cloud_rejected";

  json row = json::object();
  row["at"] = std::string(at);
  row["local_date"] = std::string(local_date);
  row["client_ref"] = member_or_null(result, "client_ref");
  row["subject_type"] = context.subject_type;
  row["subject_ref"] = value_or_null(context.subject_ref);
  row["subject_code"] = value_or_null(context.subject_code);
  for (const char* name : {"length_mm", "width_mm", "height_mm", "true_volume_cm3"}) {
    row[name] = member_or_null(source, name);
  }
  row["dim_volume_cm3"] = member_or_null(own_record, "dim_volume_cm3");
  row["weight_g"] = std::move(weight);
  row["confidence"] = std::move(confidence);
  row["state"] = state;
  row["reject_reason"] = counted_state ? json(nullptr) : member_or_null(result, "reject_reason");
  row["calibration_state"] = member_or_null(result, "calibration_state");
  row["simulated"] = simulated.is_boolean() ? simulated.get<bool>() : false;
  row["dispatch"] = member_or_null(result, "dispatch");
  return row;
}

std::string local_date_text(WallTime time) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(time));
  // localtime_r alone keeps the zone it first saw; tzset follows TZ and /etc/localtime changes.
  ::tzset();
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return {};
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return std::string(text, n);
}

void append_measurement_history(const json& result, const MeasureSubject& context, const Clock& clock) {
  constexpr std::string_view kPrefix = "本地测量日志写入失败（测量本体不受影响）: ";
  const auto folder = config::config_dir();
  if (!folder) return log_append_failure(kPrefix, folder.error().text);
  std::optional<json> queued_payload;
  if (is_true(result, "queued")) {
    const std::string* ref = string_member(result, "client_ref");
    const std::string_view client_ref = ref != nullptr ? std::string_view(*ref) : std::string_view();
    for (auto& entry : records::dim::read_queue_snapshot(records::dim::dimensioning_queue_path(*folder))) {
      if (entry.client_ref == client_ref) {
        queued_payload = std::move(entry.payload);
        break;
      }
    }
  }
  const WallTime now = clock.wall_now();
  const json row =
      build_history_row(result, context, queued_payload, format_rfc3339(now, TimeForm::kOffset), local_date_text(now));
  if (auto appended = append_jsonl_line(history_file_path(*folder), row); !appended) {
    log_append_failure(kPrefix, appended.error().text);
  }
}

void append_calibration_log(const json& row) {
  constexpr std::string_view kPrefix = "本地标定日志写入失败（标定本体不受影响）: ";
  const auto folder = config::config_dir();
  if (!folder) return log_append_failure(kPrefix, folder.error().text);
  if (auto appended = append_jsonl_line(calibration_log_path(*folder), row); !appended) {
    log_append_failure(kPrefix, appended.error().text);
  }
}

// ---- readers ----

bool history_row_matches(const json& row, const HistoryFilter& filter) {
  if (const auto from = applied(filter.from_date); from && local_date_of(row) < *from) return false;
  if (const auto to = applied(filter.to_date); to && local_date_of(row) > *to) return false;
  if (const auto state = applied(filter.state)) {
    const std::string* row_state = string_member(row, "state");
    if (row_state == nullptr || *row_state != *state) return false;
  }
  if (const auto keyword = applied(filter.keyword)) {
    const std::string needle = text::to_lower(*keyword);
    bool found = false;
    for (const char* name : {"subject_code", "subject_ref", "client_ref"}) {
      const std::string* text = string_member(row, name);
      if (text != nullptr && text::to_lower(*text).find(needle) != std::string::npos) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

Result<HistoryPage> read_history_page(const std::filesystem::path& path, const HistoryFilter& filter,
                                      std::uint64_t page, std::uint64_t page_size) {
  constexpr std::string_view kReadFailed = "读取记录文件失败: ";
  page_size = std::clamp<std::uint64_t>(page_size, 1, kMaxPageSize);
  page = std::max<std::uint64_t>(page, 1);

  HistoryPage out;
  auto first = LogLineReader::open(path);
  if (!first) return out;
  std::vector<std::uint64_t> matching;
  for (std::uint64_t number = 0;; ++number) {
    auto line = first->next();
    if (!line) return fail(std::string(kReadFailed) + line.error().text);
    if (!*line) break;
    auto parsed = parse_log_line(**line);
    if (parsed.kind == LineKind::kBlank) continue;
    ++out.total_lines;
    if (parsed.kind == LineKind::kRow && history_row_matches(parsed.value, filter)) matching.push_back(number);
  }
  out.matched = matching.size();

  std::uint64_t skip = 0;
  if (__builtin_mul_overflow(page - 1, page_size, &skip)) skip = std::numeric_limits<std::uint64_t>::max();
  if (skip >= matching.size()) return out;
  // Newest first: walk the recorded numbers from the end.
  const std::size_t newest = matching.size() - 1 - static_cast<std::size_t>(skip);
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(page_size, newest + 1));
  std::vector<std::uint64_t> selected;  // newest first
  for (std::size_t i = 0; i < count; ++i) selected.push_back(matching[newest - i]);

  auto second = LogLineReader::open(path);
  if (!second) return fail("打开记录文件失败: " + second.error().text);
  // Oldest selected line first, as the file is read.
  std::vector<json> found(selected.size());
  std::size_t next_index = selected.size();  // selected[next_index - 1] is the next line wanted
  for (std::uint64_t number = 0; next_index > 0; ++number) {
    auto line = second->next();
    if (!line) return fail(std::string(kReadFailed) + line.error().text);
    if (!*line) break;
    if (number != selected[next_index - 1]) continue;
    auto parsed = parse_log_line(**line);
    if (parsed.kind == LineKind::kRow) found[next_index - 1] = std::move(parsed.value);
    --next_index;
  }
  out.rows = std::move(found);
  return out;
}

Result<std::vector<json>> read_filtered_rows(const std::filesystem::path& path, const HistoryFilter& filter) {
  std::vector<json> rows;
  auto reader = LogLineReader::open(path);
  if (!reader) return rows;
  for (;;) {
    auto line = reader->next();
    if (!line) return fail("读取记录文件失败: " + line.error().text);
    if (!*line) break;
    auto parsed = parse_log_line(**line);
    if (parsed.kind == LineKind::kRow && history_row_matches(parsed.value, filter)) {
      rows.push_back(std::move(parsed.value));
    }
  }
  return rows;
}

JsonlTail read_jsonl_tail(const std::filesystem::path& path, std::uint64_t limit) {
  JsonlTail out;
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return out;
  const UniqueFd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || st.st_size < 0) return out;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t window = std::min(size, kTailWindow);
  out.truncated = size > kTailWindow;

  std::string bytes(static_cast<std::size_t>(window), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n =
        ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(size - window + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return out;
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);

  const std::string text = text::to_valid_utf8(bytes);
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  if (size > kTailWindow && !lines.empty()) lines.erase(lines.begin());
  for (const auto line : lines) {
    auto parsed = parse_log_line(line);
    if (parsed.kind == LineKind::kRow) out.rows.push_back(std::move(parsed.value));
  }
  if (out.rows.size() > limit) {
    out.rows.erase(out.rows.begin(), out.rows.end() - static_cast<std::ptrdiff_t>(limit));
    out.truncated = true;
  }
  return out;
}

json tally_day(const std::vector<json>& rows, std::string_view day) {
  std::int64_t measured = 0;
  std::int64_t queued = 0;
  std::int64_t rejected = 0;
  for (const auto& row : rows) {
    const std::string* date = string_member(row, "local_date");
    const std::string* state = string_member(row, "state");
    if (date == nullptr || *date != day || state == nullptr) continue;
    if (*state == "queued") {
      ++queued;
      ++measured;
    } else if (*state == "measured") {
      ++measured;
    } else if (*state == "rejected") {
      ++rejected;
    }
  }
  return json{{"measured", measured}, {"queued", queued}, {"rejected", rejected}};
}

}  // namespace corvane::dimensioning
