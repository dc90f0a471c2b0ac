/*
 * Checks the functions that turn a JSON result into stored settings, plus the comparison of fused
 * errors with those of the single cameras. The writer tests share one pattern: a good result is
 * built, the table row changes it, the writer runs on a section that already holds older values,
 * and the section is compared as a whole with an expected one. A refused result must therefore
 * leave the section as it was, and a partly usable one may change just the fields its row names.
 */
#include "core/dimensioning/jobs/calibration_store.hpp"

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using corvane::config::CalibrationSection;
using corvane::config::DimensioningSection;
using corvane::config::DualAlignmentSection;
using corvane::config::SupportSection;
using namespace corvane::dimensioning;
using nlohmann::json;

namespace {

// Differs from the older stamps in the prepared sections, so a stamp that was not renewed shows up
// in the comparison.
constexpr const char* kTime = "2024-05-01T08:30:00+00:00";
// Used for inputs alone, because NaN is unequal to itself and an expected section holding it could
// not match.
const double kNan = std::nan("");

CalibrationSection earlier_calibration() {
  CalibrationSection c;
  c.calibrated_at = "2024-01-01T00:00:00+00:00";
  c.scale = 0.9;
  c.block_known_mm = std::array<double, 3>{1, 2, 3};
  c.last_calibration_err_mm = 0.5;
  c.last_check_at = "2024-02-01T00:00:00+00:00";
  c.last_check_err_mm = 0.4;
  return c;
}

// max_err_before_mm is 3.1 and max_err_after_mm 0.8, so storing the wrong one fails the test.
json calibration_result() {
  return {{"calibrated", true},       {"check_only", false},     {"scale", 1.002},
          {"max_err_before_mm", 3.1}, {"max_err_after_mm", 0.8}, {"known_mm", {300, 200, 150}}};
}

// Two gates are tested. A finite max_err_after_mm lets the check time and check error through; the
// calibration fields also need calibrated to be the boolean true and scale to be finite and above
// zero.
TEST(WriteCalibrationSection, StoresCheckAlwaysAndCalibrationWhenUsable) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool changed;
    std::function<void(CalibrationSection&)> expected;  // applied to the earlier section
  };
  const auto check_only = [](CalibrationSection& c) {
    c.last_check_at = kTime;
    c.last_check_err_mm = 0.8;
  };
  const auto all_six = [](CalibrationSection& c) {
    c.last_check_at = kTime;
    c.last_check_err_mm = 0.8;
    c.scale = 1.002;
    c.calibrated_at = kTime;
    c.last_calibration_err_mm = 0.8;
    c.block_known_mm = std::array<double, 3>{300, 200, 150};
  };
  // The block size is the one part that can fail alone. With two numbers or no known_mm the old
  // {1, 2, 3} stays while the rest is stored, but {100, "x", 50} is stored as {100, 0, 50}: three
  // entries are enough and a text entry counts as 0.
  const std::vector<Case> cases = {
      {"calibration", [](json&) {}, true, all_six},
      {"check run", [](json& r) { r["calibrated"] = false; }, true, check_only},
      {"calibrated as text", [](json& r) { r["calibrated"] = "true"; }, true, check_only},
      {"no max_err_after_mm", [](json& r) { r.erase("max_err_after_mm"); }, false, [](auto&) {}},
      {"max_err_after_mm as text", [](json& r) { r["max_err_after_mm"] = "0.8"; }, false, [](auto&) {}},
      {"max_err_after_mm NaN", [](json& r) { r["max_err_after_mm"] = kNan; }, false, [](auto&) {}},
      {"scale 0", [](json& r) { r["scale"] = 0; }, true, check_only},
      {"scale -1", [](json& r) { r["scale"] = -1; }, true, check_only},
      {"scale null", [](json& r) { r["scale"] = nullptr; }, true, check_only},
      {"scale infinite", [](json& r) { r["scale"] = std::numeric_limits<double>::infinity(); }, true, check_only},
      {"known_mm of two", [](json& r) { r["known_mm"] = {300, 200}; }, true,
       [&](CalibrationSection& c) { all_six(c), c.block_known_mm = std::array<double, 3>{1, 2, 3}; }},
      {"known_mm missing", [](json& r) { r.erase("known_mm"); }, true,
       [&](CalibrationSection& c) { all_six(c), c.block_known_mm = std::array<double, 3>{1, 2, 3}; }},
      {"known_mm [100, \"x\", 50]", [](json& r) { r["known_mm"] = {100, "x", 50}; }, true,
       [&](CalibrationSection& c) { all_six(c), c.block_known_mm = std::array<double, 3>{100, 0, 50}; }},
      {"integers as doubles", [](json& r) { r["max_err_after_mm"] = 1, r["scale"] = 2; }, true,
       [&](CalibrationSection& c) {
         // JSON integers count as numbers: 1 and 2 arrive as 1.0 and 2.0 on top of the usual six
         // fields.
         all_six(c);
         c.last_check_err_mm = 1.0, c.last_calibration_err_mm = 1.0, c.scale = 2.0;
       }},
      {"not an object", [](json& r) { r = json::array({0.8}); }, false, [](auto&) {}},
  };
  for (const auto& c : cases) {
    json result = calibration_result();
    c.change(result);
    CalibrationSection section = earlier_calibration();
    EXPECT_EQ(write_calibration_section(section, result, kTime), c.changed) << c.name;
    CalibrationSection expected = earlier_calibration();
    c.expected(expected);
    // Compares the untouched fields too, which catches a writer that stores half of a refused
    // result.
    EXPECT_EQ(section, expected) << c.name;
  }
}

// The nine values 0.1 to 0.9 all differ, so a wrong order is noticed. They form no real rotation,
// yet the complete row stores them: count, type and finiteness are tested, not orthogonality.
json alignment_result() {
  return {{"aligned", true},
          {"residual_mm", 1.5},
          {"rotation_ba_flat", {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9}},
          {"translation_ba", {0.01, 0.02, 0.03}},
          {"rotation_station_flat", {1, 0, 0, 0, 1, 0, 0, 0, 1}},
          {"translation_station", {0, 0, 1.2}},
          {"board_height_m", 0.75},
          {"per_position_err_mm", {1.0, 1.2, 1.4}}};
}

// Old matrices filled with 9 and 8 stand out from new ones, and the tolerance of 2.0 sits outside
// dual_alignment, so it has to survive a store.
DimensioningSection aligned_before() {
  DimensioningSection s;
  s.dual_residual_tolerance_mm = 2.0;
  auto& d = s.dual_alignment;
  d.aligned_at = "2024-01-01T00:00:00+00:00";
  d.rotation_ba = std::array<double, 9>{9, 9, 9, 9, 9, 9, 9, 9, 9};
  d.translation_ba = std::array<double, 3>{9, 9, 9};
  d.rotation_station = std::array<double, 9>{8, 8, 8, 8, 8, 8, 8, 8, 8};
  d.translation_station = std::array<double, 3>{8, 8, 8};
  d.residual_mm = 1.9;
  // An old height has to be present, or the rows that expect it to be removed would prove nothing.
  d.board_height_m = 0.5;
  return s;
}

// Mirrors alignment_result() field by field; a change to one needs the same change in the other.
// per_position_err_mm has no place in it.
DualAlignmentSection stored_alignment() {
  DualAlignmentSection d;
  d.aligned_at = kTime;
  d.rotation_ba = std::array<double, 9>{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
  d.translation_ba = std::array<double, 3>{0.01, 0.02, 0.03};
  d.rotation_station = std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
  d.translation_station = std::array<double, 3>{0, 0, 1.2};
  d.residual_mm = 1.5;
  d.board_height_m = 0.75;
  return d;
}

TEST(WriteDualAlignment, StoresOnlyACompleteAlignmentWithinTheTolerance) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::optional<std::function<void(DualAlignmentSection&)>> stored;  // none: refused
  };
  const auto as_is = [](DualAlignmentSection&) {};
  // The limit is inclusive: with a tolerance of 2.0 a residual of 2.0 is stored and 2.001 refused.
  // The board height is the optional part, and a missing or textual one clears the old 0.5 instead
  // of refusing the alignment.
  const std::vector<Case> cases = {
      {"complete", [](json&) {}, as_is},
      {"residual at the tolerance", [](json& r) { r["residual_mm"] = 2.0; },
       [](DualAlignmentSection& d) { d.residual_mm = 2.0; }},
      {"residual above", [](json& r) { r["residual_mm"] = 2.001; }, std::nullopt},
      {"residual NaN", [](json& r) { r["residual_mm"] = kNan; }, std::nullopt},
      {"residual missing", [](json& r) { r.erase("residual_mm"); }, std::nullopt},
      {"not aligned", [](json& r) { r["aligned"] = false; }, std::nullopt},
      {"aligned missing", [](json& r) { r.erase("aligned"); }, std::nullopt},
      {"aligned as 1", [](json& r) { r["aligned"] = 1; }, std::nullopt},
      {"no board height: removed", [](json& r) { r.erase("board_height_m"); },
       [](DualAlignmentSection& d) { d.board_height_m.reset(); }},
      {"board height as text: removed", [](json& r) { r["board_height_m"] = "0.75"; },
       [](DualAlignmentSection& d) { d.board_height_m.reset(); }},
      {"eight-number rotation", [](json& r) { r["rotation_ba_flat"] = {1, 0, 0, 0, 1, 0, 0, 0}; }, std::nullopt},
      {"ten-number rotation", [](json& r) { r["rotation_station_flat"] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0}; },
       std::nullopt},
      {"rotation as rows", [](json& r) { r["rotation_ba_flat"] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}; }, std::nullopt},
      {"rotation with text", [](json& r) { r["rotation_station_flat"][4] = "1"; }, std::nullopt},
      {"rotation with NaN", [](json& r) { r["rotation_ba_flat"][8] = kNan; }, std::nullopt},
      {"translation of four", [](json& r) { r["translation_ba"] = {0, 0, 0, 0}; }, std::nullopt},
      {"translation_station missing", [](json& r) { r.erase("translation_station"); }, std::nullopt},
      {"translation infinite", [](json& r) { r["translation_station"][2] = std::numeric_limits<double>::infinity(); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    json result = alignment_result();
    c.change(result);
    DimensioningSection section = aligned_before();
    const bool changed = write_dual_alignment(section, result, kTime);
    EXPECT_EQ(changed, c.stored.has_value()) << c.name;
    DimensioningSection expected = aligned_before();
    if (c.stored) {
      expected.dual_alignment = stored_alignment();
      (*c.stored)(expected.dual_alignment);
    }
    EXPECT_EQ(section, expected) << c.name;
  }
}

// A short list, a text, a missing key and a result that is no object give nullopt rather than an
// exception.
TEST(ReadFlatMatrix, NineFiniteNumbersInTheirOrder) {
  const json result = {{"m", {1, 2.5, -3, 4, 5, 6, 7, 8, 9}}, {"short", {1, 2}}, {"text", "1,2,3"}};
  EXPECT_EQ(read_flat_matrix(result, "m"), (std::array<double, 9>{1, 2.5, -3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(read_flat_matrix(result, "short"), std::nullopt);
  EXPECT_EQ(read_flat_matrix(result, "text"), std::nullopt);
  EXPECT_EQ(read_flat_matrix(result, "missing"), std::nullopt);
  EXPECT_EQ(read_flat_matrix(json::array(), "m"), std::nullopt);
}

TEST(WritePadCalibration, StoresAPadFromFiveTo500Millimetres) {
  struct Case {
    const char* name;
    json result;
    std::optional<std::function<void(SupportSection&)>> stored;  // applied after the common stored values
  };
  // Entries of extra replace the defaults, and a null entry deletes its key: pad(5,
  // {{"pad_tilt_deg", nullptr}}) gives a result without a tilt.
  const auto pad = [](double height, json extra) {
    json r = {{"calibrated", true}, {"pad_height_mm", height}, {"pad_tilt_deg", 0.4}, {"pad_label", " Blue "}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (it->is_null()) {
        r.erase(it.key());
      } else {
        r[it.key()] = *it;
      }
    }
    return r;
  };
  // Both ends of the range count: 5 and 500 are stored, 4.99 and 500.01 refused. An unusable tilt
  // or label is no reason to refuse; it clears the old one.
  const std::vector<Case> cases = {
      {"height 5", pad(5, json::object()), [](SupportSection&) {}},
      {"height 500", pad(500, json::object()), [](SupportSection& s) { s.pad_height_mm = 500; }},
      {"height 4.99", pad(4.99, json::object()), std::nullopt},
      {"height 500.01", pad(500.01, json::object()), std::nullopt},
      {"height NaN", pad(kNan, json::object()), std::nullopt},
      {"height missing", pad(5, {{"pad_height_mm", nullptr}}), std::nullopt},
      {"not calibrated", pad(5, {{"calibrated", false}}), std::nullopt},
      {"label of spaces", pad(5, {{"pad_label", "  "}}), [](SupportSection& s) { s.pad_label.reset(); }},
      {"label not a text", pad(5, {{"pad_label", 7}}), [](SupportSection& s) { s.pad_label.reset(); }},
      {"no label", pad(5, {{"pad_label", nullptr}}), [](SupportSection& s) { s.pad_label.reset(); }},
      {"tilt NaN", pad(5, {{"pad_tilt_deg", kNan}}), [](SupportSection& s) { s.pad_tilt_deg.reset(); }},
      {"tilt infinite", pad(5, {{"pad_tilt_deg", std::numeric_limits<double>::infinity()}}),
       [](SupportSection& s) { s.pad_tilt_deg.reset(); }},
      {"no tilt", pad(5, {{"pad_tilt_deg", nullptr}}), [](SupportSection& s) { s.pad_tilt_deg.reset(); }},
  };
  for (const auto& c : cases) {
    DimensioningSection section;
    section.support.mode = "plane";
    section.support.pad_height_mm = 80;
    section.support.pad_tilt_deg = 0.3;
    section.support.pad_label = "old";
    section.support.pad_calibrated_at = "2024-01-01T00:00:00+00:00";
    // Not part of a pad result, so 7 must still be there after a store.
    section.support.pad_deviation_tolerance_mm = 7;
    const DimensioningSection before = section;

    EXPECT_EQ(write_pad_calibration(section, c.result, kTime), c.stored.has_value()) << c.name;
    DimensioningSection expected = before;
    if (c.stored) {
      expected.support.mode = "pad";
      expected.support.pad_height_mm = 5;
      expected.support.pad_tilt_deg = 0.4;
      expected.support.pad_calibrated_at = kTime;
      expected.support.pad_label = "Blue";
      (*c.stored)(expected.support);
    }
    EXPECT_EQ(section, expected) << c.name;
  }
}

TEST(FusionNotWorse, EachSideWithinTwoMillimetresOfTheBetterCamera) {
  using Errors = std::optional<std::vector<double>>;
  struct Case {
    const char* name;
    std::vector<double> fused;
    Errors a;
    Errors b;
    bool expected;
  };
  // The limit of a side is the smaller camera error plus 2.0: errors 1.0 and 0.5 allow 2.5, so 3.0
  // fails. Sides beyond a camera's list have no error from it, so with A = {1.0} the 50.0 values
  // pass unchecked. With A absent and B = {0.5, 4.0} the second limit is 6.0 and 6.5 fails. NaN is
  // not symmetric: in B beside a valid A it is ignored, in A alone it fails the side.
  const std::vector<Case> cases = {
      {"3.0 against 0.5", {3.0}, std::vector{1.0}, std::vector{0.5}, false},
      {"2.5 against 0.5", {2.5}, std::vector{1.0}, std::vector{0.5}, true},
      {"equal to the margin", {3.0}, std::vector{1.0}, std::nullopt, true},
      {"B absent, A shorter", {2.9, 50.0, 50.0}, std::vector{1.0}, std::nullopt, true},
      {"A absent, B longer", {1.0, 6.5}, std::nullopt, std::vector{0.5, 4.0}, false},
      {"B longer than A", {1.0, 5.9}, std::vector{0.5}, std::vector{0.2, 4.0}, true},
      {"NaN fused", {kNan}, std::vector{1.0}, std::nullopt, false},
      {"NaN fused without cameras", {kNan}, std::nullopt, std::nullopt, true},
      {"NaN of B counts as absent", {2.9}, std::vector{1.0}, std::vector{kNan}, true},
      {"NaN of A alone fails", {0.1}, std::vector{kNan}, std::nullopt, false},
      {"first failing side decides", {1.0, 9.0, 1.0}, std::vector{1.0, 1.0, 1.0}, std::vector{1.0, 1.0, 1.0}, false},
      {"empty fused", {}, std::vector{1.0}, std::vector{1.0}, true},
      {"no cameras", {100.0}, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(fusion_not_worse(c.fused, c.a, c.b), c.expected) << c.name;
}

}  // namespace
