// The pad height calibration methods with the fake measuring helper and a private config.toml: the
// helper's command line, the pad result, the height bounds of what is stored, label and tilt, and
// the simulated live run.
#include "core/dimensioning/jobs/pad_calibration.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/dimensioning/rules/measure_prep.hpp"
#include "tests/unit/dimensioning/calibration_fixture.hpp"

namespace corvane::dimensioning::test {
namespace {

using ::testing::StartsWith;

class PadCalibrationTest : public CalibrationTest {
 protected:
  // The base fixture must be set up before start() is called. Tests that need another
  // configuration, or a fresh one for each case, call start() again.
  void SetUp() override {
    CalibrationTest::SetUp();
    start(pad_config());
  }
  // A plane station that stood on an earlier pad: its label and tilt are still stored.
  config::HubConfig pad_config() const {
    config::HubConfig config = calibrating_config();
    config.dimensioning.support.pad_label = "old";
    config.dimensioning.support.pad_tilt_deg = 0.7;
    return config;
  }
  // Scripts the helper's answer first, then runs the file-based calibration. A cloud path is
  // filled in only when the test gave none, so a test can still pass its own.
  ws::WsReply pad(const json& helper_reply, json params = json::object()) {
    helper_answers(helper_reply);
    if (!params.contains("cloud_path")) params["cloud_path"] = cloud("pad");
    return call(parse_pad_calibrate_params, params);
  }
  // The tilt of 0.4 differs from the stored 0.7, so a test can tell whether the stored value was
  // replaced or kept.
  static json accepted(double height) {
    return {{"ok", true}, {"pad_height_mm", height}, {"pad_tilt_deg", 0.4}, {"diagnostics", {{"points", 900}}}};
  }
};

TEST_F(PadCalibrationTest, StoresHeightsFrom5To500) {
  struct Case {
    double height;
    bool stored;
  };
  // Both bounds are inclusive. A height outside them is still a successful, calibrated reply with
  // the measured value in it; only pad_persisted turns false.
  for (const Case c : {Case{4.9, false}, Case{5, true}, Case{500, true}, Case{500.1, false}}) {
    SCOPED_TRACE(c.height);
    start(pad_config());
    const ws::WsReply reply = pad(accepted(c.height));
    ASSERT_TRUE(reply.ok) << error_of(reply);
    EXPECT_EQ(*reply.data, json({{"calibrated", true},
                                 {"pad_height_mm", c.height},
                                 {"pad_tilt_deg", 0.4},
                                 {"pad_label", nullptr},
                                 {"diagnostics", {{"points", 900}}},
                                 {"pad_persisted", c.stored}}));
    // Starts from the earlier pad, so for 4.9 and 500.1 the whole section, including label "old"
    // and tilt 0.7, must be unchanged. For 5 and 500 the listed fields are replaced together.
    config::SupportSection expected = pad_config().dimensioning.support;
    if (c.stored) {
      expected.mode = "pad";
      expected.pad_height_mm = c.height;
      expected.pad_tilt_deg = 0.4;
      expected.pad_calibrated_at = kNowText;
      expected.pad_label.reset();  // no label sent: the old one is cleared
    }
    EXPECT_EQ(live().support, expected);
    EXPECT_EQ(saved().support, expected);
  }
  // Looks at the last of the four runs. The scale is 1 with the calibrated configuration of the
  // fixture; an uncalibrated station sends 0, as a later test shows.
  EXPECT_EQ(sidecar_.calls().back()["args"], json({"measure-pad", "--cloud", cloud("pad"), "--scale", "1"}));
  EXPECT_TRUE(log_rows().empty()) << "a pad calibration writes no log row";
}

TEST_F(PadCalibrationTest, LabelAndTiltReplaceTheStoredOnes) {
  struct Case {
    std::string name;
    json helper;
    json label;  // null: not sent
    json reply_label;
    json reply_tilt;
    std::optional<std::string> stored_label;
    std::optional<double> stored_tilt;
  };
  // Removing the field must clear the stored tilt. Keeping 0.7 would pair the new height with the
  // tilt of the earlier pad.
  json no_tilt = accepted(80);
  no_tilt.erase("pad_tilt_deg");
  // The reply repeats the label as sent, while the stored one is trimmed: " A-2 " is saved as
  // "A-2", and three blanks are saved as no label. A number counts as no label, so the reply holds
  // null and the old label is cleared.
  const std::vector<Case> cases = {
      {"label with blanks", accepted(80), " A-2 ", " A-2 ", 0.4, "A-2", 0.4},
      {"label as a number", accepted(80), 7, nullptr, 0.4, std::nullopt, 0.4},
      {"blank label", accepted(80), "   ", "   ", 0.4, std::nullopt, 0.4},
      {"no tilt", no_tilt, "B", "B", nullptr, "B", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts "old" and 0.7 back before each case, so a cleared value cannot be left over from the
    // case before.
    start(pad_config());
    json params = json::object();
    if (!c.label.is_null()) params["pad_label"] = c.label;
    const ws::WsReply reply = pad(c.helper, params);
    ASSERT_TRUE(reply.ok) << error_of(reply);
    EXPECT_EQ((*reply.data)["pad_label"], c.reply_label);
    EXPECT_EQ((*reply.data)["pad_tilt_deg"], c.reply_tilt);
    EXPECT_EQ(saved().support.pad_label, c.stored_label);
    EXPECT_EQ(saved().support.pad_tilt_deg, c.stored_tilt);
    EXPECT_EQ(live().support, saved().support);
  }
}

TEST_F(PadCalibrationTest, ARefusedPadStoresNothing) {
  const std::string before = corvane::testing::read_file(config_file());
  // Height 80 lies within the storable range and a tilt and label are present, so the helper's
  // false "ok" alone decides. The method itself still succeeds and reports the rejection in its
  // data, with an empty reason because the helper gave none.
  const ws::WsReply reply = pad({{"ok", false}, {"pad_height_mm", 80}, {"pad_tilt_deg", 0.4}}, {{"pad_label", "A"}});
  ASSERT_TRUE(reply.ok) << error_of(reply);
  EXPECT_EQ(*reply.data, json({{"calibrated", false},
                               {"reject_reason", ""},
                               {"reject_message", "未能测出，请调整摆放后重测"},
                               {"diagnostics", nullptr},
                               {"pad_persisted", false}}));
  EXPECT_EQ(corvane::testing::read_file(config_file()), before);
}

TEST_F(PadCalibrationTest, RefusalsAndUnusableReplies) {
  EXPECT_EQ(error_of(call(parse_pad_calibrate_params, json{{"pad_label", "A"}})), "缺少 cloud_path（空垫点云文件）");
  EXPECT_THAT(error_of(call(parse_pad_calibrate_params, json{{"cloud_path", "pad.npy"}})),
              StartsWith("点云文件不可用（pad.npy）"));
  // Must stand before the next call, which does reach the helper. It shows that a missing or
  // unusable cloud path is refused without starting the helper.
  EXPECT_TRUE(sidecar_.calls().empty());
  // The height is a string here. It is not converted to 80 but refused as a result of the wrong
  // shape.
  EXPECT_THAT(error_of(pad({{"ok", true}, {"pad_height_mm", "80"}})), StartsWith("垫高标定结果形状不符："));
}

TEST_F(PadCalibrationTest, BeforeAnyCameraCalibrationTheScaleIsZero) {
  config::HubConfig config = pad_config();
  // A missing camera calibration does not block the pad measurement; the helper is simply run with
  // scale 0.
  config.dimensioning.calibration = config::uncalibrated_section();
  start(config);
  ASSERT_TRUE(pad(accepted(80)).ok);
  EXPECT_EQ(sidecar_.calls().back()["args"], json({"measure-pad", "--cloud", cloud("pad"), "--scale", "0"}));
}

TEST_F(PadCalibrationTest, ASimulatedLiveRunLeavesTheSupportAlone) {
  // The capture command gets a frame marked as simulated, and every other command gets an accepted
  // pad. Height 80 would be stored after a file-based run, so the simulated mark is what prevents
  // it here.
  sidecar_.script({{"capture", {{{"capture_file", {{0, 0, 0}}}, {"stdout", {{{"ok", true}, {"simulated", true}}}}}}},
                   {"*", {{{"stdout", {accepted(80)}}}}}});
  const ws::WsReply reply = call(parse_pad_calibrate_live_params, json{{"capture_scene", "pad"}, {"pad_label", "A"}});
  ASSERT_TRUE(reply.ok) << error_of(reply);
  const json& data = *reply.data;
  EXPECT_EQ(data["calibrated"], true);
  EXPECT_EQ(data["pad_persisted"], false);
  EXPECT_EQ(data["calibration_source"], "simulated");
  EXPECT_THAT(data["note"].get<std::string>(), StartsWith("本次垫高由模拟帧解算，未落盘"));
  EXPECT_EQ(live().support, pad_config().dimensioning.support);
  EXPECT_EQ(saved().support, pad_config().dimensioning.support);

  // A station that is switched off refuses the live capture.
  config::HubConfig off = pad_config();
  // The switch is checked for the live method only: the same station then calibrates from a file
  // without being enabled again.
  off.dimensioning.enabled = false;
  start(off);
  EXPECT_THAT(error_of(call(parse_pad_calibrate_live_params, json{{"capture_scene", "pad"}})),
              StartsWith("量方工位未启用"));
  // ...while a file still calibrates.
  EXPECT_TRUE(pad(accepted(80)).ok);
}

}  // namespace
}  // namespace corvane::dimensioning::test
