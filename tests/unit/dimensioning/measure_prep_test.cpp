/*
 * Puts tables of inputs and expected results through the rules that surround a measurement: the
 * helper's arguments, which capture files are kept, which frames of a two-camera station count,
 * how a support pad and a pallet are judged, and what the operator is told. The table loops build
 * their settings afresh, so one case does not affect the next, and the rule that depends on the
 * time gets it as an argument. The pruning tests work on the disk, in temporary folders with file
 * times set by hand. Many expected values sit close to a limit on either side, so a shifted limit
 * fails a case.
 */
#include "core/dimensioning/rules/measure_prep.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
using corvane::WallTime;
using corvane::config::DimensioningSection;
using corvane::records::dim::SidecarMeasurement;
using namespace corvane::dimensioning;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The two ends of the range, at which rounding stops instead of overflowing.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
const double kPrepNan = std::nan("");

// The text has the fewest digits that still read back as the same number, without an exponent:
// 1e-7 becomes 0.0000001 and 1e21 is written out with its 21 zeros. 1.0000000000000002 is the next
// double above 1, so one digit less would turn it into 1.
TEST(OptionNumberText, ShortestPlainDigits) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1"},
      {1e-7, "0.0000001"},
      {0.25, "0.25"},
      {-3.5, "-3.5"},
      {0.1, "0.1"},
      {0.0, "0"},
      {1e21, "1000000000000000000000"},
      {123456.789, "123456.789"},
      {1.0000000000000002, "1.0000000000000002"},
      {-0.000125, "-0.000125"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(option_number_text(value), text) << text;
  // The largest double is about 1.8e308, which takes 309 digits in plain notation, so the length
  // of the text must not be limited to that of usual numbers.
  EXPECT_EQ(option_number_text(std::numeric_limits<double>::max()).size(), 309u);
}

// Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3, where rounding to even would give 2
// and -2. NaN gives 0.
TEST(RoundHalfAway, NearestWithHalvesAwayFromZero) {
  // Values outside the 64-bit range stop at its ends, since converting them directly is undefined
  // in C++. 9223372036854775808.0 is 2^63, one more than the largest value, because a double
  // cannot hold 2^63 - 1; its negative is exactly the smallest value.
  const std::vector<std::pair<double, std::int64_t>> cases = {
      {0.4, 0},
      {0.5, 1},
      {-0.5, -1},
      {2.5, 3},
      {-2.5, -3},
      {1199.5, 1200},
      {1199.49, 1199},
      {kPrepNan, 0},
      {1e300, kI64Max},
      {-1e300, kI64Min},
      {9223372036854775808.0, kI64Max},
      {-9223372036854775808.0, kI64Min},
      {std::numeric_limits<double>::infinity(), kI64Max},
  };
  for (const auto& [value, rounded] : cases) EXPECT_EQ(round_half_away(value), rounded) << value;
}

// One capture setting and what must come of it. change edits a default section, so a case spells
// out what matters to it and leaves the rest at the defaults.
struct ArgsCase {
  const char* name;
  std::function<void(DimensioningSection&)> change;
  std::optional<CaptureSimulation> simulation;
  std::vector<std::string> args;  // empty: refused with `refusal`
  // Has a default so that accepted cases can leave it out.
  std::string refusal = {};
};

// The arguments are compared as a whole list, order included. Simulation replaces the source or
// adapter and adds scene and seed. It drops serial and address but keeps mount and rotation, so a
// simulated capture gets the same geometry options as a real one.
TEST(CaptureMeasureArgs, EveryModeWithAndWithoutSimulation) {
  // Both dual cases expect this text: a simulated capture gets no exception from the refusal.
  const std::string dual_refusal =
      "双机工位暂不支持真机一键采集：请用 dimensioning.measure_dual 传入两路点云（双路真机同步采集待第二台摄像头到货另行排）";
  const auto single = [](DimensioningSection& s) { s.camera_mode = "single"; };
  // The mode picks the helper command: single leads to capture, hiprec to capture-vendor with an
  // adapter name.
  const auto hiprec = [](DimensioningSection& s) { s.camera_mode = "hiprec", s.hiprec.adapter = "zivid"; };
  // A serial of blanks counts as not set, while one with visible characters is passed on
  // untouched, so " SN 01 " keeps its outer spaces. The mode is matched exactly: Single and an
  // empty mode are refused, and the refusal repeats the mode as given.
  const std::vector<ArgsCase> cases = {
      {"single, serial of spaces",
       [&](auto& s) { single(s), s.capture_serial = "   "; },
       std::nullopt,
       {"capture", "--source", "orbbec"}},
      {"single, serial untrimmed",
       [&](auto& s) { single(s), s.capture_serial = " SN 01 "; },
       std::nullopt,
       {"capture", "--source", "orbbec", "--serial", " SN 01 "}},
      {"single with mount",
       [&](auto& s) {
         single(s);
         // 1e-7 would get an exponent under common formatting; the list uses the same plain
         // notation as option_number_text.
         s.capture_mount = std::array<double, 9>{1, 0, 0, 0, 0.5, -0.25, 0, 1e-7, 1};
       },
       std::nullopt,
       {"capture", "--source", "orbbec", "--mount", "1,0,0,0,0.5,-0.25,0,0.0000001,1"}},
      {"single simulated",
       [&](auto& s) {
         single(s);
         // Set to show that it is left out: a synthetic source has no camera to select.
         s.capture_serial = "SN";
         s.capture_mount = std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
       },
       CaptureSimulation{"box", 42},
       {"capture", "--source", "synthetic", "--scene", "box", "--seed", "42", "--mount", "1,0,0,0,1,0,0,0,1"}},
      {"hiprec simulated with rotation",
       [&](auto& s) {
         hiprec(s);
         s.hiprec.address = "10.0.0.5";
         s.hiprec.rotation = std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
       },
       CaptureSimulation{"box", -3},
       {"capture-vendor", "--adapter", "simulated", "--simulate-scene", "box", "--seed", "-3", "--rotation",
        "1,0,0,0,1,0,0,0,1"}},
      {"hiprec camera",
       [&](auto& s) {
         hiprec(s);
         s.hiprec.address = "10.0.0.5";
         // A space and a tab count as blank too, so no --serial is expected.
         s.hiprec.serial = " \t";
         s.hiprec.translation = std::array<double, 3>{0, 0.25, 1.2};
       },
       std::nullopt,
       {"capture-vendor", "--adapter", "zivid", "--address", "10.0.0.5", "--translation", "0,0.25,1.2"}},
      {"hiprec camera with all options",
       [&](auto& s) {
         hiprec(s);
         s.hiprec.adapter = "gocator";
         // An empty address is skipped like an absent one, and the remaining options keep their
         // order: serial, rotation, translation.
         s.hiprec.address = "";
         s.hiprec.serial = "G-7 ";
         s.hiprec.rotation = std::array<double, 9>{0, -1, 0, 1, 0, 0, 0, 0, 1};
         s.hiprec.translation = std::array<double, 3>{0.1, 0.2, 0.3};
       },
       std::nullopt,
       {"capture-vendor", "--adapter", "gocator", "--serial", "G-7 ", "--rotation", "0,-1,0,1,0,0,0,0,1",
        "--translation", "0.1,0.2,0.3"}},
      {"dual", [](auto& s) { s.camera_mode = "dual_diag"; }, std::nullopt, {}, dual_refusal},
      {"dual simulated", [](auto& s) { s.camera_mode = "dual_diag"; }, CaptureSimulation{"box", 1}, {}, dual_refusal},
      {"capital S",
       [](auto& s) { s.camera_mode = "Single"; },
       std::nullopt,
       {},
       "未知 camera_mode Single：请检查 [dimensioning] 配置"},
      {"empty mode",
       [](auto& s) { s.camera_mode = ""; },
       CaptureSimulation{"box", 1},
       {},
       "未知 camera_mode ：请检查 [dimensioning] 配置"},
  };
  for (const auto& c : cases) {
    DimensioningSection s;
    c.change(s);
    const auto args = capture_measure_args(s, c.simulation);
    // An accepted list holds at least the command word, so an empty one can mark a refusal.
    if (c.args.empty()) {
      ASSERT_FALSE(args) << c.name;
      EXPECT_EQ(args.error().text, c.refusal) << c.name;
    } else {
      // The streamed text is evaluated on failure alone, so error() is not read from a good
      // result.
      ASSERT_TRUE(args) << c.name << ": " << args.error().text;
      EXPECT_EQ(*args, c.args) << c.name;
    }
  }
}

TEST(CapturesFolder, BesideTheQueueInTheConfigurationFolder) {
  // The argument is the configuration folder itself, and one fixed name is appended to it.
  EXPECT_EQ(captures_folder("/home/u/.config/QuilloryHub"),
            fs::path("/home/u/.config/QuilloryHub/dimensioning-captures"));
}

// Sets access and modification time alike, with nanoseconds because the pruning order is tested
// within one second. With link set, the time goes to the symbolic link itself; otherwise utimensat
// follows the link and changes its target. A failed ASSERT leaves this function, not the test that
// called it.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanos, bool link = false) {
  const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0), 0) << path;
}

// The iteration order of a folder is unspecified, so the names are sorted before a test compares
// them.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Starting at 100 keeps three digits for the 20 captures used here, so the order by name equals
// the order by number.
std::string capture_name(int i) { return "cap-" + std::to_string(100 + i) + ".npy"; }

// 20 captures written in scrambled order; capture i is modified at base + i seconds, except that
// captures 3 and 4 share a second and differ in nanoseconds.
void make_captures(const fs::path& folder) {
  constexpr std::int64_t kBase = 1'714'552'200;
  for (int k = 0; k < 20; ++k) {
    // 7 and 20 share no factor, so i takes each value from 0 to 19 once: 0, 7, 14, 1, 8 and so on.
    // The files are thus not created in the order of their times.
    const int i = (k * 7) % 20;
    corvane::testing::write_file(folder / capture_name(i), "npy");
    if (i == 3 || i == 4) {
      // Capture 3 is older by 100 ns; a comparison by whole seconds would see a tie.
      set_mtime(folder / capture_name(i), kBase + 3, i == 3 ? 100 : 200);
    } else {
      set_mtime(folder / capture_name(i), kBase + i, 0);
    }
  }
}

// With 20 captures and a count of 16 the four oldest go, 0 to 3. The cut runs between captures 3
// and 4, the pair within one second, so the result depends on the nanoseconds.
TEST(PruneCaptureFiles, DeletesTheOldestNpyFilesBeyondTheCount) {
  corvane::testing::TempDir dir;
  const fs::path folder = dir / "dimensioning-captures";
  fs::create_directories(folder);
  make_captures(folder);
  // Older than every capture, but not captures.
  for (const char* other : {"notes.txt", "cap-old.NPY", "cap-old.npy.tmp"}) {
    corvane::testing::write_file(folder / other, "x");
    // At 1000 s these would be the first to go if they counted. The extension is matched exactly
    // and at the end of the name, which leaves .NPY and .npy.tmp alone.
    set_mtime(folder / other, 1'000, 0);
  }

  prune_capture_files(folder, 16);
  std::vector<std::string> expected = {"cap-old.NPY", "cap-old.npy.tmp", "notes.txt"};
  for (int i = 4; i < 20; ++i) expected.push_back(capture_name(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(folder), expected);

  // At or below the count nothing goes.
  prune_capture_files(folder, 16);
  EXPECT_EQ(names_in(folder), expected);
  prune_capture_files(folder, 100);
  EXPECT_EQ(names_in(folder), expected);

  prune_capture_files(dir / "missing", 0);  // no folder: nothing to do
}

// Three entries compete for one place: the link at 1000 s, c.npy at 2000 s and d.npy at 3000 s, of
// which the newest stays. The folder b-folder.npy has the right extension and an old time, but it
// is neither deleted nor counted.
TEST(PruneCaptureFiles, UnlinksLinksAndLeavesFoldersAndTargets) {
  corvane::testing::TempDir dir;
  const fs::path folder = dir / "captures";
  fs::create_directories(folder);
  corvane::testing::write_file(dir / "precious.npy", "keep me");
  fs::create_symlink(dir / "precious.npy", folder / "a-link.npy");
  set_mtime(folder / "a-link.npy", 1'000, 0, /*link=*/true);
  // If the target's time were used, the link would be the newest entry and d.npy would be deleted
  // in its stead.
  set_mtime(dir / "precious.npy", 3'000'000'000, 0);  // the target is new; the link's own time counts
  fs::create_directories(folder / "b-folder.npy");
  set_mtime(folder / "b-folder.npy", 1'000, 0);
  corvane::testing::write_file(folder / "c.npy", "c");
  set_mtime(folder / "c.npy", 2'000, 0);
  corvane::testing::write_file(folder / "d.npy", "d");
  set_mtime(folder / "d.npy", 3'000, 0);

  prune_capture_files(folder, 1);
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"b-folder.npy", "d.npy"}));
  // Deleting a link must not reach through to the file it points to, which lies outside the
  // captures folder.
  EXPECT_EQ(corvane::testing::read_file(dir / "precious.npy"), "keep me");
}

// Calibrations and alignment of a two-camera station at kPrepNow.
const WallTime kPrepNow{1'714'552'200s};  // 2024-05-01T08:30:00Z

// The settings hold their times as text, so points in time relative to kPrepNow are written in RFC
// 3339 form.
std::string prep_utc_text(WallTime t) { return corvane::format_rfc3339(t, corvane::TimeForm::kOffset); }

// The condition a case wants for a calibration or an alignment; set_camera and set_alignment turn
// it into settings that are judged that way.
enum class State { kValid, kDue, kInvalid };

// Invalid is made by a scale of 0 with a recent date, due by a date 40 days back, beyond the 30
// valid days of the test, and valid by a date one day back. set_alignment places its own times
// around that one day, so the two have to be changed together.
void set_camera(corvane::config::CalibrationSection& c, State state) {
  c.scale = state == State::kInvalid ? 0.0 : 1.0;
  c.calibrated_at = prep_utc_text(state == State::kDue ? kPrepNow - 40 * 24h : kPrepNow - 24h);
}

void set_alignment(DimensioningSection& s, State state) {
  auto& d = s.dual_alignment;
  // Cleared first, so an invalid alignment is one without the values set below.
  d = {};
  if (state == State::kInvalid) return;
  // Identity rotations, plain shifts and a small residual make a complete alignment, so in the due
  // state the time alone is amiss.
  d.rotation_ba = std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
  d.translation_ba = std::array<double, 3>{0, 0, 0};
  d.rotation_station = std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
  d.translation_station = std::array<double, 3>{0, 0, 1};
  d.residual_mm = 1;
  // Due: made before the cameras' calibrations.
  d.aligned_at = prep_utc_text(state == State::kDue ? kPrepNow - 48h : kPrepNow - 12h);
}

// Calibrations are judged first, then the alignment, then the frames. If one camera alone is
// calibrated, it must have a frame itself, and a frame from the other does not help. With both
// calibrated and aligned, a missing frame leaves the other camera to measure alone. Without a
// valid alignment the primary camera measures, or the other one if the primary has no frame.
TEST(DualFramePlan, EveryBranch) {
  using Kind = DualFramePlan::Kind;
  struct Case {
    const char* name;
    State a, b, alignment;
    const char* primary;
    bool frame_a, frame_b;
    DualFramePlan plan;
  };
  // kBoth and kReject choose no single camera, so kA is a filler there, and the loop compares the
  // camera for kSingle alone.
  const auto both = DualFramePlan{Kind::kBoth, Camera::kA, ""};
  const auto single = [](Camera camera, const char* code) { return DualFramePlan{Kind::kSingle, camera, code}; };
  const auto reject = [](const char* code) { return DualFramePlan{Kind::kReject, Camera::kA, code}; };
  // Several cases set primary against the expected camera: with only A valid, a primary of b does
  // not count. The value is matched exactly, so a capital B selects camera A.
  const std::vector<Case> cases = {
      {"neither valid", State::kInvalid, State::kDue, State::kValid, "a", true, true, reject("calibration_not_valid")},
      {"both due", State::kDue, State::kDue, State::kValid, "a", true, true, reject("calibration_not_valid")},
      {"only A valid", State::kValid, State::kDue, State::kValid, "b", true, true,
       single(Camera::kA, "peer_calibration_not_valid")},
      {"only B valid", State::kDue, State::kValid, State::kValid, "a", true, true,
       single(Camera::kB, "peer_calibration_not_valid")},
      {"A due, B valid, only frame A", State::kDue, State::kValid, State::kValid, "a", true, false,
       reject("no_usable_frame")},
      {"A valid, B invalid, only frame B", State::kValid, State::kInvalid, State::kValid, "a", false, true,
       reject("no_usable_frame")},
      {"all valid, both frames", State::kValid, State::kValid, State::kValid, "a", true, true, both},
      {"all valid, only A", State::kValid, State::kValid, State::kValid, "b", true, false,
       single(Camera::kA, "peer_camera_missing")},
      {"all valid, only B", State::kValid, State::kValid, State::kValid, "a", false, true,
       single(Camera::kB, "peer_camera_missing")},
      {"all valid, no frames", State::kValid, State::kValid, State::kValid, "a", false, false, reject("no_frames")},
      {"alignment due, primary b, frame B missing", State::kValid, State::kValid, State::kDue, "b", true, false,
       single(Camera::kA, "primary_frame_missing")},
      {"alignment due, primary b, both frames", State::kValid, State::kValid, State::kDue, "b", true, true,
       single(Camera::kB, "alignment_not_valid")},
      {"alignment invalid, primary a", State::kValid, State::kValid, State::kInvalid, "a", true, true,
       single(Camera::kA, "alignment_not_valid")},
      {"primary B is not b", State::kValid, State::kValid, State::kInvalid, "B", true, true,
       single(Camera::kA, "alignment_not_valid")},
      {"alignment invalid, primary a, only B", State::kValid, State::kValid, State::kInvalid, "a", false, true,
       single(Camera::kB, "primary_frame_missing")},
      {"alignment invalid, no frames", State::kValid, State::kValid, State::kInvalid, "b", false, false,
       reject("no_usable_frame")},
  };
  for (const auto& c : cases) {
    DimensioningSection s;
    // The limit that makes a calibration of 40 days due and one of a day valid.
    s.valid_days = 30;
    s.primary_camera = c.primary;
    set_camera(s.calibration, c.a);
    set_camera(s.calibration_b, c.b);
    set_alignment(s, c.alignment);
    const DualFramePlan plan = dual_frame_reject_codes(s, kPrepNow, c.frame_a, c.frame_b);
    EXPECT_EQ(plan.kind, c.plan.kind) << c.name;
    EXPECT_EQ(plan.code, c.plan.code) << c.name;
    if (plan.kind == Kind::kSingle) EXPECT_EQ(plan.camera, c.plan.camera) << c.name;
  }
}

TEST(PadCheck, ConfirmedWarnDriftOrUnverified) {
  struct Case {
    const char* name;
    json diagnostics;
    SupportCheck expected;
  };
  // Takes json instead of double so that a case can put a null or a text in place of a number.
  // Those, like NaN and infinity, have to end as unverified, neither as confirmed nor as drift.
  const auto reading = [](json deviation, json tilt) {
    return json{{"pad_visible", true},
                {"pad_deviation_mm", deviation},
                {"pad_tilt_deg", tilt},
                {"pad_height_measured_mm", 40.2}};
  };
  // Tolerance 4 mm, stored tilt 1.0 degree.
  const std::vector<Case> cases = {
      {"-2.5 of 4", reading(-2.5, 1.0), SupportCheck::kDriftWarn},
      {"-2 of 4", reading(-2, 1.0), SupportCheck::kConfirmed},
      {"integers", reading(2, 1), SupportCheck::kConfirmed},
      {"at the tolerance", reading(4, 1.0), SupportCheck::kDriftWarn},
      {"above the tolerance", reading(-4.01, 1.0), SupportCheck::kDrift},
      {"tilt 0.5 off", reading(0, 0.5), SupportCheck::kConfirmed},
      {"tilt 1.5 off", reading(0, 2.5), SupportCheck::kDriftWarn},
      {"tilt 2.1 off", reading(0, -1.1), SupportCheck::kDrift},
      {"tilt 2 off", reading(0, 3.0), SupportCheck::kDriftWarn},
      {"pad_visible missing",
       [&] {
         // Starts from a reading that would be confirmed, so the one change made to it is what
         // leads to unverified.
         json d = reading(0, 1.0);
         d.erase("pad_visible");
         return d;
       }(),
       SupportCheck::kUnverified},
      {"pad_visible false",
       [&] {
         json d = reading(0, 1.0);
         d["pad_visible"] = false;
         return d;
       }(),
       SupportCheck::kUnverified},
      {"pad_visible as text",
       [&] {
         json d = reading(0, 1.0);
         // The text is not the boolean, and no conversion takes place.
         d["pad_visible"] = "true";
         return d;
       }(),
       SupportCheck::kUnverified},
      {"tilt missing",
       [&] {
         json d = reading(0, 1.0);
         d.erase("pad_tilt_deg");
         return d;
       }(),
       SupportCheck::kUnverified},
      {"tilt as text", reading(0, "1.0"), SupportCheck::kUnverified},
      {"tilt NaN", reading(0, kPrepNan), SupportCheck::kUnverified},
      {"deviation missing",
       [&] {
         json d = reading(0, 1.0);
         d.erase("pad_deviation_mm");
         return d;
       }(),
       SupportCheck::kUnverified},
      {"deviation null", reading(nullptr, 1.0), SupportCheck::kUnverified},
      {"deviation infinite", reading(std::numeric_limits<double>::infinity(), 1.0), SupportCheck::kUnverified},
      {"no diagnostics", json(nullptr), SupportCheck::kUnverified},
  };
  for (const auto& c : cases) {
    DimensioningSection s;
    s.support.mode = "pad";
    s.support.pad_height_mm = 40;
    s.support.pad_tilt_deg = 1.0;
    s.support.pad_deviation_tolerance_mm = 4;
    EXPECT_EQ(pad_check_fields(s, c.diagnostics), c.expected) << c.name;
  }

  // Without a stored tilt the baseline is 0; without a usable pad nothing is checked.
  DimensioningSection s;
  s.support.mode = "pad";
  s.support.pad_height_mm = 40;
  s.support.pad_deviation_tolerance_mm = 4;
  // 1.5 against a baseline of 0 is more than 1 off and warns; against the 1.0 of the table it
  // would be 0.5 off and confirmed.
  EXPECT_EQ(pad_check_fields(s, reading(0, 1.5)), SupportCheck::kDriftWarn);
  // 600 mm is too high for a usable pad, so the check is off. A reading of 99 would be drift if it
  // were looked at, which shows that the settings are judged before the diagnostics.
  s.support.pad_height_mm = 600;
  EXPECT_EQ(pad_check_fields(s, reading(99, 99)), SupportCheck::kNotChecked);
  s.support.pad_height_mm = 40;
  // The height is usable again, so now the mode is what switches the check off.
  s.support.mode = "plane";
  EXPECT_EQ(pad_check_fields(s, reading(99, 99)), SupportCheck::kNotChecked);
}

// Length and width are rounded first and then compared with 1200 and 1000; the larger excess
// counts, but not less than 0. So 1180 x 1010 gives 10, and 1200.4 x 1000.5 gives 1001 - 1000 = 1.
// If one side is missing there is no result, which differs from an overhang of 0.
TEST(PalletOverhang, LargestOfZeroAndTheRoundedExcess) {
  // A NaN length rounds to 0 and leaves the width to decide. 1e300 stops at the largest 64-bit
  // value before 1200 is taken off, hence kI64Max - 1200. -1e300 stops at the smallest, and taking
  // 1200 off that must not wrap round to a positive overhang.
  const std::vector<std::tuple<std::optional<double>, std::optional<double>, std::optional<std::int64_t>>> cases = {
      {1180, 1010, 10},
      {1180, 990, 0},
      {1180, std::nullopt, std::nullopt},
      {std::nullopt, 1010, std::nullopt},
      {1250.5, 990, 51},
      {1200.4, 1000.5, 1},
      {kPrepNan, 1010, 10},
      {1e300, 1, kI64Max - 1200},
      {-1e300, 1, 0},
  };
  for (const auto& [length, width, overhang] : cases) {
    DimensioningSection s;
    s.pallet_length_mm = 1200;
    s.pallet_width_mm = 1000;
    SidecarMeasurement m;
    m.length_mm = length;
    m.width_mm = width;
    EXPECT_EQ(pallet_overhang_mm(s, m), overhang) << length.value_or(-1) << " x " << width.value_or(-1);
  }
  // A negative pallet size cannot overflow the difference.
  DimensioningSection s;
  // Taking -5 off the largest value would go 5 beyond the range, so the result has to stop at
  // kI64Max.
  s.pallet_length_mm = -5;
  SidecarMeasurement m;
  m.length_mm = 1e300;
  m.width_mm = 1;
  EXPECT_EQ(pallet_overhang_mm(s, m), kI64Max);
}

// Codes are matched exactly: a capital letter or a trailing space already leads to the default
// text. The last three codes belong to plans that measure with one camera in the frame plan test,
// not to rejects, and they get the default as well.
TEST(RejectReasonMessage, EveryCodeAndTheDefault) {
  const std::string fallback = "未能测出，请调整摆放后重测";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no_frames", "两台摄像头都没有画面，未能测出——请检查摄像头连接后重测"},
      {"no_usable_frame", "能用的摄像头这一路没画面，未能测出——请检查摄像头连接后重测"},
      {"sync_failed", "两台摄像头没拍到同一时刻，物品或摄像头可能在动——请停稳后重测"},
      {"calibration_not_valid", "两台摄像头的标定都不合格，未能测出——请先完成标定向导再测"},
      {"alignment_not_valid", "双机对位已失效——请先重新对位再测"},
      {"too_few_points", "点云太少，未能测出——请确认物品已放进测量区，表面不要全透明或全黑"},
      {"low_confidence", "这次结果不可信，未记录——请调整摆放、擦净镜头后重测"},
      {"no_object_above_plane", "测量区里没测到物品——请把物品放进测量区再测"},
      {"insufficient_surface_returns", "表面回波不足，未能测出——深色吸光表面请换个角度，或垫浅色板再测"},
      {"hollow_footprint", "只测到边框、中间是空的，未能测出——请确认物品本体已放进测量区"},
      {"fragmented_returns", "回波太碎，未能测出——请调整摆放，避开强反光或透明面"},
      {"clustering_failed", "物品轮廓没分出来，未能测出——请让物品与周围杂物分开摆放再测"},
      {"board_not_found", "画面里没找到标定板——请把标定板放正、对准两台摄像头再试"},
      {"support_not_found",
       "没找到垫置物，或台面没在画面里——请确认垫置物在测量区内、台面也露在画面里，垫上不要放任何东西再试"},
      {"support_not_level", "垫置物顶面不平（相对台面倾斜超过 3°）——请把垫置物放平放稳再校准"},
      {"support_height_out_of_range", "测到的垫置物高度不在 5–500mm 范围内——请确认垫置物放对了再校准"},
      {"support_plane_drift",
       "垫置物的高度和校准时对不上了——垫置物可能被换过或挪动过，这次数没记录；请重新做「垫置物高度校准」再测"},
      {"No_frames", fallback},
      {"", fallback},
      {"no_frames ", fallback},
      {"peer_camera_missing", fallback},
      {"peer_calibration_not_valid", fallback},
      {"primary_frame_missing", fallback},
  };
  for (const auto& [code, message] : cases) EXPECT_EQ(reject_reason_message(code), message) << "'" << code << "'";
}

}  // namespace
