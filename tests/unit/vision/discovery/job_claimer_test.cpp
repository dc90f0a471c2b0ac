// The discovery job claimer's tick against scripted fake-cloud replies: the claim and its
// signature, the tick texts, storing hand-over credentials (and a save that fails), the choice
// between a LAN scan and a recorder job, and the watchdog over a recorder job.
#include "core/vision/discovery/job_claimer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/base/ed25519.hpp"
#include "core/config/config_store.hpp"
#include "core/platform/sealer.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "tests/fakes/resolver/scripted_resolver.hpp"
#include "tests/fakes/stream_prober/scripted_prober.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/vision/discovery/signed_hub_fixture.hpp"

namespace corvane::vision::discovery {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::run_coro;

const std::vector<LocalNet> kClaimerNets{LocalNet{*IpAddress::parse("10.79.0.1"), 24, 0}};

json claim_reply(json job) { return json::array({{{"status", 200}, {"json", {{"job", std::move(job)}}}}}); }

class JobClaimerTest : public test::SignedHubTest {
 protected:
  // The product's sealer, which the saved file's secrets need.
  std::shared_ptr<hub::HubState> make_hub(config::HubConfig c) {
    auto hub = ws::create_hub_state(std::move(c), hub::HubStateOptions{.clock = clock_, .sealer = sealer_});
    hub->cloud.set(std::make_shared<cloud::CloudPart>(cloud::CloudPart::SubmitDiagnostic{}, cloud_.base_url()));
    return hub;
  }

  void SetUp() override {
    hub_ = make_hub(claimer_config());
    resolver_->answer("nvr-1.local", {"10.79.0.2"});
    resolver_->answer("NVR-1.Local", {"10.79.0.2"});
  }

  config::HubConfig claimer_config() const {
    auto c = testing::paired_cloud_config("https://backend.invalid", "anon", "org-1", test::kRow);
    const auto signed_config = config();
    c.cloud.api_base = signed_config.cloud.api_base;
    c.edge_console = signed_config.edge_console;
    return c;
  }

  ClaimerTools tools() {
    ClaimerTools t;
    t.job.prober = prober_;
    t.job.resolver = resolver_;
    t.job.probe = [this](std::vector<IpAddress>, std::optional<std::uint16_t>,
                         CameraCredentials credentials) -> asio::awaitable<OnvifProbeResult> {
      probed_with_ = credentials;
      if (probe_failure_) co_return std::unexpected(*probe_failure_);
      if (stall_) {
        asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return OnvifProbeResult(std::vector<OnvifChannel>{});
    };
    t.timings.checkpoint_retry_wait = 1ms;
    t.networks = [] { return kClaimerNets; };
    t.lan_prober = [this](std::vector<LocalNet>) -> LanScanProber {
      return [this]() -> asio::awaitable<std::vector<WsDiscoveryDevice>> {
        ++lan_scans_;
        co_return std::vector<WsDiscoveryDevice>{};
      };
    };
    t.lan_timings.checkpoint_wait = 1ms;
    return t;
  }

  std::string tick() { return run_coro(nvr_job_claim_tick(hub_, tools())); }

  fs::path folder() const { return dir_.path() / "QuilloryHub"; }

  std::vector<config::RtspSecretEntry> live_secrets() {
    return run_coro([](std::shared_ptr<hub::HubState> hub) -> asio::awaitable<std::vector<config::RtspSecretEntry>> {
      auto config = co_await hub->config.read();
      co_return config->vision_nvr_rtsp_secrets;
    }(hub_));
  }

  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::shared_ptr<const codec::Sealer> sealer_ =
      std::make_shared<platform::SecretSealer>(dir_.path() / "keys" / "secret.key");
  std::shared_ptr<testing::ScriptedProber> prober_ = std::make_shared<testing::ScriptedProber>(clock_);
  std::shared_ptr<testing::ScriptedResolver> resolver_ = std::make_shared<testing::ScriptedResolver>();
  std::optional<CameraCredentials> probed_with_;
  bool stall_ = false;
  std::optional<NvrJobFailure> probe_failure_;
  std::atomic<int> lan_scans_{0};
};

TEST_F(JobClaimerTest, WithoutCloudContextOrHubRow) {
  hub_ = make_hub(config::HubConfig{});
  EXPECT_EQ(tick(), "cloud_not_ready");
  auto no_row = claimer_config();
  no_row.cloud.hub_row_id = "";
  hub_ = make_hub(no_row);
  EXPECT_EQ(tick(), "missing_hub_row_id");
  EXPECT_TRUE(requests(kJobClaimPath).empty());
}

TEST_F(JobClaimerTest, NoDeviceKey) {
  auto c = claimer_config();
  c.edge_console.device_private_key.reset();
  hub_ = make_hub(c);
  LogCapture log;
  EXPECT_EQ(tick(), "claim_unreachable:no_device_key");
  EXPECT_TRUE(log.contains("vision nvr discovery 领取路由不可达（下轮重试）: no_device_key")) << log.text();
  EXPECT_TRUE(requests(kJobClaimPath).empty());
}

TEST_F(JobClaimerTest, ReplyTexts) {
  respond(kJobClaimPath, json::array({
                             {{"status", 200}, {"text", "not json"}},
                             {{"status", 200}, {"json", {{"job", nullptr}}}},
                             {{"status", 200}, {"json", json::object()}},
                             {{"status", 200}, {"json", {{"job", {{"id", "j1"}}}}}},
                             {{"status", 200}, {"json", {{"job", {{"id", 7}, {"attempt_token", "t"}}}}}},
                             {{"status", 409}, {"json", {{"code", "X"}}}},
                             {{"status", 409}},
                         }));
  for (const char* expected :
       {"idle job=null", "idle job=null", "idle job=null", "malformed_claim_response", "malformed_claim_response",
        "claim_rejected http=409 code=X", "claim_rejected http=409 code="}) {
    EXPECT_EQ(tick(), expected);
  }
  EXPECT_TRUE(requests(kJobResultPath).empty());
}

TEST_F(JobClaimerTest, TheClaimIsSignedAndGoesToTheDefaultBaseWithoutApiBase) {
  respond(kJobClaimPath, json::array({{{"status", 200}, {"json", {{"job", nullptr}}}}}));
  auto c = claimer_config();
  c.cloud.api_base.reset();
  hub_ = make_hub(c);
  EXPECT_EQ(tick(), "idle job=null");
  const auto log = requests(kJobClaimPath);
  ASSERT_EQ(log.size(), 1u);
  const auto& entry = log[0];
  EXPECT_EQ(entry.at("tls"), true) << "the hub state's default base";
  EXPECT_EQ(json::parse(entry.at("body").get<std::string>()), json::object());
  const auto header = [&](std::string name) {
    for (const auto& pair : entry.at("headers")) {
      std::string key = pair.at(0).get<std::string>();
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (key == name) return pair.at(1).get<std::string>();
    }
    return std::string();
  };
  EXPECT_EQ(header("x-hub-id"), test::kRow);
  EXPECT_EQ(header("x-device-ts"), "1700000000123");
  const auto signature = base64_decode(header("x-device-signature"));
  ASSERT_TRUE(signature);
  ASSERT_EQ(signature->size(), 64u);
  Ed25519Signature sig{};
  std::copy(signature->begin(), signature->end(), sig.begin());
  const std::string pub = *hex_decode_for_tests("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  Ed25519PublicKey key{};
  std::copy(pub.begin(), pub.end(), key.begin());
  EXPECT_TRUE(
      ed25519_verify_for_tests(key, std::string("vision-nvr-job-claim\n") + test::kRow + "\n1700000000123", sig));
}

TEST_F(JobClaimerTest, HandOverCredentialsAreSavedUnderTheHostKeyAndUsedByTheJob) {
  respond(kJobClaimPath, claim_reply({{"id", "j-7"},
                                      {"attempt_token", "tok-secret"},
                                      {"nvr_host", " NVR-1.Local:8000 "},
                                      {"credentials", {{"username", "installer"}, {"password", "pw-Secret-9"}}}}));
  respond_statuses(kJobResultPath, {200});
  LogCapture log;
  EXPECT_EQ(tick(), "executed job=j-7 outcome=Succeeded");
  const auto secrets = live_secrets();
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets[0].camera_id, "nvr-1.local:8000");
  const fs::path file = folder() / "config.toml";
  ASSERT_TRUE(fs::exists(file));
  const std::string saved = testing::read_file(file);
  EXPECT_NE(saved.find("nvr-1.local:8000"), std::string::npos);
  EXPECT_EQ(saved.find("pw-Secret-9"), std::string::npos) << "sealed at rest";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(probed_with_, (CameraCredentials{"installer", "pw-Secret-9"}));
  const std::string text = log.text();
  EXPECT_NE(text.find("j-7"), std::string::npos);
  for (const char* secret : {"NVR-1", "nvr-1", "pw-Secret-9", "installer", "tok-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  }
}

TEST_F(JobClaimerTest, AnEmptyPasswordStoresNothingAndTheJobStillRuns) {
  respond(kJobClaimPath, claim_reply({{"id", "j-8"},
                                      {"attempt_token", "t"},
                                      {"nvr_host", "nvr-1.local"},
                                      {"credentials", {{"username", "installer"}, {"password", ""}}}}));
  respond_statuses(kJobResultPath, {200});
  EXPECT_EQ(tick(), "executed job=j-8 outcome=Failed");
  EXPECT_TRUE(live_secrets().empty());
  EXPECT_FALSE(fs::exists(folder() / "config.toml"));
  const auto writes = bodies(kJobResultPath);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].at("failure_reason"), "credential_missing");
}

TEST_F(JobClaimerTest, AHostOfSpacesRunsALanScanAndStoresNothing) {
  respond(kJobClaimPath, claim_reply({{"id", "j-9"},
                                      {"attempt_token", "t"},
                                      {"nvr_host", "   "},
                                      {"credentials", {{"username", "installer"}, {"password", "pw"}}}}));
  respond_statuses(kJobResultPath, {200});
  respond_statuses(kDiscoveryReportPath, {200});
  EXPECT_EQ(tick(), "executed job=j-9 outcome=Succeeded");
  EXPECT_EQ(lan_scans_, 1);
  EXPECT_FALSE(probed_with_);
  EXPECT_TRUE(live_secrets().empty());
  EXPECT_EQ(requests(kDiscoveryReportPath).size(), 1u);
}

TEST_F(JobClaimerTest, AFailedSaveRunsNothingAndKeepsTheRecord) {
  respond(kJobClaimPath, claim_reply({{"id", "j-10"},
                                      {"attempt_token", "t"},
                                      {"nvr_host", "nvr-1.local"},
                                      {"credentials", {{"username", "installer"}, {"password", "pw-Secret-9"}}}}));
  respond_statuses(kJobResultPath, {200});
  ASSERT_TRUE(config::save_config(claimer_config(), sealer_.get()));
  std::string text;
  LogCapture log;
  testing::with_save_blocked(folder() / "config.toml", [&] { text = tick(); });
  EXPECT_EQ(text, "credential_persist_failed");
  EXPECT_TRUE(requests(kJobResultPath).empty());
  EXPECT_TRUE(live_secrets().empty());
  EXPECT_FALSE(probed_with_);
  EXPECT_TRUE(log.contains("任务 j-10 的过手凭据落存失败")) << log.text();
  EXPECT_FALSE(log.contains("pw-Secret-9"));
}

// The station's own log says why a job failed, right before the job's closing line.
TEST_F(JobClaimerTest, AFailedJobLogsItsReasonStageAndPortsBeforeItsClosingLine) {
  respond(kJobClaimPath, claim_reply({{"id", "j-12"},
                                      {"attempt_token", "tok-secret"},
                                      {"nvr_host", "nvr-1.local"},
                                      {"credentials", {{"username", "installer"}, {"password", "pw-Secret-9"}}}}));
  respond_statuses(kJobResultPath, {200, 200});
  probe_failure_ = NvrJobFailure{NvrFailureReason::NvrUnreachable,
                                 FailureDetail{.stage = "tcp_connect", .tried_ports = {80, 2020, 8000, 8899}}};
  LogCapture log;
  EXPECT_EQ(tick(), "executed job=j-12 outcome=Failed");
  const auto lines = log.tagged();
  const auto closing = std::find(lines.begin(), lines.end(), "INFO vision nvr discovery: 任务 j-12 执行收尾（Failed）");
  ASSERT_NE(closing, lines.end()) << log.text();
  ASSERT_NE(closing, lines.begin());
  EXPECT_EQ(
      *(closing - 1),
      "WARN vision nvr discovery: 任务失败终局 job_id=j-12 reason=nvr_unreachable stage=tcp_connect tried_ports=80,2020,8000,8899 record=written");
  for (const char* secret : {"nvr-1", "pw-Secret-9", "installer", "tok-secret"}) {
    EXPECT_EQ(log.text().find(secret), std::string::npos) << secret << "\n" << log.text();
  }
}

class JobClaimerWatchdog : public JobClaimerTest, public ::testing::WithParamInterface<int> {};

TEST_P(JobClaimerWatchdog, DropsTheJobAndWritesTheFailure) {
  const int final_status = GetParam();
  const char* outcome = final_status == 200 ? "Failed" : "Fenced";
  respond(kJobClaimPath, claim_reply({{"id", "j-11"},
                                      {"attempt_token", "t"},
                                      {"nvr_host", "nvr-1.local"},
                                      {"credentials", {{"username", "installer"}, {"password", "pw"}}}}));
  respond_statuses(kJobResultPath, {200, final_status});
  stall_ = true;
  auto t = tools();
  t.timings.job_budget = 100ms;
  t.timings.watchdog_margin = 200ms;
  LogCapture log;
  const auto text = run_coro(nvr_job_claim_tick(hub_, t));
  EXPECT_EQ(text, std::string("executed job=j-11 outcome=") + outcome);
  bool found = false;
  for (const auto& line : log.lines()) {
    if (line.level == "ERROR" && line.message.find("执行器总看门狗到点") != std::string::npos) {
      found = true;
      EXPECT_NE(line.message.find("j-11"), std::string::npos) << line.message;
      EXPECT_NE(line.message.find("job_watchdog_timeout"), std::string::npos) << line.message;
    }
  }
  EXPECT_TRUE(found) << log.text();
  const auto writes = bodies(kJobResultPath);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].at("failure_reason"), "nvr_unreachable");
  EXPECT_EQ(writes[1].at("failure_detail"), (json{{"stage", "watchdog"}, {"code", "job_watchdog_timeout"}}));
}

INSTANTIATE_TEST_SUITE_P(Answers, JobClaimerWatchdog, ::testing::Values(200, 409));

TEST(HostHasActiveCamera, OnlyActiveRowsOfTheSameTrimmedHost) {
  const auto row = [](const char* status, std::optional<std::string> host) {
    VisionCameraRow r;
    r.status = status;
    r.nvr_host = std::move(host);
    return r;
  };
  EXPECT_TRUE(host_has_active_camera({row("registered", "nvr"), row("active", " nvr ")}, "nvr"));
  EXPECT_FALSE(host_has_active_camera({row("registered", "nvr"), row("active", std::nullopt)}, "nvr"));
  EXPECT_FALSE(host_has_active_camera({row("active", "other")}, " nvr "));
}

TEST(ReadClaimedJob, Defaults) {
  const auto job = read_claimed_job({{"id", "a"}, {"attempt_token", "b"}, {"nvr_host", 5}});
  ASSERT_TRUE(job);
  EXPECT_EQ(job->nvr_host, "");
  EXPECT_EQ(job->adapter_code, "generic_onvif_rtsp");
  EXPECT_FALSE(job->credentials);
  EXPECT_FALSE(read_claimed_job({{"id", "a"}, {"attempt_token", nullptr}}));
}

}  // namespace
}  // namespace corvane::vision::discovery
