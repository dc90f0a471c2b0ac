// The vision sync's readers of cloud rows on arbitrary JSON (a settings row, camera rows) and on
// arbitrary clock texts: nothing throws, and what they read is in range.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/vision/cloud_sync/vision_sync_records.hpp"
#include "tests/fuzz/fuzz_check.hpp"

using nlohmann::json;
namespace vision = corvane::vision;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  // Comes before the JSON parse, since a bare clock text such as 9:05 is not JSON and would end
  // the run there.
  if (const auto minutes = vision::parse_clock_minutes(text)) {
    FUZZ_CHECK(*minutes < 24 * 60, "a clock reading lies within the day");
    // The form written has unpadded hours and two-digit minutes: 545 becomes "9:05" and must read
    // back as 545.
    FUZZ_CHECK(vision::parse_clock_minutes(fmt::format("{}:{:02}", *minutes / 60, *minutes % 60)) == minutes,
               "the reading's own form reads back the same");
  }

  // The false turns exceptions off; a text that does not parse gives a discarded value instead.
  const json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  const json none;
  const json* windows = vision::json_member(value, "closed_windows");
  const json* exemptions = vision::json_member(value, "exemptions");
  const std::string* zone = vision::json_text_member(value, "timezone");
  // Without a closed_windows member the whole value is read as the windows, so a top-level array
  // or scalar reaches the parser as well.
  const vision::ClosedSchedule schedule =
      vision::parse_closed_schedule(windows ? *windows : value, exemptions ? *exemptions : none, zone ? *zone : "UTC");
  for (const vision::WeeklyWindow& window : schedule.windows) {
    // Start and end are checked apart, with no order demanded between them.
    FUZZ_CHECK(window.start < 24 * 60 && window.end < 24 * 60, "window ends lie within the day");
    for (const std::uint8_t day : window.days) FUZZ_CHECK(day < 7, "days are 0 to 6");
  }
  FUZZ_CHECK(!schedule.timezone.empty(), "a schedule always has a zone");

  const json* rows = vision::json_member(value, "rows");
  const json& list = rows ? *rows : value;
  const auto ids = vision::collect_row_ids(list);
  std::set<std::string> seen;
  for (const std::string& id : vision::collect_warehouse_ids(list)) {
    FUZZ_CHECK(!id.empty(), "warehouse ids are not empty");
    FUZZ_CHECK(seen.insert(id).second, "each warehouse id once");
  }
  // Holds for an empty id list too.
  FUZZ_CHECK(vision::fingerprint_texts(ids).size() == 16, "a fingerprint is 16 hex digits");
  return 0;
}
