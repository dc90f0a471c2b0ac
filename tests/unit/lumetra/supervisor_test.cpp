/*
 * Steps the supervisor over fake recorder tasks and checks which cameras each cycle starts, stops
 * or leaves alone, and which status, log lines and camera list result. A fixture test sets the
 * cloud switch and roster rows, runs the first cycle with start(), changes an input and steps
 * again. Starts are numbered in the order they happen, so recorders_.at(n) shows who was started
 * again, while tasks that must be untouched are found still running. Two tests do without the
 * fixture: one drives RecorderTasks directly, the other runs three supervisors over two hub
 * states.
 */
#include "core/lumetra/supervisor.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/secret_text.hpp"
#include "core/lumetra/cameras/camera_list.hpp"
#include "core/lumetra/recorder/recording_gate.hpp"
#include "core/lumetra/segments/capture_record.hpp"
#include "core/lumetra/segments/recorder_helpers.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/unit/lumetra/supervisor_harness.hpp"

namespace corvane::lumetra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::camera_entry;
using testing::camera_row;

// Counts lines, not occurrences: a line that holds the needle twice still adds one.
std::size_t count_containing(const std::vector<std::string>& lines, std::string_view needle) {
  std::size_t n = 0;
  for (const std::string& line : lines) n += line.find(needle) != std::string::npos;
  return n;
}

// ---- recorder tasks ----

class SupervisorRecorders : public testing::SupervisorHarness {
 protected:
  // The roster identity matches the organization and hub row that the harness puts into config_.
  // It is bound here, before any start(), so the first cycle already sees it. The switch stays
  // unset until a test calls cloud().
  SupervisorRecorders() {
    config_.lumetra.cameras = {camera_entry("cam-1", "A"), camera_entry("cam-2", "B"), camera_entry("cam-3", "C")};
    config_.lumetra_rtsp_secrets = {config::RtspSecretEntry{"B", "viewer", SecretText("first")}};
    rows_ = {camera_row("A", true, "st-1"), camera_row("B", true, "st-2"), camera_row("C", true, "st-3")};
    bind_roster("org-1", "hub-row-1");
  }
  // The starts of one camera whose task has not finished. A task that was aborted but ignores the
  // abort still counts as running; a size of 1 after a step means the camera was neither stopped
  // for good nor started twice.
  std::vector<testing::RecorderStart> running(const std::string& id) {
    std::vector<testing::RecorderStart> out;
    for (const auto& start : recorders_.of_camera(id)) {
      if (!start.task->handle().finished()) out.push_back(start);
    }
    return out;
  }
  // The test's own copy of the roster. Editing it has no effect until it is passed to cloud()
  // again.
  std::vector<PackCameraRow> rows_;
};

TEST_F(SupervisorRecorders, EveryBoundCameraRecordsInItsOwnFolderAndRuntime) {
  cloud(true, rows_);
  start();
  ASSERT_EQ(recorders_.count(), 3u);
  const auto first = recorders_.at(0);
  const auto second = recorders_.at(1);
  const auto third = recorders_.at(2);
  EXPECT_EQ(first.settings.camera_id, "A");
  // The first configured camera uses the hub's main runtime; each further one gets a separate
  // runtime, so their statuses and release debts do not mix.
  EXPECT_EQ(first.runtime, main_);
  EXPECT_EQ(first.settings.segments_dir, (data_dir() / "A").string());
  EXPECT_EQ(first.credentials, std::nullopt);
  EXPECT_EQ(second.settings.camera_id, "B");
  EXPECT_EQ(second.settings.segments_dir, (data_dir() / "B").string());
  EXPECT_EQ(second.credentials, (capture::RtspCredentials{"viewer", "first"}));
  EXPECT_NE(second.runtime, main_);
  EXPECT_NE(third.runtime, second.runtime);
  // The live generations are the exception to the separation: children share the main runtime's
  // object, so one write there reaches every camera.
  EXPECT_EQ(second.runtime->live_forks(), main_->live_forks());
  EXPECT_EQ(on(main_->data_dir()), data_dir() / "A");

  // Nothing changes: nothing restarts.
  step(3);
  EXPECT_EQ(recorders_.count(), 3u);
  const std::vector<LumetraCameraStatus> list = camera_list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].local_key, "cam-2");
  EXPECT_EQ(list[1].station_id, "st-2");
}

TEST_F(SupervisorRecorders, ASecretOrLiveChangeRestartsOnlyThatCamera) {
  cloud(true, rows_);
  start();
  ASSERT_EQ(recorders_.count(), 3u);
  change_config([](config::HubConfig& c) { c.lumetra_rtsp_secrets[0].password = SecretText("second"); });
  step();
  // Three starts from the first cycle and one for B. The new task is start 3, and B's old task
  // stays at index 1, where its abort can be checked.
  ASSERT_EQ(recorders_.count(), 4u);
  EXPECT_EQ(recorders_.at(3).settings.camera_id, "B");
  EXPECT_EQ(recorders_.at(3).credentials, (capture::RtspCredentials{"viewer", "second"}));
  EXPECT_TRUE(recorders_.at(1).task->aborted());
  EXPECT_EQ(running("A").size(), 1u);
  EXPECT_EQ(running("C").size(), 1u);
  EXPECT_EQ(count_containing(log_.messages("INFO"), "ctx=child_restart"), 1u);

  {
    // The braces end the write guard before step(). Held any longer, it would keep the supervisor
    // from reading the generations and the cycle would not end.
    auto forks = on(main_->live_forks()->write());
    forks->generations["A"] = 1;
  }
  step();
  ASSERT_EQ(recorders_.count(), 5u);
  EXPECT_EQ(recorders_.at(4).settings.camera_id, "A");
  EXPECT_EQ(recorders_.at(4).runtime, main_);
  EXPECT_TRUE(recorders_.at(0).task->aborted());
  // The primary's restart is logged with a reason of its own; a child's restart is logged as
  // child_restart.
  EXPECT_EQ(count_containing(log_.messages("INFO"), "ctx=fingerprint_restart"), 1u);
  EXPECT_EQ(running("B").size(), 1u);
  EXPECT_EQ(running("C").size(), 1u);
}

TEST_F(SupervisorRecorders, RemovingAConfiguredCameraStopsOnlyIt) {
  cloud(true, rows_);
  start();
  // The last entry is cam-3, which was start 2. Its roster row remains, so the missing
  // configuration alone must stop it.
  change_config([](config::HubConfig& c) { c.lumetra.cameras.pop_back(); });
  step();
  EXPECT_TRUE(recorders_.at(2).task->aborted());
  EXPECT_EQ(count_containing(log_.messages("INFO"), "ctx=child_gone"), 1u);
  EXPECT_EQ(recorders_.count(), 3u);
  EXPECT_EQ(running("A").size(), 1u);
  EXPECT_EQ(running("B").size(), 1u);
}

TEST_F(SupervisorRecorders, ACameraThatMayNotRecordIsStoppedAndExplained) {
  cloud(true, rows_);
  start();
  // A station id of blanks counts as no station. The primary loses its station and the third
  // camera its enabled flag, so the cycle has two different reasons to explain, while B must run
  // on.
  rows_[0].station_id = " ";
  rows_[2].enabled = false;
  cloud(true, rows_);
  step();
  EXPECT_TRUE(recorders_.at(0).task->aborted());
  EXPECT_TRUE(recorders_.at(2).task->aborted());
  // With the switch still on, the primary is stopped as primary_gate_off; plain gate_off is the
  // reason when the switch closes the gate for all cameras.
  EXPECT_EQ(count_containing(log_.messages("INFO"), "ctx=primary_gate_off"), 1u);
  EXPECT_EQ(count_containing(log_.messages("INFO"), "ctx=child_gate_off"), 1u);
  EXPECT_EQ(status().state, RecorderState::kStopped);
  EXPECT_EQ(status().detail, kStationNotBoundText);
  EXPECT_EQ(running("B").size(), 1u);
  // The gate lines: one per camera at the start, one per change.
  const std::vector<std::string> gate_lines = lines("INFO", "step=camera_gate");
  // A gate line is written when a camera's result changes, not in every cycle: three at the start,
  // then one each for A and C. B stays at record and adds none.
  EXPECT_EQ(gate_lines, (std::vector<std::string>{
                            "lm-chain step=camera_gate camera_id=A local_key=cam-1 result=record reason_code=record",
                            "lm-chain step=camera_gate camera_id=B local_key=cam-2 result=record reason_code=record",
                            "lm-chain step=camera_gate camera_id=C local_key=cam-3 result=record reason_code=record",
                            "lm-chain step=camera_gate camera_id=A local_key=cam-1 result=station_not_bound "
                            "reason_code=station_not_bound",
                            "lm-chain step=camera_gate camera_id=C local_key=cam-3 result=cloud_disabled "
                            "reason_code=cloud_disabled",
                        }));
}

TEST_F(SupervisorRecorders, TheSwitchTurnedOffStopsEveryCameraAndSweeps) {
  cloud(true, rows_);
  start();
  ASSERT_EQ(recorders_.count(), 3u);
  cloud(false, rows_);
  step();
  for (const auto& started : recorders_.starts()) EXPECT_TRUE(started.task->aborted());
  EXPECT_EQ(count_containing(log_.messages("INFO"), "ctx=gate_off"), 1u);
  // Three tasks are stopped: the primary under gate_off and the two children under child_gate_off.
  // The sweep line appears once for the whole stop, not once per camera.
  EXPECT_EQ(count_containing(log_.messages("INFO"), "ctx=child_gate_off"), 2u);
  EXPECT_EQ(lines("INFO", "停机收尾删除").size(), 1u);
  EXPECT_EQ(status().state, RecorderState::kStopped);
  EXPECT_EQ(status().detail, kCloudDisabledText);
  // Closed, it stays closed: nothing starts, nothing is stopped twice.
  step(2);
  EXPECT_EQ(recorders_.count(), 3u);
  EXPECT_EQ(count_containing(log_.messages("INFO"), "ctx=gate_off"), 1u);
  // Open again: every camera starts afresh.
  cloud(true, rows_);
  step();
  // Three starts before the switch went off and three after it came back.
  EXPECT_EQ(recorders_.count(), 6u);
}

TEST_F(SupervisorRecorders, AnUnsetSwitchRecordsNothing) {
  // An empty value makes cloud() skip the switch, so it keeps its initial unset state. Unset
  // differs from off: both record nothing, but the status says the roster is awaited, not that the
  // cloud disabled recording.
  cloud(std::nullopt, rows_);
  start();
  step(2);
  EXPECT_EQ(recorders_.count(), 0u);
  EXPECT_EQ(status().state, RecorderState::kStopped);
  EXPECT_EQ(status().detail, kAwaitingRosterText);
  // The cameras still show their gates.
  EXPECT_EQ(camera_list().size(), 3u);
}

TEST_F(SupervisorRecorders, ATaskThatEndsByItselfStartsAgainNextCycle) {
  cloud(true, rows_);
  start();
  recorders_.at(0).task->end();
  recorders_.at(1).task->end();
  // Ending a task is asynchronous. Without these waits the next cycle could still find the tasks
  // running and start nothing.
  ASSERT_TRUE(recorders_.at(0).task->wait_finished());
  ASSERT_TRUE(recorders_.at(1).task->wait_finished());
  step();
  // The three first starts plus A and B again, in configuration order; C is not touched.
  ASSERT_EQ(recorders_.count(), 5u);
  EXPECT_EQ(recorders_.at(3).settings.camera_id, "A");
  EXPECT_EQ(recorders_.at(4).settings.camera_id, "B");
  // The ended tasks still pass through the stop, with the restart reasons.
  EXPECT_EQ(count_containing(log_.messages("INFO"), "ctx=fingerprint_restart"), 1u);
  EXPECT_EQ(count_containing(log_.messages("INFO"), "ctx=child_restart"), 1u);
  EXPECT_EQ(running("C").size(), 1u);
  EXPECT_EQ(recorders_.at(2).task->aborted(), false);
}

TEST(RecorderTasks, EachPrimaryStartIsANewGeneration) {
  testing::TempDir dir;
  testing::ScopedEnv appdata{"APPDATA", nullptr};
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
  // Before the recorders and the tasks, which hold handles of its tasks: it goes after them.
  runtime::TaskRuntime runtime(2);
  testing::FakeRecorders recorders;
  auto clock = std::make_shared<TestClock>();
  auto main = LumetraRuntime::create(clock);
  config::HubConfig config;
  config.lumetra.segments_dir = dir.path().string();
  config.lumetra.cameras = {camera_entry("cam-1", "A")};
  const std::vector<config::LocalCameraEntry> cameras = effective_camera_list(config.lumetra);
  const std::vector<PackCameraRow> rows = {camera_row("A", true, "st-1")};
  RecorderTasks tasks(runtime.executor(), main, recorders.starter());
  // The cycle is built once and reused, so nothing in the inputs changes between the calls and a
  // new generation can only come from the state of the task.
  const RecorderCycle cycle{config, cameras, rows, clock->wall_now()};
  EXPECT_EQ(tasks.generation(), 0u);
  runtime.block_on(tasks.open_gate_cycle(cycle));
  // The task of the first call is still running, so the second call starts nothing and the
  // generation stays at 1.
  runtime.block_on(tasks.open_gate_cycle(cycle));
  EXPECT_EQ(tasks.generation(), 1u);
  EXPECT_EQ(recorders.count(), 1u);
  recorders.at(0).task->end();
  ASSERT_TRUE(recorders.at(0).task->wait_finished());
  // Now the task has ended, so the same inputs start another one and the generation goes from 1 to
  // 2. The watchdog relies on this number to tell a restarted primary from the one it already
  // reported.
  runtime.block_on(tasks.open_gate_cycle(cycle));
  EXPECT_EQ(tasks.generation(), 2u);
  ASSERT_EQ(recorders.count(), 2u);
  EXPECT_EQ(recorders.at(1).settings, recorders.at(0).settings);
  runtime.block_on(tasks.stop_all(cycle));
  EXPECT_TRUE(recorders.at(1).task->aborted());
}

TEST_F(SupervisorRecorders, TheRestartLatchBlocksThePrimary) {
  config_.lumetra.cameras.resize(1);
  cloud(true, rows_);
  const config::LumetraSection settings = primary_settings(config_.lumetra, effective_camera_list(config_.lumetra));
  // The latch holds the fingerprint of the settings it blocks. It is computed from the effective
  // primary settings without credentials, since camera A has no secret; a different base would not
  // match and the camera would record.
  on(main_->set_restart_latch(recorder_fingerprint_base(settings, std::nullopt)));
  start();
  step();
  EXPECT_EQ(recorders_.count(), 0u);
  EXPECT_TRUE(on(main_->is_recorder_blocked()));
  EXPECT_EQ(camera_list()[0].reason, "recorder_blocked");
  // A latch for other settings does not block.
  on(main_->set_restart_latch(std::string("other|secret:none")));
  step();
  EXPECT_EQ(recorders_.count(), 1u);
  EXPECT_FALSE(on(main_->is_recorder_blocked()));
}

TEST_F(SupervisorRecorders, AStalledPrimaryIsAbortedAndStartedAgainNextCycle) {
  config_.lumetra.cameras.resize(1);
  cloud(true, rows_);
  start();
  ASSERT_EQ(recorders_.count(), 1u);
  // The fake recorder reports no status itself, and the watchdog looks only at a recorder in the
  // recording state. No segment is ever reported, so the stall is measured from the task's start.
  on(main_->set_recorder_status(RecorderState::kRecording, ""));
  // Cycle 1 runs at 0 s and cycle 61 at 5 × 60 = 300 s, exactly the threshold, which is not yet a
  // stall. The next step reaches 305 s and trips it.
  step(60);  // 300 s after the start: not yet
  EXPECT_FALSE(recorders_.at(0).task->aborted());
  step();
  // The watchdog only aborts; the task ends on its own thread, so the test waits for that before
  // it lets the next cycle look for an ended task.
  ASSERT_TRUE(recorders_.at(0).task->wait_finished());
  EXPECT_TRUE(recorders_.at(0).task->aborted());
  EXPECT_EQ(count_containing(log_.messages("INFO"), "ctx="), 0u) << "an abort, not a stop";
  EXPECT_EQ(lines("ERROR", "看门狗"),
            std::vector<std::string>{
                "lumetra: 看门狗检出录像停摆（第 1 代，阈值 300s，最近片段 None），abort 录像任务待重拉"});
  EXPECT_TRUE(on(main_->is_recorder_stalled()));
  EXPECT_EQ(camera_list()[0].reason, "recorder_stalled");
  step();
  ASSERT_EQ(recorders_.count(), 2u);
  // The new task does not wipe the explanation: the error set by the watchdog stays until the
  // recorder reports something else, which the fake never does.
  EXPECT_EQ(status().state, RecorderState::kError);
  EXPECT_NE(status().detail.find("超过 5 分钟没有新片段产生"), std::string::npos);
}

// Stops see no capture children: every pid is gone.
class GoneProcesses final : public ProcessOps {
 public:
  // With every pid reported gone and kills reported as successful, made-up pids such as 4242 never
  // reach the machine's real processes.
  bool process_alive(std::uint32_t) const override { return false; }
  bool kill_process(std::uint32_t) const override { return true; }
  void unregister_child_pid(std::uint32_t) const override {}
};

TEST_F(SupervisorRecorders, AStopThatTimesOutLeavesADebtThatEveryCyclePursues) {
  // Static because release_ keeps only a pointer, and the supervisor goes on running until the
  // fixture is destroyed, after the locals of the test body are gone.
  static const GoneProcesses gone;
  release_.process = &gone;
  release_.task_wait = 200ms;
  cloud(true, rows_);
  // The setting applies to tasks started while it is on. The three first tasks therefore ignore
  // their aborts, even though it is turned off again before the stop.
  recorders_.ignore_aborts(true);
  start();
  recorders_.ignore_aborts(false);
  rows_[1].enabled = false;
  cloud(true, rows_);
  step();
  const auto child = recorders_.at(1);
  // The abort was requested, but the task did not end within the 200 ms allowed, so the stop gives
  // up and records a debt instead of holding up the cycle.
  EXPECT_TRUE(child.task->aborted());
  const std::optional<ReleaseFailure> debt = on(child.runtime->release_failure());
  ASSERT_TRUE(debt);
  EXPECT_EQ(debt->sub_reason, "task_stop_timeout");
  // The fake has no capture child, so the debt carries no pid to look for.
  EXPECT_EQ(debt->pid, std::nullopt);
  const LumetraCameraStatus shown = camera_list()[1];
  EXPECT_EQ(shown.state, "error");
  EXPECT_EQ(shown.reason, "camera_release_failed");

  // Without a pid a round changes nothing; once the pid is known, the next cycle settles the debt
  // in the camera's own folder.
  step();
  EXPECT_TRUE(on(child.runtime->release_failure()));
  // Records the debt again with the same reason, now with a pid that a later cycle can check.
  on(child.runtime->record_release_failure("task_stop_timeout", 4242));
  const fs::path folder = data_dir() / "B";
  fs::create_directories(capture_record_path(folder)->parent_path());
  write_capture_pid_record(folder, CapturePidRecord{4242, folder.string(), clock_->wall_now()});
  // The neighbour's record names the same pid, so a cleanup that went by pid instead of by folder
  // would delete it too.
  const fs::path other = data_dir() / "C";
  write_capture_pid_record(other, CapturePidRecord{4242, other.string(), clock_->wall_now()});
  ASSERT_TRUE(read_capture_pid_record(folder));
  step();
  EXPECT_EQ(on(child.runtime->release_failure()), std::nullopt);
  EXPECT_EQ(read_capture_pid_record(folder), std::nullopt);
  EXPECT_TRUE(read_capture_pid_record(other));
  // With the debt settled, the list falls back to the gate's reason: B is still disabled in the
  // roster.
  EXPECT_EQ(camera_list()[1].reason, "cloud_disabled");
  // The child's task still runs because it ignored its abort; this lets it end.
  child.task->release();
}

// ---- the live-session claim loop ----

TEST(SupervisorLiveManager, StartsOncePerHubState) {
  testing::TempDir dir;
  testing::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
  const auto clock = std::make_shared<TestClock>();
  std::mutex mutex;
  // Keyed by the hub state's address, so starts are counted separately for each hub.
  std::map<const hub::HubState*, int> starts;
  int parked = 0;
  // Nobody notifies this, so a supervisor that reaches its first sleep stays there until its
  // runtime goes.
  runtime::Notify never;
  auto hooks = [&] {
    SupervisorHooks out;
    out.live_manager = [&](std::shared_ptr<hub::HubState> hub) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mutex);
      ++starts[hub.get()];
      co_return;
    };
    // Each run parks after its first cycle, so a parked run has passed its start point.
    out.sleep = [&](std::chrono::nanoseconds) -> boost::asio::awaitable<void> {
      {
        // The lock covers only the counter and is released before the wait; kept across it, it
        // would block the other runs and the check below.
        std::lock_guard lock(mutex);
        ++parked;
      }
      co_await never.notified();
    };
    return out;
  };
  auto hub_state = [&] {
    config::HubConfig config;
    config.lumetra.segments_dir = (dir.path() / "rec").string();
    auto hub = ws::create_hub_state(std::move(config), hub::HubStateOptions{.clock = clock});
    hub->lumetra_runtime.set(LumetraRuntime::create(clock));
    return hub;
  };
  const auto first = hub_state();
  const auto second = hub_state();
  {
    // The hooks refer to the mutex, the counters and the notify by reference. The inner scope ends
    // the runtime and its tasks before any of these goes away.
    runtime::TaskRuntime runtime{2, "supervisor"};
    runtime.spawn(run_lumetra_supervisor(first, hooks()));
    // A second run over the same hub state must find the claim loop already started; the run over
    // the other hub state must start its own.
    runtime.spawn(run_lumetra_supervisor(first, hooks()));
    runtime.spawn(run_lumetra_supervisor(second, hooks()));
    ASSERT_TRUE(testing::eventually([&] {
      std::lock_guard lock(mutex);
      return parked == 3;
    }));
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(starts[first.get()], 1);
  EXPECT_EQ(starts[second.get()], 1);
}

}  // namespace
}  // namespace corvane::lumetra
