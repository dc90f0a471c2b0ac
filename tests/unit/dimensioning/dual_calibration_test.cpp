// The dual-camera calibration with the fake measuring helper, a private config.toml and the TLS
// fake of the cloud: request checks, the alignment run and its tolerance, the fused trial and its
// tolerances, what is stored, the log row, and the order of the helper runs.
#include "core/dimensioning/jobs/dual_calibration.hpp"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/dimensioning/jobs/calibration_job.hpp"
#include "core/dimensioning/rules/measure_prep.hpp"
#include "tests/unit/dimensioning/calibration_fixture.hpp"

namespace corvane::dimensioning::test {
namespace {

using ::testing::StartsWith;

// As an identity matrix it is easy to recognise both in nested rows and as the flat list of nine
// numbers in the reply.
const json kIdentity = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
// A good alignment reply from the helper. Its residual of 3 mm lies under the 5 mm tolerance of
// `dual_config()`, so tests that need a rejected alignment replace or erase that one member.
const json kAligned = {{"ok", true},
                       {"rotation_ba", kIdentity},
                       {"translation_ba", {0.1, 0, 0}},
                       {"rotation_station", kIdentity},
                       {"translation_station", {0, 0, 0.5}},
                       {"residual_mm", 3},
                       {"per_position_err_mm", {1, 2, 3}},
                       {"board_height_m", 0.02}};
// The scale 1.1 differs from both configured scales, 1 and 1.5, so a test can tell a newly stored
// scale from the one in use before the run.
const json kBlock = {{"ok", true}, {"scale", 1.1}, {"max_err_after_mm", 1}};
constexpr const char* kNoAlignment = "双机对位未完成：请先完成标定向导的「双机对位」步再测";

json measured(double length, double width, double height) {
  return {{"ok", true}, {"length_mm", length}, {"width_mm", width}, {"height_mm", height}, {"confidence", 0.9}};
}
// One scripted helper run that prints the given reply on its standard output.
json step(const json& reply) { return {{"stdout", {reply}}}; }

class DualCalibrationTest : public CalibrationTest {
 protected:
  // The base fixture must be set up first; `start` then runs the station with the dual-camera
  // config instead.
  void SetUp() override {
    CalibrationTest::SetUp();
    start(dual_config());
  }
  // Both cameras calibrated (a at scale 1, b at 1.5), no alignment stored, tolerance 5 mm.
  config::HubConfig dual_config() const {
    config::HubConfig config = calibrating_config();
    auto& d = config.dimensioning;
    d.camera_mode = "dual_diag";
    d.device_id_b = "dev-b";
    // Camera B takes over all of A's calibration fields, so after the next line the scale is the
    // only difference and shows which camera's values a helper run received.
    d.calibration_b = d.calibration;
    d.calibration_b.scale = 1.5;
    d.dual_residual_tolerance_mm = 5;
    return config;
  }
  // The three board positions and their marks.
  json board() const {
    // The minimum valid request: with no block or trial clouds, a run on these parameters calls
    // the helper for the alignment only. Marks are in metres, one per position and in the same
    // order as the clouds.
    return {{"clouds_a", {cloud("a1"), cloud("a2"), cloud("a3")}},
            {"clouds_b", {cloud("b1"), cloud("b2"), cloud("b3")}},
            {"marks", {{0, 0}, {0.3, -0.2}, {-0.3, 0.2}}}};
  }
  // Board, blocks, trial and the known block [L, W, H] = [300, 200, 100].
  json everything() const {
    // Starts all three parts of the job. `known_mm` is in millimetres, unlike the marks, and
    // serves both the blocks and the trial.
    json params = board();
    params.update({{"cloud_block_a", cloud("block_a")},
                   {"cloud_block_b", cloud("block_b")},
                   {"cloud_trial_a", cloud("trial_a")},
                   {"cloud_trial_b", cloud("trial_b")},
                   {"known_mm", {300, 200, 100}}});
    return params;
  }
  // Helper replies per sub-command; the two single-camera trial runs answer A then B.
  void helper(const json& alignment, const json& fused, const json& single_a, const json& single_b) const {
    // The single `calibrate` step answers the block runs of both cameras. `measure` needs two
    // steps because its replies are used up in call order, A's and then B's; swapping them would
    // give each camera the other's errors.
    sidecar_.script({{"calibrate", {step(kBlock)}},
                     {"calibrate-dual", {step(alignment)}},
                     {"measure-dual", {step(fused)}},
                     {"measure", {step(single_a), step(single_b)}}});
  }
  // `nullopt` stands for a request without any parameters, which is not the same as an empty
  // object.
  ws::WsReply dual(std::optional<json> params) { return call(dimensioning_dual_calibration_job, std::move(params)); }
};

// Each refusal has to come before the first helper run, so one set of checks after the loop is
// enough for all cases: no calls, no log rows and an unchanged config file.
TEST_F(DualCalibrationTest, ChecksTheRequestInOrderBeforeAnyRun) {
  // Copies the valid board request and applies the changes. A null value erases the key, so
  // `{"marks", nullptr}` tests a missing member and not one that holds null.
  const auto with = [&](const json& changes) {
    json params = board();
    for (const auto& [key, value] : changes.items()) {
      if (value.is_null()) {
        params.erase(key);
      } else {
        params[key] = value;
      }
    }
    return params;
  };
  const std::string clouds_a = "clouds_a 须为标定板三处点云路径数组（中心＋两对角）";
  struct Case {
    std::string name;
    std::optional<json> params;
    std::string error;
  };
  // Marks are checked one after another: with `[0, "x"]` followed by `[1]`, the text coordinate of
  // the first is reported before the short second one is looked at. A size given as text counts as
  // absent, hence the demand for `known_mm`. Cloud paths must be absolute and exist, and that
  // holds even for a lone trial cloud that would start no trial.
  const std::vector<Case> cases = {
      {"no params", std::nullopt, clouds_a},
      {"params not an object", json("x"), clouds_a},
      {"two clouds", with({{"clouds_a", {cloud("a1"), cloud("a2")}}}), clouds_a},
      {"a cloud as a number", with({{"clouds_a", {cloud("a1"), 2, cloud("a3")}}}), clouds_a},
      {"no clouds_b", with({{"clouds_b", nullptr}}), "clouds_b 须为标定板三处点云路径数组（中心＋两对角）"},
      {"no marks", with({{"marks", nullptr}}), "marks 须为三处工位标记坐标数组 [[x, y], ...]（米）"},
      {"a mark of three numbers", with({{"marks", {{0, 0}, {1, 2, 3}, {0, 1}}}}), "marks 每处须为 [x, y] 两个数（米）"},
      {"a coordinate as text", with({{"marks", {{0, 0}, {1, "2"}, {0, 1}}}}), "marks 坐标须为有限数"},
      {"shape before coordinates", with({{"marks", {{0, "x"}, {1}, {0, 1}}}}), "marks 坐标须为有限数"},
      {"a zero edge", with({{"known_mm", {100, 0, 50}}}), std::string(kKnownPositiveText)},
      {"two edges", with({{"known_mm", {100, 50}}}), std::string(kKnownShapeText)},
      {"a block without size", with({{"cloud_block_b", cloud("block_b")}}),
       "给了标定块点云（cloud_block_a/b）须同时给 known_mm"},
      {"a block with a size as text", with({{"cloud_block_a", cloud("block_a")}, {"known_mm", "300x200x100"}}),
       "给了标定块点云（cloud_block_a/b）须同时给 known_mm"},
      {"a relative board cloud", with({{"clouds_b", {cloud("b1"), "b2.npy", cloud("b3")}}}),
       "点云文件不可用（b2.npy）"},
      {"a missing trial cloud", with({{"cloud_trial_a", "/nowhere/t.npy"}}), "点云文件不可用（/nowhere/t.npy）"},
  };
  const std::string before = corvane::testing::read_file(config_file());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(error_of(dual(c.params)), StartsWith(c.error));
  }
  EXPECT_TRUE(sidecar_.calls().empty());
  EXPECT_TRUE(log_rows().empty());
  EXPECT_EQ(corvane::testing::read_file(config_file()), before);
}

// A block cloud that is not a string counts as not given, so the number 5 neither starts a block
// run nor makes `known_mm` necessary. One trial cloud without the other starts no trial.
TEST_F(DualCalibrationTest, IgnoresWhatIsNotAskedFor) {
  // Every sub-command gets a usable answer, so a run that should not happen would succeed and be
  // caught by the list of sub-commands below.
  helper(kAligned, measured(300, 200, 100), measured(300, 200, 100), measured(300, 200, 100));
  json params = board();
  params.update({{"known_mm", "text counts as absent"}, {"cloud_block_a", 5}, {"cloud_trial_a", cloud("trial_a")}});
  const ws::WsReply reply = dual(params);
  ASSERT_TRUE(reply.ok) << error_of(reply);
  EXPECT_EQ((*reply.data)["calibration_a"], nullptr);
  EXPECT_EQ((*reply.data)["calibration_b"], nullptr);
  EXPECT_EQ((*reply.data)["trial"], nullptr);
  EXPECT_EQ(subs(), (std::vector<std::string>{"calibrate-dual"}));
  // The log row holds null for the size that was given as text, not the text itself.
  EXPECT_EQ(log_rows().at(0)["known_mm"], nullptr);
}

// A residual over the tolerance is not a failed request: the reply is ok and still carries the
// computed extrinsics, but `aligned` is false and nothing is stored.
TEST_F(DualCalibrationTest, AlignsWithinTheResidualTolerance) {
  struct Case {
    std::string name;
    json helper;
    bool aligned;
    json message;
  };
  json at_tolerance = kAligned;
  // The limit is inclusive: 5 against a tolerance of 5 is accepted.
  at_tolerance["residual_mm"] = 5;
  json above = kAligned;
  // Millimetres are shown with one decimal, so 5.24 appears as 5.2 in the message.
  above["residual_mm"] = 5.24;
  json no_residual = kAligned;
  no_residual.erase("residual_mm");
  // A reply without a residual is treated as having the largest possible one, so it can never pass
  // for a perfect alignment.
  const std::vector<Case> cases = {
      {"residual equal to the tolerance", at_tolerance, true, nullptr},
      {"residual above it", above, false, "对位残差 5.2mm 超过容差 5.0mm——请检查标定板摆放与摄像头固定后重做对位"},
      {"no residual", no_residual, false, residual_message(std::numeric_limits<double>::max(), 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting again from the plain config removes the alignment stored by an accepted case;
    // otherwise `aligned_at` would still be set in the rejected ones.
    start(dual_config());
    sidecar_.script({{"calibrate-dual", {step(c.helper)}}});
    const ws::WsReply reply = dual(board());
    ASSERT_TRUE(reply.ok) << error_of(reply);
    const json& alignment = (*reply.data)["alignment"];
    EXPECT_EQ(alignment["aligned"], c.aligned);
    EXPECT_EQ(alignment["residual_within_tolerance"], c.aligned);
    EXPECT_EQ(alignment["reject_message"], c.message);
    EXPECT_EQ(alignment["rotation_ba_flat"], json({1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(alignment["extrinsics"]["rotation_ba"], kIdentity) << "rows stay rows";
    EXPECT_EQ(alignment["extrinsics"]["translation_station"], json({0, 0, 0.5}));
    EXPECT_EQ(live().dual_alignment.aligned_at.has_value(), c.aligned);
    // The running config and the file must agree in either outcome, stored or not.
    EXPECT_EQ(saved().dual_alignment, live().dual_alignment);
    EXPECT_EQ(log_rows().back()["calibrated"], c.aligned);
    EXPECT_EQ(log_rows().back()["scale_persisted"], c.aligned);
    if (c.aligned) {
      EXPECT_EQ(live().dual_alignment.residual_mm, 5.0);
      EXPECT_EQ(live().dual_alignment.translation_ba, (std::array<double, 3>{0.1, 0, 0}));
      EXPECT_EQ(live().dual_alignment.board_height_m, 0.02);
      EXPECT_EQ(live().dual_alignment.aligned_at, kNowText);
    }
  }

  // Every case sends the same board, so looking at the first run is enough. Its arguments are the
  // sub-command plus three positions of three option-value pairs, 1 + 3 × 6 = 19. A mark is one
  // argument with a comma, even where it begins with a minus sign.
  const std::vector<std::string> args = args_of(0);
  EXPECT_EQ(args,
            (std::vector<std::string>{"calibrate-dual", "--cloud-a1", cloud("a1"), "--cloud-b1", cloud("b1"), "--pos1",
                                      "0,0", "--cloud-a2", cloud("a2"), "--cloud-b2", cloud("b2"), "--pos2", "0.3,-0.2",
                                      "--cloud-a3", cloud("a3"), "--cloud-b3", cloud("b3"), "--pos3", "-0.3,0.2"}));
  EXPECT_EQ(args.size(), 19u);
}

// A refusal by the helper, `ok` false with a reason, is a normal result: the reply succeeds,
// translates the reason and leaves one log row. The config file stays the same and no calibration
// is posted to the cloud.
TEST_F(DualCalibrationTest, ARejectedAlignmentWritesNothing) {
  const std::string before = corvane::testing::read_file(config_file());
  sidecar_.script({{"calibrate-dual", {step({{"ok", false}, {"reject_reason", "board_not_found"}})}}});
  const ws::WsReply reply = dual(board());
  ASSERT_TRUE(reply.ok) << error_of(reply);
  EXPECT_EQ((*reply.data)["alignment"], json({{"aligned", false},
                                              {"reject_reason", "board_not_found"},
                                              {"reject_message", reject_reason_message("board_not_found")}}));
  EXPECT_EQ(corvane::testing::read_file(config_file()), before);
  ASSERT_EQ(log_rows().size(), 1u);
  // The whole row is compared, so a member added to the log or dropped from it fails here. Values
  // this run did not produce are null rather than left out.
  EXPECT_EQ(log_rows()[0], json({{"at", kNowText},
                                 {"route", "dual"},
                                 {"calibrated", false},
                                 {"check_only", false},
                                 {"scale", nullptr},
                                 {"max_err_before_mm", nullptr},
                                 {"max_err_after_mm", nullptr},
                                 {"err_after_by_side_mm", nullptr},
                                 {"known_mm", nullptr},
                                 {"reject_reason", "board_not_found"},
                                 {"trial_passed", nullptr},
                                 {"simulated", false},
                                 {"scale_persisted", false}}));
  EXPECT_TRUE(requests("POST", kCalibrations).empty());

  // With a trial and no complete alignment stored, the trial cannot run.
  json params = board();
  params.update(
      {{"cloud_trial_a", cloud("trial_a")}, {"cloud_trial_b", cloud("trial_b")}, {"known_mm", {300, 200, 100}}});
  EXPECT_EQ(error_of(dual(params)), kNoAlignment);
  // Still the single row of the first request: a run that ends in an error is not logged.
  EXPECT_EQ(log_rows().size(), 1u);
  EXPECT_EQ(corvane::testing::read_file(config_file()), before);
}

// Unlike the blocks, whose missing size is refused before any run, a trial without `known_mm` is
// noticed only once the alignment has run. The good alignment is then given up: it is neither
// saved nor logged.
TEST_F(DualCalibrationTest, TrialCloudsWithoutSizeFailAfterTheAlignment) {
  sidecar_.script({{"calibrate-dual", {step(kAligned)}}});
  json params = board();
  params.update({{"cloud_trial_a", cloud("trial_a")}, {"cloud_trial_b", cloud("trial_b")}});
  const std::string before = corvane::testing::read_file(config_file());
  EXPECT_EQ(error_of(dual(params)), "融合试测（cloud_trial_a/b）须同时给 known_mm");
  EXPECT_EQ(subs(), (std::vector<std::string>{"calibrate-dual"}));
  EXPECT_EQ(corvane::testing::read_file(config_file()), before);
  EXPECT_TRUE(log_rows().empty());
}

// The fused measurement must first be within tolerance on each side; only then are the two cameras
// measured singly and compared with it. Because the alignment is stored only with a passed trial,
// a failure at either stage leaves the config without one.
TEST_F(DualCalibrationTest, TheTrialHasPerSideTolerancesAndAFusionCheck) {
  struct Case {
    std::string name;
    json known;
    json fused;
    std::optional<json> single_a;  // none: that run is refused
    std::optional<json> single_b;
    bool passed;
    std::string fail_reason;
  };
  const json refused = {{"ok", false}};
  // A 300 mm side may be off by 10 mm but not 10.5, and a 500 mm side by 15. Length and width may
  // come out swapped: 200 × 485 against 500 × 200 counts as an error of 15 mm and not 300. For the
  // fusion check, 5 mm against a best single error of 2 fails, while 4 against 2 and 5 against 3
  // pass. A refused single run drops out of the comparison, and with both refused the trial
  // passes.
  const std::vector<Case> cases = {
      {"10 mm on 300 passes",
       {300, 200, 100},
       measured(310, 200, 100),
       measured(310, 200, 100),
       measured(310, 200, 100),
       true,
       ""},
      {"10.5 mm on 300 fails", {300, 200, 100}, measured(310.5, 200, 100), std::nullopt, std::nullopt, false, ""},
      {"15 mm on 500 passes",
       {500, 200, 100},
       measured(200, 485, 100),
       measured(515, 200, 100),
       measured(515, 200, 100),
       true,
       ""},
      {"fused 5 against 2 and 4 fails",
       {300, 200, 100},
       measured(305, 200, 100),
       measured(302, 200, 100),
       measured(304, 200, 100),
       false,
       "fusion_worse_than_single"},
      {"fused 4 against 2 and 4 passes",
       {300, 200, 100},
       measured(304, 200, 100),
       measured(302, 200, 100),
       measured(304, 200, 100),
       true,
       ""},
      {"only b's errors count", {300, 200, 100}, measured(305, 200, 100), refused, measured(303, 200, 100), true, ""},
      {"no single errors", {300, 200, 100}, measured(305, 200, 100), refused, refused, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(dual_config());
    reset_calls();
    helper(kAligned, c.fused, c.single_a.value_or(refused), c.single_b.value_or(refused));
    json params = board();
    params.update({{"cloud_trial_a", cloud("trial_a")}, {"cloud_trial_b", cloud("trial_b")}, {"known_mm", c.known}});
    // Calls are counted as a difference from here, so earlier entries in the helper's record do
    // not matter.
    const std::size_t calls = sidecar_.calls().size();
    const ws::WsReply reply = dual(params);
    ASSERT_TRUE(reply.ok) << error_of(reply);
    const json& trial = (*reply.data)["trial"];
    EXPECT_EQ(trial["trial_passed"], c.passed);
    // Only the 10.5 mm case has no single replies, since its trial ends at the tolerance check
    // after two runs: the alignment and the fused measurement. All others need four. Cases set to
    // `refused` do make their single runs and still report the fusion member.
    const bool tolerated = c.single_a.has_value();
    EXPECT_EQ(trial.contains("fusion_not_worse_than_singles"), tolerated);
    EXPECT_EQ(sidecar_.calls().size() - calls, tolerated ? 4u : 2u) << "single runs only after a tolerated trial";
    if (c.fail_reason.empty()) {
      // A trial that only exceeds the tolerance fails without this member; it is set for the
      // fusion check alone.
      EXPECT_FALSE(trial.contains("trial_fail_reason"));
    } else {
      EXPECT_EQ(trial["trial_fail_reason"], c.fail_reason);
      EXPECT_EQ(trial["reject_message"], "融合试测比单机试测还差——对位质量不合格，请重做「双机对位」步后重试");
    }
    EXPECT_EQ(live().dual_alignment.aligned_at.has_value(), c.passed) << "the alignment is stored with a passed trial";
    EXPECT_EQ(log_rows().back()["trial_passed"], c.passed);
    EXPECT_EQ(log_rows().back()["err_after_by_side_mm"], trial["errors_mm"]);
  }
}

// The blocks and the alignment are stored under different conditions: a failed trial throws away
// the new alignment but keeps both new block scales.
TEST_F(DualCalibrationTest, AFullRunStoresBlocksAlwaysAndTheAlignmentOnlyWithAPassedTrial) {
  for (const bool passing : {true, false}) {
    SCOPED_TRACE(passing ? "passing trial" : "failing trial");
    start(dual_config());
    reset_calls();
    // Fused error 5 mm against 2 mm of camera A: the fusion check fails.
    helper(kAligned, measured(passing ? 301 : 305, 200, 100), measured(302, 200, 100), measured(304, 200, 100));
    // Helper calls are indexed from this point, so `first + 3` is the fused measurement and `first
    // + 4` and `first + 5` are the single runs of A and B.
    const std::size_t first = sidecar_.calls().size();
    const ws::WsReply reply = dual(everything());
    ASSERT_TRUE(reply.ok) << error_of(reply);
    const json& data = *reply.data;
    EXPECT_EQ(data["calibration_a"]["calibrated"], true);
    EXPECT_EQ(data["calibration_b"]["calibrated"], true);
    EXPECT_EQ(data["trial"]["trial_passed"], passing);

    // One after another, each trial run with the scales from before this run.
    const auto calls = sidecar_.calls();
    std::vector<std::string> order;
    for (std::size_t i = first; i < calls.size(); ++i) order.push_back(calls[i]["sub"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"calibrate", "calibrate", "calibrate-dual", "measure-dual", "measure",
                                               "measure"}));
    EXPECT_EQ(option(args_of(first), "--cloud"), cloud("block_a"));
    EXPECT_EQ(option(args_of(first + 1), "--cloud"), cloud("block_b"));
    // By now both block runs have returned 1.1, yet the trial is still measured with 1 and 1.5, in
    // the fused run as well as the single ones.
    EXPECT_EQ(option(args_of(first + 3), "--scale-a"), "1");
    EXPECT_EQ(option(args_of(first + 3), "--scale-b"), "1.5");
    EXPECT_EQ(option(args_of(first + 4), "--cloud"), cloud("trial_a"));
    EXPECT_EQ(option(args_of(first + 4), "--scale"), "1");
    EXPECT_EQ(option(args_of(first + 5), "--cloud"), cloud("trial_b"));
    EXPECT_EQ(option(args_of(first + 5), "--scale"), "1.5");
    // No alignment was stored beforehand, so the extrinsics are handed to the fused run directly
    // as JSON text in an argument.
    const json extrinsics = json::parse(option(args_of(first + 3), "--extrinsics"));
    EXPECT_EQ(extrinsics["translation_ba"], json({0.1, 0, 0})) << "the fresh alignment, not a stored one";

    const config::DimensioningSection stored = saved();
    EXPECT_EQ(stored.calibration.scale, 1.1);
    EXPECT_EQ(stored.calibration_b.scale, 1.1);
    EXPECT_EQ(stored.calibration_b.calibrated_at, kNowText);
    EXPECT_EQ(stored.dual_alignment.aligned_at.has_value(), passing);
    EXPECT_EQ(live().dual_alignment, stored.dual_alignment);
    const json row = log_rows().back();
    // True even when the trial fails, because the block scales were written. In a run with the
    // board alone the same member follows the alignment.
    EXPECT_EQ(row["scale_persisted"], true);
    EXPECT_EQ(row["known_mm"], json({300, 200, 100}));
    // This is the alignment residual of 3 mm. It is neither the 1 mm of the blocks nor the fused
    // error, which is 1 mm in the passing round and 5 mm in the failing one.
    EXPECT_EQ(row["max_err_after_mm"], 3);
  }
  // Both saved runs reported camera facts.
  EXPECT_GE(cloud_.wait_log({{"kind", "http"}, {"method", "POST"}, {"path", kCalibrations}}).size(), 1u);
}

// An `ok` that is not a boolean makes the reply malformed, which is an error and not a refusal.
// The job ends there: camera B, the alignment and the trial do not run, and nothing is stored or
// logged.
TEST_F(DualCalibrationTest, AFailedBlockRunStopsBeforeCameraB) {
  sidecar_.script({{"calibrate", {step({{"ok", "yes"}})}}});
  const std::string before = corvane::testing::read_file(config_file());
  EXPECT_THAT(error_of(dual(everything())), StartsWith("标定结果形状不符："));
  EXPECT_EQ(subs(), (std::vector<std::string>{"calibrate"}));
  EXPECT_EQ(corvane::testing::read_file(config_file()), before);
  EXPECT_TRUE(log_rows().empty());
}

}  // namespace
}  // namespace corvane::dimensioning::test
