#include "core/vision/ingest/vision_ingest_time.hpp"

#include <chrono>
#include <limits>

#include "core/vision/onvif/onvif_scan.hpp"

namespace corvane::vision {

namespace {

template <class T>
std::optional<T> part_in_range(std::optional<std::int64_t> value) {
  if (!value || *value < std::numeric_limits<T>::min() || *value > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*value);
}

}  // namespace

std::optional<WallTime> utc_from_parts(std::int32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour,
                                       std::uint32_t minute, std::uint32_t second) {
  // WallTime spans the years 1678 to 2261; chrono's calendar is only asked about years it knows.
  if (year < 1600 || year > 2400) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  const std::int64_t seconds = days * 86'400 + std::int64_t{hour} * 3'600 + std::int64_t{minute} * 60 + second;
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  return WallTime{std::chrono::seconds{seconds}};
}

std::optional<WallTime> parse_utc_date_time(std::string_view answer) {
  const auto at = answer.find("UTCDateTime");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = answer.substr(at);
  const auto year = part_in_range<std::int32_t>(element_integer(rest, "Year"));
  if (!year) return std::nullopt;
  const auto month = part_in_range<std::uint32_t>(element_integer(rest, "Month"));
  if (!month) return std::nullopt;
  const auto day = part_in_range<std::uint32_t>(element_integer(rest, "Day"));
  if (!day) return std::nullopt;
  const auto hour = part_in_range<std::uint32_t>(element_integer(rest, "Hour"));
  if (!hour) return std::nullopt;
  const auto minute = part_in_range<std::uint32_t>(element_integer(rest, "Minute"));
  if (!minute) return std::nullopt;
  const auto second = part_in_range<std::uint32_t>(element_integer(rest, "Second"));
  if (!second) return std::nullopt;
  return utc_from_parts(*year, *month, *day, *hour, *minute, *second);
}

std::int64_t millis_between(WallTime a, WallTime b) {
  // Two instants of the range lie up to 583 years apart: more nanoseconds than 64 bits hold.
  const __int128 nanos = static_cast<__int128>(a.time_since_epoch().count()) - b.time_since_epoch().count();
  return static_cast<std::int64_t>(nanos / 1'000'000);
}

}  // namespace corvane::vision
