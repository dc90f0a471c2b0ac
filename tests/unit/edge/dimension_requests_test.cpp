// The cloud's measure requests against the fake cloud's `dim_measure_requests` and
// `dim_station_accessories`, the fake measuring helper and a serial scale on a pseudo-terminal:
// claim, weight, measurement and completion body; claims that timed out; a claim lost to another
// hub; the batch limit and order; a station that cannot measure.
#include "core/edge/dimension_requests.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime/task_handle.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/unit/devices/scale_engine_support.hpp"
#include "tests/unit/dimensioning/measure_fixture.hpp"

namespace corvane::edge {
namespace {

using namespace std::chrono_literals;
using dimensioning::test::kMeasurements;
using nlohmann::json;

// Stands both in the hub's configuration and in each request's hub_id, which makes the requests
// this hub's own; a test gives another hub_id to make a row foreign.
constexpr const char* kRow = "row-1";
// The measuring helper's answer holds no weight, so a weight in a record has to come from
// elsewhere.
const json kMeasured = {{"ok", true},       {"length_mm", 300.4},      {"width_mm", 200},
                        {"height_mm", 100}, {"true_volume_cm3", 6000}, {"confidence", 0.93},
                        {"tilt_deg", 1.5},  {"flags", json::array()}};

// A scale that keeps sending one weight frame, as a serial scale streams, until the test ends.
class StreamingScale {
 public:
  // The thread starts in the body, when every member it uses has been built. Sending the frame
  // again every 50 ms means a reader may open the port at any moment and still get a whole frame
  // soon after.
  explicit StreamingScale(std::string frame) : frame_(std::move(frame)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        pty_.write(frame_);
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  // The join has to come before the members go: the thread still writes frame_ to pty_, and
  // destroying a std::thread that is still joinable ends the program. It can take one 50 ms sleep.
  ~StreamingScale() {
    stop_ = true;
    thread_.join();
  }
  const std::string& port() const { return pty_.near; }

 private:
  scale_test::PtyPair pty_;
  std::string frame_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Adds the request table's side to the measuring fixture: each test stores rows, runs a cycle,
// then looks at the rows and at the PATCH calls that changed them.
class DimensionRequests : public dimensioning::test::MeasureTest {
 protected:
  // Sets up the good path for every test: the helper measures, and the cloud accepts the
  // measurement under the id "m-77", which a completed request must then carry. Tests of failure
  // change the configuration or the rows instead.
  void SetUp() override {
    route("POST", kMeasurements, json::array({{{"json", {{"ok", true}, {"data", {{"id", "m-77"}}}}}}}));
    helper_answers(kMeasured);
  }

  // A paired hub on the fake cloud (row "row-1") with a measuring station reading `cloud_file()`.
  config::HubConfig hub_config() const {
    // The pairing comes from this call and only the dimensioning part from measuring_config(), so
    // the station's other settings can't replace the cloud credentials.
    config::HubConfig c = corvane::testing::paired_cloud_config(cloud_.base_url(), cloud_.anon_key(), "org-1", kRow);
    const config::HubConfig station = measuring_config();
    c.dimensioning = station.dimensioning;
    c.dimensioning.capture_cloud_path = cloud_file();
    return c;
  }

  // Runs one cycle on a hub built from the given configuration. The 20 s allowed for reading a
  // scale is far above the 50 ms between StreamingScale's frames.
  void cycle(const config::HubConfig& config) {
    run(run_dimension_request_cycle(hub_with(config), CloudJobTiming{.scale_read = 20s}));
  }
  // The extra members are merged last and win over the defaults, which is how a test gives a row
  // another hub_id.
  static json request(const std::string& id, json extra = json::object()) {
    json row = {{"id", id}, {"organization_id", "org-1"}, {"hub_id", kRow}, {"iot_device_id", "dev-1"}};
    row.update(extra);
    return row;
  }
  json row(const std::string& id) const {
    for (const json& r : cloud_.rows("dim_measure_requests")) {
      if (r["id"] == id) return r;
    }
    return nullptr;
  }
  // Without a parameter, every PATCH on the table. A query filter tells the steps apart by the
  // state they require of the row: "eq.pending" finds the claims, "eq.claimed" the writes that end
  // a claimed request.
  json patches(json param = json::object()) const {
    json match = {{"kind", "http"}, {"method", "PATCH"}, {"path", "/rest/v1/dim_measure_requests"}};
    if (!param.empty()) match["param"] = std::move(param);
    return cloud_.log(match);
  }
};

TEST_F(DimensionRequests, APendingRequestIsClaimedWeighedMeasuredAndCompleted) {
  StreamingScale scale("812.3 g\n");
  config::HubConfig config = hub_config();
  config::ScaleEntry desk = scale_test::serial_entry("scale-ser:desk", scale.port());
  desk.name = "Desk scale";
  // A trap: this scale is the default and comes first in the list, but its port is no scale. Only
  // the station's accessory row, whose ref_match_key is "Desk scale", leads to the one that sends.
  config::ScaleEntry other = scale_test::serial_entry("scale-ser:other", "/dev/null-not-a-port");
  other.name = "Other scale";
  other.is_default = true;
  config.scales = {other, desk};
  cloud_.insert_rows("dim_station_accessories",
                     json::array({{{"station_id", "st-1"}, {"kind", "scale"}, {"ref_match_key", "Desk scale"}}}));
  cloud_.insert_rows(
      "dim_measure_requests",
      json::array({request("req-1", {{"station_id", "st-1"}, {"subject_type", "carton"}, {"subject_ref", "SO-1"}})}));

  cycle(config);

  ASSERT_EQ(sidecar_.calls().size(), 1u);
  // One claim, made on the condition that the row is still pending.
  ASSERT_EQ(patches({{"status", "eq.pending"}}).size(), 1u);
  const std::vector<json> posts = measurement_posts();
  ASSERT_EQ(posts.size(), 1u);
  const json& record = posts[0];
  // The scale sends 812.3 g and the record holds whole grams.
  EXPECT_EQ(record["weight_g"], 812);
  EXPECT_EQ(record["subject_type"], "carton");
  EXPECT_EQ(record["subject_ref"], "SO-1");

  const json completions = patches({{"status", "eq.claimed"}});
  ASSERT_EQ(completions.size(), 1u);
  const json body = json::parse(completions[0]["body"].get<std::string>());
  // These two checks come first because the expected body below takes its dispatch part from the
  // body itself; that part is only required to be an object, while all the rest is compared in
  // full.
  ASSERT_TRUE(body["result_detail"].is_object()) << body.dump();
  ASSERT_TRUE(body["result_detail"]["dispatch"].is_object()) << body.dump();
  const json expected = {{"status", "measured"},
                         {"measurement_id", "m-77"},
                         {"client_ref", record["client_ref"]},
                         {"weight_g", 812},
                         {"completed_at", "2026-03-01T08:00:00.000Z"},
                         {"result_detail",
                          {{"scale_name", "Desk scale"},
                           {"dispatch", body["result_detail"]["dispatch"]},
                           {"evidence", {{"kinds", json::array()}, {"delivered", true}, {"pending", false}}}}}};
  EXPECT_EQ(body, expected);
  // Written as a map: members in name order.
  EXPECT_EQ(completions[0]["body"].get<std::string>(), expected.dump());

  const json done = row("req-1");
  EXPECT_EQ(done["status"], "measured");
  EXPECT_EQ(done["weight_g"], 812);
  EXPECT_EQ(done["measurement_id"], "m-77");
  EXPECT_FALSE(done["claimed_at"].is_null());
}

// The cycle's time is 08:00:00, as completed_at shows. The claim of 07:58:59 is 61 s old and
// fails; the one of 07:59:00 is exactly 60 s old and stays, so the limit itself is still in time.
TEST_F(DimensionRequests, ClaimsOlderThanTheirLimitFailWithTheTimeoutBody) {
  cloud_.insert_rows("dim_measure_requests",
                     json::array({request("old", {{"status", "claimed"}, {"claimed_at", "2026-03-01T07:58:59Z"}}),
                                  request("young", {{"status", "claimed"}, {"claimed_at", "2026-03-01T07:59:00Z"}}),
                                  request("elsewhere", {{"status", "claimed"}, {"hub_id", "row-2"}})}));
  cycle(hub_config());

  EXPECT_TRUE(sidecar_.calls().empty());
  const json timed_out = patches({{"id", "eq.old"}});
  ASSERT_EQ(timed_out.size(), 1u);
  // The write names the status as well as the id: a request completed between the read and this
  // write no longer matches and keeps its result.
  EXPECT_EQ(timed_out[0]["params"],
            json::array({json::array({"id", "eq.old"}), json::array({"status", "eq.claimed"})}));
  EXPECT_EQ(timed_out[0]["body"].get<std::string>(), json({{"status", "failed"},
                                                           {"failure_reason", "hub_execution_timeout"},
                                                           {"completed_at", "2026-03-01T08:00:00.000Z"}})
                                                         .dump());
  EXPECT_EQ(row("old")["status"], "failed");
  EXPECT_EQ(row("old")["failure_reason"], "hub_execution_timeout");
  // 60 s old has not timed out; another hub's row is not even read.
  EXPECT_EQ(row("young")["status"], "claimed");
  EXPECT_EQ(row("elsewhere")["status"], "claimed");
  // Counts the whole table's PATCH calls, so the two other rows were not written to at all, not
  // even with the same values.
  EXPECT_EQ(patches().size(), 1u);
}

TEST_F(DimensionRequests, ARequestTakenMeanwhileIsNotMeasured) {
  cloud_.insert_rows("dim_measure_requests", json::array({request("req-1")}));
  // Another hub wins the race: the conditional claim finds no pending row.
  cloud_.add_fault({{"method", "PATCH"},
                    {"path", "/rest/v1/dim_measure_requests"},
                    {"query", {{"status", "eq.pending"}}},
                    {"times", 1},
                    {"status", 200},
                    {"json", json::array()}});
  cycle(hub_config());
  EXPECT_TRUE(sidecar_.calls().empty());
  EXPECT_TRUE(measurement_posts().empty());
  EXPECT_TRUE(patches({{"status", "eq.claimed"}}).empty());
  // The fault answered in the table's place, so the row kept its state. Pending here means that
  // this hub wrote nothing after losing the claim.
  EXPECT_EQ(row("req-1")["status"], "pending");

  // Without a hub row there is nothing to ask for.
  cloud_.clear_log();
  config::HubConfig unbound = hub_config();
  // The hub's row id is what the read filters on, so without it no read may be sent.
  unbound.cloud.hub_row_id = std::nullopt;
  cycle(unbound);
  EXPECT_TRUE(requests("GET", "/rest/v1/dim_measure_requests").empty());
}

TEST_F(DimensionRequests, ReadsTheTwentyOldestRowsOfThisHub) {
  // Inserted newest first: the read's order, not the table's, decides which twenty come.
  json rows = json::array();
  // Counts down, so r24 is stored first and r00, created at 07:00:00, last although it is the
  // oldest. The rows are claims from an hour before the cycle's time, which the cycle fails
  // without measuring, so a row's end state tells whether it was read.
  for (int i = 24; i >= 0; --i) {
    rows.push_back(request(fmt::format("r{:02}", i),
                           {{"status", "claimed"}, {"created_at", fmt::format("2026-03-01T07:00:{:02}Z", i)}}));
  }
  cloud_.insert_rows("dim_measure_requests", rows);
  cycle(hub_config());

  const json reads = requests("GET", "/rest/v1/dim_measure_requests");
  ASSERT_EQ(reads.size(), 1u);
  // Fixes the filters, the order and the limit, but leaves the list of selected columns open.
  EXPECT_THAT(reads[0]["query"].get<std::string>(),
              ::testing::StartsWith("hub_id=eq.row-1&status=in.(%22pending%22,%22claimed%22)&order=created_at.asc"
                                    "&limit=20&select="));
  for (int i = 0; i < 25; ++i) {
    // r00 to r19 are the twenty that were read and failed; r20 to r24 stay claimed.
    EXPECT_EQ(row(fmt::format("r{:02}", i))["status"], i < 20 ? "failed" : "claimed") << i;
  }
}

TEST_F(DimensionRequests, AStationThatCannotMeasureFailsTheRequestWithItsReason) {
  config::HubConfig config = hub_config();
  // Takes away the source of the point cloud, and with it the station's means to measure.
  config.dimensioning.capture_cloud_path = std::nullopt;
  cloud_.insert_rows("dim_measure_requests",
                     json::array({request("req-1"), request("req-2", {{"scale_hint", "none"}})}));
  cycle(config);
  for (const char* id : {"req-1", "req-2"}) {
    const json failed = row(id);
    EXPECT_EQ(failed["status"], "failed") << id;
    // Only the start of the reason is compared; what follows it may change.
    EXPECT_THAT(failed["failure_reason"].get<std::string>(), ::testing::StartsWith("点云来源未配置")) << id;
    EXPECT_FALSE(failed["completed_at"].is_null()) << id;
  }
  // The missing source is found before the helper is called.
  EXPECT_TRUE(sidecar_.calls().empty());
}

TEST_F(DimensionRequests, TheWorkerKeepsGoingAfterAFailedRead) {
  // Only the first read fails, so req-1 can be measured only if the worker goes on to another
  // cycle.
  cloud_.add_fault({{"method", "GET"},
                    {"path", "/rest/v1/dim_measure_requests"},
                    {"times", 1},
                    {"status", 503},
                    {"json", {{"message", "down"}}}});
  cloud_.insert_rows("dim_measure_requests", json::array({request("req-1")}));
  std::atomic<int> cycles{0};
  // Inside corvane, plain testing means corvane::testing, which is why the GoogleTest names in
  // this file carry a leading "::".
  testing::LogCapture log;
  auto hub = hub_with(hub_config());
  // A 20 ms cycle brings the next read soon after the failed one. The callback holds a reference
  // to the local counter, so the task must not outlive this test's body.
  auto task = runtime::TaskHandle::spawn(
      runtime_.executor(),
      dimension_request_worker(
          hub, DimensionRequestOptions{.timing = CloudJobTiming{.cycle = 20ms}, .after_cycle = [&] { ++cycles; }}));
  EXPECT_TRUE(eventually([&] { return row("req-1")["status"] == "measured"; }));
  task.abort();
  // Waits for the worker to have really ended after the abort, because its callback may still
  // touch the counter until then.
  EXPECT_TRUE(eventually([&] { return task.finished(); }));
  EXPECT_GE(cycles.load(), 2);
  EXPECT_TRUE(log.contains("拉取量方请求失败: Supabase 503"));
}

}  // namespace
}  // namespace corvane::edge
