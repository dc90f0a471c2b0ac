// The cloud's log pulls against the fake hub API: the pending reply's reader, one pull from its
// window's lines to the receipts (hub.log in a temp HOME, TZ fixed), and the loop's cycles, latch
// and wake-ups with a real hub state and bindings on disk.
#include "core/diag/log_pull.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/base/hash.hpp"
#include "core/base/instant.hpp"
#include "core/hub/sync_signal_state.hpp"
#include "core/logging/hub_log.hpp"
#include "core/records/diag_journal.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/gzip_inflate.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/round_counter.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::diag {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

WallTime at(const char* rfc3339) { return *parse_rfc3339(rfc3339); }

// ---- The pending reply ----

TEST(PendingReply, WholeBodyOrNothing) {
  const std::string pull =
      R"({"id":"p1","window_start":"2026-03-01T18:00:00+08:00","window_end":"2026-03-01T10:30:00.5Z","max_segment_bytes":4096})";
  const struct {
    const char* name;
    std::string body;
    std::optional<std::size_t> pulls;  // none: refused
  } cases[] = {
      {"empty object", "{}", 0},
      {"empty list", R"({"pulls":[]})", 0},
      {"one pull, extra members", R"({"next":1,"pulls":[{"extra":true,)" + pull.substr(1) + "]}", 1},
      {"pulls null", R"({"pulls":null})", std::nullopt},
      {"repeated pulls", R"({"pulls":[],"pulls":[]})", std::nullopt},
      {"repeated id", R"({"pulls":[{"id":"x",)" + pull.substr(1) + "]}", std::nullopt},
      {"no max_segment_bytes",
       R"({"pulls":[)" + pull +
           R"(,{"id":"p2","window_start":"2026-03-01T10:00:00Z","window_end":"2026-03-01T10:00:00Z"}]})",
       std::nullopt},
      {"negative budget",
       R"({"pulls":[{"id":"p","window_start":"2026-03-01T10:00:00Z","window_end":"2026-03-01T10:00:00Z","max_segment_bytes":-1}]})",
       std::nullopt},
      {"fraction",
       R"({"pulls":[{"id":"p","window_start":"2026-03-01T10:00:00Z","window_end":"2026-03-01T10:00:00Z","max_segment_bytes":1.5}]})",
       std::nullopt},
      {"exponent",
       R"({"pulls":[{"id":"p","window_start":"2026-03-01T10:00:00Z","window_end":"2026-03-01T10:00:00Z","max_segment_bytes":1e3}]})",
       std::nullopt},
      {"no instant",
       R"({"pulls":[{"id":"p","window_start":"soon","window_end":"2026-03-01T10:00:00Z","max_segment_bytes":1}]})",
       std::nullopt},
      {"not JSON", "pulls", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<PendingResp> read = read_pending_resp_json(c.body);
    ASSERT_EQ(read.has_value(), c.pulls.has_value()) << (read ? "" : read.error().text);
    if (read) EXPECT_EQ(read->pulls.size(), *c.pulls);
  }
  const Result<PendingPull> one = read_pending_pull_json_for_tests(pull);
  ASSERT_TRUE(one) << one.error().text;
  EXPECT_EQ(one->window_start, at("2026-03-01T10:00:00Z"));  // held in UTC
  EXPECT_EQ(format_rfc3339(one->window_end), "2026-03-01T10:30:00.500Z");
  EXPECT_EQ(one->max_segment_bytes, 4096u);
  EXPECT_EQ(read_pending_pull_list_json_for_tests("[" + pull + "," + pull + "]")->size(), 2u);
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(LogPullClock, LocalOffsetAndNow) {
  const struct {
    const char* tz;
    const char* offset;
    const char* now;
  } cases[] = {
      {"UTC", "+00:00", "2026-03-01T10:00:07Z"},
      {"CST-8", "+08:00", "2026-03-01T18:00:07+08:00"},
      {"NST+3:30", "-03:30", "2026-03-01T06:30:07-03:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    testing::ScopedEnv tz{"TZ", c.tz};
    EXPECT_EQ(local_utc_offset_text(at("2026-03-01T10:00:07.900Z")), c.offset);
    EXPECT_EQ(local_rfc3339_seconds(at("2026-03-01T10:00:07.900Z")), c.now);
  }
}

// ---- Against the fake hub API ----

constexpr const char* kAnonKey = "anon-key-for-log-pulls";
constexpr const char* kWindowStart = "2026-03-01T10:00:00Z";
constexpr const char* kWindowEnd = "2026-03-01T10:10:00Z";

// One fake cloud for the file; every case resets it.
class LogPullTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cloud_ = new testing::FakeCloud(); }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  LogPullTest() {
    cloud_->reset();
    config::HubConfig config;
    config.hub.hub_id = "hub-local-1";
    config.cloud.supabase_url = cloud_->base_url();
    config.cloud.supabase_anon_key = kAnonKey;
    hub_ = ws::create_hub_state(std::move(config), hub::HubStateOptions{.clock = clock_});
    std::filesystem::create_directories(logging::hub_home_dir());
    timings_.request_limit = 20s;
    timings_.first_retry_pause = 1ms;
    timings_.second_retry_pause = 1ms;
  }

  ws::BindingEntry entry(const std::string& key, const std::string& row) const {
    ws::BindingEntry e;
    e.local_key = key;
    e.hub_row_id = row;
    e.origin = "https://wms.quillory.example";
    e.org_id = "org-1";
    e.api_base = cloud_->base_url();
    e.device_token_hash = "proof-" + key;
    e.state = ws::BindingState::kActive;
    e.bound_at = clock_->wall_now() - 24h;
    return e;
  }
  void seed(std::vector<ws::BindingEntry> entries) {
    auto file = hub_->roster().file().write_blocking();
    file->entries = std::move(entries);
    ASSERT_TRUE(ws::save_bindings_file(*file));
  }
  cloud::BindingCloudCoords target(const std::string& row = "r1") const {
    cloud::BindingCloudCoords t;
    t.anon_key = kAnonKey;
    t.hub_row_id = row;
    t.api_base = cloud_->base_url();
    t.brand = "quillory";
    t.device_token_hash = "proof-a";
    return t;
  }
  static PendingPull pull(const std::string& id = "pull-1", std::uint64_t budget = 1 << 20) {
    return PendingPull{id, at(kWindowStart), at(kWindowEnd), budget};
  }

  // hub.log lines stamped inside the window (TZ is UTC).
  static void log_lines(const std::vector<std::string>& messages) {
    std::string text = "2026-03-01 09:59:59  INFO before the window\n";
    int second = 1;
    for (const std::string& message : messages)
      text += fmt::format("2026-03-01 10:00:{:02}  INFO {}\n", second++, message);
    text += "2026-03-01 10:10:01  INFO after the window\n";
    testing::write_file(logging::hub_home_dir() / "hub.log", text);
  }

  static void route(const std::string& method, const std::string& leaf, json responses,
                    const std::string& row = "{row}") {
    cloud_->add_route({{"method", method},
                       {"path", "/api/corvanes/" + row + "/log-pulls/" + leaf},
                       {"responses", std::move(responses)}});
  }
  // A grant for the fake's own upload path, answered 200 there.
  // max_gz discarded: the grant has no such member.
  static void grant_and_upload(json max_gz = json(json::value_t::discarded)) {
    json grant{{"upload_url", cloud_->base_url() + "/storage/log-segments/seg-1.gz"},
               {"object_key", "log-segments/seg-1.gz"}};
    if (!max_gz.is_discarded()) grant["max_gz_bytes"] = max_gz;
    route("POST", "upload-grant", json::array({{{"json", grant}}}));
    cloud_->add_route({{"method", "PUT"},
                       {"path", "/storage/log-segments/seg-1.gz"},
                       {"responses", json::array({{{"status", 200}}})}});
  }
  static json requests(const std::string& method, const std::string& leaf) {
    return cloud_->log({{"kind", "http"}, {"method", method}, {"path", "/api/corvanes/{row}/log-pulls/" + leaf}});
  }
  static json uploads() { return cloud_->log({{"kind", "http"}, {"method", "PUT"}}); }
  static json body_of(const json& request) { return json::parse(request["body"].get<std::string>()); }
  static std::optional<std::string> header_of(const json& request, const std::string& name) {
    for (const json& header : request["headers"]) {
      if (header[0].get<std::string>() == name) return header[1].get<std::string>();
    }
    return std::nullopt;
  }
  static std::string uploaded_bytes(const json& request) {
    return *base64_decode(request.value("body_base64", std::string()));
  }

  // "CODE message" of every journal event, in order.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& event : *records::read_diag_queue(logging::hub_home_dir())) {
      EXPECT_EQ(event.step, "hub_log_pull");
      out.push_back(event.error_code.value_or("") + " " + event.message);
    }
    return out;
  }
  std::vector<std::string> warnings() const { return log_.messages("WARN"); }

  void run(const cloud::BindingCloudCoords& t, PendingPull p) {
    runtime_.block_on(
        run_log_pull(hub_, LogPullClient{timings_.request_limit}, t, cloud_->base_url(), std::move(p), timings_));
  }

  static testing::FakeCloud* cloud_;
  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  testing::ScopedEnv tz_{"TZ", "UTC"};
  testing::TempDir dir_;
  testing::ScopedEnv home_{"HOME", dir_.path().c_str()};
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  testing::LogCapture log_{"info"};
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(at("2026-03-01T10:20:07Z"));
  std::shared_ptr<hub::HubState> hub_;
  LogPullTimings timings_;
  testing::RoundCounter cycles_;     // the loop's, when a test starts it
  runtime::TaskRuntime runtime_{2};  // last: it ends before what its tasks use
};

testing::FakeCloud* LogPullTest::cloud_ = nullptr;

TEST_F(LogPullTest, AWindowIsUploadedRedactedAndConfirmed) {
  const json secrets = json::parse(
      testing::read_file(testing::fakes_dir().parent_path() / "fixtures" / "redaction" / "secret_lines.json"));
  std::vector<std::string> lines = {"first line of the window"};
  for (const json& entry : secrets) lines.push_back(entry.at("line").get<std::string>());
  log_lines(lines);
  grant_and_upload();
  route("POST", "complete", json::array({{{"status", 200}}}));
  run(target(), pull());

  ASSERT_EQ(uploads().size(), 1u);
  const json put = uploads()[0];
  EXPECT_EQ(header_of(put, "content-type"), "application/gzip");
  EXPECT_EQ(header_of(put, "Authorization"), std::nullopt);
  EXPECT_EQ(header_of(put, "x-hub-device-proof"), std::nullopt);
  const std::string gz = uploaded_bytes(put);
  const std::string segment = testing::inflate_gzip(gz);
  const std::string header = segment.substr(0, segment.find('\n'));
  EXPECT_EQ(header,
            "# quillory-hub-log-segment v1 range=2026-03-01T10:00:00Z..2026-03-01T10:10:00Z "
            "actual=2026-03-01T10:00:01Z..2026-03-01T10:00:" +
                fmt::format("{:02}", lines.size()) + "Z truncated=false partial=false redaction=v1");
  EXPECT_THAT(segment, HasSubstr("INFO first line of the window"));
  EXPECT_THAT(segment, ::testing::Not(HasSubstr("before the window")));
  for (const json& entry : secrets) {
    for (const json& secret : entry.at("secrets")) {
      const std::string value = secret.get<std::string>();
      const std::size_t piece = std::min<std::size_t>(8, value.size());
      for (std::size_t i = 0; i + piece <= value.size(); ++i) {
        EXPECT_EQ(segment.find(value.substr(i, piece)), std::string::npos) << value;
      }
    }
  }

  const json grant = requests("POST", "upload-grant");
  ASSERT_EQ(grant.size(), 1u);
  EXPECT_EQ(grant[0]["body"], R"({"request_id":"pull-1"})");
  EXPECT_EQ(header_of(grant[0], "x-hub-row-id"), "r1");
  EXPECT_EQ(header_of(grant[0], "x-hub-device-proof"), "proof-a");
  const json complete = requests("POST", "complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(header_of(complete[0], "Authorization"), std::string("Bearer ") + kAnonKey);
  const json body = body_of(complete[0]);
  EXPECT_EQ(complete[0]["body"].get<std::string>(), body.dump());  // members in key order
  EXPECT_EQ(body["request_id"], "pull-1");
  EXPECT_EQ(body["object_key"], "log-segments/seg-1.gz");
  EXPECT_EQ(body["bytes_raw"], segment.size());
  EXPECT_EQ(body["bytes_gz"], gz.size());
  EXPECT_EQ(body["sha256"], sha256_hex(gz));
  EXPECT_EQ(body["actual_start"], "2026-03-01T10:00:01Z");
  EXPECT_EQ(body["actual_end"], fmt::format("2026-03-01T10:00:{:02}Z", lines.size()));
  EXPECT_EQ(body["truncated"], false);
  EXPECT_EQ(body["partial"], false);
  EXPECT_EQ(body["redaction_version"], 1);
  EXPECT_EQ(body["hub_tz"], "+00:00");
  EXPECT_EQ(body["hub_now"], "2026-03-01T10:20:07Z");
  EXPECT_THAT(requests("POST", "fail"), IsEmpty());
  EXPECT_THAT(events(),
              ElementsAre(::testing::StartsWith("LOG_PULL_COMPLETED bytes_raw=" + std::to_string(segment.size()))));
  EXPECT_THAT(events()[0], ::testing::EndsWith("attempts=1"));
  EXPECT_TRUE(log_.contains("Hub 日志拉取 pull-1 完成（raw " + std::to_string(segment.size()) + "B / gz " +
                            std::to_string(gz.size()) + "B，行 " + std::to_string(lines.size()) + "）"));
}

// Failures before the upload: each closes the pull with one failure receipt and its event.
TEST_F(LogPullTest, EachStageFailureSendsItsReceipt) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    json grant;   // the grant route's responses; null: none
    json detail;  // of the receipt
    const char* fail_code;
    std::string warning;  // empty: none
    bool uploads;
  } cases[] = {
      {"a window without lines",
       {},
       nullptr,
       {{"window_start", "2026-03-01T10:00:00Z"}, {"window_end", "2026-03-01T10:10:00Z"}},
       "NO_LOG_IN_WINDOW",
       "",
       false},
      {"a line the check refuses",
       {"sent bearer abc.def;rest"},
       nullptr,
       {{"check", "脱敏后仍检出残留敏感形: bearer"}},
       "REDACTION_FAILED",
       "Hub 日志拉取 pull-1 脱敏回检不过，整单失败: 脱敏后仍检出残留敏感形: bearer",
       false},
      {"grant refused",
       {"a"},
       json::array({{{"status", 403}}}),
       {{"stage", "grant_status"}, {"status", 403}},
       "UPLOAD_FAILED",
       "Hub 日志拉取 pull-1 取上传凭证回 403 Forbidden",
       false},
      {"grant without object_key",
       {"a"},
       json::array({{{"json", {{"upload_url", "https://127.0.0.1:1/x"}}}}}),
       {{"stage", "grant_parse"}},
       "UPLOAD_FAILED",
       "Hub 日志拉取 pull-1 凭证响应解析失败: ",
       false},
      {"upload to a plain http host",
       {"a"},
       json::array({{{"json", {{"upload_url", "http://example.test/seg"}, {"object_key", "k"}}}}}),
       {{"stage", "grant_parse"}},
       "UPLOAD_FAILED",
       "Hub 日志拉取 pull-1 凭证响应解析失败: ",
       false},
      {"upload with a login in the URL",
       {"a"},
       json::array({{{"json", {{"upload_url", "https://u:p@127.0.0.1/seg"}, {"object_key", "k"}}}}}),
       {{"stage", "grant_parse"}},
       "UPLOAD_FAILED",
       "Hub 日志拉取 pull-1 凭证响应解析失败: ",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->reset();
    std::filesystem::remove(logging::hub_home_dir() / "diag-queue.jsonl");
    const std::size_t warned_before = warnings().size();
    log_lines(c.lines);
    if (!c.grant.is_null()) route("POST", "upload-grant", c.grant);
    route("POST", "fail", json::array({{{"status", 200}}}));
    run(target(), pull());
    const json receipts = requests("POST", "fail");
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(body_of(receipts[0]),
              (json{{"request_id", "pull-1"}, {"fail_code", c.fail_code}, {"fail_detail", c.detail}}));
    EXPECT_EQ(requests("POST", "upload-grant").size(), c.grant.is_null() ? 0u : 1u);
    EXPECT_THAT(uploads(), IsEmpty());
    EXPECT_THAT(requests("POST", "complete"), IsEmpty());
    const std::vector<std::string> all = warnings();
    const std::vector<std::string> warned(all.begin() + static_cast<std::ptrdiff_t>(warned_before), all.end());
    if (c.warning.empty()) {
      EXPECT_THAT(warned, IsEmpty());
    } else {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_THAT(warned[0], ::testing::StartsWith(c.warning));
    }
    const std::string stage = c.detail.contains("stage")   ? c.detail["stage"].get<std::string>()
                              : c.detail.contains("check") ? "redact"
                                                           : "collect_empty";
    // The journal keeps the fail code: it is what the event exists to carry.
    EXPECT_THAT(events(), ElementsAre("LOG_PULL_STAGE_FAILED stage=" + stage + " fail_code=" + c.fail_code +
                                      " receipt=delivered"));
  }
}

TEST_F(LogPullTest, AnUndeliveredFailureReceiptIsReportedAndNotSentAgain) {
  log_lines({});
  route("POST", "fail", json::array({{{"status", 500}}}));
  run(target(), pull());
  EXPECT_EQ(requests("POST", "fail").size(), 1u);
  EXPECT_THAT(
      warnings(),
      ElementsAre("Hub 日志拉取 fail 回执被服务端回 500 Internal Server Error request=pull-1 code=NO_LOG_IN_WINDOW"));
  EXPECT_THAT(
      events(),
      ElementsAre("LOG_PULL_RECEIPT_FAILED stage=collect_empty fail_code=NO_LOG_IN_WINDOW receipt=not_delivered"));
}

TEST_F(LogPullTest, TheGrantsLimitIsInclusiveAndTheBudgetNeverWraps) {
  log_lines({"one line", "two lines"});
  route("POST", "fail", json::array({{{"status", 200}}}));
  route("POST", "complete", json::array({{{"status", 204}}}));
  // The size this window compresses to, from a first run whose limit is null (none).
  grant_and_upload(nullptr);
  run(target(), pull("size", 100));  // budget 0: the reader's answer for it is used as it is
  ASSERT_EQ(uploads().size(), 1u);
  const std::uint64_t size = uploaded_bytes(uploads()[0]).size();
  for (const std::uint64_t limit : {size, size - 1}) {
    SCOPED_TRACE(limit);
    cloud_->clear_log();
    grant_and_upload(limit);
    run(target(), pull("size", 100));
    EXPECT_EQ(uploads().size(), limit == size ? 1u : 0u);
    if (limit < size) {
      EXPECT_EQ(body_of(requests("POST", "fail")[0])["fail_detail"],
                (json{{"stage", "grant_limit"}, {"bytes_gz", size}, {"max_gz_bytes", limit}}));
    }
  }
}

TEST_F(LogPullTest, AStalledUploadTimesOutAndIsNotConfirmed) {
  log_lines({"a"});
  route("POST", "upload-grant",
        json::array({{{"json", {{"upload_url", cloud_->base_url() + "/storage/slow"}, {"object_key", "k"}}}}}));
  cloud_->add_route({{"method", "PUT"}, {"path", "/storage/slow"}, {"responses", json::array({{{"stall", true}}})}});
  route("POST", "fail", json::array({{{"status", 200}}}));
  timings_.request_limit = 1s;
  run(target(), pull());
  ASSERT_EQ(requests("POST", "fail").size(), 1u);
  EXPECT_EQ(body_of(requests("POST", "fail")[0])["fail_detail"], (json{{"stage", "put"}, {"error_class", "timeout"}}));
  EXPECT_THAT(requests("POST", "complete"), IsEmpty());
}

TEST_F(LogPullTest, CompletionAttemptsRejectionsAndReceipts) {
  const struct {
    const char* name;
    std::vector<int> complete;  // statuses in turn
    int fail_status;
    std::size_t attempts;
    std::vector<std::string> events;  // after the size part of LOG_PULL_COMPLETED
    std::optional<json> receipt;      // fail_detail
  } cases[] = {
      {"third attempt", {503, 503, 200}, 200, 3, {"LOG_PULL_COMPLETED attempts=3"}, std::nullopt},
      {"rejected", {500, 409}, 200, 2, {"LOG_PULL_COMPLETE_REJECTED status=409"}, std::nullopt},
      {"exhausted",
       {429},
       200,
       3,
       {"LOG_PULL_COMPLETE_FAILED attempts=3 last=status=429"},
       json{{"attempts", 3}, {"last", "status=429"}, {"stage", "complete"}}},
      {"receipt not delivered",
       {408, 502, 301},
       500,
       3,
       {"LOG_PULL_COMPLETE_FAILED attempts=3 last=status=301",
        "LOG_PULL_RECEIPT_FAILED stage=complete code=COMPLETE_FAILED"},
       json{{"attempts", 3}, {"last", "status=301"}, {"stage", "complete"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->reset();
    std::filesystem::remove(logging::hub_home_dir() / "diag-queue.jsonl");
    log_lines({"a"});
    grant_and_upload();
    json responses = json::array();
    for (const int status : c.complete) responses.push_back({{"status", status}});
    route("POST", "complete", responses);
    route("POST", "fail", json::array({{{"status", c.fail_status}}}));
    run(target(), pull());
    EXPECT_EQ(requests("POST", "complete").size(), c.attempts);
    const json receipts = requests("POST", "fail");
    ASSERT_EQ(receipts.size(), c.receipt ? 1u : 0u);
    if (c.receipt) {
      EXPECT_EQ(receipts[0]["body"].get<std::string>(),
                (json{{"fail_code", "COMPLETE_FAILED"}, {"fail_detail", *c.receipt}, {"request_id", "pull-1"}}).dump());
    }
    std::vector<std::string> got = events();
    for (std::string& e : got) {
      if (e.starts_with("LOG_PULL_COMPLETED")) e = "LOG_PULL_COMPLETED " + e.substr(e.find("attempts="));
    }
    EXPECT_EQ(got, c.events);
  }
}

TEST_F(LogPullTest, TheRowIdIsOneEncodedSegmentEverywhere) {
  log_lines({"a"});
  grant_and_upload();
  route("POST", "complete", json::array({{{"status", 200}}}));
  run(target("r/../x"), pull());
  const json api = cloud_->log({{"kind", "http"}, {"path_prefix", "/api/"}});
  ASSERT_EQ(api.size(), 2u);
  for (const json& request : api) {
    EXPECT_THAT(request["path"].get<std::string>(), ::testing::StartsWith("/api/corvanes/r%2F..%2Fx/log-pulls/"));
    EXPECT_EQ(request["route_params"]["row"], "r/../x");
  }
}

// ---- The loop ----

class LogPullLoopTest : public LogPullTest {
 protected:
  // Cycles wait an hour: only wake-ups start them.
  void start_loop() {
    timings_.cycle_wait = 1h;
    runtime_.spawn(
        [this] { return log_pull_loop(hub_, LogPullOptions{.timings = timings_, .after_cycle = cycles_.hook()}); });
  }
  runtime::Notify& wake() { return *hub_->sync_signals.get()->log_pull_wake; }
  void wait_cycles(int count) { cycles_.wait_for(count); }
  int cycles() const { return cycles_.rounds(); }
  void run_cycle() {
    const int before = cycles();
    wake().notify_one();
    wait_cycles(before + 1);
  }
  static json polls(const std::string& row = "{row}") {
    return cloud_->log({{"kind", "http"}, {"method", "GET"}, {"path", "/api/corvanes/" + row + "/log-pulls/pending"}});
  }
};

TEST_F(LogPullLoopTest, WithoutABindingNothingIsAskedOrSaid) {
  start_loop();
  run_cycle();
  EXPECT_THAT(cloud_->log({{"kind", "http"}}), IsEmpty());
  EXPECT_THAT(events(), IsEmpty());
  // The wake-up's own line only: the cycle says nothing.
  std::vector<std::string> said;
  for (const std::string& line : log_.tagged()) {
    if (line.find("日志拉取") != std::string::npos) said.push_back(line);
  }
  EXPECT_THAT(said, ElementsAre("INFO Hub 日志拉取领取轮被 hub.log_pull 信号唤醒（提前一轮）"));
}

TEST_F(LogPullLoopTest, PollFailuresAreLatchedPerRowUntilAPollSucceeds) {
  // r1 and r1 again (one poll), r2; the base of r2 ends in "///".
  ws::BindingEntry slashes = entry("c", "r2");
  slashes.api_base = cloud_->base_url() + "///";
  seed({entry("a", "r1"), entry("b", "r1"), slashes});
  route("GET", "pending",
        json::array(
            {{{"status", 503}}, {{"status", 503}}, {{"status", 503}}, {{"json", json::object()}}, {{"status", 503}}}),
        "r1");
  route("GET", "pending", json::array({{{"drop", "before"}}}), "r2");
  start_loop();
  for (int i = 0; i < 5; ++i) run_cycle();

  EXPECT_EQ(polls("r1").size(), 5u);
  EXPECT_EQ(polls("r2").size(), 5u);
  EXPECT_EQ(polls("r1")[0]["path"], "/api/corvanes/r1/log-pulls/pending");
  EXPECT_EQ(polls("r2")[0]["path"], "/api/corvanes/r2/log-pulls/pending");
  const auto warned = warnings();
  EXPECT_EQ(std::count(warned.begin(), warned.end(), "Hub 日志拉取 pending 回 503 Service Unavailable（下轮再试）"), 4);
  EXPECT_EQ(
      std::count_if(warned.begin(), warned.end(),
                    [](const std::string& w) { return w.starts_with("Hub 日志拉取 pending 拉取失败（下轮再试）: "); }),
      5);
  EXPECT_THAT(events(), ElementsAre("LOG_PULL_POLL_FAILED stage=pending_status status=503",
                                    "LOG_PULL_POLL_FAILED stage=pending_transport request send failed",
                                    "LOG_PULL_POLL_FAILED stage=pending_status status=503"));
}

TEST_F(LogPullLoopTest, WakesDuringACycleGiveOneEarlyCycle) {
  seed({entry("a", "r1")});
  route("GET", "pending", json::array({{{"hold", true}, {"json", json::object()}}, {{"json", json::object()}}}), "r1");
  start_loop();
  wake().notify_one();
  ASSERT_EQ(cloud_->wait_log({{"kind", "http"}, {"method", "GET"}}).size(), 1u);
  for (int i = 0; i < 3; ++i) wake().notify_one();
  cloud_->release_stalls();
  wait_cycles(2);
  // The second cycle used the one stored wake; the loop is back to its hour-long wait.
  ASSERT_TRUE(testing::eventually([&] { return wake().waiting() == 1; }));
  EXPECT_EQ(cycles(), 2);
  EXPECT_EQ(polls().size(), 2u);
  const auto infos = log_.messages("INFO");
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "Hub 日志拉取领取轮被 hub.log_pull 信号唤醒（提前一轮）"), 2);
}

TEST_F(LogPullLoopTest, APullPastItsLimitIsClosedAndTheNextOneRuns) {
  seed({entry("a", "r1")});
  log_lines({"a"});
  const json pulls = json::array(
      {{{"id", "slow"}, {"window_start", kWindowStart}, {"window_end", kWindowEnd}, {"max_segment_bytes", 4096}},
       {{"id", "next"}, {"window_start", kWindowStart}, {"window_end", kWindowEnd}, {"max_segment_bytes", 4096}}});
  route("GET", "pending", json::array({{{"json", {{"pulls", pulls}}}}}), "r1");
  route("POST", "upload-grant",
        json::array(
            {{{"stall", true}}, {{"json", {{"upload_url", cloud_->base_url() + "/storage/s"}, {"object_key", "k"}}}}}));
  cloud_->add_route({{"method", "PUT"}, {"path", "/storage/s"}, {"responses", json::array({{{"status", 200}}})}});
  route("POST", "complete", json::array({{{"status", 200}}}));
  route("POST", "fail", json::array({{{"status", 200}}}));
  timings_.pull_limit = 1s;
  start_loop();
  run_cycle();

  const json receipts = requests("POST", "fail");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(
      body_of(receipts[0]),
      (json{{"request_id", "slow"}, {"fail_code", "COLLECT_FAILED"}, {"fail_detail", {{"stage", "process_timeout"}}}}));
  EXPECT_EQ(requests("POST", "complete").size(), 1u);
  EXPECT_THAT(warnings(), ::testing::Contains("Hub 日志拉取 slow 处理超时（1s），按失败回执收口"));
  std::vector<std::string> got = events();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "LOG_PULL_CLAIMED window_start=2026-03-01T10:00:00+00:00 window_end=2026-03-01T10:10:00+00:00");
  EXPECT_EQ(got[1], "LOG_PULL_STAGE_FAILED stage=process_timeout fail_code=COLLECT_FAILED receipt=delivered");
  EXPECT_THAT(got[2], ::testing::StartsWith("LOG_PULL_CLAIMED "));
  EXPECT_THAT(got[3], ::testing::StartsWith("LOG_PULL_COMPLETED "));
  const auto queue = *records::read_diag_queue(logging::hub_home_dir());
  EXPECT_EQ(queue[0].job_id, "slow");
  EXPECT_EQ(queue[0].level, "error");  // the journal keeps "warning" only
  EXPECT_EQ(queue[2].job_id, "next");
}

}  // namespace
}  // namespace corvane::diag
