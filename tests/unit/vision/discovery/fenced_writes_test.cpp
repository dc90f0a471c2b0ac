// Checkpoint retries, the heartbeat rule and the terminal records against scripted fake-cloud
// replies, with their log lines.
#include "core/vision/discovery/fenced_writes.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/unit/vision/discovery/signed_hub_fixture.hpp"

namespace corvane::vision::discovery {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::run_coro;

// Message texts that the tests compare character for character with the captured log. In order:
// checkpoint write refused, bounded retry begins; written after a retry, work goes on; heartbeat
// met a suspected fence, below the confirming count; heartbeat refused for a passing reason. A
// change of wording in the service has to be repeated here.
constexpr const char* kRefused = "vision discovery: 检查点回写被拒，进入有界重试复核";
constexpr const char* kRetried = "vision discovery: 检查点回写重试后落行（前次拒绝为瞬时/误报），续跑";
constexpr const char* kFencedSuspect = "vision discovery: 心跳回写遇栅栏嫌疑（未达确认拍数，续等复核）";
constexpr const char* kFencedTransient = "vision discovery: 心跳回写瞬时拒绝（续等，相位预算兜底）";

// The token and the address are distinctive strings, so a search of the log can show that neither
// was written to it.
const ClaimedNvrJob kJob{.id = "job-7", .attempt_token = "secret-attempt-token", .nvr_host = "192.0.2.50"};

// Adds a log capture for one target to the signed hub fixture. The capture keeps growing during a
// test, so the tests note its size before a step and compare just the lines added after it.
class FencedWritesTest : public test::SignedHubTest {
 protected:
  CheckpointResult checkpoint(unsigned attempts = 3) {
    return run_coro(write_checkpoint(hub_, kJob, "enumerating", json{{"channels_found", 2}}, 20ms, attempts));
  }
  LogCapture log_ = LogCapture::of_target("corvane_core::vision_discovery");
};

TEST_F(FencedWritesTest, CheckpointRetriesAndLastRefusalDecides) {
  // A result is {accepted, transient}. A 409 counts as a suspected fence and a 500 as transient,
  // and the last refusal decides: 409, 409, 500 ends transient, while 500, 500, 409 does not. A
  // status list shorter than the number of requests repeats its last reply, so {500} answers all
  // three attempts.
  const struct {
    const char* name;
    std::initializer_list<int> statuses;
    CheckpointResult result;
    std::vector<std::string> lines;
  } cases[] = {
      {"accepted at once", {200}, {true, false}, {}},
      {"accepted on the third",
       {409, 409, 200},
       {true, false},
       {std::string("WARN ") + kRefused + " job_id=job-7 stage=enumerating attempt=1 outcome=FenceSuspect",
        std::string("WARN ") + kRefused + " job_id=job-7 stage=enumerating attempt=2 outcome=FenceSuspect",
        std::string("INFO ") + kRetried + " job_id=job-7 stage=enumerating attempt=3"}},
      {"500 three times",
       {500},
       {false, true},
       {std::string("WARN ") + kRefused + " job_id=job-7 stage=enumerating attempt=1 outcome=Transient(\"http_5xx\")",
        std::string("WARN ") + kRefused + " job_id=job-7 stage=enumerating attempt=2 outcome=Transient(\"http_5xx\")",
        std::string("WARN ") + kRefused + " job_id=job-7 stage=enumerating attempt=3 outcome=Transient(\"http_5xx\")"}},
      {"409, 409, 500", {409, 409, 500}, {false, true}, {}},
      {"500, 500, 409", {500, 500, 409}, {false, false}, {}},
  };
  for (const auto& c : cases) {
    // Clearing the recorded requests makes the count below belong to this case alone.
    cloud_.clear_log();
    respond_statuses(kJobResultPath, c.statuses);
    const std::size_t before = log_.tagged().size();
    EXPECT_EQ(checkpoint(), c.result) << c.name;
    // Acceptance ends the retries, so 200 at once means one request and 409, 409, 200 means three.
    // A refused checkpoint uses up all three attempts.
    EXPECT_EQ(requests(kJobResultPath).size(), c.result.accepted ? c.statuses.size() : 3u) << c.name;
    // An empty list means "no lines expected" for an accepted checkpoint but "not compared" for a
    // refused one, whose lines do exist.
    if (!c.lines.empty() || c.result.accepted) {
      const auto tagged = log_.tagged();
      EXPECT_EQ(std::vector<std::string>(tagged.begin() + static_cast<long>(before), tagged.end()), c.lines) << c.name;
    }
  }
  cloud_.clear_log();
  respond_statuses(kJobResultPath, {500});
  // Zero attempts still sends one request, so the result always rests on a real reply.
  EXPECT_EQ(checkpoint(0), (CheckpointResult{false, true}));
  EXPECT_EQ(requests(kJobResultPath).size(), 1u);
  EXPECT_FALSE(log_.contains("secret-attempt-token"));
  EXPECT_FALSE(log_.contains("192.0.2.50"));
}

TEST_F(FencedWritesTest, ReconcileAfterARefusedCheckpoint) {
  // The code and the outcome follow the checkpoint's last refusal, not the fate of the final
  // record. The first two rows both end in WriteUnreachable although one record is written and the
  // other refused with 409; the reply to the record changes just the log line.
  const struct {
    const char* name;
    std::initializer_list<int> checkpoint;
    int final_status;
    const char* code;
    NvrJobOutcome outcome;
    const char* line;
  } cases[] = {
      {"500 x3, written",
       {500},
       200,
       "write_unreachable",
       NvrJobOutcome::WriteUnreachable,
       "INFO vision discovery: 检查点停手，已落 attempt_fenced 对账终局 job_id=job-7 code=write_unreachable"},
      {"409, 409, 500, refused",
       {409, 409, 500},
       409,
       "write_unreachable",
       NvrJobOutcome::WriteUnreachable,
       "INFO vision discovery: 对账终局被云端条件拒（行已终局/已被接管），真栅栏形态、不再写 job_id=job-7 code=write_unreachable"},
      {"500, 500, 409, unreached",
       {500, 500, 409},
       500,
       "fence_attested",
       NvrJobOutcome::Fenced,
       "WARN vision discovery: 对账终局未达云端（best-effort，写路未恢复）: nvr result http 500  job_id=job-7 code=fence_attested"},
  };
  for (const auto& c : cases) {
    cloud_.clear_log();
    respond_statuses(kJobResultPath, c.checkpoint);
    const auto result = checkpoint();
    ASSERT_FALSE(result.accepted) << c.name;
    // The reply is replaced only after the checkpoint has used its own statuses, so this one
    // answers the final record.
    respond_statuses(kJobResultPath, {c.final_status});
    EXPECT_EQ(run_coro(reconcile_fenced_attempt(hub_, kJob, "enumerating", result.transient)), c.outcome) << c.name;
    const auto sent = bodies(kJobResultPath);
    // Three refused checkpoint attempts and one final record make four bodies, with the record at
    // index 3. The last case answers it with 500 and the count is still four, so the record is not
    // retried.
    ASSERT_EQ(sent.size(), 4u) << c.name;
    EXPECT_EQ(sent[3], (json{{"job_id", "job-7"},
                             {"attempt_token", "secret-attempt-token"},
                             {"kind", "final"},
                             {"failure_reason", "attempt_fenced"},
                             {"failure_detail", {{"stage", "enumerating"}, {"code", c.code}}}}))
        << c.name;
    EXPECT_EQ(log_.tagged().back(), c.line) << c.name;
  }
}

TEST_F(FencedWritesTest, HeartbeatRule) {
  const auto A = NvrProgressOutcome::accepted();
  const auto F = NvrProgressOutcome::fence_suspect();
  const auto T = NvrProgressOutcome::transient("http_5xx");
  const std::string suspect1 = std::string("WARN ") + kFencedSuspect + " job_id=job-7 stage=scanning streak=1";
  const std::string transient = std::string("WARN ") + kFencedTransient + " job_id=job-7 stage=scanning class=http_5xx";
  // In F,T,F the streak goes to 1, stays at 1 through the transient refusal and reaches 2, which
  // confirms the fence. In F,A,F the accepted beat resets it, so the second suspicion is again
  // streak=1. Accepted and confirming beats add no line here.
  const struct {
    const char* name;
    std::vector<NvrProgressOutcome> beats;
    std::vector<HeartbeatVerdict> verdicts;
    std::vector<std::string> lines;
  } cases[] = {
      {"F,T,F",
       {F, T, F},
       {HeartbeatVerdict::GoOn, HeartbeatVerdict::GoOn, HeartbeatVerdict::FenceConfirmed},
       {suspect1, transient}},
      {"F,A,F",
       {F, A, F},
       {HeartbeatVerdict::GoOn, HeartbeatVerdict::GoOn, HeartbeatVerdict::GoOn},
       {suspect1, suspect1}},
  };
  for (const auto& c : cases) {
    const std::size_t before = log_.tagged().size();
    // The caller owns the streak and passes the same variable with each beat; a new one per case
    // keeps the cases apart.
    unsigned streak = 0;
    std::vector<HeartbeatVerdict> verdicts;
    for (const auto& beat : c.beats) verdicts.push_back(apply_heartbeat(beat, streak, kJob, "scanning"));
    EXPECT_EQ(verdicts, c.verdicts) << c.name;
    const auto tagged = log_.tagged();
    EXPECT_EQ(std::vector<std::string>(tagged.begin() + static_cast<long>(before), tagged.end()), c.lines) << c.name;
  }
}

TEST_F(FencedWritesTest, FailedJobRecord) {
  // Members in their declared order, as the record is stored and logged.
  const NvrJobFailure credentials{NvrFailureReason::CredentialMissing, FailureDetail{.stage = "credentials"}};
  // Comparing the dumped text checks the order of the members and also that unset ones are left
  // out, not written as null.
  EXPECT_EQ(nvr_failure_result(credentials).dump(),
            R"({"failure_reason":"credential_missing","failure_detail":{"stage":"credentials"}})");
  const NvrJobFailure full{
      NvrFailureReason::AuthFailed,
      FailureDetail{.stage = "probing", .tried_ports = {80, 8080}, .code = "401", .http_status = 401}};
  EXPECT_EQ(
      nvr_failure_result(full).dump(),
      R"({"failure_reason":"auth_failed","failure_detail":{"stage":"probing","tried_ports":[80,8080],"code":"401","http_status":401}})");
  EXPECT_EQ((FailureDetail{.stage = "watchdog", .code = "job_watchdog_timeout"}).to_json().dump(),
            R"({"stage":"watchdog","code":"job_watchdog_timeout"})");

  respond_statuses(kJobResultPath, {200});
  // Failed is reported only when the cloud took the record. Both the 500 and the 409 below give
  // Fenced.
  EXPECT_EQ(run_coro(finish_job_failed(hub_, kJob, credentials)), NvrJobOutcome::Failed);
  respond_statuses(kJobResultPath, {500});
  EXPECT_EQ(run_coro(finish_job_failed(hub_, kJob, credentials)), NvrJobOutcome::Fenced);
  respond_statuses(kJobResultPath, {409});
  EXPECT_EQ(run_coro(finish_job_failed(hub_, kJob, credentials)), NvrJobOutcome::Fenced);
  // Three calls made three requests, so a refused failure record is not sent again.
  EXPECT_EQ(requests(kJobResultPath).size(), 3u);
  auto c = config();
  // Without a hub row id nothing is sent: the outcome is Fenced although a 200 is waiting, and the
  // request count stays at three.
  c.cloud.hub_row_id.reset();
  hub_ = make_hub(c);
  respond_statuses(kJobResultPath, {200});
  EXPECT_EQ(run_coro(finish_job_failed(hub_, kJob, credentials)), NvrJobOutcome::Fenced);
  EXPECT_EQ(requests(kJobResultPath).size(), 3u);
}

// The station's own log tells why a job failed, in one line, whatever the cloud did with the record.
TEST_F(FencedWritesTest, AFailedJobLogsItsReasonStagePortsAndCode) {
  // The ending follows the reply: 200 gives record=written, 409 record=refused and 500
  // record=not_delivered. Ports are joined by commas, and a part with no value, such as the code
  // in the first case, is missing from the line altogether.
  const struct {
    const char* name;
    NvrJobFailure failure;
    int status;
    std::string line;
  } cases[] = {
      {"unreachable after every port",
       {NvrFailureReason::NvrUnreachable, FailureDetail{.stage = "tcp_connect", .tried_ports = {80, 2020, 8000, 8899}}},
       200,
       "WARN vision nvr discovery: 任务失败终局 job_id=job-7 reason=nvr_unreachable stage=tcp_connect tried_ports=80,2020,8000,8899 record=written"},
      {"login refused, record refused",
       {NvrFailureReason::AuthFailed,
        FailureDetail{.stage = "onvif_auth", .tried_ports = {8000}, .code = "NotAuthorized", .http_status = 401}},
       409,
       "WARN vision nvr discovery: 任务失败终局 job_id=job-7 reason=auth_failed stage=onvif_auth tried_ports=8000 code=NotAuthorized http_status=401 record=refused"},
      {"no credentials, record not delivered",
       {NvrFailureReason::CredentialMissing, FailureDetail{.stage = "credentials"}},
       500,
       "WARN vision nvr discovery: 任务失败终局 job_id=job-7 reason=credential_missing stage=credentials record=not_delivered"},
  };
  for (const auto& c : cases) {
    respond_statuses(kJobResultPath, {c.status});
    const std::size_t before = log_.tagged().size();
    (void)run_coro(finish_job_failed(hub_, kJob, c.failure));
    const auto tagged = log_.tagged();
    // Comparing the whole list of new lines, not searching for one, also proves that the failure
    // is logged exactly once.
    EXPECT_EQ(std::vector<std::string>(tagged.begin() + static_cast<long>(before), tagged.end()),
              std::vector<std::string>{c.line})
        << c.name;
  }
}

}  // namespace
}  // namespace corvane::vision::discovery
