#pragma once
// The per-line summary the flow counting detector reports: for one counting line, how many persons
// and vehicles crossed it towards each side, with their totals. Pure; reads nothing else.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::dimensioning {

// One counting line as far as its summary needs it.
struct CountingLineCounts {
  std::string line_id;
  std::uint64_t persons_to_positive = 0;
  std::uint64_t persons_to_negative = 0;
  std::uint64_t vehicles_to_positive = 0;
  std::uint64_t vehicles_to_negative = 0;
};

// {"id", "person": {"to_negative", "to_positive", "total"}, "vehicle": {…}}, members in byte order.
// A total that does not fit in 64 bits is written as the largest 64-bit value instead of wrapping.
nlohmann::json counting_line_summary_for_tests(const CountingLineCounts& line);

}  // namespace corvane::dimensioning
