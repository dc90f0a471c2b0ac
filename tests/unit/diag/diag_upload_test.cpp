// The diagnostics upload rounds against the fake hub API: what is sent, what the replies remove
// from the journal, the failure texts and their log lines, the server's off switch and the bundle
// request poll.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/diag/diag_report.hpp"
#include "core/hub/live_report_state.hpp"
#include "core/logging/hub_log.hpp"
#include "core/logging/redaction.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::diag {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using live::LiveReportData;

constexpr const char* kEvents = "/api/devices/diag-events";
// 2026-03-01T10:00:00Z; the time zone is UTC, so today is 2026-03-01.
const WallTime kNow{std::chrono::seconds{1'772'359'200}};

// One fake cloud for the file; every case resets it.
class DiagUpload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cloud_ = new testing::FakeCloud(); }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  DiagUpload() {
    cloud_->reset();
    make_hub();
  }

  void make_hub(std::optional<std::string> row = "row-1") {
    config::HubConfig config = testing::paired_cloud_config(cloud_->base_url(), cloud_->anon_key(), "org-1", row);
    config.cloud.api_base = cloud_->base_url();
    hub_ = ws::create_hub_state(std::move(config), hub::HubStateOptions{.clock = clock_});
  }

  std::filesystem::path folder() const { return logging::hub_home_dir(); }

  void queue(int count, const std::string& message = "m") {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(records::enqueue_diag_event(folder(), records::diag_event_error("print", "E", message), "quillory",
                                              logging::redact_outgoing_text, *clock_));
    }
  }
  std::vector<std::uint64_t> queued_seqs() const {
    std::vector<std::uint64_t> out;
    for (const auto& event : *records::read_diag_queue(folder())) out.push_back(event.seq);
    return out;
  }
  void rows(std::vector<records::DiagDailyCounts> daily) {
    auto state = *records::read_diag_state(folder());
    state.daily = std::move(daily);
    ASSERT_TRUE(records::write_diag_state(folder(), state));
  }
  std::vector<records::DiagDailyCounts> rows() const { return records::read_diag_state(folder())->daily; }

  void answer(json responses) const {
    cloud_->add_route(json{{"method", "POST"}, {"path", kEvents}, {"responses", std::move(responses)}});
  }
  void answer_poll(json responses) const {
    cloud_->add_route(json{{"method", "GET"}, {"path", kEvents}, {"responses", std::move(responses)}});
  }
  json posts() const { return cloud_->log(json{{"method", "POST"}, {"path", kEvents}}); }
  json polls() const { return cloud_->log(json{{"method", "GET"}, {"path", kEvents}}); }
  json last_body() const {
    const json sent = posts();
    return sent.empty() ? json() : json::parse(sent.back()["body"].get<std::string>());
  }

  void round() { testing::run_coro(run_diag_upload_round(hub_)); }

  LiveReportData status() const {
    return hub_->live_report.get()->with([](const LiveReportData& d) { return d; });
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& line : log_->lines()) {
      if (line.message.find("诊断") != std::string::npos) out.push_back(line.level + " " + line.message);
    }
    return out;
  }

  static testing::FakeCloud* cloud_;
  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  testing::ScopedEnv tz_{"TZ", "UTC"};
  testing::TempDir dir_;
  testing::ScopedEnv home_{"HOME", dir_.path().c_str()};
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(kNow);
  std::optional<testing::LogCapture> log_{std::in_place};
  std::shared_ptr<hub::HubState> hub_;
};

testing::FakeCloud* DiagUpload::cloud_ = nullptr;

TEST_F(DiagUpload, NothingToSendSendsNothing) {
  answer(json::array({{{"json", {{"acked_seqs", json::array()}}}}}));
  rows({{"2026-03-01", "usb:P1", 2, 1}});  // today's tally is never sent
  hub_->live_report.get()->with([](LiveReportData& d) { d.diag_queue_depth = 7; });
  round();
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(status().diag_queue_depth, 0u);
  EXPECT_EQ(status().diag_flush_fail_streak, 0u);
  EXPECT_EQ(status().diag_last_flush_ok_at, std::nullopt);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(DiagUpload, SendsTheOldestHundredAndTheBodyAsTheHubApiReadsIt) {
  records::DiagEvent full = records::diag_event_warning("vision_live", "LIVE_X", "first");
  full.device_id = "usb:P1";
  full.job_id = "job-1";
  full.session_id = "s-1";
  full.camera_id = "cam-1";
  full.printer = records::PrinterSnapshot{"Dock", "ZT410", "network"};
  ASSERT_TRUE(records::enqueue_diag_event(folder(), full, "quillory", logging::redact_outgoing_text, *clock_));
  queue(249);
  json acked = json::array();
  for (int seq = 1; seq <= 100; ++seq) acked.push_back(seq);
  answer(json::array({{{"json", {{"acked_seqs", acked}}}}}));
  round();

  ASSERT_EQ(posts().size(), 1u);
  const json sent = posts()[0];
  const json body = last_body();
  EXPECT_EQ(body["organization_id"], "org-1");
  EXPECT_EQ(body["hub_local_id"], "0b6f1c2e-5a1d-4c1e-9f00-1234567890ab");
  EXPECT_EQ(body["hub_row_id"], "row-1");
  EXPECT_EQ(body["brand"], "quillory");
  EXPECT_EQ(body["os"], "linux");
  EXPECT_EQ(body["hub_version"], CORVANE_VERSION);
  EXPECT_EQ(body["rollups"], json::array());
  ASSERT_EQ(body["events"].size(), 100u);
  EXPECT_EQ(body["events"][99]["deviceSeq"], 100);
  const json& first = body["events"][0];
  EXPECT_EQ(first["deviceSeq"], 1);
  EXPECT_EQ(first["level"], "warning");
  EXPECT_EQ(first["step"], "vision_live");
  EXPECT_EQ(first["errorCode"], "LIVE_X");
  EXPECT_EQ(first["deviceKey"], "usb:P1");
  EXPECT_EQ(first["jobId"], "job-1");
  EXPECT_EQ(first["payload"], (json{{"session_id", "s-1"},
                                    {"camera_id", "cam-1"},
                                    {"hub_row_id", "row-1"},
                                    {"hub_local_id", "0b6f1c2e-5a1d-4c1e-9f00-1234567890ab"}}));
  EXPECT_EQ(first["printer"], (json{{"name", "Dock"}, {"model", "ZT410"}, {"connection", "network"}}));
  EXPECT_EQ(first["occurredAt"], "2026-03-01T10:00:00.000Z");
  EXPECT_FALSE(body["events"][1].contains("deviceKey"));
  EXPECT_EQ(body["events"][1]["payload"].size(), 2u);

  // The headers of the request.
  json headers = json::object();
  for (const json& pair : sent["headers"]) headers[pair[0].get<std::string>()] = pair[1];
  EXPECT_EQ(headers["Authorization"], "Bearer " + cloud_->anon_key());
  EXPECT_EQ(headers["x-hub-id"], "row-1");

  EXPECT_EQ(queued_seqs().size(), 150u);
  EXPECT_EQ(queued_seqs().front(), 101u);
  EXPECT_EQ(status().diag_queue_depth, 150u);
  EXPECT_EQ(status().diag_last_flush_ok_at, "2026-03-01T10:00:00+00:00");
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO 诊断上报：flushed 100 events, 0 rollups"}));
}

TEST_F(DiagUpload, AcknowledgedAndRejectedEventsLeaveTheRestStays) {
  queue(5);
  answer(json::array({{{"json", {{"acked_seqs", {1, 2}}, {"rejected_seqs", {3}}}}}}));
  round();
  EXPECT_EQ(queued_seqs(), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO 诊断上报：flushed 3 events, 0 rollups"}));
}

TEST_F(DiagUpload, RepliesThatConfirmNothingKeepTheQueue) {
  struct Case {
    const char* name;
    json response;
    std::string failure;
  };
  const std::string excerpt(200, 'x');
  const Case cases[] = {
      {"empty acknowledgement",
       {{"json", {{"acked_seqs", json::array()}}}},
       "诊断上报回执未确认任何事件，队列保留下轮再试"},
      {"no element counts",
       {{"json", {{"acked_seqs", {"7", -1, 2.5}}}}},
       "诊断上报回执未确认任何事件，队列保留下轮再试"},
      {"a body that is no JSON", {{"text", "ok"}}, "诊断上报回执缺少 acked_seqs，事件队列保留下轮再试"},
      {"acked_seqs not a list", {{"json", {{"acked_seqs", 3}}}}, "诊断上报回执缺少 acked_seqs，事件队列保留下轮再试"},
      {"a refusal with a long body",
       {{"status", 500}, {"text", std::string(1000, 'x')}},
       "诊断上报被拒 500 Internal Server Error: " + excerpt},
      {"an unregistered status", {{"status", 599}, {"text", "later"}}, "诊断上报被拒 599 <unknown status code>: later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    testing::ScopedEnv at_home("HOME", home.path().c_str());
    log_.reset();
    log_.emplace();
    make_hub();
    queue(2);
    answer(json::array({c.response}));
    round();
    EXPECT_EQ(queued_seqs(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(lines(), (std::vector<std::string>{"WARN 诊断上报失败，队列保留下轮再试: " + c.failure}));
    EXPECT_EQ(status().diag_flush_fail_streak, 1u);
    EXPECT_EQ(status().diag_queue_depth, 2u);
  }
}

TEST_F(DiagUpload, ThreeFailuresRaiseTheErrorAndARecoveryIsReported) {
  queue(2);
  answer(json::array({{{"status", 503}}, {{"status", 503}}, {{"status", 503}}, {{"json", {{"acked_seqs", {1, 2}}}}}}));
  for (int i = 0; i < 4; ++i) round();
  const std::string refused = "诊断上报被拒 503 Service Unavailable: ";
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "WARN 诊断上报失败，队列保留下轮再试: " + refused,
                         "WARN 诊断上报失败，队列保留下轮再试: " + refused,
                         "ERROR 诊断上报连续 3 轮失败（队列积压 2 条），通道故障持续中: " + refused,
                         "INFO 诊断上报：flushed 2 events, 0 rollups",
                     }));
  EXPECT_EQ(status().diag_flush_fail_streak, 0u);
  const auto queue = *records::read_diag_queue(folder());
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].seq, 3u);
  EXPECT_EQ(queue[0].level, "warning");
  EXPECT_EQ(queue[0].step, "diag");
  EXPECT_EQ(queue[0].error_code, "DIAG_CHANNEL_RECOVERED");
  EXPECT_EQ(queue[0].message, "诊断上报通道恢复：此前连续 3 轮上报失败，现已恢复（本轮后队列剩余 0 条）");
}

TEST_F(DiagUpload, ATransportFailureIsARequestFailure) {
  queue(1);
  answer(json::array({{{"drop", "before"}}}));
  round();
  const auto found = lines();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].starts_with("WARN 诊断上报失败，队列保留下轮再试: 诊断上报请求失败: ")) << found[0];
  EXPECT_EQ(queued_seqs().size(), 1u);
}

TEST_F(DiagUpload, FinishedDaysTalliesTravelWithTheEvents) {
  queue(1);
  rows({{"2026-02-28", "usb:P1", 3, 1}, {"2026-03-01", "usb:P1", 1, 0}, {"2026-02-27", "", 0, 2}});
  // Events acknowledged, the roll-ups not mentioned: the events go, the rows stay.
  answer(json::array({{{"json", {{"acked_seqs", {1}}}}}}));
  round();
  EXPECT_EQ(last_body()["rollups"],
            (json::array(
                {{{"kind", "daily_rollup"}, {"date", "2026-02-28"}, {"device_id", "usb:P1"}, {"ok", 3}, {"failed", 1}},
                 {{"kind", "daily_rollup"}, {"date", "2026-02-27"}, {"device_id", ""}, {"ok", 0}, {"failed", 2}}})));
  EXPECT_TRUE(queued_seqs().empty());
  EXPECT_EQ(rows().size(), 3u);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "WARN 诊断上报失败，队列保留下轮再试: 诊断上报回执缺少 acked_rollups，日计数保留下轮再试"}));

  // The tallies alone; one acknowledged by its camel-case key, one rejected.
  answer(json::array({{{"json",
                        {{"acked_rollups", {{{"date", "2026-02-28"}, {"deviceKey", "usb:P1"}}}},
                         {"rejected_rollups", {{{"date", "2026-02-27"}}, {{"device_key", "usb:P1"}}}}}}}}));
  round();
  EXPECT_EQ(last_body()["events"], json::array());
  EXPECT_EQ(rows(), (std::vector<records::DiagDailyCounts>{{"2026-03-01", "usb:P1", 1, 0}}));
  EXPECT_EQ(lines().back(), "INFO 诊断上报：flushed 0 events, 2 rollups");
}

TEST_F(DiagUpload, NoSecretOfTheFixtureLeavesInAnUpload) {
  const auto fixture = testing::fakes_dir().parent_path() / "fixtures" / "redaction" / "secret_lines.json";
  const json entries = json::parse(testing::read_file(fixture));
  for (const json& entry : entries) {
    // The way every subsystem queues: through the journal entry point with its redactor.
    ASSERT_TRUE(
        queue_diag_event(records::diag_event_error("ws", "E", entry.at("line").get<std::string>()), "quillory"));
  }
  answer(json::array({{{"json", {{"acked_seqs", json::array({1})}}}}}));
  round();
  ASSERT_EQ(posts().size(), 1u);
  const std::string body = posts()[0]["body"].get<std::string>();
  for (const json& entry : entries) {
    for (const json& secret : entry.at("secrets")) {
      const std::string value = secret.get<std::string>();
      const std::size_t piece = std::min<std::size_t>(8, value.size());
      for (std::size_t at = 0; at + piece <= value.size(); ++at) {
        EXPECT_EQ(body.find(value.substr(at, piece)), std::string::npos) << value;
      }
    }
  }
}

TEST_F(DiagUpload, TheServersOffSwitchHoldsTrafficBackForHalfAnHour) {
  queue(2);
  answer(json::array(
      {{{"json", {{"reporting_enabled", false}, {"acked_seqs", {1}}}}}, {{"json", {{"acked_seqs", {1, 2}}}}}}));
  answer_poll(json::array({{{"json", json::array()}}}));
  round();
  EXPECT_EQ(queued_seqs(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO 服务端已关闭诊断上报，停发并在 30 分钟后自动复查（队列保留）"}));
  EXPECT_TRUE(status().diag_reporting_disabled);
  EXPECT_EQ(status().diag_flush_fail_streak, 0u);
  EXPECT_EQ(polls().size(), 0u);  // the latch holds the poll of the same round back too

  clock_->advance(1799s);
  round();
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(polls().size(), 0u);
  EXPECT_EQ(lines().size(), 1u);

  clock_->advance(1s);
  round();
  EXPECT_EQ(posts().size(), 2u);
  EXPECT_EQ(polls().size(), 1u);
  EXPECT_FALSE(status().diag_reporting_disabled);
  EXPECT_TRUE(queued_seqs().empty());
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO 服务端已关闭诊断上报，停发并在 30 分钟后自动复查（队列保留）",
                                               "INFO 诊断上报停发闩到期，解闩复查服务端开关",
                                               "INFO 诊断上报：flushed 2 events, 0 rollups"}));
}

TEST_F(DiagUpload, TheBundlePollPublishesPendingRequests) {
  answer_poll(json::parse(R"([
    {"json": {"bundle_requests": [{"request_id": "r1", "requestedAt": "2026-03-01T09:00:00Z", "hours": -3},
                                  {"hours": 6}, "r2"]}},
    {"status": 401, "json": []},
    {"text": "not json"},
    {"json": {"requests": [{"id": "r3", "hours": 6, "note": "slow"}]}},
    {"drop": "before"}])"));
  const auto published = [&] { return diag_part(*hub_)->bundle_requests(); };
  round();
  const std::vector<records::DiagBundleRequest> first = {{"r1", 24, std::nullopt, "2026-03-01T09:00:00Z"}};
  EXPECT_EQ(published(), first);
  round();  // 401: kept, silent
  EXPECT_EQ(published(), first);
  round();  // not JSON: kept, silent
  EXPECT_EQ(published(), first);
  EXPECT_TRUE(lines().empty());
  round();
  EXPECT_EQ(published(), (std::vector<records::DiagBundleRequest>{{"r3", 6, "slow", std::nullopt}}));
  round();  // the request fails
  const auto found = lines();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].starts_with("WARN 拉取诊断包请求失败（下轮再试）: ")) << found[0];
  EXPECT_EQ(polls().size(), 5u);
  EXPECT_EQ(polls()[0]["query"], "pending=bundle_requests");
}

TEST_F(DiagUpload, TheLoopWaitsBeforeEveryRound) {
  answer(json::array({{{"json", {{"acked_seqs", {1}}}}}, {{"json", {{"acked_seqs", {2}}}}}}));
  queue(2);
  auto waits = std::make_shared<std::atomic<int>>(0);
  DiagUploadOptions options;
  options.wait = [waits]() -> boost::asio::awaitable<void> {
    // Two short pauses, then one that lasts past the test.
    const int n = ++*waits;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, n < 3 ? 1ms : 1h);
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  runtime::TaskRuntime runtime(2);
  auto task = runtime::TaskHandle::spawn(runtime.executor(), diag_upload_loop(hub_, options));
  ASSERT_TRUE(testing::eventually([&] { return waits->load() == 3; }));
  EXPECT_EQ(posts().size(), 2u);
  EXPECT_TRUE(queued_seqs().empty());
  task.abort();
  ASSERT_TRUE(testing::eventually([&] { return task.finished(); }));
}

TEST(DiagReplies, RollupKeysAndSequenceNumbers) {
  struct KeyCase {
    json value;
    std::optional<RollupKey> key;
  };
  const KeyCase keys[] = {
      {{{"date", "2026-02-28"}, {"device_key", "usb:1"}}, RollupKey{"2026-02-28", "usb:1"}},
      {{{"date", "2026-02-28"}, {"deviceKey", "usb:2"}}, RollupKey{"2026-02-28", "usb:2"}},
      {{{"date", "2026-02-28"}, {"device_key", 5}, {"deviceKey", "usb:2"}}, RollupKey{"2026-02-28", ""}},
      {{{"date", "2026-02-28"}}, RollupKey{"2026-02-28", ""}},
      {{{"date", 20260228}, {"device_key", "usb:1"}}, std::nullopt},
      {{{"device_key", "usb:1"}}, std::nullopt},
      {json("2026-02-28"), std::nullopt},
  };
  for (const KeyCase& c : keys) EXPECT_EQ(read_rollup_key(c.value), c.key) << c.value;

  struct SeqCase {
    json list;
    std::vector<std::uint64_t> seqs;
  };
  const SeqCase seqs[] = {
      {json::array({"7", -1, 2.5}), {}},
      {json::array({0, 3, 18446744073709551615ULL, true, nullptr}), {0, 3, 18446744073709551615ULL}},
      {json(4), {}},
      {json(), {}},
  };
  for (const SeqCase& c : seqs) EXPECT_EQ(read_reply_seqs(c.list), c.seqs) << c.list;
  EXPECT_EQ(read_reply_rollups(json::array({{{"date", "d"}}, 1, {{"deviceKey", "x"}}})),
            (std::vector<RollupKey>{{"d", ""}}));
}

}  // namespace
}  // namespace corvane::diag
