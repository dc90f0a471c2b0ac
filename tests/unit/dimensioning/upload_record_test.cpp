#include "core/dimensioning/cloud_api/upload_record.hpp"

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json_writer.hpp"

using corvane::config::DimensioningSection;
using corvane::records::dim::SidecarMeasurement;
using namespace corvane::dimensioning;

namespace {

// Everything measurement_payload takes, with the values of an ordinary carton measurement.
struct Inputs {
  DimensioningSection section;
  SidecarMeasurement result;
  MeasureSubject subject;
  bool stale = false;
  std::string client_ref = "c-1";
  std::string measured_at = "2024-05-01T08:30:00+00:00";
  bool delayed = false;
  std::string method = "static_dual_diag";
  std::optional<std::string> device_id = "dev-a";
  std::vector<std::string> evidence_kinds;
  std::vector<std::string> extra_flags;
  bool from_config = false;
};

Inputs carton_inputs() {
  Inputs in;
  in.section.station_code = "ST-1";
  in.section.device_id = "dev-cfg";
  in.section.method = "static_top";
  in.section.confidence_threshold = 0.8;
  in.section.pallet_length_mm = 1200;
  in.section.pallet_width_mm = 1000;
  in.section.pallet_base_mm = 144;
  in.section.overhang_threshold_mm = 40;
  in.section.support.mode = "plane";
  in.result.ok = true;
  in.result.length_mm = 400.4;
  in.result.width_mm = 300.6;
  in.result.height_mm = 200.5;
  in.result.true_volume_cm3 = 24096.4;
  in.result.confidence = 0.97;
  in.result.flags = {"tilted"};
  in.subject = {"carton", "R1", std::nullopt, 1500};
  return in;
}

// Member name -> its JSON text; none: the member is left out.
using Members = std::map<std::string, std::optional<std::string>>;

const Members kCartonMembers = {
    {"calibration_state", R"("valid")"},
    {"client_ref", R"("c-1")"},
    {"confidence", "0.97"},
    {"delayed", "false"},
    {"device_id", R"("dev-a")"},
    {"flags", R"(["tilted"])"},
    {"height_mm", "201"},
    {"length_mm", "400"},
    {"measure_mode", R"("plane")"},
    {"measured_at", R"("2024-05-01T08:30:00+00:00")"},
    {"method", R"("static_dual_diag")"},
    {"pallet_base_mm", "null"},
    {"source", R"("station")"},
    {"station_code", R"("ST-1")"},
    {"subject_code", "null"},
    {"subject_ref", R"("R1")"},
    {"subject_type", R"("carton")"},
    {"true_volume_cm3", "24096"},
    {"weight_g", "1500"},
    {"width_mm", "301"},
};

std::string expected_text(const Members& changes) {
  Members members = kCartonMembers;
  for (const auto& [name, text] : changes) members[name] = text;
  std::string out = "{";
  for (const auto& [name, text] : members) {
    if (!text) continue;
    if (out.size() > 1) out += ',';
    out += '"' + name + "\":" + *text;
  }
  return out + "}";
}

std::string record_text(const Inputs& in) {
  const auto record =
      in.from_config ? measurement_payload_from_config(in.section, in.result, in.subject, in.stale, in.client_ref,
                                                       in.measured_at, in.delayed, in.evidence_kinds)
                     : measurement_payload(in.section, in.result, in.subject, in.stale, in.client_ref, in.measured_at,
                                           in.delayed, in.method, in.device_id, in.evidence_kinds, in.extra_flags);
  return corvane::codec::json_text(record);
}

void pallet(Inputs& in, double length, std::optional<double> width) {
  in.subject.subject_type = "pallet";
  in.result.length_mm = length;
  in.result.width_mm = width;
}

void pad(Inputs& in, double height) {
  in.section.support.mode = "pad";
  in.section.support.pad_height_mm = height;
  in.section.support.pad_label = " Blue ";
  in.section.support.pad_calibrated_at = "2024-04-30T10:00:00+00:00";
}

TEST(MeasurementPayload, RecordTextForEachRule) {
  struct Case {
    const char* name;
    std::function<void(Inputs&)> change;
    Members members;
  };
  const std::vector<Case> cases = {
      {"carton", [](Inputs&) {}, {}},
      {"length 0.4 and 1199.5",
       [](Inputs& in) { in.result.length_mm = 0.4, in.result.width_mm = 1199.5; },
       {{"length_mm", "null"}, {"width_mm", "1200"}}},
      {"sizes absent or not above 0",
       [](Inputs& in) {
         in.result.length_mm.reset();
         in.result.width_mm = -3;
         in.result.height_mm = std::nan("");
       },
       {{"length_mm", "null"}, {"width_mm", "null"}, {"height_mm", "null"}}},
      {"pallet 50 over, threshold 40",
       [](Inputs& in) { pallet(in, 1250, 990); },
       {{"subject_type", R"("pallet")"},
        {"pallet_base_mm", "144"},
        {"length_mm", "1250"},
        {"width_mm", "990"},
        {"flags", R"(["tilted","overhang"])"}}},
      {"pallet 50 over, threshold 50",
       [](Inputs& in) { pallet(in, 1250, 990), in.section.overhang_threshold_mm = 50; },
       {{"subject_type", R"("pallet")"}, {"pallet_base_mm", "144"}, {"length_mm", "1250"}, {"width_mm", "990"}}},
      {"pallet without width",
       [](Inputs& in) { pallet(in, 1250, std::nullopt); },
       {{"subject_type", R"("pallet")"},
        {"pallet_base_mm", "144"},
        {"length_mm", "1250"},
        {"width_mm", "null"},
        {"flags", R"(["tilted","overhang"])"}}},
      {"pallet width decides",
       [](Inputs& in) { pallet(in, 1100, 1041); },
       {{"subject_type", R"("pallet")"},
        {"pallet_base_mm", "144"},
        {"length_mm", "1100"},
        {"width_mm", "1041"},
        {"flags", R"(["tilted","overhang"])"}}},
      {"carton never overhangs", [](Inputs& in) { in.result.length_mm = 5000; }, {{"length_mm", "5000"}}},
      {"height limit 0",
       [](Inputs& in) { in.section.height_limit_mm = 0; },
       {{"flags", R"(["tilted","over_height"])"}}},
      {"height limit 0 without a height",
       [](Inputs& in) {
         in.section.height_limit_mm = 0;
         in.result.height_mm.reset();
       },
       {{"height_mm", "null"}}},
      {"height at the limit", [](Inputs& in) { in.section.height_limit_mm = 201; }, {}},
      {"no height limit", [](Inputs& in) { in.result.height_mm = 99999; }, {{"height_mm", "99999"}}},
      {"flags without duplicates",
       [](Inputs& in) {
         pallet(in, 1300, 900);
         in.section.height_limit_mm = 0;
         in.result.flags = {"over_height", "x", "x"};
         in.extra_flags = {"overhang", "support_drift_warn", "support_drift_warn"};
       },
       {{"subject_type", R"("pallet")"},
        {"pallet_base_mm", "144"},
        {"length_mm", "1300"},
        {"width_mm", "900"},
        {"flags", R"(["over_height","x","x","overhang","support_drift_warn"])"}}},
      {"stale caps the confidence",
       [](Inputs& in) { in.stale = true; },
       {{"confidence", "0.8"}, {"calibration_state", R"("stale")"}}},
      {"stale below the threshold",
       [](Inputs& in) { in.stale = true, in.result.confidence = 0.5; },
       {{"confidence", "0.5"}, {"calibration_state", R"("stale")"}}},
      {"stale with a NaN threshold",
       [](Inputs& in) { in.stale = true, in.section.confidence_threshold = std::nan(""); },
       {{"calibration_state", R"("stale")"}}},
      {"three places", [](Inputs& in) { in.result.confidence = 0.12345; }, {{"confidence", "0.123"}}},
      {"rounds up to 1", [](Inputs& in) { in.result.confidence = 0.9996; }, {{"confidence", "1.0"}}},
      {"confidence NaN", [](Inputs& in) { in.result.confidence = std::nan(""); }, {{"confidence", "null"}}},
      {"pad",
       [](Inputs& in) { pad(in, 49.5); },
       {{"measure_mode", R"("pad")"},
        {"pad_height_mm", "50"},
        {"support_baseline_id", R"("pad:Blue:2024-04-30T10:00:00+00:00")"}}},
      {"pad without its calibration time",
       [](Inputs& in) {
         pad(in, 40);
         in.section.support.pad_calibrated_at.reset();
       },
       {{"measure_mode", R"("pad")"}, {"pad_height_mm", "40"}}},
      {"pad of 600 mm", [](Inputs& in) { pad(in, 600); }, {}},
      {"volume 0.4", [](Inputs& in) { in.result.true_volume_cm3 = 0.4; }, {{"true_volume_cm3", "null"}}},
      {"volume 1.5", [](Inputs& in) { in.result.true_volume_cm3 = 1.5; }, {{"true_volume_cm3", "2"}}},
      {"no volume", [](Inputs& in) { in.result.true_volume_cm3.reset(); }, {{"true_volume_cm3", "null"}}},
      {"evidence kinds",
       [](Inputs& in) { in.evidence_kinds = {"rgb", "depth"}; },
       {{"evidence_upload_kinds", R"(["rgb","depth"])"}}},
      {"subject and delay",
       [](Inputs& in) {
         in.subject = {"item", std::nullopt, "SKU-9", std::nullopt};
         in.delayed = true;
         in.device_id.reset();
         in.section.station_code.reset();
       },
       {{"subject_type", R"("item")"},
        {"subject_ref", "null"},
        {"subject_code", R"("SKU-9")"},
        {"weight_g", "null"},
        {"delayed", "true"},
        {"device_id", "null"},
        {"station_code", "null"}}},
      {"from the configuration",
       [](Inputs& in) {
         in.from_config = true;
         in.section.height_limit_mm = 0;
         in.extra_flags = {"support_unverified"};
       },
       {{"method", R"("static_top")"}, {"device_id", R"("dev-cfg")"}, {"flags", R"(["tilted","over_height"])"}}},
  };
  for (const auto& c : cases) {
    Inputs in = carton_inputs();
    c.change(in);
    EXPECT_EQ(record_text(in), expected_text(c.members)) << c.name;
  }
}

}  // namespace
