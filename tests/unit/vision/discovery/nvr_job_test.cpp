// The recorder enumeration job with a scripted ONVIF probe and stream prober against scripted
// fake-cloud replies: the checks before any write, fencing of checkpoints and heartbeats, the
// enumeration watchdog, the channel plan and groups, the line hint and the final record.
#include "core/vision/discovery/nvr_job.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/resolver/scripted_resolver.hpp"
#include "tests/fakes/stream_prober/scripted_prober.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/unit/vision/discovery/signed_hub_fixture.hpp"

namespace corvane::vision::discovery {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::run_coro;

const ClaimedNvrJob kNvrJob{
    .id = "nvr-1", .attempt_token = "tok-1", .nvr_host = "10.79.0.2:8000", .adapter_code = "generic_onvif_rtsp"};
const config::CameraLogin kLogin{"admin", "right"};
const std::vector<LocalNet> kNets{LocalNet{*IpAddress::parse("10.79.0.1"), 24, 0}};

OnvifChannel channel(int index) {
  const std::string base = "rtsp://10.79.0.2:554/ch" + std::to_string(index);
  OnvifChannel c;
  c.name = "Camera " + std::to_string(index);
  c.main_uri = base + "/main";
  c.sub_uri = base + "/sub";
  c.channel_index = index;
  return c;
}

std::vector<OnvifChannel> channels(int count) {
  std::vector<OnvifChannel> out;
  for (int i = 0; i < count; ++i) out.push_back(channel(i));
  return out;
}

// The URL a check probes for a channel's stream with kLogin.
std::string stream_url(int index, const char* stream) {
  return "rtsp://admin:right@10.79.0.2:554/ch" + std::to_string(index) + "/" + stream;
}

struct ProbeRecord {
  std::atomic<int> runs{0};
  std::atomic<bool> cancelled{false};
  std::vector<IpAddress> addresses;
  std::optional<std::uint16_t> port;
  CameraCredentials credentials;
};

class NvrJobTest : public test::SignedHubTest {
 protected:
  // A probe that answers `result` at once.
  RecorderProbe answering(OnvifProbeResult result) {
    return [this, result](std::vector<IpAddress> addresses, std::optional<std::uint16_t> port,
                          CameraCredentials credentials) -> asio::awaitable<OnvifProbeResult> {
      ++probe_.runs;
      probe_.addresses = addresses;
      probe_.port = port;
      probe_.credentials = credentials;
      co_return result;
    };
  }
  // A probe that waits until cancelled (giving up after a minute, so a missing cancellation fails).
  RecorderProbe stalling() {
    return [this](std::vector<IpAddress>, std::optional<std::uint16_t>,
                  CameraCredentials) -> asio::awaitable<OnvifProbeResult> {
      ++probe_.runs;
      asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
      try {
        co_await timer.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        probe_.cancelled = true;
        throw;
      }
      co_return OnvifProbeResult(std::vector<OnvifChannel>{});
    };
  }

  NvrJobOutcome run(RecorderProbe probe, NvrJobTimings timings = fast(), ClaimedNvrJob job = kNvrJob,
                    std::optional<config::CameraLogin> login = kLogin, std::vector<LocalNet> nets = kNets,
                    bool busy = false) {
    NvrJobTools tools{.prober = prober_, .resolver = resolver_, .probe = std::move(probe)};
    return run_coro(
        run_nvr_enumeration_job(hub_, std::move(job), std::move(nets), std::move(login), busy, tools, timings));
  }

  static NvrJobTimings fast() {
    return NvrJobTimings{.job_budget = 600s,
                         .enum_budget = 60s,
                         .heartbeat_interval = 60s,
                         .watchdog_margin = 60s,
                         .checkpoint_retry_wait = 1ms,
                         .checkpoint_attempts = 3};
  }

  std::vector<json> writes() const { return bodies(kJobResultPath); }
  json final_result() const {
    const auto all = writes();
    EXPECT_FALSE(all.empty());
    return all.empty() ? json() : all.back();
  }

  ProbeRecord probe_;
  std::shared_ptr<testing::ScriptedProber> prober_ = std::make_shared<testing::ScriptedProber>(clock_);
  std::shared_ptr<testing::ScriptedResolver> resolver_ = std::make_shared<testing::ScriptedResolver>();
};

TEST_F(NvrJobTest, AdaptersWithoutChannelListingFailBeforeTheCredentials) {
  respond_statuses(kJobResultPath, {200});
  for (const char* code : {"generic_rtsp", "hub_uvc", "file_replay", "no_such_adapter"}) {
    cloud_.clear_log();
    auto job = kNvrJob;
    job.adapter_code = code;
    EXPECT_EQ(run(answering(channels(1)), fast(), job, std::nullopt), NvrJobOutcome::Failed) << code;
    const auto all = writes();
    ASSERT_EQ(all.size(), 1u) << code;
    EXPECT_EQ(all[0].at("kind"), "final");
    EXPECT_EQ(all[0].at("failure_reason"), "enum_unsupported") << code;
    EXPECT_EQ(all[0].at("failure_detail"), (json{{"stage", "adapter"}, {"code", "adapter_no_channel_enum"}})) << code;
  }
  EXPECT_EQ(probe_.runs, 0);
}

TEST_F(NvrJobTest, NoCredentials) {
  respond_statuses(kJobResultPath, {200});
  EXPECT_EQ(run(answering(channels(1)), fast(), kNvrJob, std::nullopt), NvrJobOutcome::Failed);
  const auto all = writes();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].at("failure_reason"), "credential_missing");
  EXPECT_EQ(all[0].at("failure_detail"), (json{{"stage", "credentials"}}));
}

TEST_F(NvrJobTest, RecorderOutsideTheStationNetworks) {
  respond_statuses(kJobResultPath, {200});
  struct Case {
    const char* host;
    std::vector<LocalNet> nets;
  };
  const std::vector<Case> cases{{"10.79.0.2:8000", {}}, {"10.80.0.9", kNets}, {"[fe80::1]:8000", kNets}};
  for (const auto& c : cases) {
    cloud_.clear_log();
    auto job = kNvrJob;
    job.nvr_host = c.host;
    EXPECT_EQ(run(answering(channels(1)), fast(), job, kLogin, c.nets), NvrJobOutcome::Failed) << c.host;
    const auto all = writes();
    ASSERT_EQ(all.size(), 1u) << c.host;
    EXPECT_EQ(all[0].at("failure_reason"), "host_out_of_scope") << c.host;
    EXPECT_EQ(all[0].at("failure_detail"), (json{{"stage", "scope"}})) << c.host;
  }
  EXPECT_EQ(probe_.runs, 0);
}

TEST_F(NvrJobTest, TheProbeGetsTheResolvedAddressesThePortAndTheCredentials) {
  resolver_->answer("nvr.local", {"10.79.0.7", "10.79.0.7", "10.79.0.8"});
  respond_statuses(kJobResultPath, {200});
  auto job = kNvrJob;
  job.nvr_host = " nvr.local:8080 ";
  EXPECT_EQ(run(answering(channels(0)), fast(), job), NvrJobOutcome::Succeeded);
  ASSERT_EQ(probe_.runs, 1);
  EXPECT_EQ(probe_.addresses, (std::vector<IpAddress>{*IpAddress::parse("10.79.0.7"), *IpAddress::parse("10.79.0.8")}));
  EXPECT_EQ(probe_.port, 8080);
  EXPECT_EQ(probe_.credentials, (CameraCredentials{"admin", "right"}));
}

TEST_F(NvrJobTest, FirstCheckpointRefusedThreeTimesIsAFence) {
  respond_statuses(kJobResultPath, {409, 409, 409, 200});
  EXPECT_EQ(run(answering(channels(1))), NvrJobOutcome::Fenced);
  const auto all = writes();
  ASSERT_EQ(all.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(all[i].at("stage"), "enumerating");
  EXPECT_EQ(all[3].at("failure_reason"), "attempt_fenced");
  EXPECT_EQ(all[3].at("failure_detail"), (json{{"stage", "enumerating"}, {"code", "fence_attested"}}));
  EXPECT_EQ(probe_.runs, 0);
}

TEST_F(NvrJobTest, CheckpointLastRefusedByAServerErrorIsUnreachable) {
  respond_statuses(kJobResultPath, {409, 409, 503, 200});
  EXPECT_EQ(run(answering(channels(1))), NvrJobOutcome::WriteUnreachable);
  EXPECT_EQ(final_result().at("failure_detail"), (json{{"stage", "enumerating"}, {"code", "write_unreachable"}}));
}

TEST_F(NvrJobTest, TwoFencedHeartbeatsInARowEndTheEnumeration) {
  respond_statuses(kJobResultPath, {200, 409, 409, 200});
  auto timings = fast();
  timings.heartbeat_interval = 20ms;
  EXPECT_EQ(run(stalling(), timings), NvrJobOutcome::Fenced);
  EXPECT_TRUE(probe_.cancelled);
  const auto all = writes();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].at("progress"), (json{{"channels_found", 0}, {"probed", 0}}));
  EXPECT_EQ(all[1].at("stage"), "enumerating");
  EXPECT_EQ(all[3].at("failure_detail"), (json{{"stage", "enumerating"}, {"code", "fence_attested"}}));
}

TEST_F(NvrJobTest, AnAcceptedHeartbeatResetsTheFenceCountAndTheWatchdogStillEnds) {
  // 409 and 200 in turn for every heartbeat: never two fences in a row.
  respond_statuses(kJobResultPath, {200, 409, 200, 409, 200, 409, 200, 409, 200});
  auto timings = fast();
  timings.heartbeat_interval = 20ms;
  timings.enum_budget = 300ms;
  EXPECT_EQ(run(stalling(), timings), NvrJobOutcome::Failed);
  EXPECT_TRUE(probe_.cancelled);
  const auto result = final_result();
  EXPECT_EQ(result.at("failure_reason"), "nvr_unreachable");
  EXPECT_EQ(result.at("failure_detail"), (json{{"stage", "enumerate"}, {"code", "enum_watchdog_timeout"}}));
}

TEST_F(NvrJobTest, AProbeFailureIsPassedOnUnchanged) {
  respond_statuses(kJobResultPath, {200});
  const NvrJobFailure failure{NvrFailureReason::AuthFailed,
                              FailureDetail{.stage = "onvif_auth", .tried_ports = {8000, 80}}};
  EXPECT_EQ(run(answering(std::unexpected(failure))), NvrJobOutcome::Failed);
  EXPECT_EQ(final_result().at("failure_reason"), "auth_failed");
  EXPECT_EQ(final_result().at("failure_detail"), json(failure.detail.to_json()));
}

// Every channel checked, the final record refused.
class NvrJobFinalRefused : public NvrJobTest, public ::testing::WithParamInterface<int> {};

TEST_P(NvrJobFinalRefused, IsAFence) {
  respond_statuses(kJobResultPath, {200, 200, 200, GetParam()});
  prober_->script(stream_url(0, "sub"),
                  StreamVerdict::usable(StreamInfo{.codec = "h264", .width = 640, .height = 360}));
  EXPECT_EQ(run(answering(channels(1))), NvrJobOutcome::Fenced);
  const auto all = writes();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].at("channels")[0].at("probe").at("code"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Statuses, NvrJobFinalRefused, ::testing::Values(404, 409));

TEST_F(NvrJobTest, ChannelsPastTheCapAndGroupsOfFour) {
  respond_statuses(kJobResultPath, {200});
  prober_->set_yields(8);
  EXPECT_EQ(run(answering(channels(130))), NvrJobOutcome::Succeeded);
  const auto result = final_result();
  EXPECT_EQ(result.at("progress"), (json{{"channels_found", 130}, {"probed", 128}}));
  const auto& records = result.at("channels");
  ASSERT_EQ(records.size(), 130u);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(records[i].at("probe").at("code"), "no_stream") << i;
  for (int i : {128, 129}) {
    EXPECT_EQ(records[i].at("probe").at("code"), "not_probed");
    EXPECT_EQ(records[i].at("probe").at("reason"), "channel_cap");
    EXPECT_EQ(records[i].at("channel_no"), i);
  }
  EXPECT_EQ(result.at("line_hint"), "no_stream_all_channels");
  EXPECT_LE(prober_->max_in_flight(), 4);
  EXPECT_GE(prober_->max_in_flight(), 2) << "a group's checks run at once";
  // The checkpoint after the enumeration, then one per group of four.
  const auto all = writes();
  ASSERT_EQ(all.size(), 1u + 1u + 32u + 1u);
  EXPECT_EQ(all[1].at("progress"), (json{{"channels_found", 130}, {"probed", 0}}));
  EXPECT_EQ(all[2].at("progress"), (json{{"channels_found", 130}, {"probed", 4}}));
  EXPECT_EQ(all[33].at("progress"), (json{{"channels_found", 130}, {"probed", 128}}));
}

TEST_F(NvrJobTest, ABusyRecorderIsCheckedTwoAtATime) {
  respond_statuses(kJobResultPath, {200});
  prober_->set_yields(8);
  EXPECT_EQ(run(answering(channels(6)), fast(), kNvrJob, kLogin, kNets, true), NvrJobOutcome::Succeeded);
  EXPECT_LE(prober_->max_in_flight(), 2);
  EXPECT_EQ(writes().size(), 1u + 1u + 3u + 1u);
}

TEST_F(NvrJobTest, AChannelWithoutNumberIsFoundButNeverProbed) {
  respond_statuses(kJobResultPath, {200});
  auto list = channels(3);
  list[1].channel_index = -1;
  EXPECT_EQ(run(answering(list)), NvrJobOutcome::Succeeded);
  const auto result = final_result();
  EXPECT_EQ(result.at("progress"), (json{{"channels_found", 3}, {"probed", 2}}));
  EXPECT_EQ(result.at("channels")[1].at("channel_no"), nullptr);
  EXPECT_EQ(result.at("channels")[1].at("probe").at("reason"), "mapping_ambiguous");
  for (const auto& run : prober_->runs()) EXPECT_EQ(run.url.find("/ch-1/"), std::string::npos) << run.url;
}

TEST_F(NvrJobTest, OnlyTheRecordersOwnHostsGetTheLogin) {
  resolver_->answer("nvr.local", {"10.79.0.7"});
  respond_statuses(kJobResultPath, {200});
  auto job = kNvrJob;
  job.nvr_host = "nvr.local:8000";
  const auto with = [](int index, const std::string& sub, const std::string& main) {
    OnvifChannel c = channel(index);
    c.sub_uri = sub;
    c.main_uri = main;
    return c;
  };
  // The address the requests went to, the configured name, and a host the recorder has no claim on.
  EXPECT_EQ(
      run(answering(std::vector<OnvifChannel>{with(0, "rtsp://10.79.0.7:554/a/sub", "rtsp://10.79.0.7:554/a/main"),
                                              with(1, "rtsp://nvr.local:554/b/sub", "rtsp://nvr.local:554/b/main"),
                                              with(2, "rtsp://10.79.0.9:554/c/sub", "rtsp://10.79.0.7:554/c/main")}),
          fast(), job),
      NvrJobOutcome::Succeeded);
  std::vector<std::string> urls;
  for (const auto& r : prober_->runs()) urls.push_back(r.url);
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{
                      "rtsp://10.79.0.9:554/c/sub", "rtsp://admin:right@10.79.0.7:554/a/main",
                      "rtsp://admin:right@10.79.0.7:554/a/sub", "rtsp://admin:right@10.79.0.7:554/b/main",
                      "rtsp://admin:right@10.79.0.7:554/b/sub", "rtsp://admin:right@10.79.0.7:554/c/main"}));
  const auto result = final_result();
  ASSERT_EQ(result.at("channels").size(), 3u);
  EXPECT_FALSE(result.at("channels")[0].at("probe").contains("warning"));
  EXPECT_FALSE(result.at("channels")[1].at("probe").contains("warning"));
  EXPECT_EQ(result.at("channels")[2].at("probe").at("warning"), "ONVIF_URI_FOREIGN_HOST");
}

TEST_F(NvrJobTest, NoChannels) {
  respond_statuses(kJobResultPath, {200});
  EXPECT_EQ(run(answering(channels(0))), NvrJobOutcome::Succeeded);
  const auto all = writes();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].at("stage"), "probing");
  EXPECT_EQ(all[1].at("progress"), (json{{"channels_found", 0}, {"probed", 0}}));
  EXPECT_EQ(all[2].at("channels"), json::array());
  EXPECT_EQ(all[2].at("progress"), (json{{"channels_found", 0}, {"probed", 0}}));
  EXPECT_FALSE(all[2].contains("line_hint"));
  EXPECT_FALSE(all[2].contains("failure_reason"));
}

TEST_F(NvrJobTest, TheJobBudgetPassingBeforeTheThirdGroupLeavesTheRestUnchecked) {
  respond_statuses(kJobResultPath, {200});
  // The first channel of each of the first two groups uses its whole check budget (10 s).
  for (int i : {0, 4}) prober_->script(stream_url(i, "sub"), StreamVerdict::timed_out(), true);
  auto timings = fast();
  timings.job_budget = 15s;
  EXPECT_EQ(run(answering(channels(14)), timings), NvrJobOutcome::Succeeded);
  const auto result = final_result();
  EXPECT_EQ(result.at("progress"), (json{{"channels_found", 14}, {"probed", 8}}));
  for (int i = 8; i < 14; ++i) {
    EXPECT_EQ(result.at("channels")[i].at("probe").at("code"), "not_probed") << i;
    EXPECT_EQ(result.at("channels")[i].at("probe").at("reason"), "deadline") << i;
  }
}

TEST(NvrLineHint, Table) {
  const auto slots = [](std::vector<ChannelStreamCode> codes) {
    std::vector<ChannelStreamCheck> out;
    for (const auto code : codes) out.push_back(ChannelStreamCheck{.code = code});
    return out;
  };
  using C = ChannelStreamCode;
  const std::vector<std::pair<std::vector<C>, std::optional<std::string_view>>> cases{
      {{C::kAuthFailed, C::kAuthFailed, C::kAuthFailed, C::kAuthFailed, C::kAuthFailed},
       "rtsp_auth_failed_all_channels"},
      {{C::kAuthFailed, C::kAuthFailed}, std::nullopt},
      {{C::kNoStream, C::kNoStream, C::kTimeout}, std::nullopt},
      {{C::kNoStream, C::kNotProbed, C::kNoStream, C::kNoStream}, "no_stream_all_channels"},
      {{C::kTimeout, C::kTimeout, C::kTimeout}, "rtsp_unreachable_suspected"},
      {{C::kTimeout, C::kTimeout, C::kNotProbed}, std::nullopt},
      {{C::kOk, C::kOk, C::kOk}, std::nullopt},
      {{}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(nvr_line_hint(slots(cases[i].first)), cases[i].second) << i;
}

}  // namespace
}  // namespace corvane::vision::discovery
