// The diagnostic bundle commands through the program's router against the fake hub API: the
// pending listing, approvals and declines, the user's own bundle, what stays local without an
// upload context, that no secret of the log files leaves, and that only these commands upload.
#include "app/commands/diag_commands.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/feature_wiring.hpp"
#include "app_test_support.hpp"
#include "core/diag/diag_bundle.hpp"
#include "core/diag/diag_identity.hpp"
#include "core/diag/diag_report.hpp"
#include "core/logging/hub_log.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/tcp_printer.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FakeCloud;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using nlohmann::json;
using records::DiagBundleRequest;
using testing::ReplyBox;

constexpr const char* kEvents = "/api/devices/diag-events";

class DiagBundleCommands : public ::testing::Test {
 public:
  static void SetUpTestSuite() { cloud_ = new FakeCloud(); }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  DiagBundleCommands() {
    cloud_->reset();
    start(paired_config());
  }

  config::HubConfig paired_config(std::optional<std::string> api_base = std::nullopt) const {
    config::HubConfig config =
        corvane::testing::paired_cloud_config(cloud_->base_url(), cloud_->anon_key(), "org-1", "row-1");
    config.cloud.api_base = api_base ? *api_base : cloud_->base_url();
    return config;
  }

  // The program's router over a hub state of `config`.
  void start(config::HubConfig config) {
    router_.reset();
    state_.hub = ws::create_hub_state(std::move(config), hub::HubStateOptions{.clock = clock_});
    router_ = std::make_unique<CommandRouter>(state_);
    wire_features(*router_);
  }

  Result<std::string> call_text(std::string_view name, json args = json::object()) {
    ReplyBox box;
    EXPECT_TRUE(router_->route(name, std::move(args), box.reply())) << name;
    return box.wait();
  }
  json call(std::string_view name, json args = json::object()) {
    ReplyBox box;
    EXPECT_TRUE(router_->route(name, std::move(args), box.reply())) << name;
    return box.wait_json();
  }
  json respond(const std::string& id, bool approved) {
    return call("cmd_respond_diag_bundle", {{"requestId", id}, {"approved", approved}});
  }

  void pending(std::vector<DiagBundleRequest> requests) {
    diag::diag_part(*state_.hub)->set_bundle_requests(std::move(requests));
  }
  std::vector<DiagBundleRequest> pending() const { return diag::diag_part(*state_.hub)->bundle_requests(); }

  void answer(json responses) const {
    cloud_->add_route(json{{"method", "POST"}, {"path", kEvents}, {"responses", std::move(responses)}});
  }
  json posts() const { return cloud_->log(json{{"method", "POST"}, {"path", kEvents}}); }
  json body(std::size_t at) const { return json::parse(posts().at(at)["body"].get<std::string>()); }

  void write_log(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(logging::hub_home_dir());
    corvane::testing::write_file(logging::hub_home_dir() / name, text);
  }
  // The bundle the commands must send for these hours, from the log files as they are now.
  std::string expected_bundle(std::uint32_t hours) const {
    return diag::redact_bundle_text(diag::build_diag_bundle(hours));
  }

  static FakeCloud* cloud_;
  ScopedEnv no_proxy_{"no_proxy", "*"};
  ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().c_str()};
  ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  corvane::testing::LogCapture log_;
  ManagedState state_;
  std::unique_ptr<CommandRouter> router_;
};

FakeCloud* DiagBundleCommands::cloud_ = nullptr;

TEST_F(DiagBundleCommands, ThePendingListShowsEachRequestWithItsPresentMembersOnly) {
  EXPECT_EQ(call_text("cmd_get_diag_bundle_pending"), "[]");
  pending({{"r1", 6, std::nullopt, std::nullopt}, {"r2", 24, "slow printer", "2026-03-01T09:00:00Z"}});
  EXPECT_EQ(
      call_text("cmd_get_diag_bundle_pending"),
      R"([{"id":"r1","hours":6},{"id":"r2","hours":24,"note":"slow printer","requested_at":"2026-03-01T09:00:00Z"}])");
  EXPECT_TRUE(posts().empty());
}

TEST_F(DiagBundleCommands, ApprovingAListedRequestUploadsABundleOfItsHours) {
  write_log("hub.log",
            "2026-03-01 08:00:00.000  WARN corvane: printer slow\n2026-03-01 08:00:01.000 INFO corvane: ok\n");
  pending({{"r1", 6, std::nullopt, std::nullopt}, {"r2", 12, std::nullopt, std::nullopt}});
  answer(json::array({{{"json", json::object()}}}));
  EXPECT_EQ(respond("r1", true), json(nullptr));

  ASSERT_EQ(posts().size(), 1u);
  const std::string content = expected_bundle(6);
  EXPECT_EQ(content,
            "[diag segment: last 6h requested; extracted diag/ERROR/WARN lines, newest 2000 max]\n"
            "2026-03-01 08:00:00.000  WARN corvane: printer slow");
  EXPECT_EQ(body(0), (json{{"bundle_upload", {{"request_id", "r1"}, {"content_text", content}}}}));
  json headers = json::object();
  for (const json& pair : posts()[0]["headers"]) headers[pair[0].get<std::string>()] = pair[1];
  EXPECT_EQ(headers["Authorization"], "Bearer " + cloud_->anon_key());
  EXPECT_EQ(headers["x-hub-id"], "row-1");
  EXPECT_EQ(pending(), (std::vector<DiagBundleRequest>{{"r2", 12, std::nullopt, std::nullopt}}));
}

TEST_F(DiagBundleCommands, ApprovingAnUnknownIdUploadsTheLastDayUnderThatId) {
  pending({{"r2", 6, std::nullopt, std::nullopt}});
  answer(json::array({{{"status", 201}, {"json", json::object()}}}));
  EXPECT_EQ(respond("support-7", true), json(nullptr));
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(body(0), (json{{"bundle_upload", {{"request_id", "support-7"}, {"content_text", expected_bundle(24)}}}}));
  EXPECT_TRUE(body(0)["bundle_upload"]["content_text"].get<std::string>().starts_with("[diag segment: last 24h "));
  EXPECT_EQ(pending().size(), 1u);
}

TEST_F(DiagBundleCommands, ARefusedApprovalKeepsTheRequestForAnotherTry) {
  pending({{"r1", 6, std::nullopt, std::nullopt}});
  answer(json::array({{{"status", 403}}, {{"json", json::object()}}}));
  EXPECT_EQ(respond("r1", true), json({{"error", "诊断包上传被拒 403 Forbidden"}}));
  EXPECT_EQ(pending().size(), 1u);
  EXPECT_EQ(respond("r1", true), json(nullptr));
  EXPECT_TRUE(pending().empty());
  ASSERT_EQ(posts().size(), 2u);
  EXPECT_EQ(body(0), body(1));
}

TEST_F(DiagBundleCommands, ADeclineTellsTheCloudAndRemovesEveryEntryOfTheIdWhateverTheReply) {
  struct Case {
    const char* name;
    json response;
  };
  const Case cases[] = {
      {"accepted", {{"json", json::object()}}},
      {"refused", {{"status", 500}, {"text", "down"}}},
      {"dropped", {{"drop", "before"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->reset();
    pending({{"r1", 6, std::nullopt, std::nullopt},
             {"r2", 6, std::nullopt, std::nullopt},
             {"r1", 2, "again", std::nullopt}});
    answer(json::array({c.response}));
    EXPECT_EQ(respond("r1", false), json(nullptr));
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(body(0), (json{{"bundle_decline", {{"request_id", "r1"}}}}));
    EXPECT_EQ(pending(), (std::vector<DiagBundleRequest>{{"r2", 6, std::nullopt, std::nullopt}}));
  }
}

TEST_F(DiagBundleCommands, AnUnreachableCloudFailsApprovalsAndStillTakesDeclines) {
  corvane::testing::RefusingPort closed;
  start(paired_config("https://127.0.0.1:" + std::to_string(closed.port())));
  pending({{"r1", 6, std::nullopt, std::nullopt}, {"r2", 6, std::nullopt, std::nullopt}});
  const json failed = respond("r1", true);
  ASSERT_TRUE(failed.contains("error")) << failed;
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("诊断包上传失败: ")) << failed;
  EXPECT_GT(failed["error"].get<std::string>().size(), std::string("诊断包上传失败: ").size());
  EXPECT_EQ(pending().size(), 2u);

  EXPECT_EQ(respond("r2", false), json(nullptr));
  EXPECT_EQ(pending(), (std::vector<DiagBundleRequest>{{"r1", 6, std::nullopt, std::nullopt}}));

  const json sent = call("cmd_send_diag_bundle");
  ASSERT_TRUE(sent.contains("error")) << sent;
  EXPECT_TRUE(sent["error"].get<std::string>().starts_with("诊断包上传失败: ")) << sent;
}

TEST_F(DiagBundleCommands, WithoutAnUploadContextAnswersStayLocalAndSendingIsRefused) {
  struct Case {
    const char* name;
    std::function<void(DiagBundleCommands&)> arrange;
  };
  const Case cases[] = {
      {"no identity", [](DiagBundleCommands& t) { t.start(config::HubConfig{}); }},
      {"the server switched reporting off",
       [](DiagBundleCommands& t) { diag::latch_diag_reporting_off(*t.state_.hub); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->reset();
    start(paired_config());
    c.arrange(*this);
    write_log("hub.log", "WARN something to send\n");
    pending({{"r1", 6, std::nullopt, std::nullopt}, {"r2", 6, std::nullopt, std::nullopt}});
    answer(json::array({{{"json", json::object()}}}));

    EXPECT_EQ(respond("r1", true), json(nullptr));
    EXPECT_TRUE(log_.contains("诊断包请求 r1 已回应 approved=true（纯本地模式，未出网）"));
    EXPECT_EQ(respond("r2", false), json(nullptr));
    EXPECT_TRUE(log_.contains("诊断包请求 r2 已回应 approved=false（纯本地模式，未出网）"));
    EXPECT_TRUE(pending().empty());

    EXPECT_EQ(call("cmd_send_diag_bundle"), json({{"error", std::string(kDiagNotConnected)}}));
    EXPECT_EQ(cloud_->log(json{{"path", kEvents}}), json::array());
  }
}

TEST_F(DiagBundleCommands, TheUsersOwnBundleCarriesAFreshSelfIdAndLeavesThePendingListAlone) {
  pending({{"r1", 6, std::nullopt, std::nullopt}});
  answer(json::array({{{"json", json::object()}}, {{"json", json::object()}}}));
  EXPECT_EQ(call("cmd_send_diag_bundle"), json(nullptr));
  EXPECT_EQ(call("cmd_send_diag_bundle"), json(nullptr));
  ASSERT_EQ(posts().size(), 2u);
  const std::regex self_id("^self-[0-9a-f]{32}$");
  std::vector<std::string> ids;
  for (std::size_t at = 0; at < 2; ++at) {
    const json upload = body(at)["bundle_upload"];
    ids.push_back(upload["request_id"].get<std::string>());
    EXPECT_TRUE(std::regex_match(ids.back(), self_id)) << ids.back();
    EXPECT_EQ(upload["content_text"], expected_bundle(24));
    EXPECT_TRUE(log_.contains("自助诊断包已发送（request_id=" + ids.back() + "）"));
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(pending().size(), 1u);

  answer(json::array({{{"status", 413}}}));
  EXPECT_EQ(call("cmd_send_diag_bundle"), json({{"error", "诊断包上传被拒 413 Payload Too Large"}}));
}

TEST_F(DiagBundleCommands, NoSecretOfTheLogFilesLeavesInTheUsersBundle) {
  const auto fixture = corvane::testing::fakes_dir().parent_path() / "fixtures" / "redaction" / "secret_lines.json";
  const json entries = json::parse(corvane::testing::read_file(fixture));
  // Each fixture line with its level made WARN, so that the bundle takes it.
  const std::regex level(" (INFO|DEBUG|ERROR|WARN) ");
  std::vector<std::string> lines;
  std::string log;
  for (const json& entry : entries) {
    lines.push_back(std::regex_replace(entry.at("line").get<std::string>(), level, " WARN ",
                                       std::regex_constants::format_first_only));
    log += lines.back() + "\n";
  }
  write_log("hub.log", log);
  answer(json::array({{{"json", json::object()}}}));
  EXPECT_EQ(call("cmd_send_diag_bundle"), json(nullptr));
  ASSERT_EQ(posts().size(), 1u);

  const std::string sent = posts()[0]["body"].get<std::string>();
  const std::string content = body(0)["bundle_upload"]["content_text"].get<std::string>();
  for (const json& entry : entries) {
    for (const json& secret : entry.at("secrets")) {
      EXPECT_EQ(sent.find(secret.get<std::string>()), std::string::npos) << secret;
      EXPECT_EQ(content.find(secret.get<std::string>()), std::string::npos) << secret;
    }
  }
  // Every line is there in its masked form (the masking itself is the redaction's tests' part).
  for (const std::string& line : lines) {
    const std::string masked = diag::redact_bundle_text(line);
    EXPECT_NE(masked, line);
    EXPECT_NE(content.find("\n" + masked), std::string::npos) << masked;
  }
  EXPECT_NE(content.find("token=***"), std::string::npos);
  EXPECT_NE(content.find("rtsp://admin:[redacted]@10.0.0.5"), std::string::npos) << content;
}

TEST_F(DiagBundleCommands, TheUploadLoopPollsRequestsButNeverAnswersOrUploadsThem) {
  // Two pending requests from the cloud, queued events to upload, and three rounds of the loop.
  cloud_->add_route(
      json{{"method", "GET"},
           {"path", kEvents},
           {"responses",
            json::array({{{"json", {{"requests", {{{"id", "r1"}, {"hours", 6}}, {{"id", "r2"}, {"hours", 1}}}}}}}})}});
  answer(json::array({{{"json", {{"acked_seqs", json::array({1})}}}},
                      {{"json", {{"acked_seqs", json::array({2})}}}},
                      {{"json", {{"acked_seqs", json::array({3})}}}}}));
  write_log("hub.log", "WARN a line a bundle would carry\n");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(diag::queue_diag_event(records::diag_event_error("print", "E", "m"), "quillory", *clock_));
  }
  auto waits = std::make_shared<std::atomic<int>>(0);
  diag::DiagUploadOptions options;
  options.wait = [waits, clock = clock_]() -> boost::asio::awaitable<void> {
    // Each pause moves the hub's clock by the loop's minute; after three rounds the loop waits past the test.
    const int n = ++*waits;
    clock->advance(diag::kDiagUploadPause);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, n <= 3 ? 1ms : 1h);
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  runtime::TaskRuntime runtime(2);
  auto task = runtime::TaskHandle::spawn(runtime.executor(), diag::diag_upload_loop(state_.hub, options));
  ASSERT_TRUE(corvane::testing::eventually([&] { return waits->load() == 4; }));
  task.abort();
  ASSERT_TRUE(corvane::testing::eventually([&] { return task.finished(); }));

  EXPECT_EQ(cloud_->log(json{{"method", "GET"}, {"path", kEvents}}).size(), 3u);
  const json sent = posts();
  EXPECT_EQ(sent.size(), 3u);
  for (const json& post : sent) {
    const std::string text = post["body"].get<std::string>();
    EXPECT_EQ(text.find("bundle_upload"), std::string::npos) << text;
    EXPECT_EQ(text.find("bundle_decline"), std::string::npos) << text;
    EXPECT_EQ(text.find("a line a bundle would carry"), std::string::npos) << text;
  }
  EXPECT_EQ(pending().size(), 2u);
}

}  // namespace
}  // namespace corvane::app
