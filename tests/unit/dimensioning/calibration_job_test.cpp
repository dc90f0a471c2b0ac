// The block calibration run and camera A's calibration methods with the fake measuring helper, a
// private config.toml and the TLS fake of the cloud: the helper's command line, the result object,
// what is stored and saved, the facts report, the calibration log and the live variant.
#include "core/dimensioning/jobs/calibration_job.hpp"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/dimensioning/jobs/block_calibration.hpp"
#include "core/dimensioning/rules/measure_prep.hpp"
#include "tests/unit/dimensioning/calibration_fixture.hpp"

namespace corvane::dimensioning::test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

const std::string kShape(kKnownShapeText);
const std::string kPositive(kKnownPositiveText);
constexpr const char* kNoCloud = "缺少 cloud_path（标定块点云文件）";

// ---- the block calibration run ----

class BlockCalibrationTest : public CalibrationTest {
 protected:
  config::DimensioningSection section() const { return dimensioning::testing::station(sidecar_.folder()); }
  Result<json> calibrate(const json& helper_reply, bool check_only, KnownEdges known = {100, 80, 60}) {
    helper_answers(helper_reply);
    return run(run_block_calibration(cloud("block"), known, section(), check_only));
  }
};

TEST_F(BlockCalibrationTest, PassesTheBlockAndThresholdToTheHelper) {
  ASSERT_TRUE(calibrate({{"ok", true}, {"scale", 1.0}, {"max_err_after_mm", 1}}, false));
  EXPECT_EQ(args_of(0), (std::vector<std::string>{"calibrate", "--cloud", cloud("block"), "--known", "100x80x60",
                                                  "--threshold", "0.55"}));
  EXPECT_EQ(known_edges_text({100, 80, 60.5}), "100x80x60.5");
  EXPECT_EQ(known_edges_text({0.1, 1e-7, 1234567}), "0.1x0.0000001x1234567");
}

TEST_F(BlockCalibrationTest, JudgesTheHelperResult) {
  struct Case {
    std::string name;
    json helper;
    bool check_only;
    json expected;
  };
  const json known = {100, 80, 60};
  const std::vector<Case> cases = {
      {"error equal to the tolerance",
       {{"ok", true}, {"scale", 1.02}, {"max_err_before_mm", 12.5}, {"max_err_after_mm", 10}},
       false,
       {{"calibrated", true},
        {"check_only", false},
        {"scale", 1.02},
        {"max_err_before_mm", 12.5},
        {"max_err_after_mm", 10},
        {"drift_within_tolerance", true},
        {"known_mm", known}}},
      {"error above the tolerance",
       {{"ok", true}, {"scale", 1.02}, {"max_err_after_mm", 10.01}},
       false,
       {{"calibrated", false},
        {"check_only", false},
        {"scale", 1.02},
        {"max_err_before_mm", nullptr},
        {"max_err_after_mm", 10.01},
        {"drift_within_tolerance", false},
        {"known_mm", known}}},
      {"no error after",
       {{"ok", true}, {"scale", 1.02}},
       false,
       {{"calibrated", false},
        {"check_only", false},
        {"scale", 1.02},
        {"max_err_before_mm", nullptr},
        {"max_err_after_mm", nullptr},
        {"drift_within_tolerance", false},
        {"known_mm", known}}},
      {"check only",
       {{"ok", true}, {"scale", 1.02}, {"max_err_after_mm", 1}},
       true,
       {{"calibrated", false},
        {"check_only", true},
        {"scale", 1.02},
        {"max_err_before_mm", nullptr},
        {"max_err_after_mm", 1},
        {"drift_within_tolerance", true},
        {"known_mm", known}}},
      {"scale 0 claims no calibration",
       {{"ok", true}, {"scale", 0}, {"max_err_after_mm", 1}},
       false,
       {{"calibrated", false},
        {"check_only", false},
        {"scale", 0},
        {"max_err_before_mm", nullptr},
        {"max_err_after_mm", 1},
        {"drift_within_tolerance", true},
        {"known_mm", known}}},
      {"no scale",
       {{"ok", true}, {"max_err_after_mm", 1}},
       false,
       {{"calibrated", false},
        {"check_only", false},
        {"scale", nullptr},
        {"max_err_before_mm", nullptr},
        {"max_err_after_mm", 1},
        {"drift_within_tolerance", true},
        {"known_mm", known}}},
      {"refused without a reason",
       {{"ok", false}},
       false,
       {{"calibrated", false}, {"reject_reason", ""}, {"reject_message", reject_reason_message("")}}},
      {"refused with a reason",
       {{"ok", false}, {"reject_reason", "board_not_found"}},
       true,
       {{"calibrated", false},
        {"reject_reason", "board_not_found"},
        {"reject_message", reject_reason_message("board_not_found")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<json> result = calibrate(c.helper, c.check_only);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, c.expected);
  }
  EXPECT_EQ(reject_reason_message(""), "未能测出，请调整摆放后重测");
}

TEST_F(BlockCalibrationTest, FailsOnAPathOrReplyItCannotUse) {
  helper_answers({{"ok", "yes"}});
  const Result<json> shape = run(run_block_calibration(cloud("block"), {1, 2, 3}, section(), false));
  ASSERT_FALSE(shape);
  EXPECT_THAT(shape.error().text, StartsWith("标定结果形状不符："));

  const std::size_t calls = sidecar_.calls().size();
  const Result<json> relative = run(run_block_calibration("block.npy", {1, 2, 3}, section(), false));
  ASSERT_FALSE(relative);
  EXPECT_THAT(relative.error().text, StartsWith("点云文件不可用（block.npy）"));
  EXPECT_EQ(sidecar_.calls().size(), calls);
}

TEST_F(BlockCalibrationTest, SideErrorsPairSidesLongestFirst) {
  config::DimensioningSection s = section();
  s.calibration.scale = 1.25;
  s.calibration_b.scale = 0.8;
  helper_answers({{"ok", true}, {"length_mm", 80.5}, {"width_mm", 101}, {"height_mm", 60}, {"confidence", 0.9}});
  const auto errors = run(measure_side_errors(cloud("block"), {100, 60, 80}, Camera::kA, s));
  ASSERT_TRUE(errors);
  EXPECT_THAT(*errors, ElementsAre(1, 0.5, 0));
  EXPECT_EQ(option(args_of(0), "--scale"), "1.25");
  ASSERT_TRUE(run(measure_side_errors(cloud("block"), {100, 60, 80}, Camera::kB, s)));
  EXPECT_EQ(option(args_of(1), "--scale"), "0.8");

  helper_answers({{"ok", true}, {"length_mm", 80.5}, {"width_mm", 101}, {"confidence", 0.9}});
  EXPECT_FALSE(run(measure_side_errors(cloud("block"), {100, 60, 80}, Camera::kA, s))) << "no height";
  helper_answers({{"ok", false}, {"length_mm", 80.5}, {"width_mm", 101}, {"height_mm", 60}});
  EXPECT_FALSE(run(measure_side_errors(cloud("block"), {100, 60, 80}, Camera::kA, s))) << "refused";
  helper_answers({{"ok", true}, {"length_mm", "80"}});
  EXPECT_FALSE(run(measure_side_errors(cloud("block"), {100, 60, 80}, Camera::kA, s))) << "helper reply unusable";
}

// ---- camera A's calibration methods ----

class SingleCalibrationTest : public CalibrationTest {
 protected:
  // Camera A calibrated at scale 1.0 a day before kNow.
  void SetUp() override {
    CalibrationTest::SetUp();
    start(calibrating_config());
  }
  ws::WsReply calibrate(json params) {
    if (!params.contains("cloud_path")) params["cloud_path"] = cloud("block");
    if (!params.contains("known_mm")) params["known_mm"] = {300, 200, 100};
    return call(parse_calibrate_params, params);
  }
  std::string file_text() const { return corvane::testing::read_file(config_file()); }
};

TEST_F(SingleCalibrationTest, RefusesBadRequestsBeforeAnyRun) {
  struct Case {
    std::string name;
    MethodHandlerFn handler;
    std::optional<json> params;
    std::string error;
  };
  const std::string block = cloud("block");
  const std::vector<Case> cases = {
      {"no params", parse_calibrate_params, std::nullopt, kNoCloud},
      {"neither cloud nor size", parse_calibrate_params, json::object(), kNoCloud},
      {"cloud as a number", parse_calibrate_params, json{{"cloud_path", 5}, {"known_mm", {1, 2, 3}}}, kNoCloud},
      {"a zero edge", parse_calibrate_params, json{{"cloud_path", block}, {"known_mm", {300, 200, 0}}}, kPositive},
      {"an edge as text", parse_calibrate_params, json{{"cloud_path", block}, {"known_mm", {"300", 200, 100}}},
       kPositive},
      {"a negative edge", parse_calibrate_params, json{{"cloud_path", block}, {"known_mm", {300, -1, 100}}}, kPositive},
      {"two edges", parse_calibrate_params, json{{"cloud_path", block}, {"known_mm", {300, 200}}}, kShape},
      {"a bare number", parse_calibrate_params, json{{"cloud_path", block}, {"known_mm", 5}}, kShape},
      {"a relative cloud", parse_calibrate_params, json{{"cloud_path", "block.npy"}, {"known_mm", {1, 2, 3}}},
       "点云文件不可用（block.npy）"},
      {"live without size", parse_calibrate_live_params, json{{"capture_scene", "box"}}, kShape},
      {"live with a bad size", parse_calibrate_live_params, json{{"capture_scene", "box"}, {"known_mm", {1, 2}}},
       kShape},
      {"live with a bad scene", parse_calibrate_live_params, json{{"capture_scene", "--out"}, {"known_mm", {1, 2, 3}}},
       "模拟场景名不合法（--out）"},
  };
  const std::string before = file_text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(error_of(call(c.handler, c.params)), StartsWith(c.error));
  }
  EXPECT_TRUE(sidecar_.calls().empty());
  EXPECT_TRUE(log_rows().empty());
  EXPECT_EQ(file_text(), before);
}

TEST_F(SingleCalibrationTest, AnAcceptedCalibrationIsStoredSavedReportedAndLogged) {
  helper_answers({{"ok", true}, {"scale", 1.25}, {"max_err_before_mm", 14}, {"max_err_after_mm", 2.5}});
  const ws::WsReply reply = calibrate({{"check_only", "true"}});  // a text counts as false
  ASSERT_TRUE(reply.ok) << error_of(reply);
  EXPECT_EQ(*reply.data, json({{"calibrated", true},
                               {"check_only", false},
                               {"scale", 1.25},
                               {"max_err_before_mm", 14},
                               {"max_err_after_mm", 2.5},
                               {"drift_within_tolerance", true},
                               {"known_mm", {300, 200, 100}}}));

  config::CalibrationSection expected;
  expected.scale = 1.25;
  expected.calibrated_at = kNowText;
  expected.block_known_mm = std::array<double, 3>{300, 200, 100};
  expected.last_calibration_err_mm = 2.5;
  expected.last_check_at = kNowText;
  expected.last_check_err_mm = 2.5;
  EXPECT_EQ(live().calibration, expected);
  EXPECT_EQ(saved().calibration, expected);

  const json facts = wait_for_report();
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0]["device_id"], "dev-a");
  EXPECT_EQ(facts[0]["last_calibrated_at"], kNowText);

  ASSERT_EQ(log_rows().size(), 1u);
  EXPECT_EQ(log_rows()[0], json({{"at", kNowText},
                                 {"route", "a"},
                                 {"calibrated", true},
                                 {"check_only", false},
                                 {"scale", 1.25},
                                 {"max_err_before_mm", 14},
                                 {"max_err_after_mm", 2.5},
                                 {"err_after_by_side_mm", nullptr},
                                 {"known_mm", {300, 200, 100}},
                                 {"reject_reason", nullptr},
                                 {"simulated", false},
                                 {"scale_persisted", true}}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : nlohmann::ordered_json::parse(log_text()).items()) keys.push_back(key);
  EXPECT_THAT(keys,
              ElementsAre("at", "calibrated", "check_only", "err_after_by_side_mm", "known_mm", "max_err_after_mm",
                          "max_err_before_mm", "reject_reason", "route", "scale", "scale_persisted", "simulated"));
}

TEST_F(SingleCalibrationTest, ACheckOnlyRunStoresOnlyTheCheck) {
  helper_answers({{"ok", true}, {"scale", 1.3}, {"max_err_after_mm", 3.2}});
  const config::CalibrationSection before = live().calibration;
  const ws::WsReply reply = calibrate({{"check_only", true}, {"_station_ui", true}});
  ASSERT_TRUE(reply.ok) << error_of(reply);
  EXPECT_EQ((*reply.data)["calibrated"], false);
  EXPECT_FALSE(reply.data->contains("err_after_by_side_mm"));
  EXPECT_EQ(sidecar_.calls().size(), 1u) << "no per-side run for a check";

  config::CalibrationSection expected = before;
  expected.last_check_at = kNowText;
  expected.last_check_err_mm = 3.2;
  EXPECT_EQ(live().calibration, expected);
  EXPECT_EQ(saved().calibration, expected);
  wait_for_report();
  ASSERT_EQ(log_rows().size(), 1u);
  EXPECT_EQ(log_rows()[0]["check_only"], true);
  EXPECT_EQ(log_rows()[0]["scale_persisted"], true);
}

TEST_F(SingleCalibrationTest, AScaleAtOrBelowZeroIsNeverStored) {
  helper_answers({{"ok", true}, {"scale", -0.5}, {"max_err_after_mm", 2}});
  const config::CalibrationSection before = live().calibration;
  const ws::WsReply reply = calibrate(json::object());
  ASSERT_TRUE(reply.ok) << error_of(reply);
  EXPECT_EQ((*reply.data)["calibrated"], false);
  config::CalibrationSection expected = before;
  expected.last_check_at = kNowText;
  expected.last_check_err_mm = 2;
  EXPECT_EQ(saved().calibration, expected);
  EXPECT_EQ(log_rows().at(0)["scale_persisted"], true);
  wait_for_report();
}

TEST_F(SingleCalibrationTest, TheStationWindowGetsSideErrorsMeasuredWithTheNewScale) {
  sidecar_.script(
      {{"calibrate", {{{"stdout", {{{"ok", true}, {"scale", 1.25}, {"max_err_after_mm", 2}}}}}}},
       {"measure",
        {{{"stdout",
           {{{"ok", true}, {"length_mm", 301}, {"width_mm", 199}, {"height_mm", 100.5}, {"confidence", 0.9}}}}}}}});
  // From a page (no station flag) there is no per-side run.
  const ws::WsReply page = calibrate(json::object());
  ASSERT_TRUE(page.ok) << error_of(page);
  EXPECT_FALSE(page.data->contains("err_after_by_side_mm"));
  EXPECT_EQ(subs(), (std::vector<std::string>{"calibrate"}));
  wait_for_report();

  // The station asks again after another scale has been stored in between.
  {
    auto write = state_->config.write_blocking();
    write->dimensioning.calibration.scale = 0.5;
  }
  const ws::WsReply reply = calibrate({{"_station_ui", true}});
  ASSERT_TRUE(reply.ok) << error_of(reply);
  EXPECT_EQ((*reply.data)["err_after_by_side_mm"], json({1, 1, 0.5}));
  EXPECT_EQ(subs(), (std::vector<std::string>{"calibrate", "calibrate", "measure"}));
  EXPECT_EQ(option(args_of(2), "--scale"), "1.25") << "the scale this run stored, not the one before it";
  EXPECT_EQ(log_rows().at(1)["err_after_by_side_mm"], json({1, 1, 0.5}));
}

TEST_F(SingleCalibrationTest, ARefusedRunIsLoggedAndStoresNothing) {
  helper_answers({{"ok", false}, {"reject_reason", "board_not_found"}});
  const std::string before = file_text();
  const ws::WsReply reply = calibrate({{"check_only", true}});
  ASSERT_TRUE(reply.ok) << error_of(reply);
  EXPECT_EQ(*reply.data, json({{"calibrated", false},
                               {"reject_reason", "board_not_found"},
                               {"reject_message", reject_reason_message("board_not_found")}}));
  EXPECT_EQ(file_text(), before);
  ASSERT_EQ(log_rows().size(), 1u);
  const json row = log_rows()[0];
  EXPECT_EQ(row["calibrated"], false);
  EXPECT_EQ(row["check_only"], nullptr);
  EXPECT_EQ(row["scale"], nullptr);
  EXPECT_EQ(row["reject_reason"], "board_not_found");
  EXPECT_EQ(row["scale_persisted"], false);
  EXPECT_TRUE(requests("POST", kCalibrations).empty());
}

TEST_F(SingleCalibrationTest, ASimulatedLiveRunStoresAndReportsNothing) {
  sidecar_.script({{"capture", {{{"capture_file", {{0, 0, 0}}}, {"stdout", {{{"ok", true}, {"simulated", true}}}}}}},
                   {"*", {{{"stdout", {{{"ok", true}, {"scale", 1.3}, {"max_err_after_mm", 1}}}}}}}});
  const std::string before = file_text();
  const ws::WsReply reply =
      call(parse_calibrate_live_params,
           json{{"known_mm", {300, 200, 100}}, {"capture_scene", "box"}, {"capture_seed", 3.5}, {"_station_ui", true}});
  ASSERT_TRUE(reply.ok) << error_of(reply);
  const json& data = *reply.data;
  EXPECT_EQ(data["calibrated"], true);
  EXPECT_EQ(data["calibration_source"], "simulated");
  EXPECT_EQ(data["scale_persisted"], false);
  EXPECT_THAT(data["note"].get<std::string>(), StartsWith("本次标定由模拟帧解算，scale 未落盘"));
  EXPECT_FALSE(data.contains("err_after_by_side_mm"));

  EXPECT_EQ(subs(), (std::vector<std::string>{"capture", "calibrate"}));
  EXPECT_EQ(option(args_of(0), "--seed"), "100") << "a seed with a fraction counts as absent";
  EXPECT_EQ(std::filesystem::path(option(args_of(1), "--cloud")).parent_path(), folder() / "dimensioning-captures");
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(live().calibration, calibrating_config().dimensioning.calibration);
  ASSERT_EQ(log_rows().size(), 1u);
  EXPECT_EQ(log_rows()[0]["simulated"], true);
  EXPECT_EQ(log_rows()[0]["scale_persisted"], false);
  EXPECT_TRUE(requests("POST", kCalibrations).empty());
}

}  // namespace
}  // namespace corvane::dimensioning::test
