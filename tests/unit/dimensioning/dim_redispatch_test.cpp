// Re-dispatch of history rows: the row lookup, the rebuilt record, and the whole sequence against a
// real history file with the CSV channel as the observed output.
#include "core/dimensioning/dispatch/dim_redispatch.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config/dimensioning_section.hpp"
#include "core/dimensioning/dispatch/dim_dispatch.hpp"
#include "core/dimensioning/history/station_log_lines.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/dimensioning/dispatch_test_support.hpp"

namespace {

using namespace corvane;
using namespace corvane::dimensioning;
using namespace dispatch_test;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using nlohmann::json;

// Together with `client_ref`, the exact text of `at` forms the key of a history row. Both texts
// come back unchanged in the CSV as `measured_at`, the second with its `.250` fraction, so nothing
// may reformat them on the way.
const std::string kAt1 = "2024-05-01T10:00:00+00:00";
const std::string kAt2 = "2024-05-02T11:30:00.250+00:00";

// Two rows of one client_ref, rows with and without volumes, one the cloud refused, and lines that
// do not read in front of a row.
std::string history_text() {
  // Line endings vary here: the second row ends in CRLF and the last one has no newline, yet both
  // must be found. The line holding `\xff` carries the same key as the final `c4` row. Were that
  // invalid UTF-8 accepted, it would match first and `after bad lines` would never reach the CSV.
  // It is an ordinary literal because a raw string would keep `\xff` as four characters.
  return "\n"
         R"({"at":")" +
         kAt1 +
         R"(","client_ref":"c1","state":"measured","subject_type":"carton","subject_ref":"R1",)"
         R"("subject_code":"K1","length_mm":300,"width_mm":200,"height_mm":100,"dim_volume_cm3":6000,)"
         R"("true_volume_cm3":5900,"weight_g":1234,"calibration_state":"valid","flags":["x"],"method":"static_top"})"
         "\n"
         R"({"at":")" +
         kAt2 +
         R"(","client_ref":"c1","state":"queued","length_mm":10,"width_mm":10,"height_mm":12,)"
         R"("dim_volume_cm3":null,"true_volume_cm3":1200,"weight_g":80})"
         "\r\n"
         R"({"at":")" +
         kAt1 +
         R"(","client_ref":"c2","state":"measured","length_mm":1})"
         "\n"
         R"({"at":")" +
         kAt1 +
         R"(","client_ref":"c3","state":"cloud_rejected","length_mm":5,"dim_volume_cm3":9})"
         "\n"
         R"({"at":")" +
         kAt1 +
         R"(","client_ref":"c5","state":"rejected"})"
         "\n"
         R"({"at":")" +
         kAt1 +
         R"(","client_ref":"c6"})"
         "\n"
         "   \n"
         "{\"at\":\"" +
         kAt1 +
         "\",\"client_ref\":\"c4\",\"subject_ref\":\"\xff\"}\n"
         "{\"at\": torn\n"
         "[\"c4\"]\n"
         R"({"at":")" +
         kAt1 + R"(","client_ref":"c4","state":"measured","subject_ref":"after bad lines"})";
}

// Each test gets its own folder, which holds the history file and also receives the CSV output.
// Only the CSV channel is switched on, so the serial and wedge channels report `off` unless a test
// enables them.
class Redispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(history_file_path(dir.path()), history_text());
    section.dispatch.csv_enabled = true;
    // The order of this list is the order of the cells in every expected row and of the names in
    // the skipped-columns text.
    section.dispatch.csv_columns = {"client_ref",     "measured_at", "subject_ref", "length_mm",
                                    "dim_volume_cm3", "weight_g",    "station_code"};
    // The dispatch happens on another day than the measurement.
    env.clock = std::make_shared<TestClock>(utc(2024, 6, 9, 8));
  }

  // The file name carries the day of `env.clock`, 2024-06-09, not the May day of the measurement.
  // Everything after the header line is returned, so a row written twice would fail the
  // comparison. Without any newline `find` gives `npos`, the sum wraps to 0 and the whole text
  // comes back.
  std::string csv_rows(const std::filesystem::path& folder) {
    const std::string text = read_file(folder / "varnello-2024-06-09.csv");
    return text.substr(text.find('\n') + 1);
  }

  TempDir dir;
  config::DimensioningSection section;
  DispatchEnv env;
};

TEST_F(Redispatch, SendsTheRowWithTheGivenKeyRebuiltAsARecord) {
  struct Case {
    const char* name;
    std::string client_ref;
    std::string at;
    // Absent and empty differ: `nullopt` puts `station_code` among the skipped columns, while an
    // empty string counts as a value. The cell is empty in both cases, so only the result text
    // tells them apart.
    std::optional<std::string> station_code;
    std::string csv_row;
    std::string csv_result;
  };
  // The volume cell shows the choice of source. The first `c1` row has both volumes and sends
  // `dim_volume_cm3`, 6000 rather than 5900. The second has null there, so 1200 comes from
  // `true_volume_cm3`. With neither volume the cell is empty and the column is listed as skipped.
  const Case cases[] = {
      {"first of two rows with one client_ref", "c1", kAt1, "S9", "c1," + kAt1 + ",R1,300,6000,1234,S9\n", "ok"},
      {"second row; volume taken from true_volume_cm3", "c1", kAt2, "S9", "c1," + kAt2 + ",,10,1200,80,S9\n",
       "ok (unknown columns skipped: subject_ref)"},
      {"neither volume; no station code", "c2", kAt1, std::nullopt, "c2," + kAt1 + ",,1,,,\n",
       "ok (unknown columns skipped: subject_ref,dim_volume_cm3,weight_g,station_code)"},
      {"an empty station code is a code", "c2", kAt1, "", "c2," + kAt1 + ",,1,,,\n",
       "ok (unknown columns skipped: subject_ref,dim_volume_cm3,weight_g)"},
      {"unreadable lines before the row", "c4", kAt1, "S9", "c4," + kAt1 + ",after bad lines,,,,S9\n",
       "ok (unknown columns skipped: length_mm,dim_volume_cm3,weight_g)"},
  };
  for (const auto& c : cases) {
    section.station_code = c.station_code;
    // The case name doubles as the folder name, so names must stay unique; two cases sharing one
    // would share a CSV file as well.
    const auto folder = dir / c.name;
    section.dispatch.csv_dir = folder.string();
    auto result = redispatch_history_row(section, dir.path(), c.client_ref, c.at, env);
    ASSERT_TRUE(result) << c.name << ": " << result.error().text;
    EXPECT_EQ(*result, json({{"results", {{"csv", c.csv_result}, {"serial", "off"}, {"wedge", "off"}}}})) << c.name;
    EXPECT_EQ(csv_rows(folder), c.csv_row) << c.name;
  }
  // The history is left as it was.
  EXPECT_EQ(read_file(history_file_path(dir.path())), history_text());
}

// Only a row whose state permits it is sent: `measured` and `queued` rows pass in the test above,
// while `cloud_rejected`, `rejected` and a missing state are refused here. Key parts must match
// within one row and by case: `c2` and `kAt2` both occur, but never together, and `C1` is not
// `c1`.
TEST_F(Redispatch, RefusesRowsItMustNotSend) {
  struct Case {
    std::string client_ref;
    std::string at;
    std::string error;
  };
  const Case cases[] = {
      {"c3", kAt1, "redispatch_not_applicable"},  // refused by the cloud, dimensions or not
      {"c5", kAt1, "redispatch_not_applicable"}, {"c6", kAt1, "redispatch_not_applicable"},  // no state
      {"c2", kAt2, "history_row_not_found"},     {"C1", kAt1, "history_row_not_found"},
      {"", kAt1, "redispatch_row_key_required"}, {"c1", "", "redispatch_row_key_required"},
  };
  for (const auto& c : cases) {
    auto result = redispatch_history_row(section, dir.path(), c.client_ref, c.at, env);
    ASSERT_FALSE(result) << c.client_ref;
    EXPECT_EQ(result.error().text, c.error) << c.client_ref << " " << c.at;
  }
  // No CSV folder was configured, so a row sent by mistake would have created this default one.
  EXPECT_FALSE(std::filesystem::exists(dir / "varnello-csv"));
}

TEST_F(Redispatch, AMissingHistoryHasNoRowAndAFailedReadIsAnError) {
  TempDir empty;
  auto missing = redispatch_history_row(section, empty.path(), "c1", kAt1, env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "history_row_not_found");

  // A history that opens but cannot be read: the key check still comes first.
  std::filesystem::create_directories(history_file_path(empty.path()));
  // A directory now stands where the history file belongs, so reading it fails with the system's
  // own error text. That must not be reported as a row that was not found.
  auto unreadable = redispatch_history_row(section, empty.path(), "c1", kAt1, env);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text, "读取记录文件失败: Is a directory");
  auto no_key = redispatch_history_row(section, empty.path(), "", kAt1, env);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().text, "redispatch_row_key_required");
}

TEST_F(Redispatch, ABlankCsvFolderMeansTheDefaultFolder) {
  section.dispatch.csv_dir = "  ";
  section.dispatch.serial_enabled = true;  // no path: this channel's own error, the others still run
  auto result = redispatch_history_row(section, dir.path(), "c1", kAt1, env);
  ASSERT_TRUE(result) << result.error().text;
  // A channel that fails reports it in its own entry; the call as a whole still succeeds and the
  // CSV row is written.
  EXPECT_EQ((*result)["results"]["serial"], "error: serial_path not configured");
  EXPECT_EQ(csv_rows(dir / "varnello-csv"), "c1," + kAt1 + ",R1,300,6000,1234,\n");
}

// `at` becomes `measured_at`, and members outside the fixed set, such as `flags`, `method` and
// `extra`, are dropped. Values keep their JSON type: the width stays the text `"2"` and the
// calibration state stays an object. Comparing the dump works because nlohmann's default object
// sorts its keys.
TEST(RedispatchRecord, CopiesTheRowsValuesAndNullsWhatIsMissing) {
  const json row = json::parse(R"({"at":"2024-05-01T10:00:00+00:00","client_ref":"c1","state":"measured",
      "subject_type":"item","subject_ref":"R","length_mm":1.5,"width_mm":"2","dim_volume_cm3":null,
      "true_volume_cm3":1200,"flags":["a"],"method":"m","calibration_state":{"k":1},"extra":true})");
  EXPECT_EQ(redispatch_record(row, "S").dump(),
            R"({"calibration_state":{"k":1},"client_ref":"c1","dim_volume_cm3":1200,"height_mm":null,)"
            R"("length_mm":1.5,"measured_at":"2024-05-01T10:00:00+00:00","station_code":"S",)"
            R"("subject_code":null,"subject_ref":"R","subject_type":"item","weight_g":null,"width_mm":"2"})");
  // All twelve keys are present even for an empty row, so a consumer sees null instead of a
  // missing member.
  const json bare = redispatch_record(json::object(), std::nullopt);
  EXPECT_EQ(bare.size(), 12u);
  for (const auto& [key, value] : bare.items()) EXPECT_TRUE(value.is_null()) << key;
}

// The member `n` tells apart the two rows with an identical key; 1 means the earlier one won.
TEST(RedispatchRow, FindsTheFirstRowWithBothMembersAsStrings) {
  TempDir dir;
  const auto path = dir / "h.jsonl";
  write_file(path, R"({"client_ref":"c","at":1})"
                   "\n"
                   R"({"client_ref":"c","at":"t","n":1})"
                   "\n"
                   R"({"client_ref":"c","at":"t","n":2})"
                   "\n");
  auto row = read_redispatch_row(path, "c", "t");
  // There are two layers to check before the double dereference: the outer one says the file could
  // be read, the inner one that a row was found.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row)["n"], 1);
  // The first row holds `at` as the number 1. Asking for the text `1` must not match it, and
  // finding nothing is still a successful read.
  auto none = read_redispatch_row(path, "c", "1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
