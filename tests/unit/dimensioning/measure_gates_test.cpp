#include "core/dimensioning/rules/measure_gates.hpp"

#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/json_writer.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
using corvane::WallTime;
using corvane::config::DimensioningSection;
using namespace corvane::dimensioning;
namespace fs = std::filesystem;

namespace {

const WallTime kAligned{1'714'557'600s};  // 2024-05-01T10:00:00Z

DimensioningSection aligned_station() {
  DimensioningSection s;
  s.valid_days = 30;
  s.dual_residual_tolerance_mm = 10.0;
  s.calibration.scale = 1.0;
  s.calibration.calibrated_at = "2024-05-01T09:00:00+00:00";
  s.calibration_b.scale = 1.0;
  s.calibration_b.calibrated_at = "2024-05-01T09:30:00+00:00";
  auto& d = s.dual_alignment;
  d.aligned_at = "2024-05-01T10:00:00+00:00";
  d.rotation_ba = std::array<double, 9>{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
  d.translation_ba = std::array<double, 3>{1.5, -2.5, 3.5};
  d.rotation_station = std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
  d.translation_station = std::array<double, 3>{0, 0, 1.25};
  d.residual_mm = 1.0;
  return s;
}

TEST(DualAlignmentState, InvalidDueOrValid) {
  struct Case {
    const char* name;
    std::function<void(DimensioningSection&)> change;
    WallTime now;
    Validity expected;
  };
  const WallTime next_day = kAligned + 24h;
  const std::vector<Case> cases = {
      {"complete", [](auto&) {}, next_day, Validity::kValid},
      {"camera A recalibrated at 10:05", [](auto& s) { s.calibration.calibrated_at = "2024-05-01T10:05:00Z"; },
       next_day, Validity::kDue},
      {"camera B recalibrated at 10:05", [](auto& s) { s.calibration_b.calibrated_at = "2024-05-01T10:05:00Z"; },
       next_day, Validity::kDue},
      {"calibrated at the alignment", [](auto& s) { s.calibration.calibrated_at = "2024-05-01T10:00:00Z"; }, next_day,
       Validity::kValid},
      // 17:05 at +08:00 is 09:05 UTC, before the alignment.
      {"calibration time at an offset", [](auto& s) { s.calibration.calibrated_at = "2024-05-01T17:05:00+08:00"; },
       next_day, Validity::kValid},
      {"unreadable calibration time skipped", [](auto& s) { s.calibration_b.calibrated_at = "soon"; }, next_day,
       Validity::kValid},
      {"30 days 23 hours", [](auto&) {}, kAligned + 30 * 24h + 23h, Validity::kValid},
      {"31 days", [](auto&) {}, kAligned + 31 * 24h, Validity::kDue},
      {"residual at the tolerance", [](auto& s) { s.dual_alignment.residual_mm = 10.0; }, next_day, Validity::kValid},
      {"residual above", [](auto& s) { s.dual_alignment.residual_mm = 10.01; }, next_day, Validity::kInvalid},
      {"residual NaN", [](auto& s) { s.dual_alignment.residual_mm = std::nan(""); }, next_day, Validity::kInvalid},
      {"residual infinite", [](auto& s) { s.dual_alignment.residual_mm = -std::numeric_limits<double>::infinity(); },
       next_day, Validity::kInvalid},
      {"no residual", [](auto& s) { s.dual_alignment.residual_mm.reset(); }, next_day, Validity::kInvalid},
      {"no rotation_ba", [](auto& s) { s.dual_alignment.rotation_ba.reset(); }, next_day, Validity::kInvalid},
      {"no translation_ba", [](auto& s) { s.dual_alignment.translation_ba.reset(); }, next_day, Validity::kInvalid},
      {"no rotation_station", [](auto& s) { s.dual_alignment.rotation_station.reset(); }, next_day, Validity::kInvalid},
      {"no translation_station", [](auto& s) { s.dual_alignment.translation_station.reset(); }, next_day,
       Validity::kInvalid},
      {"no alignment time", [](auto& s) { s.dual_alignment.aligned_at.reset(); }, next_day, Validity::kInvalid},
      {"unreadable alignment time", [](auto& s) { s.dual_alignment.aligned_at = "2024-05-01"; }, next_day,
       Validity::kInvalid},
      {"invalid beats due",
       [](auto& s) {
         s.dual_alignment.residual_mm = 11;
         s.calibration.calibrated_at = "2024-05-01T10:05:00Z";
       },
       next_day, Validity::kInvalid},
      {"board height plays no part", [](auto& s) { s.dual_alignment.board_height_m = std::nan(""); }, next_day,
       Validity::kValid},
  };
  for (const auto& c : cases) {
    DimensioningSection s = aligned_station();
    c.change(s);
    EXPECT_EQ(dual_alignment_state(s, c.now), c.expected) << c.name;
  }
}

TEST(DualAlignmentExtrinsics, RowsOfThreeOrTheRefusal) {
  const auto extrinsics = dual_alignment_extrinsics(aligned_station());
  ASSERT_TRUE(extrinsics) << extrinsics.error().text;
  EXPECT_EQ(corvane::codec::json_text(*extrinsics),
            "{\"rotation_ba\":[[0.1,0.2,0.3],[0.4,0.5,0.6],[0.7,0.8,0.9]],"
            "\"rotation_station\":[[1.0,0.0,0.0],[0.0,1.0,0.0],[0.0,0.0,1.0]],"
            "\"translation_ba\":[1.5,-2.5,3.5],\"translation_station\":[0.0,0.0,1.25]}");

  // Presence only: an alignment the state rule refuses still has extrinsics.
  DimensioningSection stale = aligned_station();
  stale.dual_alignment.residual_mm.reset();
  stale.dual_alignment.aligned_at.reset();
  EXPECT_TRUE(dual_alignment_extrinsics(stale));

  const std::vector<std::function<void(corvane::config::DualAlignmentSection&)>> missing = {
      [](auto& d) { d.rotation_ba.reset(); },
      [](auto& d) { d.translation_ba.reset(); },
      [](auto& d) { d.rotation_station.reset(); },
      [](auto& d) { d.translation_station.reset(); },
  };
  for (std::size_t i = 0; i < missing.size(); ++i) {
    DimensioningSection s = aligned_station();
    missing[i](s.dual_alignment);
    const auto refused = dual_alignment_extrinsics(s);
    ASSERT_FALSE(refused) << i;
    EXPECT_EQ(refused.error().text, "双机对位未完成：请先完成标定向导的「双机对位」步再测") << i;
  }
}

TEST(HiprecAcceptanceGate, OnlyACompletePassedRecordMeasures) {
  const std::string incomplete_head = "高精度量方台的验收记录不完整（缺";
  const std::string incomplete_tail =
      "），计量未启用：请把首客现场验收结果如实留档到工位配置 hiprec.acceptance 后再测量";
  const std::string failed =
      "高精度量方台的首客现场验收未通过，计量已锁定：请按验收记录排查安装与标定，重新验收通过后再启用测量";
  const std::string pending =
      "高精度量方台尚未完成首客现场验收（标准件比对通过后才启用计量）：请先完成现场验收，并把结果记入工位配置 hiprec.acceptance";
  struct Case {
    const char* name;
    std::function<void(DimensioningSection&)> change;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"complete", [](auto&) {}, std::nullopt},
      {"not hiprec", [](auto& s) { s.camera_mode = "single", s.hiprec.acceptance.status = "failed"; }, std::nullopt},
      {"Hiprec is not hiprec", [](auto& s) { s.camera_mode = "Hiprec", s.hiprec.acceptance.status = "failed"; },
       std::nullopt},
      {"no checked_by, no max_err_mm",
       [](auto& s) {
         s.hiprec.acceptance.checked_by.reset();
         s.hiprec.acceptance.max_err_mm.reset();
       },
       incomplete_head + "验收执行人 checked_by、标准件比对最大误差 max_err_mm" + incomplete_tail},
      {"blank checked_at", [](auto& s) { s.hiprec.acceptance.checked_at = " \t"; },
       incomplete_head + "验收时间 checked_at" + incomplete_tail},
      {"infinite max_err_mm", [](auto& s) { s.hiprec.acceptance.max_err_mm = std::numeric_limits<double>::infinity(); },
       incomplete_head + "标准件比对最大误差 max_err_mm" + incomplete_tail},
      {"all three missing",
       [](auto& s) {
         s.hiprec.acceptance = {};
         s.hiprec.acceptance.status = "passed";
       },
       incomplete_head + "验收时间 checked_at、验收执行人 checked_by、标准件比对最大误差 max_err_mm" + incomplete_tail},
      {"failed", [](auto& s) { s.hiprec.acceptance.status = "failed"; }, failed},
      {"pending", [](auto& s) { s.hiprec.acceptance.status = "pending"; }, pending},
      {"Passed", [](auto& s) { s.hiprec.acceptance.status = "Passed"; }, pending},
      {"empty status", [](auto& s) { s.hiprec.acceptance.status = ""; }, pending},
  };
  for (const auto& c : cases) {
    DimensioningSection s;
    s.camera_mode = "hiprec";
    s.hiprec.adapter = "zivid";
    s.hiprec.acceptance.status = "passed";
    s.hiprec.acceptance.checked_at = "2024-05-01";
    s.hiprec.acceptance.checked_by = "Li";
    s.hiprec.acceptance.max_err_mm = 0.4;
    c.change(s);
    EXPECT_EQ(hiprec_acceptance_gate(s), c.refusal) << c.name;
  }
}

TEST(PadGates, HeightFromFiveTo500OnlyInPadMode) {
  const std::string refusal =
      "本工位已设为「有垫置物」模式，但垫置物高度还没校准——请先到标定向导完成「垫置物高度校准」，或在工位设置里切回纯平面模式";
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::tuple<std::string, std::optional<double>, bool, std::optional<std::string>>> cases = {
      {"pad", 5.0, true, std::nullopt},      {"pad", 500.0, true, std::nullopt},
      {"pad", 40.0, true, std::nullopt},     {"pad", 4.99, false, refusal},
      {"pad", 500.01, false, refusal},       {"pad", 600.0, false, refusal},
      {"pad", nan, false, refusal},          {"pad", inf, false, refusal},
      {"pad", std::nullopt, false, refusal}, {"plane", 600.0, false, std::nullopt},
      {"plane", 40.0, false, std::nullopt},  {"Pad", std::nullopt, false, std::nullopt},
  };
  for (const auto& [mode, height, valid, message] : cases) {
    DimensioningSection s;
    s.support.mode = mode;
    s.support.pad_height_mm = height;
    EXPECT_EQ(pad_height_valid(s.support), valid) << mode << " " << height.value_or(-1);
    EXPECT_EQ(pad_not_calibrated_message(s), message) << mode << " " << height.value_or(-1);
  }
}

void put_script(const fs::path& folder) {
  fs::create_directories(folder);
  corvane::testing::write_file(folder / kSidecarScriptName, "print('{}')\n");
}

// Runs the test body in another working folder and returns to the old one.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  ~WorkingFolder() { fs::current_path(old_); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  fs::path old_;
};

TEST(SidecarScriptDir, ConfiguredFolderOrTheProgramsCandidates) {
  corvane::testing::TempDir dir;
  DimensioningSection s;
  s.sidecar_dir = "  /opt/helper dir \t";
  EXPECT_EQ(sidecar_script_dir(s, dir.path()), fs::path("/opt/helper dir"));  // trimmed, not checked

  s.sidecar_dir = "   ";
  const fs::path program = dir / "app" / "bin";
  fs::create_directories(program);
  EXPECT_EQ(sidecar_script_dir(s, program), std::nullopt);

  put_script(dir / "app" / "Resources" / "sidecar");
  EXPECT_EQ(sidecar_script_dir(s, program), dir / "app" / "Resources" / "sidecar");

  put_script(program / "resources" / "sidecar");
  EXPECT_EQ(sidecar_script_dir(s, program), program / "resources" / "sidecar");

  // A folder of the script's name is not the script.
  fs::create_directories(program / "sidecar" / kSidecarScriptName);
  EXPECT_EQ(sidecar_script_dir(s, program), program / "resources" / "sidecar");

  fs::remove(program / "sidecar" / kSidecarScriptName);
  put_script(program / "sidecar");
  EXPECT_EQ(sidecar_script_dir(s, program), program / "sidecar");

  s.sidecar_dir.reset();
  EXPECT_EQ(sidecar_script_dir(s, std::nullopt), std::nullopt);
}

TEST(SidecarScriptDir, TheWorkingFolderIsNeverSearched) {
  corvane::testing::TempDir dir;
  put_script(dir / "sidecar");
  put_script(dir / "corvane" / "sidecar");
  const fs::path program = dir / "bin";
  fs::create_directories(program);
  WorkingFolder in(dir.path());
  DimensioningSection s;
  EXPECT_EQ(sidecar_script_dir(s, program), std::nullopt);
  EXPECT_EQ(sidecar_script_dir(s, std::nullopt), std::nullopt);
}

TEST(SidecarScriptDir, ScriptPathFollowsLinksToRegularFiles) {
  corvane::testing::TempDir dir;
  put_script(dir / "real");
  fs::create_directories(dir / "linked");
  fs::create_symlink(dir / "real" / kSidecarScriptName, dir / "linked" / kSidecarScriptName);
  fs::create_directories(dir / "dangling");
  fs::create_symlink(dir / "nowhere.py", dir / "dangling" / kSidecarScriptName);
  fs::create_directories(dir / "to-folder");
  fs::create_symlink(dir / "real", dir / "to-folder" / kSidecarScriptName);

  EXPECT_EQ(sidecar_script_path({dir / "dangling", dir / "to-folder", dir / "linked", dir / "real"}), dir / "linked");
  EXPECT_EQ(sidecar_script_path({dir / "dangling", dir / "to-folder", dir / "missing"}), std::nullopt);
  EXPECT_EQ(sidecar_script_path({}), std::nullopt);
}

}  // namespace
