// The counting detector's per-line summary: exact members, their order, and totals that never wrap.
#include "core/dimensioning/counting_line_summary.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::dimensioning {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(CountingLineSummary, WritesEachLineWithSortedMembersAndSaturatedTotals) {
  struct Case {
    std::string name;
    CountingLineCounts line;
    std::string text;  // the compact JSON text, members in byte order
  };
  const std::vector<Case> cases = {
      {"no crossings",
       {"L1", 0, 0, 0, 0},
       R"({"id":"L1","person":{"to_negative":0,"to_positive":0,"total":0},)"
       R"("vehicle":{"to_negative":0,"to_positive":0,"total":0}})"},
      {"persons both ways",
       {"gate-2", 3, 2, 0, 0},
       R"({"id":"gate-2","person":{"to_negative":2,"to_positive":3,"total":5},)"
       R"("vehicle":{"to_negative":0,"to_positive":0,"total":0}})"},
      {"vehicles kept apart from persons",
       {"dock", 1, 0, 4, 7},
       R"({"id":"dock","person":{"to_negative":0,"to_positive":1,"total":1},)"
       R"("vehicle":{"to_negative":7,"to_positive":4,"total":11}})"},
      {"empty id",
       {"", 0, 1, 0, 0},
       R"({"id":"","person":{"to_negative":1,"to_positive":0,"total":1},)"
       R"("vehicle":{"to_negative":0,"to_positive":0,"total":0}})"},
      {"a total one past the largest value stays at it",
       {"L", kMax, 1, 1, kMax},
       R"({"id":"L","person":{"to_negative":1,"to_positive":18446744073709551615,"total":18446744073709551615},)"
       R"("vehicle":{"to_negative":18446744073709551615,"to_positive":1,"total":18446744073709551615}})"},
      {"both at the largest value",
       {"L", kMax, kMax, kMax - 1, 1},
       R"({"id":"L","person":{"to_negative":18446744073709551615,"to_positive":18446744073709551615,)"
       R"("total":18446744073709551615},"vehicle":{"to_negative":1,"to_positive":18446744073709551614,)"
       R"("total":18446744073709551615}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json summary = counting_line_summary_for_tests(c.line);
    EXPECT_EQ(summary.dump(), c.text);
    // Counts are JSON integers without a sign, never floating point.
    EXPECT_TRUE(summary["person"]["total"].is_number_unsigned());
  }
}

}  // namespace
}  // namespace corvane::dimensioning
