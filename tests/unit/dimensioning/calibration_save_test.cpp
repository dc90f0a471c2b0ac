// A calibration whose config.toml cannot be written: every kind answers with its own prefix and
// the save's text, and leaves the configuration in memory, the calibration log and the cloud alone.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/dimensioning/jobs/calibration_job.hpp"
#include "core/dimensioning/jobs/dual_calibration.hpp"
#include "core/dimensioning/jobs/pad_calibration.hpp"
#include "tests/unit/dimensioning/calibration_fixture.hpp"

namespace corvane::dimensioning::test {
namespace {

using ::testing::StartsWith;

TEST_F(CalibrationTest, AFailedSaveKeepsMemoryAsItWasAndLogsNothing) {
  const json identity = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // Each scripted command succeeds, which leaves the blocked save as the only step that can fail.
  sidecar_.script({{"calibrate", {{{"stdout", {{{"ok", true}, {"scale", 1.2}, {"max_err_after_mm", 1}}}}}}},
                   {"measure-pad", {{{"stdout", {{{"ok", true}, {"pad_height_mm", 80}}}}}}},
                   {"calibrate-dual",
                    {{{"stdout",
                       {{{"ok", true},
                         {"rotation_ba", identity},
                         {"translation_ba", {0, 0, 0}},
                         {"rotation_station", identity},
                         {"translation_station", {0, 0, 0}},
                         {"residual_mm", 1}}}}}}}});
  struct Case {
    std::string name;
    MethodHandlerFn handler;
    json params;
    std::string prefix;
  };
  // The prefix joins the text of the calibration kind with the start of the save's own error. The
  // remainder is not compared.
  const std::vector<Case> cases = {
      {"camera a",
       parse_calibrate_params,
       {{"cloud_path", cloud("block")}, {"known_mm", {300, 200, 100}}},
       "标定结果保存失败：写入配置失败: "},
      {"pad", parse_pad_calibrate_params, {{"cloud_path", cloud("pad")}}, "垫高标定结果保存失败：写入配置失败: "},
      {"dual",
       dimensioning_dual_calibration_job,
       {{"clouds_a", {cloud("a1"), cloud("a2"), cloud("a3")}},
        {"clouds_b", {cloud("b1"), cloud("b2"), cloud("b3")}},
        {"marks", {{0, 0}, {0.3, -0.2}, {-0.3, 0.2}}},
        {"cloud_block_b", cloud("block_b")},
        {"known_mm", {300, 200, 100}}},
       "双机标定结果保存失败：写入配置失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(calibrating_config());
    // A copy taken before the call. Comparing the whole section afterwards also catches a single
    // field that was changed before the save failed.
    const config::DimensioningSection before = live();
    ws::WsReply reply;
    // Writing is blocked only around the call itself, so the setup of each case runs with a
    // writable file.
    corvane::testing::with_save_blocked(config_file(), [&] { reply = call(c.handler, c.params); });
    EXPECT_THAT(error_of(reply), StartsWith(c.prefix));
    EXPECT_EQ(live(), before);
  }
  // Three jobs give four commands, because the dual job first calibrates camera b on its block and
  // then solves the pair. Without this check a job rejected early would also leave memory and log
  // untouched, and the test would pass for the wrong reason.
  EXPECT_EQ(subs(), (std::vector<std::string>{"calibrate", "measure-pad", "calibrate", "calibrate-dual"}))
      << "every run got as far as its store";
  EXPECT_TRUE(log_rows().empty());
  EXPECT_TRUE(requests("POST", kCalibrations).empty());
}

}  // namespace
}  // namespace corvane::dimensioning::test
