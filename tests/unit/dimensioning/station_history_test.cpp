#include "core/dimensioning/history/station_history.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/json_writer.hpp"
#include "core/dimensioning/history/station_log_lines.hpp"
#include "core/records/dim_queue.hpp"
#include "support/test_support.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"

using namespace corvane::dimensioning;
using corvane::TestClock;
using corvane::WallTime;
using corvane::testing::LogCapture;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using nlohmann::json;

namespace {

// 2024-05-01T20:30:00.25Z: already 2 May east of UTC.
const WallTime kEvening = WallTime{std::chrono::seconds{1714595400}} + std::chrono::milliseconds{250};

MeasureSubject carton(std::optional<std::int64_t> weight = std::nullopt) {
  return {.subject_type = "carton", .subject_ref = "SO-1", .subject_code = std::nullopt, .weight_g = weight};
}

json build(const json& result, const MeasureSubject& context, std::optional<json> payload = std::nullopt) {
  return build_history_row(result, context, payload, "AT", "2024-05-01");
}

const json kPayload = {{"length_mm", 300},       {"width_mm", 200},   {"height_mm", 100}, {"true_volume_cm3", 6000},
                       {"dim_volume_cm3", 7000}, {"confidence", 0.8}, {"weight_g", 1250}};

TEST(HistoryRow, StateAndRejectReasonFollowTheResultFlags) {
  const struct {
    json result;
    std::string state;
    json reject_reason;
  } cases[] = {
      {{{"measured", true}, {"queued", false}, {"cloud_rejected", true}, {"reject_reason", "r"}},
       "cloud_rejected",
       nullptr},
      {{{"measured", false}, {"queued", true}, {"reject_reason", "too_small"}}, "rejected", "too_small"},
      {{{"measured", "true"}, {"reject_reason", {{"code", 1}}}}, "rejected", {{"code", 1}}},
      {{{"measured", true}, {"queued", true}, {"cloud_rejected", true}, {"reject_reason", "r"}}, "queued", nullptr},
      {{{"measured", true}, {"queued", 1}, {"reject_reason", "r"}}, "measured", nullptr},
      {{{"measured", false}}, "rejected", nullptr},
  };
  for (const auto& c : cases) {
    const json row = build(c.result, carton());
    EXPECT_EQ(row["state"], c.state) << c.result.dump();
    EXPECT_EQ(row["reject_reason"], c.reject_reason) << c.result.dump();
  }
}

TEST(HistoryRow, QueuedResultTakesSizesAndWholeWeightFromThePayload) {
  const json queued = {{"measured", true}, {"queued", true}, {"client_ref", "r1"}};
  const json row = build(queued, carton(), kPayload);
  EXPECT_EQ(row["length_mm"], 300);
  EXPECT_EQ(row["width_mm"], 200);
  EXPECT_EQ(row["height_mm"], 100);
  EXPECT_EQ(row["true_volume_cm3"], 6000);
  EXPECT_EQ(row["weight_g"], 1250);
  EXPECT_EQ(row["confidence"], 0.8);
  EXPECT_TRUE(row["dim_volume_cm3"].is_null());

  const struct {
    json weight;
    json expected;
  } weights[] = {{1.5, nullptr}, {"1250", nullptr}, {-3, -3}, {18446744073709551615u, nullptr}, {nullptr, nullptr}};
  for (const auto& w : weights) {
    json payload = kPayload;
    payload["weight_g"] = w.weight;
    EXPECT_EQ(build(queued, carton(), payload)["weight_g"], w.expected) << w.weight.dump();
  }
  EXPECT_EQ(build(queued, carton(0), kPayload)["weight_g"], 0);

  // The result's own record wins over the payload, and only it gives dim_volume_cm3.
  json with_record = queued;
  with_record["record"] = {{"length_mm", 1}, {"dim_volume_cm3", 9}, {"confidence", 0.1}};
  with_record["confidence"] = 0.95;
  const json own = build(with_record, carton(), kPayload);
  EXPECT_EQ(own["length_mm"], 1);
  EXPECT_TRUE(own["width_mm"].is_null());
  EXPECT_EQ(own["dim_volume_cm3"], 9);
  EXPECT_EQ(own["confidence"], 0.95);
  EXPECT_EQ(own["weight_g"], 1250);  // the weight still comes from the payload
}

TEST(HistoryRow, CopiesContextAndResultMembers) {
  const json result = {
      {"measured", true}, {"client_ref", 7}, {"simulated", "yes"}, {"dispatch", {1, 2}}, {"calibration_state", "due"}};
  const json row =
      build(result, {.subject_type = "item", .subject_ref = std::nullopt, .subject_code = "C9", .weight_g = 5});
  EXPECT_EQ(row, (json{{"at", "AT"},
                       {"local_date", "2024-05-01"},
                       {"client_ref", 7},
                       {"subject_type", "item"},
                       {"subject_ref", nullptr},
                       {"subject_code", "C9"},
                       {"length_mm", nullptr},
                       {"width_mm", nullptr},
                       {"height_mm", nullptr},
                       {"true_volume_cm3", nullptr},
                       {"dim_volume_cm3", nullptr},
                       {"weight_g", 5},
                       {"confidence", nullptr},
                       {"state", "measured"},
                       {"reject_reason", nullptr},
                       {"calibration_state", "due"},
                       {"simulated", false},
                       {"dispatch", {1, 2}}}));
  EXPECT_EQ(build({{"simulated", true}}, carton())["simulated"], true);
}

class StationHistoryFiles : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv appdata{"APPDATA", home.path().c_str()};
  std::filesystem::path folder = home / "QuilloryHub";
  TestClock clock{kEvening};
};

TEST_F(StationHistoryFiles, AppendsTheRowWithUtcTimeAndLocalDate) {
  ScopedEnv tz("TZ", "UTC-9");  // POSIX form: nine hours east of UTC
  const json result = {{"measured", true},
                       {"client_ref", "r-1"},
                       {"record", {{"length_mm", 10}, {"dim_volume_cm3", 2}}},
                       {"confidence", 0.75},
                       {"calibration_state", "valid"},
                       {"simulated", false},
                       {"dispatch", {{"csv", "ok"}}}};
  append_measurement_history(result, carton(1200), clock);
  append_measurement_history({{"measured", false}, {"reject_reason", "no_box"}}, carton(), clock);
  EXPECT_EQ(read_file(history_file_path(folder)),
            "{\"at\":\"2024-05-01T20:30:00.250+00:00\",\"calibration_state\":\"valid\",\"client_ref\":\"r-1\","
            "\"confidence\":0.75,\"dim_volume_cm3\":2,\"dispatch\":{\"csv\":\"ok\"},\"height_mm\":null,"
            "\"length_mm\":10,\"local_date\":\"2024-05-02\",\"reject_reason\":null,\"simulated\":false,"
            "\"state\":\"measured\",\"subject_code\":null,\"subject_ref\":\"SO-1\",\"subject_type\":\"carton\","
            "\"true_volume_cm3\":null,\"weight_g\":1200,\"width_mm\":null}\n"
            "{\"at\":\"2024-05-01T20:30:00.250+00:00\",\"calibration_state\":null,\"client_ref\":null,"
            "\"confidence\":null,\"dim_volume_cm3\":null,\"dispatch\":null,\"height_mm\":null,\"length_mm\":null,"
            "\"local_date\":\"2024-05-02\",\"reject_reason\":\"no_box\",\"simulated\":false,\"state\":\"rejected\","
            "\"subject_code\":null,\"subject_ref\":\"SO-1\",\"subject_type\":\"carton\",\"true_volume_cm3\":null,"
            "\"weight_g\":null,\"width_mm\":null}\n");

  ScopedEnv utc("TZ", "UTC");
  append_measurement_history({{"measured", true}}, carton(), clock);
  EXPECT_THAT(read_file(history_file_path(folder)), ::testing::EndsWith("\"local_date\":\"2024-05-01\","
                                                                        "\"reject_reason\":null,\"simulated\":false,"
                                                                        "\"state\":\"measured\",\"subject_code\":null,"
                                                                        "\"subject_ref\":\"SO-1\",\"subject_type\":"
                                                                        "\"carton\",\"true_volume_cm3\":null,"
                                                                        "\"weight_g\":null,\"width_mm\":null}\n"));
}

TEST_F(StationHistoryFiles, QueuedResultFindsItsPayloadInTheUploadQueue) {
  const auto queue = corvane::records::dim::dimensioning_queue_path(folder);
  json other = kPayload;
  other["length_mm"] = 999;
  for (const auto& [ref, payload] : {std::pair{"other", other}, std::pair{"r1", kPayload}, std::pair{"r1", other}}) {
    ASSERT_TRUE(corvane::records::dim::enqueue_measurement(
        queue, {.client_ref = ref, .payload = payload, .queued_at = "t", .attempts = 1, .evidence = std::nullopt}));
  }
  append_measurement_history({{"measured", true}, {"queued", true}, {"client_ref", "r1"}}, carton(), clock);
  append_measurement_history({{"measured", true}, {"queued", true}, {"client_ref", "r9"}}, carton(), clock);
  auto rows = read_filtered_rows(history_file_path(folder), {});
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0]["length_mm"], 300);
  EXPECT_EQ((*rows)[0]["weight_g"], 1250);
  EXPECT_EQ((*rows)[0]["state"], "queued");
  EXPECT_TRUE((*rows)[1]["length_mm"].is_null());
}

TEST_F(StationHistoryFiles, FailedAppendIsLoggedAndReturns) {
  LogCapture log{"error"};
  std::filesystem::create_directories(history_file_path(folder));
  std::filesystem::create_directories(calibration_log_path(folder));
  append_measurement_history({{"measured", true}}, carton(), clock);
  append_calibration_log({{"route", "a"}});
  log.stop();
  EXPECT_EQ(log.messages("ERROR"),
            (std::vector<std::string>{"本地测量日志写入失败（测量本体不受影响）: 打开日志文件失败: Is a directory",
                                      "本地标定日志写入失败（标定本体不受影响）: 打开日志文件失败: Is a directory"}));
}

TEST_F(StationHistoryFiles, CalibrationRowIsAppendedUnchangedInKeyOrder) {
  const json row = {
      {"route", "dual"}, {"at", "2024-05-01T08:00:00+00:00"}, {"known_mm", nullptr}, {"trial_passed", true}};
  append_calibration_log(row);
  EXPECT_EQ(read_file(calibration_log_path(folder)),
            "{\"at\":\"2024-05-01T08:00:00+00:00\",\"known_mm\":null,\"route\":\"dual\",\"trial_passed\":true}\n");
}

// ---- readers ----

std::string row_line(int n, std::string_view state, std::string_view date = "2024-05-01") {
  return fmt::format(R"({{"n":{},"state":"{}","local_date":"{}","subject_code":"c{}"}})", n, state, date, n);
}

std::vector<int> numbers(const std::vector<json>& rows) {
  std::vector<int> out;
  for (const auto& row : rows) out.push_back(row.is_null() ? -1 : row["n"].get<int>());
  return out;
}

class HistoryPageTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = dir / "dimensioning-history.jsonl";
  HistoryFilter measured{
      .from_date = std::nullopt, .to_date = std::nullopt, .state = "measured", .keyword = std::nullopt};

  void SetUp() override {
    // 5 matching rows among others, a blank line, a line that is not JSON and one that is not UTF-8.
    write_file(path, row_line(1, "measured") + "\n" + row_line(2, "rejected") + "\r\n" + row_line(3, "measured") +
                         "\n\n   \n{oops\n" + row_line(4, "measured") + "\n{\"n\":5,\"s\":\"\xff\"}\n" +
                         row_line(6, "measured") + "\n" + row_line(7, "queued") + "\n" + row_line(8, "measured"));
  }
};

TEST_F(HistoryPageTest, PagesNewestFirst) {
  const struct {
    std::uint64_t page, size;
    std::vector<int> rows;
  } cases[] = {
      {1, 2, {8, 6}},
      {2, 2, {4, 3}},
      {3, 2, {1}},
      {4, 2, {}},
      {0, 2, {8, 6}},
      {1, 0, {8}},
      {1, 5, {8, 6, 4, 3, 1}},
      {UINT64_MAX, UINT64_MAX, {}},
  };
  for (const auto& c : cases) {
    auto page = read_history_page(path, measured, c.page, c.size);
    ASSERT_TRUE(page) << page.error().text;
    EXPECT_EQ(numbers(page->rows), c.rows) << c.page << " x " << c.size;
    EXPECT_EQ(page->matched, 5u);
    EXPECT_EQ(page->total_lines, 9u);  // 7 rows, the broken JSON line and the line that is not UTF-8
  }
  auto all = read_history_page(path, {}, 1, 200);
  ASSERT_TRUE(all);
  EXPECT_EQ(numbers(all->rows), (std::vector<int>{8, 7, 6, 4, 3, 2, 1}));
  EXPECT_EQ(all->matched, 7u);
}

TEST_F(HistoryPageTest, PageSizeStopsAt200) {
  std::string text;
  for (int n = 0; n < 250; ++n) text += row_line(n, "measured") + "\n";
  write_file(path, text);
  auto page = read_history_page(path, {}, 1, 300);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->rows.size(), 200u);
  EXPECT_EQ(page->rows.front()["n"], 249);
  EXPECT_EQ(page->rows.back()["n"], 50);
  EXPECT_EQ(page->matched, 250u);
}

TEST_F(HistoryPageTest, MissingFileIsEmptyAndReadErrorsFail) {
  auto missing = read_history_page(dir / "none.jsonl", {}, 1, 10);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->rows.empty());
  EXPECT_EQ(missing->matched, 0u);
  EXPECT_EQ(missing->total_lines, 0u);
  auto none = read_filtered_rows(dir / "none.jsonl", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  std::filesystem::create_directory(dir / "folder.jsonl");
  auto page = read_history_page(dir / "folder.jsonl", {}, 1, 10);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text, "读取记录文件失败: Is a directory");
  auto rows = read_filtered_rows(dir / "folder.jsonl", {});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text, "读取记录文件失败: Is a directory");
}

TEST_F(HistoryPageTest, FilteredRowsKeepFileOrder) {
  auto rows = read_filtered_rows(path, measured);
  ASSERT_TRUE(rows) << rows.error().text;
  EXPECT_EQ(numbers(*rows), (std::vector<int>{1, 3, 4, 6, 8}));
}

TEST(HistoryFilterTest, MatchesDatesStateAndKeyword) {
  const json day2 = {{"local_date", "2024-05-02"},
                     {"state", "measured"},
                     {"subject_code", "xxabcxx"},
                     {"subject_ref", "Kiste ä"},
                     {"client_ref", "REF-Q"}};
  const json undated = {{"state", "queued"}, {"subject_code", 123}};
  auto f = [](std::optional<std::string> from, std::optional<std::string> to, std::optional<std::string> state,
              std::optional<std::string> keyword) {
    return HistoryFilter{.from_date = std::move(from),
                         .to_date = std::move(to),
                         .state = std::move(state),
                         .keyword = std::move(keyword)};
  };
  const std::nullopt_t _ = std::nullopt;
  const struct {
    const json* row;
    HistoryFilter filter;
    bool matches;
  } cases[] = {
      {&day2, f("2024-05-02", "2024-05-02", _, _), true},
      {&day2, f("2024-05-03", "2024-05-03", _, _), false},
      {&day2, f("2024-05-01", "2024-05-01", _, _), false},
      {&day2, f(" 2024-05-02 ", _, _, _), true},  // trimmed
      {&day2, f("2024-05-02x", _, _, _), false},  // a prefix is less
      {&undated, f("0000-00-00", _, _, _), false},
      {&undated, f(_, "2024-05-02", _, _), true},
      {&day2, f(_, _, "measured", _), true},
      {&day2, f(_, _, "Measured", _), false},
      {&undated, f(_, _, "measured", _), false},
      {&day2, f(_, _, _, "ABC"), true},
      {&day2, f(_, _, _, "Ä"), true},
      {&day2, f(_, _, _, "ref-q"), true},
      {&day2, f(_, _, _, "kiste ä"), true},
      {&day2, f(_, _, _, "zzz"), false},
      {&undated, f(_, _, _, "123"), false},            // only string members are searched
      {&undated, f(" ", "\t", "\u3000", "  "), true},  // blanks filter nothing
      {&day2, f("2024-05-01", "2024-05-31", "measured", "abc"), true},
      {&day2, f("2024-05-01", "2024-05-31", "queued", "abc"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history_row_matches(*c.row, c.filter), c.matches)
        << c.row->dump() << " from=" << c.filter.from_date.value_or("-") << " to=" << c.filter.to_date.value_or("-")
        << " state=" << c.filter.state.value_or("-") << " keyword=" << c.filter.keyword.value_or("-");
  }
}

TEST(HistoryTail, ReadsOnlyTheLast2MiB) {
  TempDir dir;
  const auto path = dir / "h.jsonl";
  constexpr std::uint64_t kWindow = 2 * 1024 * 1024;
  std::string text;
  std::vector<std::size_t> starts;
  for (int n = 0; text.size() < 3 * 1024 * 1024; ++n) {
    starts.push_back(text.size());
    text += fmt::format(R"({{"n":{},"pad":"{}"}})", n, std::string(static_cast<std::size_t>(60 + n % 37), 'p')) + "\n";
  }
  write_file(path, text);
  const std::size_t window_start = text.size() - kWindow;
  int first_whole = 0;
  while (starts[static_cast<std::size_t>(first_whole)] <= window_start) ++first_whole;
  const int last = static_cast<int>(starts.size()) - 1;

  auto tail = read_jsonl_tail(path, 1'000'000);
  EXPECT_TRUE(tail.truncated);
  ASSERT_FALSE(tail.rows.empty());
  EXPECT_EQ(tail.rows.front()["n"], first_whole);
  EXPECT_EQ(tail.rows.back()["n"], last);
  EXPECT_EQ(tail.rows.size(), static_cast<std::size_t>(last - first_whole + 1));

  auto limited = read_jsonl_tail(path, 3);
  EXPECT_TRUE(limited.truncated);
  EXPECT_EQ(numbers(limited.rows), (std::vector<int>{last - 2, last - 1, last}));
}

TEST(HistoryTail, LimitKeepsTheNewestRows) {
  TempDir dir;
  const auto path = dir / "h.jsonl";
  write_file(path,
             row_line(1, "a") + "\n\n{bad\n" + row_line(2, "a") + "\r\n{\"n\":3,\"s\":\"\xff\"}\n" + row_line(4, "a"));
  auto all = read_jsonl_tail(path, 10);
  EXPECT_FALSE(all.truncated);
  EXPECT_EQ(numbers(all.rows), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(all.rows[2]["s"], "\xef\xbf\xbd");  // replaced, not refused

  auto two = read_jsonl_tail(path, 2);
  EXPECT_TRUE(two.truncated);
  EXPECT_EQ(numbers(two.rows), (std::vector<int>{3, 4}));

  auto missing = read_jsonl_tail(dir / "none", 2);
  EXPECT_TRUE(missing.rows.empty());
  EXPECT_FALSE(missing.truncated);
}

TEST(HistoryTally, CountsTheRowsOfOneDay) {
  const std::vector<json> rows = {
      {{"local_date", "2024-05-01"}, {"state", "queued"}},
      {{"local_date", "2024-05-01"}, {"state", "measured"}},
      {{"local_date", "2024-05-01"}, {"state", "rejected"}},
      {{"local_date", "2024-05-01"}, {"state", "cloud_rejected"}},
      {{"local_date", "2024-05-02"}, {"state", "measured"}},
      {{"local_date", "2024-05-01"}, {"state", 1}},
      {{"state", "measured"}},
      json("2024-05-01"),
  };
  const json tally = tally_day(rows, "2024-05-01");
  EXPECT_EQ(corvane::codec::json_text(tally), R"({"measured":2,"queued":1,"rejected":1})");
  EXPECT_EQ(corvane::codec::json_text(tally_day({}, "2024-05-01")), R"({"measured":0,"queued":0,"rejected":0})");
}

}  // namespace
