/*
 * Checks the rules that decide whether a camera's calibration is valid, due or invalid, when a
 * warning is shown, and which facts still have to be reported to the cloud. It also covers the
 * choice of the API base and the id of a pad baseline. The tests are mostly tables whose rows
 * change a good base setup, so a wrong result points at that change. Validity takes the current
 * time as an argument and gets a fixed one here, so no result depends on the day of the run. Facts
 * are built per camera, given a device id and compared with the sync state; one test takes them
 * through a real file.
 */
#include "core/dimensioning/rules/calibration_state.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"
#include "core/records/dim_station_state.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
using corvane::WallTime;
using corvane::config::CalibrationSection;
using corvane::config::DimensioningSection;
using corvane::config::HubConfig;
using namespace corvane::dimensioning;

namespace {

// The two limits are used as day counts, to show that the date arithmetic copes with values whose
// sum or difference does not fit in 64 bits.
constexpr std::int64_t kCalI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kCalI64Min = std::numeric_limits<std::int64_t>::min();
const WallTime kNow{1'714'552'200s};  // 2024-05-01T08:30:00Z

std::string utc_text(WallTime time) { return corvane::format_rfc3339(time, corvane::TimeForm::kOffset); }

// Sets what a valid camera needs, a readable time and a scale above zero, and leaves both error
// fields at their defaults. A section without these two values is invalid.
CalibrationSection calibrated(std::optional<std::string> at) {
  CalibrationSection c;
  c.calibrated_at = std::move(at);
  c.scale = 1.0;
  return c;
}

// With these values a calibration is valid up to 30 whole days, warns from day 24 and is due from
// day 31. A check error of exactly 10 mm still passes.
DimensioningSection section_30_days() {
  DimensioningSection s;
  s.valid_days = 30;
  s.due_warn_days = 7;
  s.drift_tolerance_mm = 10.0;
  return s;
}

// Fails the test on unreadable text but still returns a null value, since a fatal check cannot be
// used in a function that returns something.
nlohmann::json parsed(const std::string& text) {
  auto value = corvane::codec::parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : nlohmann::json();
}

struct ValidityCase {
  const char* name;
  std::function<void(CalibrationSection&)> change;
  Validity expected;
};

TEST(CalibrationValidity, JudgesEachCameraOnScaleCheckErrorAndAge) {
  // Age counts in whole days and must exceed valid_days: 30 days 23 hours is 30, which is not over
  // 30, while 31 days is. Invalid wins over due, as the last row shows. Only the check error is
  // held against the tolerance; the calibration error is not. NaN passes because it does not
  // compare as zero or below.
  const std::vector<ValidityCase> cases = {
      {"30 days 23 hours", [](auto& c) { c.calibrated_at = utc_text(kNow - 30 * 24h - 23h); }, Validity::kValid},
      {"exactly 31 days", [](auto& c) { c.calibrated_at = utc_text(kNow - 31 * 24h); }, Validity::kDue},
      {"a day in the future", [](auto& c) { c.calibrated_at = utc_text(kNow + 24h); }, Validity::kValid},
      // 31 days 6.5 hours on the UTC instant; read as UTC the clock reading would be under 31 days.
      {"offset east of UTC", [](auto& c) { c.calibrated_at = "2024-03-31T10:00:00+08:00"; }, Validity::kDue},
      {"check error at the tolerance", [](auto& c) { c.last_check_err_mm = 10.0; }, Validity::kValid},
      {"check error above the tolerance", [](auto& c) { c.last_check_err_mm = 10.01; }, Validity::kInvalid},
      {"calibration error above alone", [](auto& c) { c.last_calibration_err_mm = 50.0; }, Validity::kValid},
      {"scale 0", [](auto& c) { c.scale = 0; }, Validity::kInvalid},
      {"scale -1", [](auto& c) { c.scale = -1; }, Validity::kInvalid},
      {"scale NaN", [](auto& c) { c.scale = std::nan(""); }, Validity::kValid},
      {"no calibration time", [](auto& c) { c.calibrated_at.reset(); }, Validity::kInvalid},
      {"unreadable calibration time", [](auto& c) { c.calibrated_at = "2024-05-01 yesterday"; }, Validity::kInvalid},
      {"scale 0 and due", [](auto& c) { c.scale = 0, c.calibrated_at = utc_text(kNow - 90 * 24h); },
       Validity::kInvalid},
  };
  for (const auto& c : cases) {
    // One day old and otherwise good, so a row that expects anything but valid gets it from its
    // own change.
    CalibrationSection camera = calibrated(utc_text(kNow - 24h));
    c.change(camera);

    DimensioningSection a = section_30_days();
    a.calibration = camera;
    EXPECT_EQ(calibration_validity(a, kNow), c.expected) << "camera A: " << c.name;
    // The other camera still has its defaults and must stay invalid. A function that read the
    // wrong camera's section would fail here.
    EXPECT_EQ(calibration_validity_b(a, kNow), Validity::kInvalid) << "camera B untouched: " << c.name;

    DimensioningSection b = section_30_days();
    b.calibration_b = camera;
    // Both cameras share the section's limits, so the same calibration must get the same verdict
    // in either place.
    EXPECT_EQ(calibration_validity_b(b, kNow), c.expected) << "camera B: " << c.name;
    EXPECT_EQ(calibration_validity(b, kNow), Validity::kInvalid) << "camera A untouched: " << c.name;
  }
  EXPECT_EQ(validity_word(Validity::kValid), "valid");
  EXPECT_EQ(validity_word(Validity::kDue), "due");
  EXPECT_EQ(validity_word(Validity::kInvalid), "invalid");
  EXPECT_EQ(stale_word(Validity::kValid), "valid");
  // The stale wording has two values only: due and invalid both become stale.
  EXPECT_EQ(stale_word(Validity::kDue), "stale");
  EXPECT_EQ(stale_word(Validity::kInvalid), "stale");
}

TEST(CalibrationValidity, WholeDaysTruncateTowardsZero) {
  // A day that is not complete does not count, in either direction, so one nanosecond short of a
  // day is 0 both ways. The span from min to max is about 213503.98 days. It is too long for a
  // signed 64-bit count of nanoseconds, so a plain subtraction of the two times would overflow.
  const std::vector<std::tuple<WallTime, WallTime, std::int64_t>> cases = {
      {kNow, kNow + 24h - 1ns, 0},
      {kNow, kNow + 24h, 1},
      {kNow, kNow - 24h + 1ns, 0},
      {kNow, kNow - 24h, -1},
      {kNow + 500ms, kNow + 24h + 499ms, 0},  // 86 399.999 s
      {WallTime::min(), WallTime::max(), 213'503},
      {WallTime::max(), WallTime::min(), -213'503},
  };
  for (const auto& [from, to, days] : cases) EXPECT_EQ(whole_days_between(from, to), days);
}

TEST(CalibrationValidity, DueWarningOnlyWhileValid) {
  // The warning needs fewer days left than due_warn_days. At 23 days 7 are left, which is not
  // fewer than 7; at 24 days 6 are left and it warns. With a warning of 0 it never shows, as 0
  // left is not below 0. In the huge window row, valid_days minus due_warn_days would overflow.
  const std::vector<std::tuple<const char*, std::int64_t, std::int64_t, WallTime, bool>> cases = {
      {"23 days", 30, 7, kNow - 23 * 24h, false},
      {"24 days", 30, 7, kNow - 24 * 24h, true},
      {"30 days", 30, 7, kNow - 30 * 24h, true},
      {"31 days: due", 30, 7, kNow - 31 * 24h, false},
      {"warn 0 at 30 days", 30, 0, kNow - 30 * 24h - 23h, false},
      {"future", 30, 7, kNow + 24h, false},
      {"huge window", kCalI64Max, kCalI64Min, kNow - 24h, false},
      {"whole window", kCalI64Max, kCalI64Max, kNow - 24h, true},
  };
  for (const auto& [name, valid_days, warn_days, at, expected] : cases) {
    DimensioningSection s = section_30_days();
    s.valid_days = valid_days;
    s.due_warn_days = warn_days;
    s.calibration = calibrated(utc_text(at));
    EXPECT_EQ(calibration_due_warn(s, kNow), expected) << name;
  }
  // An invalid calibration never warns, however old.
  DimensioningSection s = section_30_days();
  // At 25 days a good calibration would warn, so the scale of 0 is what silences it.
  s.calibration = calibrated(utc_text(kNow - 25 * 24h));
  s.calibration.scale = 0;
  EXPECT_FALSE(calibration_due_warn(s, kNow));
}

TEST(CalibrationFact, KeepsTheWrittenOffsetAndJudgesOnlyErrors) {
  struct Case {
    const char* name;
    std::function<void(DimensioningSection&, CalibrationSection&)> change;
    std::optional<std::string> fact;
  };
  // The due time is the calibration time plus valid_days, written in the same offset, so May 1 at
  // 16:30+08:00 gives May 31 at 16:30+08:00. Fractions come out as three or nine digits here. No
  // current time is passed in, which is why the status is never due. A fact is missing when the
  // time cannot be read or the due time cannot be represented: 100'000 days from 2024 ends near
  // the year 2298, past the 2262 limit of a 64-bit nanosecond clock.
  const std::vector<Case> cases = {
      {"eight hours east", [](auto&, auto& c) { c.calibrated_at = "2024-05-01T16:30:00+08:00"; },
       R"({"due_at":"2024-05-31T16:30:00+08:00","last_calibrated_at":"2024-05-01T16:30:00+08:00",)"
       R"("report_ref":null,"status":"valid"})"},
      {"Z becomes +00:00", [](auto&, auto& c) { c.calibrated_at = "2024-05-01T08:30:00Z"; },
       R"({"due_at":"2024-05-31T08:30:00+00:00","last_calibrated_at":"2024-05-01T08:30:00+00:00",)"
       R"("report_ref":null,"status":"valid"})"},
      {"fraction kept", [](auto&, auto& c) { c.calibrated_at = "2024-05-01T03:00:00.5-05:30"; },
       R"({"due_at":"2024-05-31T03:00:00.500-05:30","last_calibrated_at":"2024-05-01T03:00:00.500-05:30",)"
       R"("report_ref":null,"status":"valid"})"},
      {"nanoseconds kept", [](auto&, auto& c) { c.calibrated_at = "2024-05-01T08:30:00.000000001z"; },
       R"({"due_at":"2024-05-31T08:30:00.000000001+00:00","last_calibrated_at":"2024-05-01T08:30:00.000000001+00:00",)"
       R"("report_ref":null,"status":"valid"})"},
      {"calibration error above alone", [](auto&, auto& c) { c.last_calibration_err_mm = 99; },
       R"({"due_at":"2024-05-31T16:30:00+08:00","last_calibrated_at":"2024-05-01T16:30:00+08:00",)"
       R"("report_ref":null,"status":"valid"})"},
      {"check error above", [](auto&, auto& c) { c.last_check_err_mm = 10.5; },
       R"({"due_at":"2024-05-31T16:30:00+08:00","last_calibrated_at":"2024-05-01T16:30:00+08:00",)"
       R"("report_ref":null,"status":"invalid"})"},
      {"scale 0", [](auto&, auto& c) { c.scale = 0; },
       R"({"due_at":"2024-05-31T16:30:00+08:00","last_calibrated_at":"2024-05-01T16:30:00+08:00",)"
       R"("report_ref":null,"status":"invalid"})"},
      {"age does not count", [](auto& s, auto&) { s.valid_days = 1; },
       R"({"due_at":"2024-05-02T16:30:00+08:00","last_calibrated_at":"2024-05-01T16:30:00+08:00",)"
       R"("report_ref":null,"status":"valid"})"},
      {"no calibration time", [](auto&, auto& c) { c.calibrated_at.reset(); }, std::nullopt},
      {"unreadable time", [](auto&, auto& c) { c.calibrated_at = "2024-05-01T16:30:00+0800"; }, std::nullopt},
      {"valid_days near the limit", [](auto& s, auto&) { s.valid_days = kCalI64Max; }, std::nullopt},
      {"valid_days at the low limit", [](auto& s, auto&) { s.valid_days = kCalI64Min; }, std::nullopt},
      {"due time past the clock", [](auto& s, auto&) { s.valid_days = 100'000; }, std::nullopt},
  };
  for (const auto& c : cases) {
    DimensioningSection s = section_30_days();
    CalibrationSection camera = calibrated("2024-05-01T16:30:00+08:00");
    c.change(s, camera);
    const auto fact = calibration_fact(camera, s);
    // Fatal on a mismatch, because the next line reads both optionals once the fact is present.
    ASSERT_EQ(fact.has_value(), c.fact.has_value()) << c.name;
    // Compares the written text, so member order and the digits of the fraction count as well.
    if (fact) EXPECT_EQ(corvane::codec::json_text(*fact), *c.fact) << c.name;
  }
}

TEST(CalibrationFacts, JsonEqualityClassesNumbersByValue) {
  // Stricter than the library's own operator==, for which 1 and 1.0 are equal. Signed and unsigned
  // integers form one class and compare by value, while integers and floats do not mix, also when
  // nested. Member order in objects is ignored, but the order of array elements counts. The last
  // row is 2 to the power of 63, one more than a signed 64-bit integer can hold.
  const std::vector<std::tuple<const char*, nlohmann::json, nlohmann::json, bool>> cases = {
      {"1 and 1.0", nlohmann::json(1), nlohmann::json(1.0), false},
      {"1 unsigned and signed", nlohmann::json(std::uint64_t{1}), nlohmann::json(std::int64_t{1}), true},
      {"-1 and -1.0", nlohmann::json(-1), nlohmann::json(-1.0), false},
      {"-1 and -1", parsed("-1"), nlohmann::json(std::int64_t{-1}), true},
      {"2.5 and 2.5", parsed("2.5"), nlohmann::json(2.5), true},
      {"1 and 2", nlohmann::json(1), nlohmann::json(2), false},
      {"members in another order", parsed(R"({"a":1,"b":[true,null]})"), parsed(R"({"b":[true,null],"a":1})"), true},
      {"one member more", parsed(R"({"a":1})"), parsed(R"({"a":1,"b":2})"), false},
      {"member names differ", parsed(R"({"a":1})"), parsed(R"({"b":1})"), false},
      {"arrays in another order", parsed("[1,2]"), parsed("[2,1]"), false},
      {"arrays of another length", parsed("[1,2]"), parsed("[1,2,3]"), false},
      {"nested numbers", parsed(R"({"x":[{"y":1}]})"), parsed(R"({"x":[{"y":1.0}]})"), false},
      {"strings byte for byte", nlohmann::json("due"), nlohmann::json("Due"), false},
      {"null and null", nlohmann::json(nullptr), nlohmann::json(nullptr), true},
      {"true and 1", nlohmann::json(true), nlohmann::json(1), false},
      {"empty object and array", nlohmann::json::object(), nlohmann::json::array(), false},
      {"large unsigned", nlohmann::json(std::uint64_t{1} << 63), parsed("9223372036854775808"), true},
  };
  for (const auto& [name, a, b, equal] : cases) {
    EXPECT_EQ(json_values_equal(a, b), equal) << name;
    // Equality must not depend on which side is the stored value, so each row is also tried the
    // other way round.
    EXPECT_EQ(json_values_equal(b, a), equal) << name << " (swapped)";
  }
}

DimensioningSection two_cameras() {
  DimensioningSection s = section_30_days();
  s.device_id = "cam-a";
  s.device_id_b = "cam-b";
  s.calibration = calibrated("2024-05-01T16:30:00+08:00");
  s.calibration_b = calibrated("2024-04-20T08:00:00Z");
  return s;
}

// Builds the value the sync state would hold after an acknowledgement, device id included, so a
// row can mark a side as reported.
nlohmann::json facts_with_device(const CalibrationSection& camera, const DimensioningSection& s, const char* device) {
  auto fact = calibration_fact(camera, s);
  EXPECT_TRUE(fact);
  (*fact)["device_id"] = device;
  // What the sync-state file gives back: the text read again.
  return parsed(corvane::codec::json_text(*fact));
}

std::vector<std::string> sides_of(const std::vector<SideFacts>& facts) {
  std::vector<std::string> sides;
  for (const auto& f : facts) sides.push_back(f.side);
  return sides;
}

TEST(CalibrationFacts, OnlyChangedSidesWithADeviceIdAreUnreported) {
  const DimensioningSection base = two_cameras();
  // Both are taken from the unchanged base. A row that alters the configuration and then stores
  // them therefore has an old acknowledgement beside new facts.
  const nlohmann::json acked_a = facts_with_device(base.calibration, base, "cam-a");
  const nlohmann::json acked_b = facts_with_device(base.calibration_b, base, "cam-b");

  struct Case {
    const char* name;
    std::function<void(DimensioningSection&, corvane::records::dim::DimSyncState&)> change;
    std::vector<std::string> sides;
  };
  // A side is listed when it has a non-blank device id, a readable time and facts that differ from
  // the stored ones. The device id and the status are part of the comparison: a check error of 11
  // against a tolerance of 10 turns valid into invalid, so b is reported again though its time is
  // the same. A stored null counts as not reported.
  const std::vector<Case> cases = {
      {"A reported, B never", [&](auto&, auto& st) { st.calibration_reported_a = acked_a; }, {"b"}},
      {"both reported",
       [&](auto&, auto& st) { st.calibration_reported_a = acked_a, st.calibration_reported_b = acked_b; },
       {}},
      {"nothing reported", [](auto&, auto&) {}, {"a", "b"}},
      {"stored null",
       [&](auto&, auto& st) { st.calibration_reported_a = nullptr, st.calibration_reported_b = acked_b; },
       {"a"}},
      {"A recalibrated",
       [&](auto& s, auto& st) {
         s.calibration.calibrated_at = "2024-05-02T09:00:00+08:00";
         st.calibration_reported_a = acked_a, st.calibration_reported_b = acked_b;
       },
       {"a"}},
      {"B now fails its check",
       [&](auto& s, auto& st) {
         s.calibration_b.last_check_err_mm = 11;
         st.calibration_reported_a = acked_a, st.calibration_reported_b = acked_b;
       },
       {"b"}},
      {"device id of spaces", [](auto& s, auto&) { s.device_id = "   "; }, {"b"}},
      {"no device id B", [](auto& s, auto&) { s.device_id_b.reset(); }, {"a"}},
      {"A without a readable time", [](auto& s, auto&) { s.calibration.calibrated_at = "never"; }, {"b"}},
      {"device id changed",
       [&](auto& s, auto& st) {
         s.device_id = "cam-a2";
         st.calibration_reported_a = acked_a, st.calibration_reported_b = acked_b;
       },
       {"a"}},
  };
  for (const auto& c : cases) {
    DimensioningSection s = base;
    corvane::records::dim::DimSyncState state;
    c.change(s, state);
    EXPECT_EQ(sides_of(unreported_calibration_facts(s, state)), c.sides) << c.name;
  }

  // The facts carry the device id as stored.
  DimensioningSection s = base;
  // Trimming serves only to decide whether an id is blank. The spaces around a real id stay in the
  // facts.
  s.device_id = " cam-a ";
  const auto facts = unreported_calibration_facts(s, {});
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(corvane::codec::json_text(facts[0].facts),
            R"({"device_id":" cam-a ","due_at":"2024-05-31T16:30:00+08:00","last_calibrated_at":)"
            R"("2024-05-01T16:30:00+08:00","report_ref":null,"status":"valid"})");
}

TEST(CalibrationFacts, AcknowledgedFactsReadBackFromTheSyncStateFileAreNotReportedAgain) {
  corvane::testing::TempDir dir;
  const auto path = dir / "dimensioning-sync-state.json";
  DimensioningSection s = two_cameras();
  // The file does not exist yet, and reading it gives an empty state, so both sides are due for
  // reporting on a first run.
  const auto first = unreported_calibration_facts(s, corvane::records::dim::read_dim_sync_state_file(path));
  ASSERT_EQ(first.size(), 2u);

  ASSERT_TRUE(corvane::records::dim::record_calibration_reported(path, first[0].facts, first[1].facts));
  // The facts must still compare equal after being written and parsed again. If they did not,
  // unchanged calibrations would be sent on each run.
  EXPECT_TRUE(unreported_calibration_facts(s, corvane::records::dim::read_dim_sync_state_file(path)).empty());

  // Moving only b's time by a day must bring back b alone, with a's acknowledgement in the same
  // file still valid.
  s.calibration_b.calibrated_at = "2024-04-21T08:00:00Z";
  EXPECT_EQ(sides_of(unreported_calibration_facts(s, corvane::records::dim::read_dim_sync_state_file(path))),
            std::vector<std::string>{"b"});
}

TEST(DimApiBase, DimensioningBaseFirstThenCloudUntrimmed) {
  const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>>
      cases = {
          {" https://dim.example ", "https://cloud.example", " https://dim.example "},
          {"   ", " https://cloud.example", " https://cloud.example"},
          {std::nullopt, "https://cloud.example/", "https://cloud.example/"},
          {"\t", "", std::nullopt},
          {std::nullopt, std::nullopt, std::nullopt},
      };
  for (const auto& [dim, cloud, expected] : cases) {
    HubConfig config;
    config.dimensioning.api_base = dim;
    config.cloud.api_base = cloud;
    EXPECT_EQ(resolve_dim_api_base(config), expected) << dim.value_or("<none>") << " / " << cloud.value_or("<none>");
  }
}

TEST(SupportBaseline, PadStationsWithACalibrationTime) {
  struct Case {
    const char* name;
    std::function<void(corvane::config::SupportSection&)> change;
    std::optional<std::string> id;
  };
  // The id joins the word pad, the trimmed label and the calibration time, with pad standing in
  // for a blank or missing label. Heights from 5 to 500 mm are accepted, both ends included, and
  // NaN is not. The height itself is not in the id, so 5 and 500 give the same one. The mode must
  // match exactly, including case.
  const std::vector<Case> cases = {
      {"label trimmed", [](auto& p) { p.pad_label = "  Blue pad "; }, "pad:Blue pad:2024-05-01T08:30:00+00:00"},
      {"blank label", [](auto& p) { p.pad_label = "  "; }, "pad:pad:2024-05-01T08:30:00+00:00"},
      {"no label", [](auto& p) { p.pad_label.reset(); }, "pad:pad:2024-05-01T08:30:00+00:00"},
      {"height 5", [](auto& p) { p.pad_height_mm = 5; }, "pad:Blue:2024-05-01T08:30:00+00:00"},
      {"height 500", [](auto& p) { p.pad_height_mm = 500; }, "pad:Blue:2024-05-01T08:30:00+00:00"},
      {"height 4.9", [](auto& p) { p.pad_height_mm = 4.9; }, std::nullopt},
      {"height 500.1", [](auto& p) { p.pad_height_mm = 500.1; }, std::nullopt},
      {"height NaN", [](auto& p) { p.pad_height_mm = std::nan(""); }, std::nullopt},
      {"no height", [](auto& p) { p.pad_height_mm.reset(); }, std::nullopt},
      {"no calibration time", [](auto& p) { p.pad_calibrated_at.reset(); }, std::nullopt},
      {"plane", [](auto& p) { p.mode = "plane"; }, std::nullopt},
      {"Pad", [](auto& p) { p.mode = "Pad"; }, std::nullopt},
  };
  for (const auto& c : cases) {
    DimensioningSection s;
    // The base is a complete pad station that does get an id, so a row without one owes that to
    // its own change.
    s.support.mode = "pad";
    s.support.pad_height_mm = 40;
    s.support.pad_label = "Blue";
    s.support.pad_calibrated_at = "2024-05-01T08:30:00+00:00";
    c.change(s.support);
    EXPECT_EQ(support_baseline_id(s), c.id) << c.name;
  }
}

}  // namespace
