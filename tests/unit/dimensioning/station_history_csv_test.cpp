#include "core/dimensioning/history/station_history_csv.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace corvane::dimensioning;
using nlohmann::json;

namespace {

const std::string kRecordsHeader =
    "at,subject_code,subject_ref,length_mm,width_mm,height_mm,true_volume_cm3,dim_volume_cm3,dim_weight_g,weight_g,"
    "confidence,state,reject_reason,client_ref\n";

TEST(CsvField, QuotedOnlyForCommaQuoteAndLineBreaks) {
  const struct {
    std::string text;
    std::string field;
  } cases[] = {
      {"abc", "abc"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi", "\"say \"\"hi\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"tab\there", "tab\there"},
      {"semi;colon", "semi;colon"},
      {" padded ", " padded "},
      {"\"", "\"\"\"\""},
      {"货物,7", "\"货物,7\""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_escape_field(c.text), c.field) << c.text;
  EXPECT_EQ(csv_escape_field("a,b").size(), 5u);
  EXPECT_EQ(csv_escape_field("x\"y").size(), std::string("x\"y").size() + 3);
}

// A field with all four special bytes is quoted once, its inner quotes doubled, its line breaks kept.
TEST(CsvField, AllFourSpecialBytesSurviveTheRecordsExport) {
  const std::string tricky = "a,\"b\"\nc\rd";
  const std::string csv = build_records_csv({json{{"subject_code", tricky}, {"state", "ok"}}});
  EXPECT_EQ(csv, kRecordsHeader + ",\"a,\"\"b\"\"\nc\rd\",,,,,,,,,,ok,,\n");
}

TEST(StationCsv, CellTexts) {
  const struct {
    json value;
    std::string cell;
  } cases[] = {
      {nullptr, ""},
      {true, "true"},
      {false, "false"},
      {42, "42"},
      {-7, "-7"},
      {0.5, "0.5"},
      {1.0, "1.0"},
      {1e21, "1e+21"},
      {"plain text", "plain text"},
      {"", ""},
      {"a,b \"q\"", "\"a,b \"\"q\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {"=1+2", "=1+2"},  // no formula prefixing
      {json::array({1, "x"}), "\"[1,\"\"x\"\"]\""},
      {json::array({1, 2}), "\"[1,2]\""},
      {json{{"b", 1}, {"a", "x"}}, "\"{\"\"a\"\":\"\"x\"\",\"\"b\"\":1}\""},
      {json::object(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_cell(c.value), c.cell) << c.value.dump();
  EXPECT_EQ(csv_cell(nullptr), "");
}

TEST(StationCsv, RecordsCsv) {
  EXPECT_EQ(build_records_csv({}), kRecordsHeader);
  const std::vector<json> rows = {
      {{"at", "2024-05-01T08:00:00+00:00"},
       {"subject_code", "C,1"},
       {"subject_ref", nullptr},
       {"length_mm", 300},
       {"width_mm", 200.5},
       {"height_mm", 100},
       {"true_volume_cm3", 6000},
       {"dim_volume_cm3", 7000},
       {"dim_weight_g", 999},
       {"weight_g", 1250},
       {"confidence", 0.9},
       {"state", "measured"},
       {"reject_reason", nullptr},
       {"client_ref", "r1"}},
      json("not an object"),
      {{"state", "rejected"}, {"reject_reason", {{"code", "x"}}}, {"unknown", 1}},
  };
  EXPECT_EQ(build_records_csv(rows), kRecordsHeader +
                                         "2024-05-01T08:00:00+00:00,\"C,1\",,300,200.5,100,6000,7000,,1250,0.9,"
                                         "measured,,r1\n"
                                         ",,,,,,,,,,,,,\n"
                                         ",,,,,,,,,,,rejected,\"{\"\"code\"\":\"\"x\"\"}\",\n");
}

TEST(StationCsv, CalibrationCsv) {
  const std::string header = "at,route,known_mm,max_err_after_mm,calibrated,reject_reason,simulated,scale_persisted\n";
  EXPECT_EQ(build_calibration_csv({}), header);
  const std::vector<json> rows = {{{"at", "t"},
                                   {"route", "a"},
                                   {"known_mm", {300, 200, 100}},
                                   {"max_err_after_mm", 1.25},
                                   {"calibrated", true},
                                   {"reject_reason", nullptr},
                                   {"simulated", false},
                                   {"scale_persisted", true},
                                   {"scale", 1.01}}};
  EXPECT_EQ(build_calibration_csv(rows), header + "t,a,\"[300,200,100]\",1.25,true,,false,true\n");
}

}  // namespace
