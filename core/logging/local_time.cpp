#include "core/logging/local_time.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <time.h>

#include <date/tz.h>
#include <fmt/core.h>

namespace corvane::logging::local_time {
namespace {

using namespace std::chrono;

// tzset so that a changed TZ takes effect (localtime_r alone may keep the old zone). Without a
// change of TZ it runs at most once a second: with TZ unset each call stats /etc/localtime, and
// every log line comes here.
void refresh_zone() {
  // process-wide: the zone follows the process's TZ and /etc/localtime
  static std::mutex mutex;
  static bool checked = false;
  static std::optional<std::string> last_tz;
  static steady_clock::time_point last_check;
  const char* tz = std::getenv("TZ");
  const auto now = steady_clock::now();
  std::lock_guard lock(mutex);
  const bool tz_changed = tz == nullptr ? last_tz.has_value() : (!last_tz || *last_tz != tz);
  if (checked && !tz_changed && now - last_check < seconds{1}) return;
  tzset();
  checked = true;
  last_tz = tz == nullptr ? std::nullopt : std::optional<std::string>(tz);
  last_check = now;
}

std::optional<std::tm> local_tm(std::int64_t epoch_seconds) {
  refresh_zone();
  const time_t t = static_cast<time_t>(epoch_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

std::int64_t epoch_seconds_of(WallTime at) { return floor<seconds>(at.time_since_epoch()).count(); }

LocalSeconds civil_seconds(const std::tm& tm) {
  const sys_days date =
      year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} / day{static_cast<unsigned>(tm.tm_mday)};
  return date.time_since_epoch().count() * 86400LL + tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
}

// Offset (local minus UTC) at an instant, as localtime_r sees it.
std::optional<std::int64_t> offset_at(std::int64_t epoch_seconds) {
  const auto tm = local_tm(epoch_seconds);
  if (!tm) return std::nullopt;
  return civil_seconds(*tm) - epoch_seconds;
}

// Zones that the database cannot name (POSIX rule strings, a missing /etc/localtime): ask
// localtime_r which of the offsets in force around that time map back onto the local time.
std::optional<WallTime> to_utc_by_probing(LocalSeconds local) {
  std::vector<std::int64_t> instants;
  for (const std::int64_t shift : {-86400LL, 0LL, 86400LL}) {
    const auto off = offset_at(local + shift);
    if (!off) continue;
    const std::int64_t candidate = local - *off;
    const auto back = offset_at(candidate);
    if (back && candidate + *back == local) instants.push_back(candidate);
  }
  if (instants.empty()) return std::nullopt;
  return WallTime{seconds{*std::min_element(instants.begin(), instants.end())}};
}

const date::time_zone* locate(const char* tz) {
  try {
    if (tz == nullptr) return date::current_zone();
    std::string_view name = tz;
    if (name.starts_with(':')) name.remove_prefix(1);
    for (std::string_view prefix : {"/usr/share/zoneinfo/posix/", "/usr/share/zoneinfo/"}) {
      if (name.starts_with(prefix)) {
        name.remove_prefix(prefix.size());
        break;
      }
    }
    if (name.empty()) return nullptr;
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

// The zone in force, looked up again only when TZ changes.
const date::time_zone* current_zone() {
  // process-wide: the zone follows the process's TZ and /etc/localtime
  static std::mutex mutex;
  static bool cached = false;
  static std::optional<std::string> cached_tz;
  static const date::time_zone* cached_zone = nullptr;
  std::lock_guard lock(mutex);
  const char* tz = std::getenv("TZ");
  std::optional<std::string> key;
  if (tz) key = tz;
  if (!cached || key != cached_tz) {
    cached_zone = locate(tz);
    cached_tz = std::move(key);
    cached = true;
  }
  return cached_zone;
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string format(WallTime at) {
  const auto tm = local_tm(epoch_seconds_of(at));
  if (!tm) return "<unknown time>";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
                     tm->tm_hour, tm->tm_min, tm->tm_sec);
}

std::string format_file_stamp(WallTime at) {
  const std::int64_t seconds_since_epoch = epoch_seconds_of(at);
  std::optional<std::tm> tm = local_tm(seconds_since_epoch);
  if (!tm) {
    const time_t t = static_cast<time_t>(seconds_since_epoch);
    std::tm utc{};
    if (gmtime_r(&t, &utc) != nullptr) tm = utc;
  }
  if (!tm) return "00000000-000000";
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour,
                     tm->tm_min, tm->tm_sec);
}

year_month_day date_of_seconds(std::int64_t epoch_seconds) {
  if (const auto tm = local_tm(epoch_seconds)) {
    return year{tm->tm_year + 1900} / month{static_cast<unsigned>(tm->tm_mon + 1)} /
           day{static_cast<unsigned>(tm->tm_mday)};
  }
  return year_month_day{floor<days>(sys_seconds{seconds{epoch_seconds}})};
}

year_month_day date_of(WallTime at) { return date_of_seconds(epoch_seconds_of(at)); }

std::optional<year_month_day> parse_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int y = 0, m = 0, d = 0;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, m) || !digits(s, 8, 2, d)) return std::nullopt;
  const year_month_day date{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::optional<LocalSeconds> parse_fixed(std::string_view s, char date_sep) {
  if (s.size() != 19 || s[4] != date_sep || s[7] != date_sep || s[10] != ' ' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) || !digits(s, 11, 2, h) ||
      !digits(s, 14, 2, mi) || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  return sys_days{date}.time_since_epoch().count() * 86400LL + h * 3600LL + mi * 60LL + se;
}

std::optional<WallTime> to_utc(LocalSeconds local) {
  // The zone database follows TZ by itself (current_zone); only the probing asks localtime_r, and
  // local_tm refreshes its zone. A tzset here would stat /etc/localtime under glibc's lock for every
  // segment name of every ring listing.
  const date::time_zone* zone = current_zone();
  if (zone == nullptr) return to_utc_by_probing(local);
  try {
    const date::local_seconds ls{seconds{local}};
    const date::local_info info = zone->get_info(ls);
    switch (info.result) {
      case date::local_info::unique: return WallTime{seconds{local} - info.first.offset};
      case date::local_info::ambiguous:
        return WallTime{std::min(seconds{local} - info.first.offset, seconds{local} - info.second.offset)};
      default: return std::nullopt;
    }
  } catch (...) {
    return to_utc_by_probing(local);
  }
}

std::string format_date(year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

}  // namespace corvane::logging::local_time
