// The single-camera measure handlers and their job, with the fake measuring helper and the TLS fake
// of the cloud: request reading, sources, refusals, support checks, records and replies, and a
// configuration save that never waits for a running measurement.
#include "core/dimensioning/jobs/measure_job.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config/config_store.hpp"
#include "core/dimensioning/rules/measure_gates.hpp"
#include "core/dimensioning/rules/measure_prep.hpp"
#include "tests/unit/dimensioning/measure_fixture.hpp"

namespace corvane::dimensioning::test {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;

// Both texts are compared in full, so a change of wording in the request reading has to be made
// here too. Several refusals further down are compared by their beginning alone.
constexpr const char* kSubjectText = "subject_type 须为 item / carton / pallet 之一";
constexpr const char* kWeightText = "weight_g 须为正整数（克）";
// The cloud's answer to an upload. Its data member comes back to the client as the record member
// of the reply.
const json kJobAccepted = {{"json", {{"ok", true}, {"data", {{"id", "row-1"}}}}}};
// A helper answer that passes. The length of 300.4 is fractional so that the rounding to 300 shows
// in the record, and flags is empty, so a flag found later in a record was added on the way.
const json kMeasured = {{"ok", true},       {"length_mm", 300.4},      {"width_mm", 200},
                        {"height_mm", 100}, {"true_volume_cm3", 6000}, {"confidence", 0.93},
                        {"tilt_deg", 1.5},  {"flags", json::array()}};

using Handler = boost::asio::awaitable<ws::WsReply> (*)(std::shared_ptr<hub::HubState>, ws::WsRequest);

// Runs a handler to its reply against a hub built from a given configuration, with cloud and
// helper set up to succeed. A test changes the part it is about, by another configuration, helper
// answer or route, and then looks at the reply and at what reached the record, the statistics, the
// history and the CSV file.
class MeasureJobTest : public MeasureTest {
 protected:
  // Sets the accepting cloud and the measuring helper first. A test that needs another outcome
  // calls route, helper_answers or sidecar_.script again, and the later setting takes over.
  void SetUp() override {
    route("POST", kMeasurements, json::array({kJobAccepted}));
    helper_answers(kMeasured);
  }

  // params is optional because a request without params is a case of its own, and std::nullopt
  // reaches the handler as such. The hub is made from config for this call, so one test can go
  // through several configurations, while recorded posts and helper calls add up in the fixture.
  ws::WsReply call(Handler handler, std::optional<json> params, const config::HubConfig& config) {
    ws::WsRequest request{
        .id = "r-1", .action = "dimensioning.measure", .token = std::nullopt, .params = std::move(params)};
    return run(handler(hub_with(config), std::move(request)));
  }
  ws::WsReply measure(json params, const config::HubConfig& config) {
    return call(parse_measure_params, std::move(params), config);
  }
  ws::WsReply measure(json params) { return measure(std::move(params), measuring_config()); }
  // A valid request with its own source, so a refusal or reject in a test that uses it comes from
  // the station or the helper and not from the request.
  json item_from_file() const { return {{"subject_type", "item"}, {"cloud_path", cloud_file()}}; }

  // A station on a calibrated pad 80.5 mm high, tolerance 10 mm, tilt stored as 0.5°.
  config::HubConfig pad_config() const {
    config::HubConfig config = measuring_config();
    // With these numbers a warning starts above half the tolerance, 5 mm, or above 1° from the
    // stored tilt, and a reject above 10 mm or above 2°. The height ends in .5 to show that the
    // reply rounds it up to 81.
    config.dimensioning.support.mode = "pad";
    config.dimensioning.support.pad_height_mm = 80.5;
    config.dimensioning.support.pad_tilt_deg = 0.5;
    config.dimensioning.support.pad_calibrated_at = "2026-02-28T08:00:00Z";
    config.dimensioning.support.pad_deviation_tolerance_mm = 10.0;
    return config;
  }
  // The status is the part under test: pending and failed must be refused, while passed measures.
  // The other acceptance members are filled in, so a refusal can be put down to the status.
  config::HubConfig hiprec_config(std::string status) const {
    config::HubConfig config = measuring_config();
    config.dimensioning.camera_mode = "hiprec";
    config.dimensioning.hiprec.adapter = "zivid";
    config.dimensioning.hiprec.acceptance.status = std::move(status);
    config.dimensioning.hiprec.acceptance.checked_at = "2026-02-01";
    config.dimensioning.hiprec.acceptance.checked_by = "installer";
    config.dimensioning.hiprec.acceptance.max_err_mm = 0.8;
    return config;
  }

  // Returns a text for a successful reply as well, so a comparison with an expected refusal fails
  // with a readable value instead of reading an absent error. It also checks the code, which means
  // that a refusal read through it must be a bad request.
  static std::string error_of(const ws::WsReply& reply) {
    if (reply.ok || !reply.error) return "(ok)";
    EXPECT_EQ(reply.error->code, ws::ErrorCode::kBadRequest);
    return reply.error->message;
  }
};

// Both handlers go through one table, since they have to accept and refuse the same subjects and
// weights whatever the source of the cloud is.
TEST_F(MeasureJobTest, ReadsTheSubjectAndWeightInBothHandlers) {
  struct Case {
    std::optional<json> params;
    std::string error;  // empty: measured
  };
  // The subject is matched exactly, so Item is refused, and a null weight counts as no weight. The
  // weight must be an integer of at least 1: 1.5 and the text "12" are refused rather than
  // converted. 18446744073709551615 is the largest unsigned 64-bit value and would not fit a
  // signed one.
  const std::vector<Case> cases = {
      {std::nullopt, kSubjectText},
      {json::array({"item"}), kSubjectText},
      {json{{"subject_type", "Item"}}, kSubjectText},
      {json{{"subject_type", "box"}}, kSubjectText},
      {json{{"subject_type", 1}}, kSubjectText},
      {json{{"subject_type", "pallet"}}, ""},
      {json{{"subject_type", "carton"}, {"weight_g", nullptr}}, ""},
      {json{{"subject_type", "item"}, {"weight_g", 1}}, ""},
      {json{{"subject_type", "item"}, {"weight_g", 0}}, kWeightText},
      {json{{"subject_type", "item"}, {"weight_g", -3}}, kWeightText},
      {json{{"subject_type", "item"}, {"weight_g", 1.5}}, kWeightText},
      {json{{"subject_type", "item"}, {"weight_g", "12"}}, kWeightText},
      {json{{"subject_type", "item"}, {"weight_g", 18446744073709551615ull}}, kWeightText},
  };
  // The live handler needs two answers: its capture run leaves a cloud of one point and reports a
  // simulated capture, and the * entry serves the measuring runs of both handlers.
  sidecar_.script({{"capture", {{{"capture_file", {{0, 0, 0}}}, {"stdout", {{{"ok", true}, {"simulated", true}}}}}}},
                   {"*", {{{"stdout", {kMeasured}}}}}});
  for (const auto& [name, handler, source] :
       {std::tuple<std::string, Handler, json>{"measure", parse_measure_params, {{"cloud_path", cloud_file()}}},
        std::tuple<std::string, Handler, json>{"measure_live", validate_measure_request, {{"capture_scene", "box"}}}}) {
    for (const Case& c : cases) {
      std::optional<json> params = c.params;
      // The source is merged into objects only. The cases without params or with an array must
      // reach the handler unchanged, and update throws on an array.
      if (params && params->is_object()) params->update(source);
      SCOPED_TRACE(name + " " + (params ? params->dump() : "(none)"));
      // Calls add up over the cases, so a refusal is checked against the count just before it.
      const std::size_t calls_before = sidecar_.calls().size();
      const ws::WsReply reply = call(handler, params, measuring_config());
      EXPECT_EQ(reply.id, "r-1");
      if (c.error.empty()) {
        ASSERT_TRUE(reply.ok) << error_of(reply);
        EXPECT_EQ((*reply.data)["measured"], true);
      } else {
        EXPECT_EQ(error_of(reply), c.error);
        EXPECT_EQ(sidecar_.calls().size(), calls_before) << "a refused request starts no helper";
      }
    }
  }
  // The weight reaches the record.
  ASSERT_TRUE(measure({{"subject_type", "item"}, {"weight_g", 1250}, {"cloud_path", cloud_file()}}).ok);
  EXPECT_EQ(measurement_posts().back()["weight_g"], 1250);
}

// The source comes from the request or, if it names none, from capture_cloud_path. A blank setting
// counts as missing, a request that names two sources is refused instead of one being picked, and
// a relative path is refused from either place. An integer seed is passed on, also a negative one,
// while a missing, fractional or textual seed falls back to 100.
TEST_F(MeasureJobTest, ChoosesTheSourceAndSeed) {
  struct Case {
    std::string name;
    json params;
    std::optional<std::string> setting;      // capture_cloud_path
    std::vector<std::string> expected_args;  // the helper's first three option pairs; empty: no run
    std::string error;
  };
  const std::string file = cloud_file();
  const std::vector<Case> cases = {
      {"scene, no seed",
       {{"simulate_scene", "box"}},
       std::nullopt,
       {"simulate", "--scene", "box", "--seed", "100"},
       ""},
      {"fraction seed",
       {{"simulate_scene", "box"}, {"simulate_seed", 2.5}},
       std::nullopt,
       {"simulate", "--scene", "box", "--seed", "100"},
       ""},
      {"text seed",
       {{"simulate_scene", "box"}, {"simulate_seed", "7"}},
       std::nullopt,
       {"simulate", "--scene", "box", "--seed", "100"},
       ""},
      {"negative seed",
       {{"simulate_scene", "box"}, {"simulate_seed", -7}},
       std::nullopt,
       {"simulate", "--scene", "box", "--seed", "-7"},
       ""},
      {"explicit file", {{"cloud_path", file}}, std::nullopt, {"measure", "--cloud", file}, ""},
      {"configured file", json::object(), file, {"measure", "--cloud", file}, ""},
      {"nothing configured", json::object(), "  ", {}, "点云来源未配置"},
      {"no setting", json::object(), std::nullopt, {}, "点云来源未配置"},
      {"both", {{"simulate_scene", "box"}, {"cloud_path", file}}, std::nullopt, {}, "测量来源须二选一"},
      {"relative path", {{"cloud_path", "cloud.npy"}}, std::nullopt, {}, "点云文件不可用（cloud.npy）"},
      {"configured relative path", json::object(), "cloud.npy", {}, "点云文件不可用（cloud.npy）"},
      {"option as scene", {{"simulate_scene", "--out"}}, std::nullopt, {}, "模拟场景名不合法（--out）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::HubConfig config = measuring_config();
    config.dimensioning.capture_cloud_path = c.setting;
    json params = c.params;
    // Added here so that a refusal can be traced to the source and not to a missing subject.
    params["subject_type"] = "item";
    const std::size_t calls_before = sidecar_.calls().size();
    const ws::WsReply reply = measure(params, config);
    if (c.error.empty()) {
      ASSERT_TRUE(reply.ok) << error_of(reply);
      const std::vector<std::string> args = helper_args();
      // Guards the iterator arithmetic below. The beginning alone is compared, because further
      // options may follow the source, such as the support offset on a pad station.
      ASSERT_GE(args.size(), c.expected_args.size());
      EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + c.expected_args.size()), c.expected_args);
    } else {
      EXPECT_THAT(error_of(reply), StartsWith(c.error));
      EXPECT_EQ(sidecar_.calls().size(), calls_before);
    }
  }
}

// One request leads to two helper runs in a fixed order: the capture writes a cloud file, and the
// measurement then reads that file. What the capture reports about itself has to survive into the
// reply and the record.
TEST_F(MeasureJobTest, LiveMeasurementCapturesThenMeasuresTheCapture) {
  sidecar_.script({{"capture", {{{"capture_file", {{0, 0, 0}}}, {"stdout", {{{"ok", true}, {"simulated", true}}}}}}},
                   {"*", {{{"stdout", {kMeasured}}}}}});
  const ws::WsReply reply =
      call(validate_measure_request, json{{"subject_type", "item"}, {"capture_scene", "box"}}, measuring_config());
  ASSERT_TRUE(reply.ok) << error_of(reply);
  const auto calls = sidecar_.calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto capture_args = calls[0]["args"].get<std::vector<std::string>>();
  EXPECT_THAT(capture_args, Contains("100")) << "capture_seed defaults to 100";
  const auto measure_args = calls[1]["args"].get<std::vector<std::string>>();
  // The arguments begin with measure, --cloud and the path, so reading index 2 needs at least
  // three of them.
  ASSERT_GE(measure_args.size(), 3u);
  EXPECT_EQ(measure_args[0], "measure");
  // Compares the folder and leaves the file name open. captures_folder gives the same folder name.
  EXPECT_EQ(std::filesystem::path(measure_args[2]).parent_path(), folder() / "dimensioning-captures");
  // The capture was simulated, so the measurement is.
  EXPECT_EQ((*reply.data)["simulated"], true);
  // kMeasured carries no flags, so this one has its origin in the capture's answer.
  EXPECT_EQ(measurement_posts().back()["flags"][0], "simulated");
}

// The acceptance is checked before the capture, so a refused station does not even start its
// camera. The expected text is taken from the gate function, which keeps the wording out of this
// test; the gate has to return a text for both statuses, as its result is dereferenced.
TEST_F(MeasureJobTest, LiveMeasurementOnAnUnacceptedHighPrecisionStationCapturesNothing) {
  for (const std::string status : {"pending", "failed"}) {
    SCOPED_TRACE(status);
    const config::HubConfig config = hiprec_config(status);
    const ws::WsReply reply = call(validate_measure_request, json{{"subject_type", "item"}}, config);
    EXPECT_EQ(error_of(reply), *hiprec_acceptance_gate(config.dimensioning));
  }
  EXPECT_TRUE(sidecar_.calls().empty());
}

// Each configuration breaks one rule while the request is valid. These refusals leave no trace:
// there is no history row, and the statistics file is not even created. A reject by the helper, in
// contrast, is counted and logged.
TEST_F(MeasureJobTest, StationRefusalsComeBeforeTheHelper) {
  config::HubConfig disabled = measuring_config();
  disabled.dimensioning.enabled = false;
  config::HubConfig bad_threshold = measuring_config();
  bad_threshold.dimensioning.confidence_threshold = 0;
  config::HubConfig uncalibrated_pad = measuring_config();
  // Pad mode alone, without the height and calibration values that pad_config adds, is the
  // uncalibrated state.
  uncalibrated_pad.dimensioning.support.mode = "pad";
  struct Case {
    config::HubConfig config;
    std::string error;
  };
  const std::vector<Case> cases = {
      {disabled, "量方工位未启用（dimensioning.enabled=false），请先在工位设置里启用"},
      {bad_threshold, "量方配置有误：confidence_threshold"},
      {hiprec_config("pending"), "高精度量方台尚未完成首客现场验收"},
      {uncalibrated_pad, "本工位已设为「有垫置物」模式"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_THAT(error_of(measure(item_from_file(), c.config)), StartsWith(c.error));
  }
  EXPECT_TRUE(sidecar_.calls().empty());
  EXPECT_TRUE(history_rows().empty());
  EXPECT_FALSE(std::filesystem::exists(dim::stats_file_path(queue_file())));
}

// A helper answer with ok false gives a successful reply with measured false, not an error. It is
// counted as rejected and gets a history row, but nothing is posted and no CSV line is written.
TEST_F(MeasureJobTest, HelperRefusalIsARejectObjectCountedAndLogged) {
  // The answer names no reason, which becomes an empty code with the default message, and the
  // absent diagnostics become null.
  helper_answers({{"ok", false}, {"confidence", 0.2}, {"flags", {"low_points"}}});
  const ws::WsReply reply = measure(item_from_file());
  ASSERT_TRUE(reply.ok) << error_of(reply);
  // Compares the whole object, so an added or dropped member fails too.
  EXPECT_EQ(*reply.data, json({{"measured", false},
                               {"reject_reason", ""},
                               {"reject_message", reject_reason_message("")},
                               {"confidence", 0.2},
                               {"flags", {"low_points"}},
                               {"diagnostics", nullptr},
                               {"simulated", false}}));
  // The default of 0 also covers a month that has no such member.
  EXPECT_EQ(stats_month().value("rejected", 0), 1);
  EXPECT_EQ(stats_month().value("measured", 0), 0);
  ASSERT_EQ(history_rows().size(), 1u);
  EXPECT_EQ(history_rows()[0]["state"], "rejected");
  EXPECT_TRUE(requests("POST", kMeasurements).empty());
  EXPECT_EQ(csv_lines(), 0u);
}

// The helper succeeds in each case, and its pad diagnostics then decide. Against 10 mm and a
// stored tilt of 0.5°, a deviation of -10.5 rejects, 6 is above half and warns, and 4.9 passes.
// Tilt counts as the difference from the stored one: 2.6 is 2.1 off and rejects, 1.6 is 1.1 off
// and warns, 1.4 is 0.9 off and passes. A hidden pad or a missing deviation still accepts the
// measurement, flagged as unverified.
TEST_F(MeasureJobTest, PadReadingsDecideBetweenRejectWarningAndAcceptance) {
  struct Case {
    std::string name;
    json diagnostics;
    std::optional<std::string> flag;  // the support flag of an accepted measurement
    bool rejected = false;
  };
  const std::vector<Case> cases = {
      {"beyond tolerance", {{"pad_visible", true}, {"pad_deviation_mm", -10.5}, {"pad_tilt_deg", 0.5}}, {}, true},
      {"tilt beyond 2 degrees", {{"pad_visible", true}, {"pad_deviation_mm", 1}, {"pad_tilt_deg", 2.6}}, {}, true},
      {"between half and full",
       {{"pad_visible", true}, {"pad_deviation_mm", 6}, {"pad_tilt_deg", 0.5}},
       "support_drift_warn"},
      {"tilt beyond 1 degree",
       {{"pad_visible", true}, {"pad_deviation_mm", 1}, {"pad_tilt_deg", 1.6}},
       "support_drift_warn"},
      {"within half", {{"pad_visible", true}, {"pad_deviation_mm", 4.9}, {"pad_tilt_deg", 1.4}}, {}},
      {"pad not visible",
       {{"pad_visible", false}, {"pad_deviation_mm", 1}, {"pad_tilt_deg", 0.5}},
       "support_unverified"},
      {"no deviation", {{"pad_visible", true}, {"pad_tilt_deg", 0.5}}, "support_unverified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json helper = kMeasured;
    helper["diagnostics"] = c.diagnostics;
    helper_answers(helper);
    // Taken anew in each round, because posts and counts grow from case to case.
    const std::size_t posts_before = measurement_posts().size();
    const json rejected_before = stats_month().value("rejected", 0);

    const ws::WsReply reply = measure(item_from_file(), pad_config());
    ASSERT_TRUE(reply.ok) << error_of(reply);
    const json& data = *reply.data;
    // Although the helper answered ok, the reply has the form of a reject, with the diagnostics
    // passed back unchanged and the count raised by one.
    if (c.rejected) {
      EXPECT_EQ(data["measured"], false);
      EXPECT_EQ(data["reject_reason"], "support_plane_drift");
      EXPECT_EQ(data["reject_message"], reject_reason_message("support_plane_drift"));
      EXPECT_EQ(data["diagnostics"], c.diagnostics);
      EXPECT_EQ(stats_month()["rejected"], rejected_before.get<int>() + 1);
      EXPECT_EQ(measurement_posts().size(), posts_before) << "finishing is not reached";
      continue;
    }
    EXPECT_EQ(data["measured"], true);
    EXPECT_EQ(data["pad_height_mm"], 81);
    const json flags = measurement_posts().back()["flags"];
    for (const std::string support_flag : {"support_drift_warn", "support_unverified"}) {
      // Both flags are looked for in each accepted case. An empty c.flag equals neither name, so
      // the case within half the tolerance demands that both are absent, and a drift warning
      // excludes the unverified flag.
      EXPECT_EQ(std::find(flags.begin(), flags.end(), support_flag) != flags.end(), c.flag == support_flag) << flags;
    }
  }
  // The helper measured above the pad: its height went along as the offset.
  EXPECT_THAT(helper_args(), Contains("--support-offset-mm"));
}

// An accepted reply has the simulated member for a simulated run and lacks it for a real one, and
// the flag in the record follows the same rule. The reply to a reject differs: it carries the
// member as false.
TEST_F(MeasureJobTest, SimulatedAndRealRunsAreMarkedApart) {
  json helper = kMeasured;
  helper["flags"] = json::array();
  helper_answers(helper);

  const ws::WsReply simulated = measure({{"subject_type", "item"}, {"simulate_scene", "box"}});
  ASSERT_TRUE(simulated.ok) << error_of(simulated);
  EXPECT_EQ((*simulated.data)["simulated"], true);
  EXPECT_EQ(measurement_posts().back()["flags"], json({"simulated"}));

  const ws::WsReply real = measure(item_from_file());
  ASSERT_TRUE(real.ok) << error_of(real);
  EXPECT_FALSE(real.data->contains("simulated"));
  EXPECT_FALSE(real.data->contains("pad_height_mm")) << "plane mode";
  EXPECT_EQ(measurement_posts().back()["flags"], json::array());
  EXPECT_EQ(measurement_posts().back()["measure_mode"], "plane");
}

// The acceptance is passed, so the station measures, and its record says hiprec_static although
// the configured method is static_top. The second run uses the plain configuration and records
// static_top.
TEST_F(MeasureJobTest, HighPrecisionStationRecordsItsOwnMethodWord) {
  config::HubConfig config = hiprec_config("passed");
  config.dimensioning.method = "static_top";
  ASSERT_TRUE(measure(item_from_file(), config).ok);
  EXPECT_EQ(measurement_posts().back()["method"], "hiprec_static");
  ASSERT_TRUE(measure(item_from_file()).ok);
  EXPECT_EQ(measurement_posts().back()["method"], "static_top");
}

// An outdated calibration or a scale of 0 does not stop the measurement. The reply tells due and
// invalid apart, whereas the record joins both as stale, so a case needs two expected words.
TEST_F(MeasureJobTest, TheCalibrationStateIsRecordedNotEnforced) {
  struct Case {
    std::string name;
    double scale;
    std::string calibrated_at;
    std::string reply_state;
    std::string record_state;
  };
  const std::vector<Case> cases = {
      {"valid", 1.0, "2026-02-28T08:00:00Z", "valid", "valid"},
      {"expired", 1.0, "2025-01-01T00:00:00Z", "due", "stale"},
      {"no scale", 0.0, "2026-02-28T08:00:00Z", "invalid", "stale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::HubConfig config = measuring_config();
    config.dimensioning.calibration.scale = c.scale;
    config.dimensioning.calibration.calibrated_at = c.calibrated_at;
    const ws::WsReply reply = measure(item_from_file(), config);
    ASSERT_TRUE(reply.ok) << error_of(reply);
    EXPECT_EQ((*reply.data)["calibration_state"], c.reply_state);
    EXPECT_EQ(measurement_posts().back()["calibration_state"], c.record_state);
  }
}

// Follows one measurement to the places where it leaves a trace. The client_ref ties them
// together: the same value must appear in the reply, the post and the history row.
TEST_F(MeasureJobTest, AnAcceptedMeasurementIsRecordedUploadedAndLogged) {
  const ws::WsReply reply =
      measure({{"subject_type", "pallet"}, {"subject_ref", "SO-1"}, {"subject_code", 5}, {"cloud_path", cloud_file()}});
  ASSERT_TRUE(reply.ok) << error_of(reply);
  const json& data = *reply.data;
  EXPECT_EQ(data["uploaded"], true);
  EXPECT_EQ(data["record"], json({{"id", "row-1"}}));
  EXPECT_EQ(data["tilt_deg"], 1.5);
  EXPECT_EQ(data["overhang_mm"], 0) << "a pallet within its size";
  const std::string ref = data["client_ref"].get<std::string>();
  // The fixed 4 and the class 89ab are the version and variant digits of a random UUID, here in
  // lower case.
  EXPECT_TRUE(std::regex_match(ref, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << ref;

  ASSERT_EQ(measurement_posts().size(), 1u);
  const json body = measurement_posts()[0];
  EXPECT_EQ(body["client_ref"], ref);
  EXPECT_EQ(body["measured_at"], kNowText);
  EXPECT_EQ(body["subject_ref"], "SO-1");
  EXPECT_EQ(body["subject_code"], nullptr) << "a member of another kind counts as absent";
  // The helper gave 300.4; the record takes whole millimetres.
  EXPECT_EQ(body["length_mm"], 300);
  EXPECT_EQ(body["delayed"], false);
  EXPECT_FALSE(body.contains("evidence_upload_kinds"));

  EXPECT_EQ(stats_month().value("measured", 0), 1);
  ASSERT_EQ(history_rows().size(), 1u);
  EXPECT_EQ(history_rows()[0]["client_ref"], ref);
  EXPECT_EQ(history_rows()[0]["state"], "measured");
  EXPECT_EQ(csv_lines(), 2u) << "header and one row";
}

// The 503 sends the record to the queue, and the folder in the queue's place makes that write
// fail, so the client must get an error. What is left behind shows the order of steps: the
// measurement is already counted but not yet in the history.
TEST_F(MeasureJobTest, AQueueThatCannotBeWrittenFailsAfterTheCountAndWritesNoHistory) {
  route("POST", kMeasurements, json::array({{{"status", 503}}}));
  std::filesystem::create_directories(queue_file());  // a folder where the queue file belongs
  // A trial entry yields the error text for this folder, so the test need not know the wording,
  // and it confirms that the write does fail here.
  dim::QueueEntry probe;
  probe.client_ref = "probe";
  const Status expected = dim::enqueue_measurement(queue_file(), probe);
  ASSERT_FALSE(expected);

  const ws::WsReply reply = measure(item_from_file());
  EXPECT_EQ(error_of(reply), expected.error().text);
  EXPECT_EQ(stats_month().value("measured", 0), 1);
  EXPECT_TRUE(history_rows().empty());
}

// The measurement must not hold the configuration lock while the helper runs. If it did, the
// writer would wait for the helper and the helper for the go file, and the save would not finish
// within its 60 s.
TEST_F(MeasureJobTest, ASettingsSaveProceedsWhileTheHelperRuns) {
  const std::filesystem::path go = helper_dir_.path() / "go";
  // The fake helper answers once the go file exists, which lets the test decide how long the
  // measurement runs.
  sidecar_.always({{"wait_for", go.string()}, {"stdout", {kMeasured}}});
  config::HubConfig config = measuring_config();
  config.dimensioning.station_code = "before";
  const auto state = hub_with(config);

  std::promise<ws::WsReply> done;
  // The handler runs on the runtime while the test goes on, and the promise brings its reply back.
  runtime_.spawn([&]() -> boost::asio::awaitable<void> {
    ws::WsRequest request{
        .id = "r-1", .action = "dimensioning.measure", .token = std::nullopt, .params = item_from_file()};
    done.set_value(co_await parse_measure_params(state, std::move(request)));
  });
  // A save before this point would prove little, since the measurement might not have read its
  // configuration yet and could pick up the new station code.
  ASSERT_TRUE(eventually([&] { return !sidecar_.calls().empty(); })) << "the helper started";

  // The save takes the write lock and completes while the helper is still waiting.
  std::promise<Status> saved;
  // The lock is taken with a blocking call, so it gets a thread of its own and the test can bound
  // the wait through the future.
  std::thread saver([&] {
    // The guard lives until the lambda ends, so the change and the save happen under one lock.
    auto live = state->config.write_blocking();
    live->dimensioning.station_code = "after";
    live->dimensioning.device_token.reset();  // nothing to seal: the test's state has no sealer
    saved.set_value(config::save_config(*live, state->sealer()));
  });
  auto saved_future = saved.get_future();
  ASSERT_EQ(saved_future.wait_for(60s), std::future_status::ready);
  saver.join();
  const Status save_status = saved_future.get();
  EXPECT_TRUE(save_status) << (save_status ? "" : save_status.error().text);
  auto reply_future = done.get_future();
  // A wait of 0 s merely polls. The reply must still be missing here, or the save could have come
  // after the measurement.
  EXPECT_EQ(reply_future.wait_for(0s), std::future_status::timeout) << "the measurement is still running";

  // Creating the file releases the helper, and the measurement goes on to its upload.
  corvane::testing::write_file(go, "");
  ASSERT_EQ(reply_future.wait_for(60s), std::future_status::ready);
  const ws::WsReply reply = reply_future.get();
  ASSERT_TRUE(reply.ok) << error_of(reply);
  EXPECT_EQ(measurement_posts().back()["station_code"], "before") << "the measurement keeps its start values";
  // The token was removed from the live configuration during the run. The upload still carries
  // one, so it was taken at the start like the station code.
  EXPECT_EQ(header_value(requests("POST", kMeasurements).back(), "authorization"), std::string("Bearer ") + kToken);
}

}  // namespace
}  // namespace corvane::dimensioning::test
