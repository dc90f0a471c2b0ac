// A camera's GetSystemDateAndTime answer on arbitrary text: a time read from it is a whole second
// of a real calendar day, built back from its own parts, and only ever comes after "UTCDateTime".
#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/vision/ingest/vision_ingest_time.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer = fuzz::as_text(data, size);
  const auto parsed = corvane::vision::parse_utc_date_time(answer);
  if (!parsed) return 0;
  FUZZ_CHECK(answer.find("UTCDateTime") != std::string_view::npos, "a time needs a UTCDateTime");
  const auto since_epoch = parsed->time_since_epoch();
  FUZZ_CHECK(since_epoch % std::chrono::seconds{1} == std::chrono::nanoseconds::zero(), "whole seconds");

  const auto day = std::chrono::floor<std::chrono::days>(*parsed);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(*parsed - day)};
  const auto again = corvane::vision::utc_from_parts(
      static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<std::uint32_t>(time.hours().count()), static_cast<std::uint32_t>(time.minutes().count()),
      static_cast<std::uint32_t>(time.seconds().count()));
  FUZZ_CHECK(again && *again == *parsed, "the parts build the same instant");
  FUZZ_CHECK(corvane::vision::millis_between(*parsed, *parsed) == 0, "no offset from itself");
  return 0;
}
