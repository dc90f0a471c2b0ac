// The records and rules of the cloud's measure requests: row reading, claim and time-out rules,
// accessories, the scale choice, outcomes and the update bodies as exact JSON text.
#include "core/dimensioning/cloud_api/dim_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/dimensioning/rules/measure_prep.hpp"

namespace corvane::dimensioning {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const WallTime kNow = parse_rfc3339("2025-06-01T12:00:00Z").value();

json full_row() {
  return json{{"id", " req-1 "},
              {"organization_id", " org-1 "},
              {"hub_id", "hub-a"},
              {"iot_device_id", "dev-1"},
              {"station_id", " st-1 "},
              {"subject_type", " carton "},
              {"subject_ref", " SKU-9 "},
              {"subject_code", "\tC-1\u3000"},
              {"scale_hint", " Bench "},
              {"status", "pending"},
              {"claimed_at", " 2025-06-01T11:59:00Z "},
              {"expires_at", "2025-06-01T12:05:00Z"}};
}

TEST(MeasureRequestRecord, ReadsAndTrimsEveryField) {
  const auto request = read_measure_request(full_row());
  ASSERT_TRUE(request);
  MeasureRequest expected;
  expected.id = "req-1";
  expected.organization_id = "org-1";
  expected.hub_id = "hub-a";
  expected.iot_device_id = "dev-1";
  expected.station_id = "st-1";
  expected.subject_type = "carton";
  expected.subject_ref = "SKU-9";
  expected.subject_code = "C-1";  // the ideographic space is white space too
  expected.scale_hint = "Bench";
  expected.status = "pending";
  expected.claimed_at = "2025-06-01T11:59:00Z";
  expected.expires_at = "2025-06-01T12:05:00Z";
  EXPECT_EQ(*request, expected);
}

TEST(MeasureRequestRecord, RequiredAndOptionalMembers) {
  struct Case {
    std::string name;
    json row;
    bool read;
  };
  std::vector<Case> cases;
  for (const char* key : {"id", "hub_id", "iot_device_id", "status"}) {
    json missing = full_row();
    missing.erase(key);
    cases.push_back({std::string("no ") + key, missing, false});
    json blank = full_row();
    blank[key] = "  ";
    cases.push_back({std::string("blank ") + key, blank, false});
    json number = full_row();
    number[key] = 7;
    cases.push_back({std::string("numeric ") + key, number, false});
  }
  cases.push_back({"an array", json::array({full_row()}), false});
  cases.push_back({"a string", json("req-1"), false});
  cases.push_back({"null", json(nullptr), false});
  cases.push_back({"only the required ones",
                   json{{"id", "r"}, {"hub_id", "h"}, {"iot_device_id", "d"}, {"status", "pending"}}, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_measure_request(c.row).has_value(), c.read);
  }

  const auto minimal = read_measure_request(json{{"id", "r"},
                                                 {"hub_id", "h"},
                                                 {"iot_device_id", "d"},
                                                 {"status", "pending"},
                                                 {"organization_id", 5},
                                                 {"subject_type", " "},
                                                 {"subject_ref", ""},
                                                 {"scale_hint", 3},
                                                 {"claimed_at", nullptr},
                                                 {"station_id", "  "}});
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->organization_id, "");
  EXPECT_EQ(minimal->subject_type, "item");
  EXPECT_EQ(minimal->subject_ref, std::nullopt);
  EXPECT_EQ(minimal->scale_hint, std::nullopt);
  EXPECT_EQ(minimal->claimed_at, std::nullopt);
  EXPECT_EQ(minimal->station_id, std::nullopt);
  // An organisation given as blanks stays a (now empty) text.
  json blank_org = full_row();
  blank_org["organization_id"] = "   ";
  EXPECT_EQ(read_measure_request(blank_org)->organization_id, "");
}

MeasureRequest request(std::string status, std::optional<std::string> claimed_at, std::optional<std::string> expires_at,
                       std::string hub = "hub-a") {
  MeasureRequest r;
  r.id = "req-1";
  r.hub_id = std::move(hub);
  r.iot_device_id = "dev-1";
  r.status = std::move(status);
  r.claimed_at = std::move(claimed_at);
  r.expires_at = std::move(expires_at);
  return r;
}

TEST(MeasureRequestRules, Claimable) {
  struct Case {
    std::string name;
    MeasureRequest r;
    bool claimable;
  };
  const Case cases[] = {
      {"expiry one second ahead", request("pending", std::nullopt, "2025-06-01T12:00:01Z"), true},
      {"expiry equal to now", request("pending", std::nullopt, "2025-06-01T12:00:00Z"), false},
      {"expiry a nanosecond ahead", request("pending", std::nullopt, "2025-06-01T12:00:00.000000001Z"), true},
      {"expired", request("pending", std::nullopt, "2025-06-01T11:00:00Z"), false},
      {"same instant written at +08:00", request("pending", std::nullopt, "2025-06-01T20:00:00+08:00"), false},
      {"later instant written at +08:00", request("pending", std::nullopt, "2025-06-01T20:00:01+08:00"), true},
      {"unparsable expiry", request("pending", std::nullopt, "tomorrow"), true},
      {"no expiry", request("pending", std::nullopt, std::nullopt), true},
      {"another hub", request("pending", std::nullopt, "2025-06-01T12:00:01Z", "hub-b"), false},
      {"hub id differs in case", request("pending", std::nullopt, std::nullopt, "HUB-A"), false},
      {"claimed already", request("claimed", std::nullopt, std::nullopt), false},
      {"status in capitals", request("Pending", std::nullopt, std::nullopt), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_claimable(c.r, "hub-a", kNow), c.claimable);
  }
}

TEST(MeasureRequestRules, ClaimTimeOut) {
  struct Case {
    std::string name;
    MeasureRequest r;
    bool timed_out;
  };
  const Case cases[] = {
      {"60 s old", request("claimed", "2025-06-01T11:59:00Z", std::nullopt), false},
      {"60.9 s old", request("claimed", "2025-06-01T11:58:59.1Z", std::nullopt), false},
      {"61 s old", request("claimed", "2025-06-01T11:58:59Z", std::nullopt), true},
      {"61 s old written at +08:00", request("claimed", "2025-06-01T19:58:59+08:00", std::nullopt), true},
      {"60 s old written at -05:30", request("claimed", "2025-06-01T06:29:00-05:30", std::nullopt), false},
      {"claimed in the future", request("claimed", "2025-06-01T12:10:00Z", std::nullopt), false},
      {"no claim time", request("claimed", std::nullopt, std::nullopt), true},
      {"unparsable claim time", request("claimed", "yesterday", std::nullopt), true},
      {"another hub", request("claimed", std::nullopt, std::nullopt, "hub-b"), false},
      {"still pending", request("pending", std::nullopt, std::nullopt), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claim_timed_out(c.r, "hub-a", kNow), c.timed_out);
  }
}

TEST(MeasureRequestRules, Accessories) {
  struct Case {
    std::string name;
    json rows;
    StationAccessories expected;
  };
  const Case cases[] = {
      {"first scale row wins, camera without ref_source",
       json::array({{{"kind", "scale"}, {"ref_match_key", " Bench "}},
                    {{"kind", "scale"}, {"ref_match_key", "Floor"}},
                    {{"kind", "evidence_camera"}, {"ref_match_key", "cam-1"}},
                    {{"kind", "evidence_camera"}, {"ref_match_key", "cam-2"}, {"ref_source", "usb"}}}),
       {"Bench", EvidenceCamera{"cam-1", ""}}},
      {"unusable rows are skipped",
       json::array({{{"kind", "scale"}, {"ref_match_key", "  "}},
                    {{"kind", " "}, {"ref_match_key", "x"}},
                    {{"ref_match_key", "y"}},
                    "scale",
                    {{"kind", "scale"}, {"ref_match_key", 4}},
                    {{"kind", "printer"}, {"ref_match_key", "p"}},
                    {{"kind", " scale "}, {"ref_match_key", "Second"}},
                    {{"kind", "evidence_camera"}, {"ref_match_key", "cam"}, {"ref_source", " rtsp "}}}),
       {"Second", EvidenceCamera{"cam", "rtsp"}}},
      {"blank or non-string ref_source is empty",
       json::array({{{"kind", "evidence_camera"}, {"ref_match_key", "cam"}, {"ref_source", 3}}}),
       {std::nullopt, EvidenceCamera{"cam", ""}}},
      {"not an array", json{{"kind", "scale"}, {"ref_match_key", "Bench"}}, {}},
      {"empty", json::array(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_station_accessories(c.rows), c.expected);
  }
}

config::ScaleEntry scale(std::string name, bool is_default = false) {
  config::ScaleEntry entry;
  entry.device_id = "dev-" + name;
  entry.name = std::move(name);
  entry.is_default = is_default;
  return entry;
}

TEST(MeasureRequestRules, ScaleChoice) {
  using Scales = std::vector<config::ScaleEntry>;
  struct Case {
    std::string name;
    Scales scales;
    std::optional<std::string> hint;
    std::optional<std::string> accessory;
    std::optional<std::string> chosen;  // name
  };
  const Case cases[] = {
      {"hint none, default configured", {scale("A", true)}, "none", std::nullopt, std::nullopt},
      {"hint None names a scale", {scale("A", true), scale("None")}, "None", std::nullopt, "None"},
      {"hint by exact name", {scale("A", true), scale("B")}, "B", "A", "B"},
      {"hint naming nothing", {scale("A", true)}, "b", std::nullopt, std::nullopt},
      {"accessory by name", {scale("A", true), scale("B")}, std::nullopt, "B", "B"},
      {"accessory naming nothing", {scale("A", true)}, std::nullopt, "Z", std::nullopt},
      {"first default", {scale("A"), scale("B", true), scale("C", true)}, std::nullopt, std::nullopt, "B"},
      {"two undefaulted scales", {scale("A"), scale("B")}, std::nullopt, std::nullopt, std::nullopt},
      {"a single scale", {scale("A")}, std::nullopt, std::nullopt, "A"},
      {"no scales", {}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config::ScaleEntry* picked = pick_request_scale(c.scales, c.hint, c.accessory);
    EXPECT_EQ(picked ? std::optional<std::string>(picked->name) : std::nullopt, c.chosen);
    if (picked) EXPECT_EQ(picked->device_id, "dev-" + picked->name);
  }
}

TEST(MeasureRequestRules, Outcomes) {
  struct Case {
    std::string name;
    json result;
    MeasureRequestOutcome expected;
  };
  const json dispatch = {{"csv", "ok"}};
  const json evidence = {{"uploaded", json::array({"rgb"})}};
  const Case cases[] = {
      {"rejected with its own message",
       {{"measured", false}, {"reject_reason", "low_confidence"}, {"reject_message", " own text "}},
       RejectedOutcome{"low_confidence", " own text "}},
      {"blank reject message uses the standard one",
       {{"measured", false}, {"reject_reason", "low_confidence"}, {"reject_message", " \t "}},
       RejectedOutcome{"low_confidence", reject_reason_message("low_confidence")}},
      {"measured given as a string is not measured",
       {{"measured", "true"}, {"reject_reason", 5}},
       RejectedOutcome{"", reject_reason_message("")}},
      {"not an object", json::array(), RejectedOutcome{"", reject_reason_message("")}},
      {"cloud refusal with its error",
       {{"measured", true}, {"cloud_rejected", true}, {"error", "station_unknown"}},
       FailedOutcome{"测量已出数但云端拒收、记录未保存：station_unknown，请按提示检查工位配置后重新发起测量"}},
      {"cloud refusal without error",
       {{"measured", true}, {"cloud_rejected", true}},
       FailedOutcome{"测量已出数但云端拒收、记录未保存：云端拒收，请按提示检查工位配置后重新发起测量"}},
      {"measured with a record id",
       {{"measured", true},
        {"cloud_rejected", false},
        {"client_ref", "cr-1"},
        {"record", {{"id", "m-1"}}},
        {"dispatch", dispatch},
        {"evidence", evidence}},
       MeasuredOutcome{1200, "cr-1", "m-1",
                       json{{"scale_name", "Bench"}, {"dispatch", dispatch}, {"evidence", evidence}}}},
      {"measured without a record id or client_ref",
       {{"measured", true}, {"cloud_rejected", "yes"}, {"record", {{"client_ref", "cr-1"}}}, {"client_ref", 9}},
       MeasuredOutcome{1200, "", std::nullopt,
                       json{{"scale_name", "Bench"}, {"dispatch", nullptr}, {"evidence", nullptr}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(measure_outcome(c.result, 1200, "Bench"), c.expected);
  }
  // No scale: its name is null in the detail; an unmeasured result has no detail.
  EXPECT_EQ(measure_result_detail(json{{"measured", true}}, std::nullopt),
            json({{"scale_name", nullptr}, {"dispatch", nullptr}, {"evidence", nullptr}}));
  EXPECT_EQ(measure_result_detail(json{{"measured", false}, {"dispatch", dispatch}}, "Bench"), std::nullopt);
}

TEST(MeasureRequestRules, CompletionBodiesAsText) {
  struct Case {
    std::string name;
    MeasureRequestOutcome outcome;
    std::string status;
    std::string text;
  };
  const std::string at = "2025-06-01T12:00:00.250Z";
  const Case cases[] = {
      {"measured with everything",
       MeasuredOutcome{1200, "cr-1", "m-1",
                       json{{"scale_name", "Bench"}, {"dispatch", nullptr}, {"evidence", nullptr}}},
       "measured",
       R"({"client_ref":"cr-1","completed_at":"2025-06-01T12:00:00.250Z","measurement_id":"m-1",)"
       R"("result_detail":{"dispatch":null,"evidence":null,"scale_name":"Bench"},"status":"measured","weight_g":1200})"},
      {"measured without weight, id or detail", MeasuredOutcome{std::nullopt, "", std::nullopt, std::nullopt},
       "measured",
       R"({"client_ref":"","completed_at":"2025-06-01T12:00:00.250Z","measurement_id":null,"status":"measured","weight_g":null})"},
      {"negative weight", MeasuredOutcome{-5, "c", std::nullopt, std::nullopt}, "measured",
       R"({"client_ref":"c","completed_at":"2025-06-01T12:00:00.250Z","measurement_id":null,"status":"measured","weight_g":-5})"},
      {"rejected", RejectedOutcome{"low_confidence", "重测"}, "rejected",
       R"({"completed_at":"2025-06-01T12:00:00.250Z","reject_code":"low_confidence","reject_message":"重测","status":"rejected"})"},
      {"failed", FailedOutcome{"云端拒收"}, "failed",
       R"({"completed_at":"2025-06-01T12:00:00.250Z","failure_reason":"云端拒收","status":"failed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status, body] = completion_body(c.outcome, at);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body.dump(-1, ' ', false), c.text);
  }
  EXPECT_EQ(
      timeout_completion_body(at).dump(-1, ' ', false),
      R"({"completed_at":"2025-06-01T12:00:00.250Z","failure_reason":"hub_execution_timeout","status":"failed"})");
}

}  // namespace
}  // namespace corvane::dimensioning
