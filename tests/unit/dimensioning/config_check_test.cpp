/*
 * Tests the check of the measuring settings, which returns one message for the first broken rule
 * or nothing for valid settings. Each table row takes a fresh section that passes in every camera
 * mode, changes it and names the exact message expected, if there is one. The rows cover three
 * things: the limits of the rules, the rules that depend on the camera mode, and the order in
 * which rules are tried.
 */
#include "core/dimensioning/rules/config_check.hpp"

#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using corvane::config::DimensioningSection;
using corvane::dimensioning::config_check_messages;

namespace {

// Ordered comparisons with NaN are false, so a rule written as value <= 0 would let it pass; the
// NaN rows need it rejected all the same.
constexpr double kCheckNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The messages are compared in full, so a change of wording has to be made here as well.
const char* kConfidence = "量方配置有误：confidence_threshold 须在 (0, 1] 之间，请检查 [dimensioning] 配置";
const char* kValidDays = "量方配置有误：valid_days（标定有效期）须为正数，请检查 [dimensioning] 配置";
const char* kDueWarn = "量方配置有误：due_warn_days 不得为负数，请检查 [dimensioning] 配置";
const char* kPallet = "量方配置有误：托盘规格 pallet_length_mm / pallet_width_mm 须为正数，请检查 [dimensioning] 配置";
const char* kDrift = "量方配置有误：drift_tolerance_mm 须为正数，请检查 [dimensioning] 配置";
const char* kHeight = "量方配置有误：height_limit_mm 不得为负数（不设＝不限高），请检查 [dimensioning] 配置";
const char* kCameraMode = "量方配置有误：camera_mode 须为 single / dual_diag / hiprec 之一，请检查 [dimensioning] 配置";
const char* kSupportMode =
    "量方配置有误：support.mode 须为 plane（纯平面）/ pad（有垫置物）之一，请检查 [dimensioning.support] 配置";
const char* kPadTolerance =
    "量方配置有误：support.pad_deviation_tolerance_mm 须为正数，请检查 [dimensioning.support] 配置";
const char* kSceneType =
    "量方配置有误：scene_type 须为 packing_station（打包台）/ dock（月台）/ wrapping（缠绕机）之一，请检查 [dimensioning] 配置";
const char* kCaptureMount = "量方配置有误：capture_mount 须为 9 个有限数（3x3 行主序），请检查 [dimensioning] 配置";
const char* kAdapter =
    "量方配置有误：高精度档 hiprec.adapter 须为 zivid / photoneo / gocator 之一，请检查 [dimensioning.hiprec] 配置";
const char* kAcceptance =
    "量方配置有误：hiprec.acceptance.status 须为 pending / passed / failed 之一，请检查 [dimensioning.hiprec] 配置";
const char* kRotation =
    "量方配置有误：hiprec.rotation 须为 9 个有限数（3x3 行主序），请检查 [dimensioning.hiprec] 配置";
const char* kTranslation = "量方配置有误：hiprec.translation 须为 3 个有限数（米），请检查 [dimensioning.hiprec] 配置";
const char* kPrimary = "量方配置有误：primary_camera 须为 a 或 b，请检查 [dimensioning] 配置";
const char* kResidual = "量方配置有误：dual_residual_tolerance_mm 须为正数，请检查 [dimensioning] 配置";
const char* kRoi = "量方配置有误：roi_half_m 两幅须为正数（米），请检查 [dimensioning] 配置";

// A section that passes every rule in every camera mode.
DimensioningSection valid_section() {
  // The optional fields are filled so that rows can dereference them to spoil a single number; on
  // an empty optional that would be undefined.
  DimensioningSection s;
  s.scene_type = "packing_station";
  // Zero is the lowest value allowed, so the valid row tests this limit too.
  s.height_limit_mm = 0;
  s.capture_mount = std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
  // Has to be set, since the default adapter is refused in hiprec mode.
  s.hiprec.adapter = "zivid";
  s.hiprec.rotation = std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
  s.hiprec.translation = std::array<double, 3>{0, 0, 1.2};
  s.roi_half_m = std::array<double, 2>{0.4, 0.3};
  return s;
}

// Selects the mode and nothing else; used directly as the change of a valid row and as the first
// step of longer rows.
void hiprec(DimensioningSection& s) { s.camera_mode = "hiprec"; }
void dual(DimensioningSection& s) { s.camera_mode = "dual_diag"; }

struct Case {
  const char* name;
  std::function<void(DimensioningSection&)> change;
  std::optional<std::string> message;
};

TEST(DimensioningConfigCheck, FirstBrokenRuleGivesItsMessage) {
  // The limits follow from the rows: confidence accepts 1 but not 0, valid_days needs more than 0,
  // and due_warn_days accepts 0. Names are matched exactly, so Single, Pad and Dock fail on their
  // capital letter.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, std::nullopt},
      {"valid hiprec", hiprec, std::nullopt},
      {"valid dual", dual, std::nullopt},
      {"default section", [](auto& s) { s = DimensioningSection{}; }, std::nullopt},
      {"confidence 1", [](auto& s) { s.confidence_threshold = 1.0; }, std::nullopt},
      {"confidence 0", [](auto& s) { s.confidence_threshold = 0.0; }, kConfidence},
      {"confidence 1.5", [](auto& s) { s.confidence_threshold = 1.5; }, kConfidence},
      {"confidence NaN", [](auto& s) { s.confidence_threshold = kCheckNan; }, kConfidence},
      {"valid_days 0", [](auto& s) { s.valid_days = 0; }, kValidDays},
      {"due_warn_days 0", [](auto& s) { s.due_warn_days = 0; }, std::nullopt},
      {"due_warn_days -1", [](auto& s) { s.due_warn_days = -1; }, kDueWarn},
      {"pallet length 0", [](auto& s) { s.pallet_length_mm = 0; }, kPallet},
      {"pallet width -3", [](auto& s) { s.pallet_width_mm = -3; }, kPallet},
      {"pallet base and overhang unchecked",
       [](auto& s) {
         s.pallet_base_mm = -1;
         s.overhang_threshold_mm = -1;
       },
       std::nullopt},
      {"drift 0", [](auto& s) { s.drift_tolerance_mm = 0; }, kDrift},
      {"drift NaN", [](auto& s) { s.drift_tolerance_mm = kCheckNan; }, kDrift},
      {"height -5", [](auto& s) { s.height_limit_mm = -5; }, kHeight},
      {"no height limit", [](auto& s) { s.height_limit_mm.reset(); }, std::nullopt},
      {"camera_mode Single", [](auto& s) { s.camera_mode = "Single"; }, kCameraMode},
      {"support Pad", [](auto& s) { s.support.mode = "Pad"; }, kSupportMode},
      {"plane tolerance 0", [](auto& s) { s.support.pad_deviation_tolerance_mm = 0; }, kPadTolerance},
      {"pad tolerance 0",
       [](auto& s) {
         // The tolerance is checked in pad mode and in plane mode alike.
         s.support.mode = "pad";
         s.support.pad_deviation_tolerance_mm = 0;
       },
       kPadTolerance},
      {"pad tolerance NaN", [](auto& s) { s.support.pad_deviation_tolerance_mm = kCheckNan; }, kPadTolerance},
      {"scene_type Dock", [](auto& s) { s.scene_type = "Dock"; }, kSceneType},
      {"no scene_type", [](auto& s) { s.scene_type.reset(); }, std::nullopt},
      {"capture_mount NaN", [](auto& s) { (*s.capture_mount)[8] = kCheckNan; }, kCaptureMount},
      {"capture_mount infinite", [](auto& s) { (*s.capture_mount)[0] = -kInf; }, kCaptureMount},
      // High-precision rules apply only to "hiprec".
      {"hiprec default table",
       [](auto& s) {
         hiprec(s);
         // Replaces the whole table; with its default values the adapter is the first rule to
         // fail.
         s.hiprec = corvane::config::default_hiprec_section_for_tests();
       },
       kAdapter},
      {"hiprec adapter Zivid",
       [](auto& s) {
         hiprec(s);
         s.hiprec.adapter = "Zivid";
       },
       kAdapter},
      {"hiprec status PASSED",
       [](auto& s) {
         hiprec(s);
         s.hiprec.acceptance.status = "PASSED";
       },
       kAcceptance},
      {"hiprec NaN rotation",
       [](auto& s) {
         hiprec(s);
         (*s.hiprec.rotation)[4] = kCheckNan;
       },
       kRotation},
      {"hiprec infinite translation",
       [](auto& s) {
         hiprec(s);
         (*s.hiprec.translation)[2] = kInf;
       },
       kTranslation},
      {"hiprec without transforms",
       [](auto& s) {
         // Both transforms may be absent; only values that are present have to be finite. The
         // primary camera B would fail in dual_diag and is ignored here.
         hiprec(s);
         s.hiprec.rotation.reset();
         s.hiprec.translation.reset();
         s.primary_camera = "B";
       },
       std::nullopt},
      {"hiprec rules skipped for single",
       [](auto& s) {
         // Four faults at once, in the adapter, the status and both transforms, yet none is
         // reported in single mode.
         s.hiprec = corvane::config::default_hiprec_section_for_tests();
         s.hiprec.adapter = "Zivid";
         s.hiprec.acceptance.status = "PASSED";
         s.hiprec.rotation = std::array<double, 9>{kCheckNan, 0, 0, 0, 0, 0, 0, 0, 0};
         s.hiprec.translation = std::array<double, 3>{kInf, 0, 0};
       },
       std::nullopt},
      // Two-camera rules apply only to "dual_diag".
      {"dual primary B",
       [](auto& s) {
         dual(s);
         s.primary_camera = "B";
       },
       kPrimary},
      {"dual residual 0",
       [](auto& s) {
         dual(s);
         s.dual_residual_tolerance_mm = 0;
       },
       kResidual},
      {"dual residual NaN",
       [](auto& s) {
         dual(s);
         s.dual_residual_tolerance_mm = kCheckNan;
       },
       kResidual},
      {"dual roi 0.0 0.3",
       [](auto& s) {
         dual(s);
         // One entry is good and the other is not, here the first and in the next row the second,
         // so both have to be checked.
         s.roi_half_m = std::array<double, 2>{0.0, 0.3};
       },
       kRoi},
      {"dual roi 0.4 NaN",
       [](auto& s) {
         dual(s);
         s.roi_half_m = std::array<double, 2>{0.4, kCheckNan};
       },
       kRoi},
      {"dual without roi",
       [](auto& s) {
         dual(s);
         // Without a region there is nothing to check, and the empty adapter belongs to hiprec
         // rules that are not applied.
         s.roi_half_m.reset();
         s.hiprec.adapter = "";
       },
       std::nullopt},
      {"dual rules skipped for single",
       [](auto& s) {
         s.primary_camera = "B";
         s.dual_residual_tolerance_mm = 0;
         s.roi_half_m = std::array<double, 2>{0.0, 0.3};
       },
       std::nullopt},
      {"dual rules skipped for hiprec",
       [](auto& s) {
         hiprec(s);
         // Breaks two of the two-camera rules in the other special mode, so those rules must
         // depend on dual_diag and not merely on leaving single.
         s.primary_camera = "B";
         s.roi_half_m = std::array<double, 2>{0.0, 0.3};
       },
       std::nullopt},
      // Only the first broken rule is reported.
      {"valid_days before camera_mode",
       [](auto& s) {
         // Both fields are wrong; the message shows which rule is tried first.
         s.valid_days = 0;
         s.camera_mode = "triple";
       },
       kValidDays},
      {"support before scene_type",
       [](auto& s) {
         s.support.mode = "";
         s.scene_type = "x";
       },
       kSupportMode},
      {"section rules before hiprec rules",
       [](auto& s) {
         hiprec(s);
         // The adapter is empty and the mount holds NaN; the mount is reported because the hiprec
         // rules come after it.
         s.hiprec.adapter = "";
         (*s.capture_mount)[0] = kCheckNan;
       },
       kCaptureMount},
  };
  for (const auto& c : cases) {
    DimensioningSection section = valid_section();
    c.change(section);
    // An empty optional equals only another empty one, so an unexpected message fails as clearly
    // as a missing one.
    EXPECT_EQ(config_check_messages(section), c.message) << c.name;
  }
}

}  // namespace
