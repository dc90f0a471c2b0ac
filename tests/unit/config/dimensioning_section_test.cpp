/*
 * Checks the dimensioning section's defaults, TOML reading, writing and error messages, mostly
 * through the codec alone and finally through the configuration store. Root places the section
 * under its key, and the helpers read_ok, read_error and write_ok turn text into a section, an
 * error or text again. Expected output is compared with the shared golden text, and written text
 * is also parsed by Python's tomllib as a second opinion. Much of the coverage concerns the
 * difference between a missing table, an empty one and one given as an array, since these do not
 * yield the same values. The full_section sample feeds both the codec and the store round trips.
 */
#include "core/config/dimensioning_section.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/toml_codec.hpp"
#include "core/config/config_store.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/tomllib.hpp"
#include "tests/unit/config/dimensioning_golden.hpp"

namespace codec = corvane::codec;
using corvane::Result;
using corvane::SecretText;
using corvane::config::CalibrationSection;
using corvane::config::default_dimensioning_section;
using corvane::config::DimensioningSection;
using corvane::config::HiprecAcceptanceSection;

namespace dim_test {

// The dimensioning table at its place in a document, read and written through the codec alone.
struct Root {
  DimensioningSection dimensioning;
};
// Overload taking Tag<Root>, placed in Root's namespace so that argument-dependent lookup can find
// it. The field name given here is also the first part of the key paths in error messages, as in
// `dimensioning.valid_days`.
const codec::RecordInfo& describe(codec::Tag<Root>) {
  // Built on the first call and then reused, so the returned reference stays valid for the rest of
  // the program.
  static const codec::RecordInfo info =
      codec::record<Root>("Root", codec::kDefault).field("dimensioning", &Root::dimensioning);
  return info;
}

// Seals by reversing behind a prefix.
class TestSealer final : public codec::Sealer {
 public:
  bool is_sealed(std::string_view stored) const override { return stored.starts_with("sealed:"); }
  Result<std::string> seal(std::string_view plain) const override {
    return "sealed:" + std::string(plain.rbegin(), plain.rend());
  }
  Result<std::string> unseal(std::string_view sealed) const override {
    // Skips the seven characters of "sealed:". A shorter string would make substr throw, so
    // callers check is_sealed first.
    const std::string_view body = sealed.substr(7);
    return std::string(body.rbegin(), body.rend());
  }
};
const TestSealer kSealer;

// On failure this records the text and error, then returns a value-initialised section so the test
// can continue. Comparisons after such a failure say nothing about the reader.
DimensioningSection read_ok(const std::string& text) {
  auto root = codec::read_toml<Root>(text, &kSealer);
  EXPECT_TRUE(root) << text << "\n" << (root ? "" : root.error().text);
  return root ? root->dimensioning : DimensioningSection{};
}

// Returns "ok" when reading succeeds, so a case that wrongly parses shows up as an ordinary string
// mismatch against the expected message.
std::string read_error(const std::string& text) {
  auto root = codec::read_toml<Root>(text, &kSealer);
  return root ? "ok" : root.error().text;
}

// Writes with the test sealer, so device_token appears in sealed form. A failed write is recorded
// and gives an empty string.
std::string write_ok(const DimensioningSection& section) {
  auto text = codec::write_toml(Root{section}, &kSealer);
  EXPECT_TRUE(text) << (text ? "" : text.error().text);
  return text ? *text : std::string();
}

// tomllib must accept the text and see the values our reader sees; returns its view.
nlohmann::json python_view(const std::string& text) { return corvane::testing::expect_tomllib_agrees(text); }

const char* kDefaultText = config_test::kDefaultDimensioningText;

// Pins the defaults as literal values, independent of the golden text, so a changed default fails
// here by field.
TEST(DimensioningSection, DefaultValues) {
  const DimensioningSection d = default_dimensioning_section();
  EXPECT_FALSE(d.enabled);
  EXPECT_EQ(d.method, "static_top");
  EXPECT_EQ(d.python, "python3");
  EXPECT_EQ(d.camera_mode, "single");
  EXPECT_EQ(d.primary_camera, "a");
  EXPECT_EQ(d.confidence_threshold, 0.55);
  EXPECT_EQ(d.valid_days, 90);
  EXPECT_EQ(d.due_warn_days, 7);
  EXPECT_EQ(d.drift_tolerance_mm, 10.0);
  EXPECT_EQ(d.pallet_length_mm, 1200);
  EXPECT_EQ(d.pallet_width_mm, 1000);
  EXPECT_EQ(d.pallet_base_mm, 144);
  EXPECT_EQ(d.overhang_threshold_mm, 25);
  EXPECT_EQ(d.dual_residual_tolerance_mm, 10.0);
  // Each entry is true when its optional is unset. These keys have no default, and the writer
  // leaves them out rather than writing an empty value.
  for (bool absent :
       {!d.station_code, !d.scene_type, !d.device_id, !d.api_base, !d.device_token, !d.sidecar_dir, !d.height_limit_mm,
        !d.capture_cloud_path, !d.device_id_b, !d.roi_half_m, !d.capture_serial, !d.capture_mount}) {
    EXPECT_TRUE(absent);
  }
  // Scale 0.0 means uncalibrated. It belongs to the section's default and differs from the 1.0
  // that a calibration table without a scale key receives.
  EXPECT_EQ(d.calibration.scale, 0.0);
  EXPECT_EQ(d.calibration_b.scale, 0.0);
  EXPECT_EQ(d.dual_alignment, corvane::config::DualAlignmentSection{});
  EXPECT_EQ(d.support.mode, "plane");
  EXPECT_EQ(d.support.pad_deviation_tolerance_mm, 10.0);
  EXPECT_EQ(d.hiprec.adapter, "");
  EXPECT_EQ(d.hiprec.acceptance.status, "pending");
  // The nested defaults must match the standalone ones, so a section built on its own and one
  // inside the parent cannot drift apart.
  EXPECT_EQ(d.hiprec, corvane::config::default_hiprec_section_for_tests());
  EXPECT_EQ(d.dispatch, corvane::config::default_dim_dispatch_section_for_tests());
  EXPECT_FALSE(d.dispatch.csv_enabled || d.dispatch.serial_enabled || d.dispatch.wedge_enabled);
  EXPECT_TRUE(d.dispatch.wedge_enter);
  EXPECT_EQ(d.dispatch.csv_columns,
            (std::vector<std::string>{"measured_at", "subject_ref", "subject_code", "length_mm", "width_mm",
                                      "height_mm", "dim_volume_cm3", "weight_g", "station_code"}));
  EXPECT_EQ(d.dispatch.serial_template, "{L}x{W}x{H}mm {WEIGHT_KG}kg");
  EXPECT_EQ(d.dispatch.wedge_template, "{L}\t{W}\t{H}\t{WEIGHT_KG}");
  EXPECT_EQ(corvane::config::default_acceptance_status(), "pending");
  EXPECT_EQ(corvane::config::default_support_mode(), "plane");
}

TEST(DimensioningSection, MissingEmptyAndEmptyArrayReadAsTheDefault) {
  // An empty array is a section in positional form with every position missing, so it falls back
  // to the defaults just as an empty table does.
  for (const char* text : {"", "[dimensioning]\n", "dimensioning = []\n", "dimensioning = {}\n"}) {
    EXPECT_EQ(read_ok(text), default_dimensioning_section()) << text;
  }
}

TEST(DimensioningSection, DefaultGoldenText) {
  const std::string text = write_ok(default_dimensioning_section());
  // An exact comparison: key order, blank lines, float form such as 10.0 and array layout all
  // count. A new key or a moved one needs the golden text changed with it.
  EXPECT_EQ(text, kDefaultText);
  EXPECT_EQ(read_ok(text), default_dimensioning_section());
  const nlohmann::json view = python_view(text);
  // The view wraps each value as a pair of type name and content, so every step down needs [1] to
  // pass the type. The golden text holds the escape \t as two characters, while the parsed value
  // here has real tabs.
  EXPECT_EQ(view[1]["dimensioning"][1]["dispatch"][1]["wedge_template"],
            (nlohmann::json{"str", "{L}\t{W}\t{H}\t{WEIGHT_KG}"}));
  // The section has no keys by default but its header is still written, so tomllib sees an empty
  // table rather than a missing one.
  EXPECT_EQ(view[1]["dimensioning"][1]["dual_alignment"], (nlohmann::json{"table", nlohmann::json::object()}));
}

TEST(DimensioningSection, MissingCalibrationIsUncalibratedButEmptyOneHasScaleOne) {
  struct Case {
    const char* text;
    double scale_a;
    double scale_b;
  };
  const std::vector<Case> cases = {
      {"", 0.0, 0.0},
      {"[dimensioning.calibration]\n", 1.0, 0.0},
      {"[dimensioning]\ncalibration = []\n", 1.0, 0.0},
      {"[dimensioning.calibration]\ncalibrated_at = \"2024-05-01T08:30:00+00:00\"\n", 1.0, 0.0},
      {"[dimensioning.calibration_b]\nscale = 2\n", 0.0, 2.0},
      // A section array that ends before the calibration positions.
      {"dimensioning = [true, \"S-1\"]\n", 0.0, 0.0},
  };
  for (const auto& c : cases) {
    const DimensioningSection d = read_ok(c.text);
    EXPECT_EQ(d.calibration.scale, c.scale_a) << c.text;
    EXPECT_EQ(d.calibration_b.scale, c.scale_b) << c.text;
  }
}

TEST(DimensioningSection, FirstRunCalibrationsStayUncalibratedThroughSaveAndLoad) {
  // This works only because the writer puts out scale = 0.0 explicitly. A bare
  // [dimensioning.calibration] header would come back with scale 1.0 and turn an uncalibrated
  // station into a calibrated one.
  const DimensioningSection again = read_ok(write_ok(default_dimensioning_section()));
  EXPECT_EQ(again.calibration, corvane::config::uncalibrated_section());
  EXPECT_EQ(again.calibration_b, corvane::config::uncalibrated_section());
}

TEST(DimensioningSection, ReadErrorsNameKeyAndPlace) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and point at the value, not the key: in `valid_days = 90.0` the key takes
  // ten characters and ` = ` three, so the value is at column 14. For a list element the position
  // is that of the element, as with csv_columns[1] at column 28. Fixed-size arrays that are too
  // short are reported at their opening bracket. The messages are compared whole, so any rewording
  // needs changes here.
  const std::vector<Case> cases = {
      {"[dimensioning]\nvalid_days = 90.0\n",
       "invalid type: floating point `90.0`, expected i64 for key `dimensioning.valid_days` at line 2 column 14"},
      {"[dimensioning]\nheight_limit_mm = 1.5\n",
       "invalid type: floating point `1.5`, expected i64 for key `dimensioning.height_limit_mm` at line 2 column 19"},
      {"[dimensioning]\ncapture_mount = [1, 0, 0, 0, 1, 0, 0, 0]\n",
       "invalid length 8, expected an array of length 9 for key `dimensioning.capture_mount` at line 2 column 17"},
      {"[dimensioning]\nroi_half_m = [0.4]\n",
       "invalid length 1, expected an array of length 2 for key `dimensioning.roi_half_m` at line 2 column 14"},
      {"[dimensioning.dual_alignment]\nrotation_ba = [1, 0, 0, 0, 1, 0, 0, 0]\n",
       "invalid length 8, expected an array of length 9 for key `dimensioning.dual_alignment.rotation_ba` at line 2 "
       "column 15"},
      {"[dimensioning.calibration]\nblock_known_mm = [400, 300]\n",
       "invalid length 2, expected an array of length 3 for key `dimensioning.calibration.block_known_mm` at line 2 "
       "column 18"},
      {"[dimensioning.calibration]\ncalibrated_at = 2024-05-01T08:30:00Z\n",
       "invalid type: datetime, expected a string for key `dimensioning.calibration.calibrated_at` at line 2 column "
       "17"},
      {"[dimensioning.support]\npad_calibrated_at = 2024-05-01T08:30:00+00:00\n",
       "invalid type: datetime, expected a string for key `dimensioning.support.pad_calibrated_at` at line 2 column "
       "21"},
      {"[dimensioning]\nsupport = \"pad\"\n",
       "invalid type: string \"pad\", expected struct SupportSection for key `dimensioning.support` at line 2 column "
       "11"},
      {"[dimensioning]\ncalibration = 1\n",
       "invalid type: integer `1`, expected struct CalibrationSection for key `dimensioning.calibration` at line 2 "
       "column 15"},
      {"[dimensioning]\ndual_alignment = \"x\"\n",
       "invalid type: string \"x\", expected struct DualAlignmentSection for key `dimensioning.dual_alignment` at line "
       "2 column 18"},
      {"[dimensioning]\nhiprec = true\n",
       "invalid type: boolean `true`, expected struct HiprecSection for key `dimensioning.hiprec` at line 2 column 10"},
      {"[dimensioning]\ndispatch = 5\n",
       "invalid type: integer `5`, expected struct DimDispatchSection for key `dimensioning.dispatch` at line 2 "
       "column 12"},
      {"[dimensioning.dispatch]\ncsv_columns = [\"weight_g\", 1]\n",
       "invalid type: integer `1`, expected a string for key `dimensioning.dispatch.csv_columns[1]` at line 2 column "
       "28"},
      {"[dimensioning]\ndevice_token = 5\n",
       "invalid type: integer `5`, expected a string for key `dimensioning.device_token` at line 2 column 16"},
      {"dimensioning = \"on\"\n",
       "invalid type: string \"on\", expected struct DimensioningSection for key `dimensioning` at line 1 column 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(DimensioningSection, ReadsNumbersArraysAndTextsAsWritten) {
  // Mixes lenient input that must be accepted: a key in the wrong case, integers for float fields,
  // arrays with surplus elements, nan and -inf, blank strings and an empty list.
  const DimensioningSection d = read_ok(R"([dimensioning]
Method = "dual"
drift_tolerance_mm = 10
camera_mode = "Single"
capture_mount = [1, 0, 0, 0, 1, 0, 0, 0, 1, 99]
[dimensioning.calibration]
calibrated_at = "2024-05-01T08:30:00.250+00:00"
block_known_mm = [400, 300, 200, 100]
[dimensioning.dual_alignment]
rotation_ba = [1, 0, 0, 0, 1, 0, 0, 0, 1, 7]
[dimensioning.hiprec]
rotation = [1, 0, 0, 0, nan, 0, 0, 0, 1]
translation = [0.1, -inf, 0.3]
[dimensioning.support]
pad_label = ""
pad_deviation_tolerance_mm = 5
[dimensioning.dispatch]
csv_dir = "   "
csv_columns = []
)");
  // Keys are case-sensitive and unknown ones are ignored, so Method = "dual" has no effect and the
  // default stays.
  EXPECT_EQ(d.method, "static_top");
  EXPECT_EQ(d.drift_tolerance_mm, 10.0);
  // The reader does not normalise or check the text: "Single" is kept although the default is
  // spelled "single".
  EXPECT_EQ(d.camera_mode, "Single");
  // The tenth element, 99, is dropped. Only too few elements are an error; extra ones after the
  // ninth are ignored.
  EXPECT_EQ(d.capture_mount, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(d.calibration.calibrated_at, "2024-05-01T08:30:00.250+00:00");
  // The calibration table is present but has no scale key, hence 1.0 and not the uncalibrated 0.0.
  EXPECT_EQ(d.calibration.scale, 1.0);
  EXPECT_EQ(d.calibration.block_known_mm, (std::array<double, 3>{400.0, 300.0, 200.0}));
  EXPECT_EQ(d.dual_alignment.rotation_ba, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  ASSERT_TRUE(d.hiprec.rotation);
  EXPECT_TRUE(std::isnan((*d.hiprec.rotation)[4]));
  ASSERT_TRUE(d.hiprec.translation);
  EXPECT_EQ((*d.hiprec.translation)[1], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(d.support.pad_label, "");
  EXPECT_EQ(d.support.pad_deviation_tolerance_mm, 5.0);
  EXPECT_EQ(d.dispatch.csv_dir, "   ");
  // An explicit empty list is a value of its own and must not be replaced by the nine default
  // columns.
  EXPECT_TRUE(d.dispatch.csv_columns.empty());

  const std::string text = write_ok(d);
  // Ignored keys are not remembered, so an unknown key disappears from the file at the next write.
  EXPECT_EQ(text.find("Method"), std::string::npos);
  EXPECT_NE(text.find("csv_columns = []\n"), std::string::npos);
  EXPECT_NE(text.find("pad_label = \"\"\n"), std::string::npos);
  // Array elements are written one per line with four spaces of indentation, and the non-finite
  // values use TOML's own spellings.
  EXPECT_NE(text.find("    nan,\n"), std::string::npos);
  EXPECT_NE(text.find("    -inf,\n"), std::string::npos);
  const DimensioningSection again = read_ok(text);
  // NaN is unequal to itself, so hiprec cannot be compared as a whole after the round trip. Its
  // special values are checked one by one, and the other sections with ==.
  EXPECT_TRUE(std::isnan((*again.hiprec.rotation)[4]));
  EXPECT_EQ((*again.hiprec.translation)[1], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(again.calibration, d.calibration);
  EXPECT_EQ(again.dispatch, d.dispatch);
  EXPECT_EQ(again.support, d.support);
}

// In array form the values are matched to fields by position, in the order the record describes
// them. Trailing positions may be left out and keep their defaults, so reordering fields would
// change the meaning of such input.
TEST(DimensioningSection, SubSectionsGivenAsArrays) {
  const DimensioningSection d = read_ok(R"([dimensioning]
support = ["pad", 50]
dispatch = [true]
dual_alignment = ["2024-05-01T08:30:00+00:00", [1, 0, 0, 0, 1, 0, 0, 0, 1]]
hiprec = ["zivid", "10.0.0.5", "S-9", [1, 0, 0, 0, 1, 0, 0, 0, 1], [0, 0, 1.5], "ref-1", ["passed", "yesterday"]]
)");
  corvane::config::SupportSection support;
  support.mode = "pad";
  // The integer 50 in the second position lands in pad_height_mm as 50.0. The tolerance after it
  // keeps its default.
  support.pad_height_mm = 50.0;
  EXPECT_EQ(d.support, support);
  corvane::config::DimDispatchSection dispatch;
  // One element sets csv_enabled alone; templates, columns and the other switches must equal the
  // defaults.
  dispatch.csv_enabled = true;
  EXPECT_EQ(d.dispatch, dispatch);
  EXPECT_EQ(d.dual_alignment.aligned_at, "2024-05-01T08:30:00+00:00");
  EXPECT_TRUE(d.dual_alignment.rotation_ba);
  // The array stops after its second element, so the third field, translation_ba, stays unset.
  EXPECT_FALSE(d.dual_alignment.translation_ba);
  EXPECT_EQ(d.hiprec.adapter, "zivid");
  EXPECT_EQ(d.hiprec.address, "10.0.0.5");
  EXPECT_EQ(d.hiprec.serial, "S-9");
  EXPECT_EQ(d.hiprec.translation, (std::array<double, 3>{0, 0, 1.5}));
  EXPECT_EQ(d.hiprec.vendor_calib_ref, "ref-1");
  // The acceptance record is itself an array, nested in the seventh position of hiprec. Its two
  // elements fill status and checked_at, and checked_by stays unset.
  EXPECT_EQ(d.hiprec.acceptance.status, "passed");
  EXPECT_EQ(d.hiprec.acceptance.checked_at, "yesterday");
  EXPECT_FALSE(d.hiprec.acceptance.checked_by);
}

// Sample section for the round trips. Backslashes, quotes, tabs and Chinese text exercise escaping
// and UTF-8, and values such as wedge_enter = false differ from the default, so a key lost in
// writing would be noticed.
DimensioningSection full_section() {
  DimensioningSection d;
  d.enabled = true;
  d.station_code = "PK-07";
  d.scene_type = "dock";
  d.device_id = "cam-a";
  d.method = "static_top";
  d.api_base = "https://api.example.test/";
  d.device_token = SecretText("tok-123");
  d.python = "/opt/py/bin/python3";
  d.sidecar_dir = "/opt/sidecar";
  d.confidence_threshold = 0.7;
  d.valid_days = 30;
  d.due_warn_days = 3;
  d.drift_tolerance_mm = 4.5;
  d.height_limit_mm = 1800;
  d.capture_cloud_path = "C:\\clouds\\last.ply";
  // The braces fill members in declaration order. A member inserted in the middle of one of these
  // structs shifts the values after it, and where types are compatible the compiler will not
  // object.
  d.calibration = {"2024-05-01T08:30:00+00:00",        1.002, std::array<double, 3>{400, 300, 200}, 0.8,
                   "2024-06-01T08:30:00.123456+00:00", 1.1};
  d.camera_mode = "dual_diag";
  d.device_id_b = "cam-b";
  d.calibration_b.last_check_err_mm = 12.5;
  d.primary_camera = "b";
  d.roi_half_m = std::array<double, 2>{0.4, 0.3};
  d.dual_residual_tolerance_mm = 6;
  d.dual_alignment = {"2024-06-02T00:00:00+00:00",
                      std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1},
                      std::array<double, 3>{0.5, 0, 0},
                      std::array<double, 9>{0, 1, 0, 1, 0, 0, 0, 0, -1},
                      std::array<double, 3>{0, 0, 2.1},
                      3.25,
                      0.012};
  d.capture_serial = "SN-1";
  d.capture_mount = std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
  d.hiprec = {"gocator",
              "10.0.0.9",
              "G-1",
              std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1},
              std::array<double, 3>{0, 0, 1.2},
              "vendor/7",
              {"passed", "2024-06-03", "李工", 0.4, "第一次验收"}};
  d.support = {"pad", 120.0, 0.3, "2024-06-04T10:00:00+00:00", "blue pad", 8.0};
  d.dispatch = {true,          "/srv/csv", {"measured_at", "weight_g"}, true, "/dev/ttyUSB0", "{REF};{L}\"x\"", true,
                "{CODE}\t{W}", false};
  return d;
}

TEST(DimensioningSection, FullSectionRoundTripsWithSealedToken) {
  const DimensioningSection d = full_section();
  const std::string text = write_ok(d);
  // The plain token must be absent and its reversed form present: "tok-123" becomes
  // "sealed:321-kot". Either check alone would miss a token written in both forms or not written
  // at all.
  EXPECT_EQ(text.find("tok-123"), std::string::npos);
  EXPECT_NE(text.find("device_token = \"sealed:321-kot\"\n"), std::string::npos);
  EXPECT_EQ(read_ok(text), d);
  python_view(text);
  // Optional plain keys precede the sub-tables, which keep their order.
  const std::vector<std::string> in_order = {"\nheight_limit_mm = 1800\n",   "\nroi_half_m = [\n",
                                             "\ncapture_mount = [\n",        "[dimensioning.calibration]",
                                             "[dimensioning.calibration_b]", "[dimensioning.dual_alignment]",
                                             "[dimensioning.hiprec]",        "[dimensioning.hiprec.acceptance]",
                                             "[dimensioning.support]",       "[dimensioning.dispatch]"};
  std::size_t last = 0;
  for (const auto& marker : in_order) {
    const std::size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << marker;
    // Starting from 0 with a strict comparison requires every marker to come after the one before
    // it.
    EXPECT_GT(at, last) << marker;
    last = at;
  }
}

// Builds an expected record from its leading fields, leaving the rest absent. This keeps the case
// table short while a bare status still means that all four optional fields are unset.
HiprecAcceptanceSection acceptance(std::string status, std::optional<std::string> checked_at = {},
                                   std::optional<std::string> checked_by = {}, std::optional<double> max_err_mm = {},
                                   std::optional<std::string> note = {}) {
  return {std::move(status), std::move(checked_at), std::move(checked_by), max_err_mm, std::move(note)};
}

// The acceptance record: array form without a length check, table form with key defaults.
TEST(HiprecAcceptanceSection, ArrayAndTableForms) {
  // A non-empty error means that reading must fail with exactly that message, and expected is then
  // not looked at. Its default lets such cases leave it out.
  struct Case {
    std::string text;  // follows a [dimensioning.hiprec] header
    std::string error;
    HiprecAcceptanceSection expected = acceptance("pending");
  };
  const std::vector<Case> cases = {
      {"acceptance = []\n", "", acceptance("pending")},
      {"acceptance = [\"passed\"]\n", "", acceptance("passed")},
      {"acceptance = [\"passed\", \"2024-06-03\", \"li\", 0.4, \"ok\", { a = 1 }, true]\n",
       "",
       {"passed", "2024-06-03", "li", 0.4, "ok"}},
      {"acceptance = [\"passed\", 2024-06-03T08:00:00Z]\n",
       "invalid type: datetime, expected a string for key `dimensioning.hiprec.acceptance.checked_at` at line 2 "
       "column 25"},
      {"acceptance = [\"passed\", \"2024-06-03T08:00:00Z\"]\n", "", acceptance("passed", "2024-06-03T08:00:00Z")},
      {"acceptance = [\"failed\", \"a\", \"b\", 2]\n", "", acceptance("failed", "a", "b", 2.0)},
      {"acceptance = [\"failed\", \"a\", \"b\", \"2\"]\n",
       "invalid type: string \"2\", expected f64 for key `dimensioning.hiprec.acceptance.max_err_mm` at line 2 "
       "column 35"},
      {"acceptance = [5]\n",
       "invalid type: integer `5`, expected a string for key `dimensioning.hiprec.acceptance.status` at line 2 "
       "column 15"},
      {"acceptance = \"passed\"\n",
       "invalid type: string \"passed\", expected struct HiprecAcceptanceSection for key "
       "`dimensioning.hiprec.acceptance` at line 2 column 14"},
      {"[[dimensioning.hiprec.acceptance]]\nstatus = \"passed\"\n",
       "invalid type: map, expected a string for key `dimensioning.hiprec.acceptance.status` at line 2 column 1"},
      {"acceptance = { status = \"Passed\" }\n", "", acceptance("Passed")},
      {"acceptance = { status = \" passed\", max_err_mm = nan }\n", "",
       acceptance(" passed", {}, {}, std::numeric_limits<double>::quiet_NaN())},
      {"[dimensioning.hiprec.acceptance]\nchecked_by = \"li\"\n", "", acceptance("pending", {}, "li")},
      {"[dimensioning.hiprec.acceptance]\nnote = \"\"\nunknown = [1, \"x\"]\nmax_err_mm = 3\n", "",
       acceptance("pending", {}, {}, 3.0, "")},
      {"[dimensioning.hiprec.acceptance]\nchecked_at = 2024-06-03\n",
       "invalid type: datetime, expected a string for key `dimensioning.hiprec.acceptance.checked_at` at line 3 "
       "column 14"},
  };
  for (const auto& c : cases) {
    const std::string text = "[dimensioning.hiprec]\n" + c.text;
    // Read without a sealer, which is enough because none of these texts contains a device_token.
    auto root = codec::read_toml<Root>(text);
    if (!c.error.empty()) {
      EXPECT_EQ(root ? "ok" : root.error().text, c.error) << text;
      continue;
    }
    ASSERT_TRUE(root) << text << "\n" << root.error().text;
    const HiprecAcceptanceSection& got = root->dimensioning.hiprec.acceptance;
    // A record holding NaN never equals another, so this case checks status and max_err_mm
    // separately instead of using ==.
    if (c.expected.max_err_mm && std::isnan(*c.expected.max_err_mm)) {
      ASSERT_TRUE(got.max_err_mm) << text;
      EXPECT_TRUE(std::isnan(*got.max_err_mm)) << text;
      EXPECT_EQ(got.status, c.expected.status) << text;
      continue;
    }
    EXPECT_EQ(got, c.expected) << text;
  }
}

TEST(HiprecAcceptanceSection, WrittenWithoutAbsentKeys) {
  DimensioningSection d;
  d.hiprec.acceptance = {"passed", "2024-06-03T08:00:00+00:00", std::nullopt, 0.8, std::nullopt};
  const std::string text = write_ok(d);
  // Matching one unbroken block is what proves the absence: a checked_by or note line between
  // these keys, or before the next header, would break the match.
  EXPECT_NE(text.find("[dimensioning.hiprec.acceptance]\n"
                      "status = \"passed\"\n"
                      "checked_at = \"2024-06-03T08:00:00+00:00\"\n"
                      "max_err_mm = 0.8\n"
                      "\n[dimensioning.support]\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(read_ok(text).hiprec.acceptance, d.hiprec.acceptance);
}

// The section at its place in config.toml, through the store.
TEST(DimensioningSection, SavedAndLoadedThroughTheStore) {
  // Must come before the overrides, whose paths are built from it. With all three variables
  // redirected, the store cannot reach the configuration of the user who runs the tests.
  corvane::testing::TempDir temp;
  corvane::testing::ScopedEnv appdata("APPDATA", (temp / "appdata").c_str());
  corvane::testing::ScopedEnv xdg("XDG_CONFIG_HOME", (temp / "xdg").c_str());
  corvane::testing::ScopedEnv home("HOME", (temp / "home").c_str());
  const auto file = temp / "appdata" / "QuilloryHub" / "config.toml";

  // No file exists yet, so this load creates one, and the next lines check both the returned
  // defaults and the text on disk.
  auto first = corvane::config::load_config(&kSealer);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->dimensioning, default_dimensioning_section());
  EXPECT_NE(corvane::testing::read_file(file).find("\n[dimensioning.calibration]\nscale = 0.0\n"), std::string::npos);

  // Starts from the loaded configuration so that its generated identifiers stay in place and only
  // the dimensioning section changes.
  corvane::config::HubConfig config = *first;
  config.dimensioning = full_section();
  ASSERT_TRUE(corvane::config::save_config(config, &kSealer));
  EXPECT_EQ(corvane::testing::read_file(file).find("tok-123"), std::string::npos);
  auto back = corvane::config::load_config(&kSealer);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->dimensioning, config.dimensioning);
  // Compares the whole configuration, so damage to the other sections caused by saving this one
  // would also be seen.
  EXPECT_EQ(*back, config);

  // Replaces the saved file directly, bypassing the store, to give the loader a section it must
  // refuse.
  corvane::testing::write_file(file, "[dimensioning]\nroi_half_m = [0.4]\n");
  auto refused = corvane::config::load_config(&kSealer);
  ASSERT_FALSE(refused);
  // The store puts its parse prefix before the codec's message and leaves that message, including
  // key and position, unchanged.
  EXPECT_EQ(
      refused.error().text,
      "解析配置失败: invalid length 1, expected an array of length 2 for key `dimensioning.roi_half_m` at line 2 column 14");
}

}  // namespace dim_test
