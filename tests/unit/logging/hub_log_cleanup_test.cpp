/*
 * Fills temporary folders with log files of chosen names and sizes and checks which of them
 * cleanup_old_logs leaves, then checks the order in which list_dated_hub_logs returns such files.
 * The cleanup rows share one clock, fixed at noon on 20 March 2025, so their age limits are
 * counted from that day. They cover two stages: files past the age limit go first, then the oldest
 * remaining ones until the total, hub.log included, fits.
 */
#include <gtest/gtest.h>

#include "core/logging/hub_log.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/logging/log_test_util.hpp"

using namespace corvane;
using namespace corvane::logging;
using namespace corvane::logging::test;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

struct CleanupCase {
  // Also becomes the suffix of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  std::vector<std::pair<std::string, std::uint64_t>> files;  // name, apparent size
  // In byte order '-' (0x2d) comes before '.' (0x2e), so dated names stand ahead of hub.log.
  std::vector<std::string> remaining;                        // sorted
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CleanupCase; otherwise a failure prints the struct as raw bytes.
void PrintTo(const CleanupCase& c, std::ostream* os) { *os << c.name; }

class CleanupTest : public ::testing::TestWithParam<CleanupCase> {};

TEST_P(CleanupTest, DeletesByAgeThenOldestUntilTotalFits) {
  // Makes the local day 20 March on any machine. In a zone 12 hours ahead the clock below would
  // already show the 21st.
  ScopedEnv tz("TZ", "UTC");
  TempDir dir;
  for (const auto& [name, size] : GetParam().files) sparse_file(dir / name, size);
  TestClock clock(utc(2025, 3, 20, 12, 0, 0));
  cleanup_old_logs(dir.path(), clock);
  EXPECT_EQ(names_in(dir.path()), GetParam().remaining);
}

// With today at 20 March, files of 13 March go and those of 14 March stay, as does one dated
// tomorrow. The size limit is inclusive: 100 + 50 + 50 = 200 MiB deletes nothing. A hub.log of 250
// MiB is over it alone, so both dated files go, today's too. In the last row the 300 MiB files
// would push out hub-2025-03-19.log if they were counted.
INSTANTIATE_TEST_SUITE_P(
    Table, CleanupTest,
    ::testing::Values(CleanupCase{"age_only",
                                  {{"hub.log", 10},
                                   {"hub-2025-03-12.log", 10},
                                   {"hub-2025-03-13.log", 10},
                                   {"hub-2025-03-13-2.log", 10},
                                   {"hub-2025-03-14.log", 10},
                                   {"hub-2025-03-20.log", 10},
                                   {"hub-2025-03-21.log", 10}},
                                  {"hub-2025-03-14.log", "hub-2025-03-20.log", "hub-2025-03-21.log", "hub.log"}},
                      // 150 + 3 x 30 + 10 = 250 MiB: the day's first file goes first, then -2 (190 MiB left); -10,
                      // the day's newest, stays.
                      CleanupCase{"size_oldest_of_the_day_first",
                                  {{"hub.log", 150 * MiB},
                                   {"hub-2025-03-10.log", 500 * MiB},
                                   {"hub-2025-03-14.log", 30 * MiB},
                                   {"hub-2025-03-14-2.log", 30 * MiB},
                                   {"hub-2025-03-14-10.log", 30 * MiB},
                                   {"hub-2025-03-19.log", 10 * MiB}},
                                  {"hub-2025-03-14-10.log", "hub-2025-03-19.log", "hub.log"}},
                      CleanupCase{"current_file_never_deleted",
                                  {{"hub.log", 250 * MiB}, {"hub-2025-03-19.log", 1}, {"hub-2025-03-20.log", 1}},
                                  {"hub.log"}},
                      CleanupCase{
                          "total_exactly_at_limit_stays",
                          {{"hub.log", 100 * MiB}, {"hub-2025-03-18.log", 50 * MiB}, {"hub-2025-03-19.log", 50 * MiB}},
                          {"hub-2025-03-18.log", "hub-2025-03-19.log", "hub.log"}},
                      CleanupCase{"other_names_untouched_and_not_counted",
                                  {{"hub.log", 1},
                                   {"hub-2025-13-45.log", 300 * MiB},
                                   {"hub-2025-03-01.txt", 300 * MiB},
                                   {"hub.log.1", 300 * MiB},
                                   {"hub-2025-03-01", 1},
                                   {"hub-25-03-01.log", 1},
                                   {"hub-2025-03-19.log", 1}},
                                  {"hub-2025-03-01", "hub-2025-03-01.txt", "hub-2025-03-19.log", "hub-2025-13-45.log",
                                   "hub-25-03-01.log", "hub.log", "hub.log.1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Suffixes compare as numbers, so -2 and -9 come before -10, which plain text order would put
// first. A number too long for 64 bits must still sort after the small ones, a suffix that is no
// number follows it, and hub.log closes the list as the newest.
TEST(ListDatedHubLogs, SortsByDayThenTheDaysFirstFileThenByNumber) {
  TempDir dir;
  for (const char* name : {"hub-2025-03-14.log", "hub-2025-03-13.log", "hub-2025-03-14-2.log", "hub-2025-03-14-10.log",
                           "hub-2025-03-14-x.log", "hub-2025-03-14-9.log", "hub-2025-03-13-3.log",
                           "hub-2025-03-14-99999999999999999999999.log", "notes.txt", "hub.log.2"}) {
    sparse_file(dir / name, 1);
  }
  const std::vector<std::filesystem::path> expected = {dir / "hub-2025-03-13.log",
                                                       dir / "hub-2025-03-13-3.log",
                                                       dir / "hub-2025-03-14.log",
                                                       dir / "hub-2025-03-14-2.log",
                                                       dir / "hub-2025-03-14-9.log",
                                                       dir / "hub-2025-03-14-10.log",
                                                       dir / "hub-2025-03-14-99999999999999999999999.log",
                                                       dir / "hub-2025-03-14-x.log",
                                                       dir / "hub.log"};
  EXPECT_EQ(list_dated_hub_logs(dir.path()), expected);  // hub.log listed though absent
  // A missing folder is no error. Callers still get the hub.log path and must cope with a file
  // that does not exist.
  EXPECT_EQ(list_dated_hub_logs(dir / "missing"), std::vector<std::filesystem::path>{dir / "missing" / "hub.log"});
}

}  // namespace
