#include "core/vision/cloud_sync/vision_sync_records.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <unordered_set>

#include <date/tz.h>
#include <fmt/core.h>

#include "core/base/hash.hpp"

namespace corvane::vision {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Digits with an optional leading "+", no sign otherwise, no space; fits 16 bits.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Exactly `count` ASCII digits at `at`.
std::optional<unsigned> fixed_digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

// "YYYY-MM-DD[Tt ]HH:MM:SS[.fraction]", no offset, nothing after it.
std::optional<LocalDateTime> parse_local_date_time(std::string_view text) {
  const auto year = fixed_digits(text, 0, 4), month = fixed_digits(text, 5, 2), day = fixed_digits(text, 8, 2);
  const auto hour = fixed_digits(text, 11, 2), minute = fixed_digits(text, 14, 2), second = fixed_digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  std::chrono::nanoseconds fraction{0};
  if (text.size() > 19) {
    if (text[19] != '.' || text.size() == 20) return std::nullopt;
    std::int64_t scale = 100'000'000;
    for (std::size_t i = 20; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      fraction += std::chrono::nanoseconds{(text[i] - '0') * scale};
      scale /= 10;  // digits past the nanosecond are read and dropped
    }
  }
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(*year)}, std::chrono::month{*month},
                                         std::chrono::day{*day}};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const std::chrono::seconds since_epoch = std::chrono::local_days{date}.time_since_epoch() +
                                           std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
                                           std::chrono::seconds{*second};
  // Nanoseconds since 1970 reach from 1677 to 2262 only; a reading outside is none.
  constexpr auto kReach =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()) - std::chrono::seconds{1};
  if (since_epoch > kReach || since_epoch < -kReach) return std::nullopt;
  return LocalDateTime{since_epoch + fraction};
}

bool zone_exists(const std::string& name) {
  try {
    return date::locate_zone(name) != nullptr;
  } catch (...) {
    return false;
  }
}

std::optional<WeeklyWindow> read_window(const json& element) {
  const json* days = json_member(element, "days");
  const std::string* start = json_text_member(element, "start");
  const std::string* end = json_text_member(element, "end");
  if (days == nullptr || !days->is_array() || start == nullptr || end == nullptr) return std::nullopt;
  const auto from = parse_clock_minutes(*start), to = parse_clock_minutes(*end);
  if (!from || !to) return std::nullopt;
  WeeklyWindow window;
  window.start = *from;
  window.end = *to;
  for (const json& day : *days) {
    if (day.is_number_unsigned() && day.get<std::uint64_t>() < 7) {
      window.days.push_back(static_cast<std::uint8_t>(day.get<std::uint64_t>()));
    } else if (day.is_number_integer() && day.get<std::int64_t>() >= 0 && day.get<std::int64_t>() < 7) {
      window.days.push_back(static_cast<std::uint8_t>(day.get<std::int64_t>()));
    }
  }
  return window;
}

}  // namespace

const json* json_member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* json_text_member(const json& value, std::string_view key) {
  const json* found = json_member(value, key);
  return found != nullptr && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::uint16_t> parse_clock_minutes(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hour = parse_u16(text.substr(0, colon));
  const auto minute = parse_u16(text.substr(colon + 1));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return static_cast<std::uint16_t>(*hour * 60 + *minute);
}

ClosedSchedule parse_closed_schedule(const json& closed_windows, const json& exemptions, const std::string& timezone) {
  ClosedSchedule schedule;
  schedule.timezone = zone_exists(timezone) ? timezone : "UTC";
  if (closed_windows.is_array()) {
    for (const json& element : closed_windows) {
      if (auto window = read_window(element)) schedule.windows.push_back(std::move(*window));
    }
  }
  if (exemptions.is_array()) {
    for (const json& element : exemptions) {
      const std::string* from = json_text_member(element, "from");
      const std::string* to = json_text_member(element, "to");
      if (from == nullptr || to == nullptr) continue;
      const auto start = parse_local_date_time(*from), end = parse_local_date_time(*to);
      if (start && end) schedule.exemptions.push_back(DateTimeRange{*start, *end});
    }
  }
  return schedule;
}

std::vector<std::string> collect_row_ids(const json& rows) {
  std::vector<std::string> ids;
  if (!rows.is_array()) return ids;
  for (const json& row : rows) {
    if (const std::string* id = json_text_member(row, "id")) ids.push_back(*id);
  }
  return ids;
}

std::vector<std::string> collect_warehouse_ids(const json& rows) {
  std::vector<std::string> ids;
  if (!rows.is_array()) return ids;
  std::unordered_set<std::string> seen;
  for (const json& row : rows) {
    const std::string* id = json_text_member(row, "warehouse_id");
    if (id != nullptr && !id->empty() && seen.insert(*id).second) ids.push_back(*id);
  }
  return ids;
}

std::string fingerprint_texts(const std::vector<std::string>& texts) {
  std::string bytes;
  for (const std::string& text : texts) {
    bytes += text;
    bytes += '\xFF';
  }
  return fmt::format("{:016x}", fnv1a64(bytes));
}

std::optional<fs::path> keyframe_path(const fs::path& folder, std::string_view name) {
  if (!records::is_plain_keyframe_name(name)) return std::nullopt;
  return folder / fs::path(std::string(name));
}

std::optional<fs::path> keyframe_path(const fs::path& folder, const records::DetectOutboxEntry& entry) {
  if (!entry.keyframe_file) return std::nullopt;
  return keyframe_path(folder, *entry.keyframe_file);
}

}  // namespace corvane::vision
