/*
 * Checks how each configured camera is judged fit to record, from the code for a single cloud row
 * up to the status list for a whole section. The first tests call the plain functions with
 * hand-built rows. The fixture tests put recorder state, release failures and snapshot data into
 * per-camera runtimes, then read the outcome through evaluate_camera_gates, which joins section
 * entries, cloud rows and runtimes. The runtimes share one test clock, so a test moves time by
 * advancing it.
 */
#include "core/lumetra/recorder/recording_gate.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/lumetra/shared_state/runtime.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/unit/lumetra/log_lines.hpp"
#include "tests/unit/lumetra/supervisor_harness.hpp"

namespace corvane::lumetra {
namespace {

using namespace std::chrono_literals;
using testing::camera_entry;
using testing::camera_row;
using testing::run_coro;

TEST(CameraGateCode, FollowsTheRowOfTheCamerasCloudId) {
  struct Case {
    const char* name;
    std::optional<std::string> id;
    std::vector<PackCameraRow> rows;
    std::string_view code;
  };
  const Case cases[] = {
      {"no cloud id", std::nullopt, {camera_row("A", true, "st-1")}, kGateNotBound},
      {"blank cloud id", std::string("  "), {camera_row("  ", true, "st-1")}, kGateNotBound},
      {"no row", std::string("A"), {camera_row("B", true, "st-1")}, kGateCloudDisabled},
      {"row differs in case", std::string("A"), {camera_row("a", true, "st-1")}, kGateCloudDisabled},
      {"row disabled", std::string("A"), {camera_row("A", false, "st-1")}, kGateCloudDisabled},
      {"no station", std::string("A"), {camera_row("A", true, std::nullopt)}, kGateStationNotBound},
      {"blank station", std::string("A"), {camera_row("A", true, " \t\u3000")}, kGateStationNotBound},
      {"bound", std::string("A"), {camera_row("A", true, "st-1")}, kGateRecord},
      {"first of two rows decides",
       std::string("A"),
       {camera_row("A", false, "st-1"), camera_row("A", true, "st-1")},
       kGateCloudDisabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(camera_gate_line_code(camera_entry("k", c.id), c.rows), c.code);
  }
  // The go/no-go decision alone holds a camera without an id like a disabled one.
  EXPECT_EQ(camera_gate_code(nullptr), kGateCloudDisabled);
}

// Five calls give four lines: both cameras on the first call, nothing on the second, then one line
// for k1 at each flip of its row. The camera without a cloud id is logged with an empty camera_id
// field.
TEST(CameraGateCode, TheChainLineComesOncePerChange) {
  testing::LogCapture log;
  // Holds the results already logged. It must be the same map in each call, since an empty one
  // makes every camera look changed, as on the first call.
  std::map<std::string, std::string> last;
  const std::vector<config::LocalCameraEntry> cameras = {camera_entry("k1", "A"), camera_entry("k2", std::nullopt)};
  std::vector<PackCameraRow> rows = {camera_row("A", true, "st-1")};
  log_camera_gate_changes(cameras, rows, last);
  log_camera_gate_changes(cameras, rows, last);
  rows[0].enabled = false;
  log_camera_gate_changes(cameras, rows, last);
  // Going back to an earlier result is a change as well, because only the latest one is compared.
  // That is why the record line for k1 is expected twice.
  rows[0].enabled = true;
  log_camera_gate_changes(cameras, rows, last);
  // Cameras that leave the list get no line of their own, although both were logged before.
  log_camera_gate_changes({}, rows, last);
  EXPECT_EQ(testing::logged(log, "INFO"),
            (std::vector<std::string>{
                "lm-chain step=camera_gate camera_id=A local_key=k1 result=record reason_code=record",
                "lm-chain step=camera_gate camera_id= local_key=k2 result=not_bound reason_code=not_bound",
                "lm-chain step=camera_gate camera_id=A local_key=k1 result=cloud_disabled reason_code=cloud_disabled",
                "lm-chain step=camera_gate camera_id=A local_key=k1 result=record reason_code=record",
            }));
}

TEST(CameraReleaseFailureStatus, NamesTheSubReasonThePidAndSince) {
  ReleaseFailure failure;
  failure.sub_reason = "task_stop_timeout";
  // 1,700,000,000 s is 19,675 days and 80,000 s after the epoch, and 80,000 s is 22:13:20, which
  // gives the UTC time expected in the text.
  failure.since = WallTime{std::chrono::seconds{1'700'000'000}};
  const ReleaseFailureStatus unknown = camera_release_failure_status(failure);
  EXPECT_EQ(unknown.state, RecorderState::kError);
  EXPECT_EQ(unknown.reason, "camera_release_failed");
  // Just the two ends of the sentence are pinned, so the wording between them can change without
  // touching this test.
  EXPECT_TRUE(unknown.detail.starts_with("云端已关闭这台摄像头，但 Hub 上的采集程序还没确认完全退出"));
  EXPECT_TRUE(unknown.detail.ends_with(
      "（子因：task_stop_timeout，采集进程 pid 未知 自 2023-11-14T22:13:20+00:00 起未确认退出）"))
      << unknown.detail;
  failure.pid = 4242;
  // With a pid set, its number takes the place that 未知 holds for an absent one.
  EXPECT_NE(camera_release_failure_status(failure).detail.find("采集进程 pid 4242 自"), std::string::npos);
}

// One section with a camera for each outcome: no id, disabled row, blank station, recording, and
// enabled but without a runtime. Tests change the runtimes or the clock and evaluate again.
class EvaluateGates : public ::testing::Test {
 protected:
  EvaluateGates() {
    section_.segment_seconds = 60;
    // The tests pick results by position, 0 for unbound up to 4 for lost, so a new camera belongs
    // at the end.
    section_.cameras = {camera_entry("unbound", std::nullopt), camera_entry("off", "OFF"),
                        camera_entry("nostation", "NS"), camera_entry("rec", "REC"), camera_entry("lost", "LOST")};
    // REC has two rows that disagree. The enabled one stands first, so a lookup that let the last
    // row win would turn the recording camera into a disabled one.
    rows_ = {camera_row("OFF", false, "st-9"), camera_row("NS", true, "  "), camera_row("REC", true, "st-1"),
             camera_row("LOST", true, "st-2"), camera_row("REC", false, std::nullopt)};
  }

  std::vector<LumetraCameraStatus> evaluate() {
    return run_coro(evaluate_camera_gates(rows_, section_, main_, cameras_));
  }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  // Members are initialised in declaration order: clock_ has to precede the runtimes, and main_
  // has to precede rec_ and off_, whose initialisers call main_->live_forks().
  std::shared_ptr<LumetraRuntime> main_ = LumetraRuntime::create(clock_);
  std::shared_ptr<LumetraRuntime> rec_ = LumetraRuntime::for_camera(main_->live_forks(), clock_);
  std::shared_ptr<LumetraRuntime> off_ = LumetraRuntime::for_camera(main_->live_forks(), clock_);
  config::LumetraSection section_;
  std::vector<PackCameraRow> rows_;
  // Keyed by local key, not by cloud id. The missing "lost" key is deliberate input for the case
  // of an enabled row without a runtime.
  CameraRuntimes cameras_{{"rec", rec_}, {"off", off_}};
};

TEST_F(EvaluateGates, EachCameraGetsItsGateOrItsRecorderReason) {
  run_coro(rec_->set_recorder_status(RecorderState::kRecording, ""));
  run_coro(rec_->set_recorder_stalled(true));
  const std::vector<LumetraCameraStatus> list = evaluate();
  ASSERT_EQ(list.size(), 5u);

  EXPECT_EQ(list[0], (LumetraCameraStatus{.local_key = "unbound",
                                          .camera_id = std::nullopt,
                                          .state = "stopped",
                                          .reason = "not_bound",
                                          .detail = std::string(kNotBoundText)}));
  EXPECT_EQ(list[1], (LumetraCameraStatus{.local_key = "off",
                                          .camera_id = "OFF",
                                          .state = "stopped",
                                          .reason = "cloud_disabled",
                                          .detail = std::string(kCloudDisabledText),
                                          .station_id = "st-9"}));
  // A blank station is kept as stored.
  EXPECT_EQ(list[2], (LumetraCameraStatus{.local_key = "nostation",
                                          .camera_id = "NS",
                                          .state = "stopped",
                                          .reason = "station_not_bound",
                                          .detail = std::string(kStationNotBoundText),
                                          .station_id = "  "}));
  // Recording path: the recorder's own derivation (the first of two rows with one id decides).
  const RecorderReason derived = recorder_status_reason(
      RecorderFacts{.gate = CloudGate::kOpen, .state = RecorderState::kRecording, .stalled = true, .ready = true});
  EXPECT_EQ(list[3], (LumetraCameraStatus{.local_key = "rec",
                                          .camera_id = "REC",
                                          .state = derived.state,
                                          .reason = derived.reason,
                                          .detail = derived.message,
                                          .station_id = "st-1"}));
  // Both sides of the comparison above come from the same derivation, so this literal keeps it
  // from passing when both are wrong in the same way.
  EXPECT_EQ(derived.reason, "recorder_stalled");
  // A further camera without a runtime is held even though its row is enabled and bound.
  EXPECT_EQ(list[4], (LumetraCameraStatus{.local_key = "lost",
                                          .camera_id = "LOST",
                                          .state = "stopped",
                                          .reason = "cloud_disabled",
                                          .detail = std::string(kCloudDisabledText),
                                          .station_id = "st-2"}));
}

// The OFF row alone would give stopped and cloud_disabled. A failure recorded in the camera's
// runtime replaces that with an error, so an unfinished shutdown stays visible after the cloud
// switch is off.
TEST_F(EvaluateGates, AReleaseDebtOutranksCloudDisabled) {
  run_coro(off_->record_release_failure("task_stop_timeout", std::nullopt));
  const LumetraCameraStatus entry = evaluate()[1];
  EXPECT_EQ(entry.state, "error");
  EXPECT_EQ(entry.reason, "camera_release_failed");
  EXPECT_NE(entry.detail->find("pid 未知"), std::string::npos) << *entry.detail;
}

// With 60 s segments the limit is 60 + 20 = 80 s after the last snapshot. At exactly 80 s the
// preview still counts as fresh; at 81 s it is stale.
TEST_F(EvaluateGates, ThePreviewIsStaleOnlyPastOneSegmentAndTwentySeconds) {
  run_coro(rec_->set_recorder_status(RecorderState::kRecording, ""));
  run_coro(rec_->record_snapshot_taken(clock_->wall_now()));
  // The runtime comes in as a parameter and not as a capture, so the reference is held in the
  // coroutine itself and does not depend on the lambda object.
  run_coro([](LumetraRuntime& rt) -> boost::asio::awaitable<void> {
    auto info = co_await rt.snapshot_info_part().write();
    info->degraded_reason = "decode_failed";
  }(*rec_));
  LumetraCameraStatus entry = evaluate()[3];
  EXPECT_EQ(entry.last_snapshot_at, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(entry.snapshot_degraded_reason, "decode_failed");
  EXPECT_EQ(entry.snapshot_reason, std::nullopt);
  clock_->advance(80s);  // segment_seconds + 20
  EXPECT_EQ(evaluate()[3].snapshot_reason, std::nullopt);
  clock_->advance(1s);
  EXPECT_EQ(evaluate()[3].snapshot_reason, "preview_stale");
  // Only a recording camera's preview can be stale.
  run_coro(rec_->set_recorder_status(RecorderState::kError, "boom"));
  // The snapshot is still 81 s old here, so it is the change of state that clears the stale
  // reason.
  entry = evaluate()[3];
  EXPECT_EQ(entry.state, "error");
  EXPECT_EQ(entry.snapshot_reason, std::nullopt);
}

TEST_F(EvaluateGates, AnEmptyListGivesNoEntries) {
  // The default section lists no camera and names no device, and both must hold for an empty
  // result, as the next step shows.
  section_ = config::LumetraSection{};
  EXPECT_TRUE(evaluate().empty());
  // A section naming only a device is one unbound camera.
  section_.device = "/dev/video0";
  const std::vector<LumetraCameraStatus> list = evaluate();
  ASSERT_EQ(list.size(), 1u);
  // There is no configured entry to take a local key from, so the entry made for the bare device
  // carries this fixed one.
  EXPECT_EQ(list[0].local_key, "legacy-unbound");
  EXPECT_EQ(list[0].reason, "not_bound");
}

}  // namespace
}  // namespace corvane::lumetra
