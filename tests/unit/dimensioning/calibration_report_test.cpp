// The calibration facts report against the TLS fake of the cloud: which sides are sent, how the
// reply acknowledges them in the sync-state file, the failures, and the detached task that works on
// its own copy of the configuration.
#include "core/dimensioning/cloud_api/calibration_report.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/dimensioning/rules/calibration_state.hpp"
#include "core/hub/hub_state.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/unit/dimensioning/dim_cloud_fixture.hpp"

namespace corvane::dimensioning::test {
namespace {

using namespace std::chrono_literals;
namespace dim = records::dim;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Scripted replies are registered under this path and sent() reads requests back by it, so the two
// cannot drift apart.
constexpr const char* kPath = "/api/dim/calibrations";

class CalibrationReportTest : public DimCloudTest {
 protected:
  // Both cameras calibrated, 30 days valid.
  config::HubConfig two_cameras() const {
    config::HubConfig config = station_config();
    auto& d = config.dimensioning;
    d.valid_days = 30;
    d.device_id = "dev-a";
    d.calibration.calibrated_at = "2026-02-01T00:00:00Z";
    d.calibration.scale = 1.0;
    d.device_id_b = "dev-b";
    // The fraction and the Z both change when the facts are written: the time comes out as
    // 00:00:00.500+00:00. Comparing the configured text with the reported text would therefore
    // never match.
    d.calibration_b.calibrated_at = "2026-02-10T00:00:00.5Z";
    d.calibration_b.scale = 1.02;
    return config;
  }
  // Passing an empty sync state makes both sides count as unreported, so the facts of either side
  // can be looked up whatever the file holds. The failure is added rather than fatal because
  // gtest's fatal checks need a function returning void.
  static json facts(const config::HubConfig& config, const std::string& side) {
    for (const auto& s : unreported_calibration_facts(config.dimensioning, {})) {
      if (s.side == side) return s.facts;
    }
    ADD_FAILURE() << "no facts for side " << side;
    return nullptr;
  }
  void answer(json reply) const {
    cloud_.clear_routes();
    route("POST", kPath, json::array({{{"json", std::move(reply)}}}));
  }
  // Wraps the list in the envelope the report expects. Entry i of the list answers for entry i of
  // the request body, so the order of the list matters.
  static json results(json list) { return {{"ok", true}, {"data", {{"results", std::move(list)}}}}; }
  Status report(const config::HubConfig& config) { return run(report_calibration_facts(config, sync_file())); }
  std::vector<json> sent() const { return bodies("POST", kPath); }
  dim::DimSyncState stored() const { return dim::read_dim_sync_state_file(sync_file()); }
};

TEST_F(CalibrationReportTest, NothingNewMeansNoRequest) {
  answer(results(json::array({{}, {}})));
  config::HubConfig no_ids = two_cameras();
  // A blank id counts like a missing one. With neither side identified there is nothing to report,
  // and that is a success, not an error.
  no_ids.dimensioning.device_id = " ";
  no_ids.dimensioning.device_id_b.reset();
  EXPECT_TRUE(report(no_ids));

  const config::HubConfig config = two_cameras();
  ASSERT_TRUE(dim::record_calibration_reported(sync_file(), facts(config, "a"), facts(config, "b")));
  EXPECT_TRUE(report(config));

  config::HubConfig unreadable_b = config;
  // Side a still matches the file, and side b's time cannot be parsed, so b yields no facts. It is
  // left out instead of being sent or failing the call.
  unreadable_b.dimensioning.calibration_b.calibrated_at = "10 Feb 2026";
  EXPECT_TRUE(report(unreadable_b));
  // The request log is not cleared between the three reports, so this one check covers them all.
  EXPECT_TRUE(sent().empty());
}

TEST_F(CalibrationReportTest, OnlyTheChangedSideIsSentAndAcknowledged) {
  const config::HubConfig config = two_cameras();
  // Puts an unrelated member into the file first, so that an acknowledgement which rewrote the
  // file from scratch would be noticed below.
  ASSERT_TRUE(dim::record_upload_success(sync_file(), "2026-03-01T00:00:00+00:00", true));
  ASSERT_TRUE(dim::record_calibration_reported(sync_file(), facts(config, "a"), std::nullopt));
  // Only b is in the body, so the single result belongs to b. Matching results to fixed slots,
  // with position 0 meaning a, would acknowledge the wrong side.
  answer(results(json::array({{{"id", "cal-9"}}})));
  ASSERT_TRUE(report(config));
  EXPECT_THAT(sent(), ElementsAre(json::array({facts(config, "b")})));
  const auto state = stored();
  EXPECT_EQ(state.calibration_reported_a, facts(config, "a"));
  EXPECT_EQ(state.calibration_reported_b, facts(config, "b")) << "position 0 answers for side b";
  EXPECT_EQ(state.last_upload_success_at, "2026-03-01T00:00:00+00:00") << "other members are kept";

  ASSERT_TRUE(report(config));
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(CalibrationReportTest, ResultsAcknowledgeByPosition) {
  struct AckCase {
    const char* name;
    json results;
    bool a;
    bool b;
  };
  // A fact is acknowledged when a result exists at its position and has no error member; even an
  // error of null refuses. In the second row position 0 refuses a and the empty object at position
  // 1 accepts b. In the last row the error sits at position 2, where no fact was sent, so it
  // changes nothing.
  const std::vector<AckCase> cases = {
      {"shorter than the body", json::array({json::object()}), true, false},
      {"error null refuses", json::array({{{"error", nullptr}}, json::object()}), false, true},
      {"error text refuses", json::array({json::object(), {{"error", "drift"}}}), true, false},
      {"empty", json::array(), false, false},
      {"longer than the body", json::array({json::object(), json::object(), {{"error", 1}}}), true, true},
  };
  const config::HubConfig config = two_cameras();
  for (const AckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the file both sides are unreported again, so no case inherits the acknowledgements
    // of the one before.
    std::filesystem::remove(sync_file());
    cloud_.clear_log();
    answer(results(c.results));
    // A refused or missing result does not fail the report. It shows only in the side staying
    // absent from the file.
    ASSERT_TRUE(report(config));
    EXPECT_THAT(sent(), ElementsAre(json::array({facts(config, "a"), facts(config, "b")})));
    const auto state = stored();
    EXPECT_EQ(state.calibration_reported_a.has_value(), c.a);
    EXPECT_EQ(state.calibration_reported_b.has_value(), c.b);
    if (c.a) EXPECT_EQ(state.calibration_reported_a, facts(config, "a"));
    if (c.b) EXPECT_EQ(state.calibration_reported_b, facts(config, "b"));

    // What was not acknowledged goes again next time, alone.
    cloud_.clear_log();
    // An empty result list acknowledges nothing, so this second report only reveals what was still
    // outstanding.
    answer(results(json::array()));
    ASSERT_TRUE(report(config));
    json again = json::array();
    if (!c.a) again.push_back(facts(config, "a"));
    if (!c.b) again.push_back(facts(config, "b"));
    // With both sides acknowledged no request goes out at all, rather than one with an empty
    // array.
    EXPECT_EQ(sent(), again.empty() ? std::vector<json>{} : std::vector<json>{again});
  }
}

TEST_F(CalibrationReportTest, FactsOfInvalidAndExpiredCalibrations) {
  config::HubConfig config = two_cameras();
  // Status and age are separate. A scale of 0 makes side a invalid, while side b is years past its
  // due_at and still reported as valid.
  config.dimensioning.calibration.scale = 0;
  config.dimensioning.calibration_b.calibrated_at = "2020-01-01T00:00:00Z";
  answer(results(json::array({json::object(), json::object()})));
  ASSERT_TRUE(report(config));
  // Written out by hand instead of through facts(), which calls the code under test. With 30 valid
  // days, February 1 gives a due_at of March 3, as February 2026 has 28 days.
  const json expected = json::array({
      {{"device_id", "dev-a"},
       {"last_calibrated_at", "2026-02-01T00:00:00+00:00"},
       {"due_at", "2026-03-03T00:00:00+00:00"},
       {"status", "invalid"},
       {"report_ref", nullptr}},
      {{"device_id", "dev-b"},
       {"last_calibrated_at", "2020-01-01T00:00:00+00:00"},
       {"due_at", "2020-01-31T00:00:00+00:00"},
       {"status", "valid"},
       {"report_ref", nullptr}},
  });
  EXPECT_THAT(sent(), ElementsAre(expected));
}

TEST_F(CalibrationReportTest, FailuresRecordNothing) {
  struct FailCase {
    const char* name;
    json response;
    std::string text;  // exact, or a prefix when it ends in "："
  };
  const std::string no_results = "云端回执缺少 results（版本不匹配？）";
  // A refusal names the status and the reply's error text, or unknown when there is none, as for
  // the 503. The first three rows are accepted replies without a results array, and they count as
  // failures too.
  const std::vector<FailCase> cases = {
      {"ok without data", {{"json", {{"ok", true}}}}, no_results},
      {"results not an array",
       {{"json", {{"ok", true}, {"data", {{"results", json::object({{"0", 1}})}}}}}},
       no_results},
      {"data not an object", {{"json", {{"ok", true}, {"data", json::array({json::object()})}}}}, no_results},
      {"transient refusal", {{"status", 503}}, "云端拒收（HTTP 503 Service Unavailable，unknown）"},
      {"permanent refusal",
       {{"status", 403}, {"json", {{"error", "not yours"}}}},
       "云端拒收（HTTP 403 Forbidden，not yours）"},
      {"no answer", {{"drop", "before"}}, "回存失败（网络）："},
  };
  const config::HubConfig config = two_cameras();
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_routes();
    route("POST", kPath, json::array({c.response}));
    const Status reported = report(config);
    ASSERT_FALSE(reported);
    // What follows the network prefix comes from the transport and may vary, so only texts ending
    // in the full-width colon are compared by prefix.
    if (c.text.ends_with("：")) {
      EXPECT_THAT(reported.error().text, StartsWith(c.text));
    } else {
      EXPECT_EQ(reported.error().text, c.text);
    }
    EXPECT_FALSE(std::filesystem::exists(sync_file()));
  }
}

TEST_F(CalibrationReportTest, AckThatCannotBeWrittenIsAnError) {
  // A directory at the file's path makes the write fail, but the request still goes out first, as
  // the count below shows.
  std::filesystem::create_directories(sync_file());
  answer(results(json::array({json::object(), json::object()})));
  const Status reported = report(two_cameras());
  ASSERT_FALSE(reported);
  EXPECT_THAT(reported.error().text, StartsWith("标定回存 ack 落盘失败："));
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(CalibrationReportTest, TaskWorksOnACopyAndLogsItsFailure) {
  auto clock = std::make_shared<TestClock>();
  auto state = ws::create_hub_state(two_cameras(), hub::HubStateOptions{.clock = clock});
  corvane::testing::LogCapture log;
  // The replies are used in order: the first request stalls until released and then fails as a
  // network error, the second is acknowledged for both sides.
  route("POST", kPath,
        json::array({{{"stall", true}}, {{"json", results(json::array({json::object(), json::object()}))}}}));

  run(calibration_report_task(state));  // returns at once
  // The save must start only after the request is out. Otherwise it could finish beforehand and
  // prove nothing about the lock.
  ASSERT_EQ(cloud_.wait_log({{"kind", "http"}, {"path", kPath}}).size(), 1u);
  // The request is out; a configuration save is not held up by it.
  std::promise<void> granted;
  // If the task kept the configuration locked during its request, this write would not be granted
  // while the reply is stalled, and the wait below would time out.
  runtime_.spawn([&]() -> boost::asio::awaitable<void> {
    auto write = co_await state->config.write();
    write->dimensioning.device_id = "dev-a2";
    granted.set_value();
  });
  ASSERT_EQ(granted.get_future().wait_for(60s), std::future_status::ready);
  cloud_.release_stalls();
  // The task is detached, so its failure reaches nobody as a return value. The warning is the only
  // sign of it, and it has to be polled for.
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : log.messages("WARN")) {
      if (m.starts_with("标定事实回存失败（将下轮重试）：回存失败（网络）：")) return true;
    }
    return false;
  })) << log.messages();
  EXPECT_FALSE(stored().calibration_reported_a);

  // The next run reads the changed configuration and records the acknowledgement.
  run(calibration_report_task(state));
  ASSERT_TRUE(eventually([&] { return stored().calibration_reported_b.has_value(); }));
  // The log still holds the first request with the old device id, so the last body is the one to
  // check.
  const json body = sent().back();
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0]["device_id"], "dev-a2");
  EXPECT_EQ(stored().calibration_reported_a, body[0]);
}

}  // namespace
}  // namespace corvane::dimensioning::test
