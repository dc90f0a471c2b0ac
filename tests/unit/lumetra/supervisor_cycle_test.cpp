/*
 * Drives the supervisor through its five-second cycles on a test clock and checks what they log,
 * publish and start. The first test feeds the readiness function from a table. The fixture tests
 * set cloud and roster state, call start(), step to a chosen second, then read the recorded ticks,
 * beacon calls, log lines and status. A change of cloud state or configuration shows up in the
 * next cycle, so it is made before stepping. Tick tasks stay running until a test ends, fails or
 * has them aborted, which is how overlaps are staged. The last two tests call the preview
 * archiving and the restart loop without the fixture.
 */
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/lumetra/recorder/recorder_disk.hpp"
#include "core/lumetra/recorder/recording_gate.hpp"
#include "core/lumetra/supervisor.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/unit/lumetra/log_lines.hpp"
#include "tests/unit/lumetra/supervisor_harness.hpp"

namespace corvane::lumetra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::camera_entry;
using testing::camera_row;

// ---- readiness ----

TEST(HubReadiness, ReasonCodesInOrder) {
  // Complete section that the cases start from, so a blocked result comes from what the case takes
  // away or from the roster values it passes.
  config::CloudSection full;
  full.supabase_url = "https://backend.invalid";
  full.supabase_anon_key = "anon";
  full.organization_id = "org-cfg";
  full.hub_row_id = "row-cfg";
  struct Case {
    const char* name;
    std::function<void(config::CloudSection&)> change;
    std::optional<std::string> roster_org;
    std::optional<std::string> roster_row;
    const char* code;
    bool addressable;
    bool ready;
  };
  // The checks have a fixed order: the first row clears both the URL and the key, yet expects the
  // URL code. An empty row id counts as absent, just like a reset one. With nothing from the
  // roster, the configured ids make the hub addressable but not ready. The last row shows that a
  // roster row id is enough for readiness while the organisation still comes from the
  // configuration.
  const Case cases[] = {
      {"no url",
       [](auto& c) {
         c.supabase_url.clear();
         c.supabase_anon_key.clear();
       },
       "org", "row", "coords_missing_url", false, false},
      {"no anon key", [](auto& c) { c.supabase_anon_key.clear(); }, "org", "row", "coords_missing_anon_key", false,
       false},
      {"no organisation", [](auto& c) { c.organization_id.clear(); }, std::nullopt, "row", "coords_missing_org", false,
       false},
      {"organisation from the roster", [](auto& c) { c.organization_id.clear(); }, "org", "row", "ready", true, true},
      {"no hub row", [](auto& c) { c.hub_row_id.reset(); }, std::nullopt, std::nullopt, "registry_row_absent", false,
       false},
      {"empty hub row", [](auto& c) { c.hub_row_id = ""; }, "org", "", "registry_row_absent", false, false},
      {"no binding", [](auto&) {}, std::nullopt, std::nullopt, "binding_not_ready", true, false},
      {"hub row only from the roster", [](auto& c) { c.hub_row_id.reset(); }, std::nullopt, "row", "ready", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one row's change out of the next.
    config::CloudSection cloud = full;
    c.change(cloud);
    const Readiness r = hub_readiness(cloud, c.roster_org, c.roster_row, true);
    EXPECT_EQ(r.snapshot.reason_code, c.code);
    EXPECT_EQ(r.snapshot.addressable, c.addressable);
    EXPECT_EQ(r.snapshot.ready, c.ready);
  }
  // Roster ids win over the configured ones, which the line reports as org_source=roster_slot. An
  // unset desired value prints as None with gate Unknown and does not hold back ready=true.
  const Readiness roster = hub_readiness(full, "org-r", "row-r", std::nullopt);
  EXPECT_EQ(roster.cloud.organization_id, "org-r");
  EXPECT_EQ(roster.cloud.hub_row_id, "row-r");
  EXPECT_EQ(readiness_line(roster),
            "lm-chain step=readiness org_id=org-r hub_row_id=row-r org_source=roster_slot ready=true addressable=true "
            "desired=None gate=Unknown result=ok reason_code=ready");
  // With a row id in neither source, the field is printed empty and the result is blocked. A
  // desired value of false gives gate CloudOff, while the reason code still names the absent row.
  config::CloudSection bare = full;
  bare.hub_row_id.reset();
  EXPECT_EQ(readiness_line(hub_readiness(bare, std::nullopt, std::nullopt, false)),
            "lm-chain step=readiness org_id=org-cfg hub_row_id= org_source=config_slot ready=false addressable=false "
            "desired=Some(false) gate=CloudOff result=blocked reason_code=registry_row_absent");
}

// Fixture with one configured camera. Tests count in seconds after the start, and run_until turns
// those into cycles.
class SupervisorCycle : public testing::SupervisorHarness {
 protected:
  SupervisorCycle() { config_.lumetra.cameras = {camera_entry("cam-1", "A")}; }
  // Sets up an enabled camera row and a roster identity but does not start the supervisor, so a
  // test can still adjust fakes before start(). Without the roster binding the hub would be
  // addressable but not ready.
  void open_and_ready() {
    cloud(true, {camera_row("A", true, "st-1")});
    bind_roster("org-1", "hub-row-1");
  }
  // Steps until the cycle that runs at `seconds` after the start has ended.
  void run_until(int seconds) {
    // The cycle at second 0 is number 1, so second 60 is 60 / 5 + 1 = 13. Seconds between two
    // cycles round down: 62 also gives 13.
    const std::size_t cycle = static_cast<std::size_t>(seconds / 5) + 1;
    // The subtraction below is unsigned, so a target that already lies in the past would wrap to a
    // huge step count. A failed ASSERT leaves this helper, not the calling test.
    ASSERT_GE(cycle, driver_.ended());
    step(cycle - driver_.ended());
  }
  // Waits until the task has really finished, so the next cycle finds a completed tick and not one
  // that is still winding down.
  static void end(const testing::TickStart& tick) {
    tick.task->end();
    ASSERT_TRUE(tick.task->wait_finished());
  }
};

TEST_F(SupervisorCycle, TheReadinessLineComesFirstOnChangeAndEveryFiveMinutes) {
  open_and_ready();
  start();
  const char* first =
      "lm-chain step=readiness org_id=org-1 hub_row_id=hub-row-1 org_source=roster_slot ready=true addressable=true "
      "desired=Some(true) gate=Open result=ok reason_code=ready";
  EXPECT_EQ(lines("INFO", "step=readiness"), std::vector<std::string>{first});
  // The cycle at 295 is the last before the five-minute repeat. The repeat at 300 carries
  // identical text, and the gate change one cycle later logs a third line without waiting for
  // another period.
  run_until(295);
  EXPECT_EQ(lines("INFO", "step=readiness").size(), 1u);
  run_until(300);
  EXPECT_EQ(lines("INFO", "step=readiness"), (std::vector<std::string>{first, first}));
  cloud(false, {camera_row("A", true, "st-1")});
  step();
  EXPECT_EQ(lines("INFO", "step=readiness").size(), 3u);
  EXPECT_NE(lines("INFO", "step=readiness").back().find("desired=Some(false) gate=CloudOff"), std::string::npos);
  // Only the recorder state's changes are chain steps: the open state first, then the closed one.
  const auto chain = lines("INFO", "[chain] step=recorder_state");
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_NE(chain[0].find("result=stopped reason=recorder_not_running 录像器状态迁移（开闸面）"), std::string::npos)
      << chain[0];
  EXPECT_NE(chain[1].find("result=stopped reason=cloud_disabled 录像器状态迁移（关闸面）"), std::string::npos)
      << chain[1];
}

TEST_F(SupervisorCycle, ARunStartsFromTheRecordedBaseline) {
  // The baseline file is written before start(), because the run takes it up when it begins. With
  // no segment recorded yet, the status reports this time as the last segment.
  const WallTime at = clock_->wall_now() - 3600s;
  const Result<fs::path> path = recorder_baseline_path();
  ASSERT_TRUE(path);
  fs::create_directories(path->parent_path());
  ASSERT_TRUE(write_recorder_baseline(*path, at));
  start();
  EXPECT_EQ(on(main_->baseline_segment_at()), at);
  EXPECT_EQ(status().last_segment_at, at);
}

TEST_F(SupervisorCycle, PublishesTheDiskCapAndTheDataFolder) {
  struct Case {
    std::uint64_t gb;
    std::uint64_t bytes;
  };
  // The cap is converted at 1024^3 bytes per GB, so 100 gives 107374182400. The second value is
  // 2^34 - 1, the largest whose product still fits in 64 bits. At 2^34 the product would be 2^64
  // and wrap to 0, so the cap must stop at the maximum instead.
  const Case cases[] = {{100, 107374182400u},
                        {17179869183u, 17179869183u * 1073741824u},
                        {17179869184u, std::numeric_limits<std::uint64_t>::max()}};
  open_and_ready();
  start();
  EXPECT_EQ(on(main_->data_dir()), data_dir() / "A");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gb);
    change_config([&](config::HubConfig& config) { config.lumetra.disk_cap_gb = c.gb; });
    step();
    EXPECT_EQ(status().disk_cap_bytes, c.bytes);
  }
}

TEST_F(SupervisorCycle, FullTicksStartAtSixtySecondsThenEveryThirty) {
  open_and_ready();
  start();
  run_until(55);
  EXPECT_EQ(cloud_ticks_.count(), 0u);
  run_until(60);
  ASSERT_EQ(cloud_ticks_.count(), 1u);
  const testing::TickStart tick = cloud_ticks_.at(0);
  EXPECT_EQ(tick.runtime, main_);
  EXPECT_EQ(tick.context.hub_row_id, "hub-row-1");
  EXPECT_EQ(tick.section.cameras.size(), 1u);
  // The tick is ended early so that the schedule alone, not a running task, holds back the next
  // one until 90.
  end(tick);
  run_until(85);
  EXPECT_EQ(cloud_ticks_.count(), 1u);
  run_until(90);
  EXPECT_EQ(cloud_ticks_.count(), 2u);
  EXPECT_EQ(retrieval_ticks_.count(), 0u);
}

TEST_F(SupervisorCycle, ALongTickSkipsTheDuePointsItOverlaps) {
  open_and_ready();
  start();
  run_until(60);
  ASSERT_EQ(cloud_ticks_.count(), 1u);
  run_until(125);
  EXPECT_EQ(cloud_ticks_.count(), 1u);
  // The tick started at 60 is still running at the due points 90 and 120, which gives two skip
  // messages.
  EXPECT_EQ(lines("DEBUG", "lumetra: 上一轮云同步 tick 尚未完成，本轮跳过（不堆积）").size(), 2u);
  end(cloud_ticks_.at(0));  // ran 70 s
  // Skipped due points are not made up: the tick ends after the cycle at 125, yet the next one
  // starts at 150, on the original 30-second grid.
  run_until(145);
  EXPECT_EQ(cloud_ticks_.count(), 1u);
  run_until(150);
  EXPECT_EQ(cloud_ticks_.count(), 2u);
  EXPECT_TRUE(lines("ERROR", "tick").empty());
}

TEST_F(SupervisorCycle, TheClosedGateAbortsTheFullTickAndRunsRetrievalTicks) {
  open_and_ready();
  start();
  run_until(60);
  ASSERT_EQ(cloud_ticks_.count(), 1u);
  cloud(false, {camera_row("A", true, "st-1")});
  run_until(65);
  // The same cycle that sees the closed gate aborts the full tick and starts a retrieval tick,
  // without waiting for a due point.
  EXPECT_TRUE(cloud_ticks_.at(0).task->aborted());
  EXPECT_TRUE(cloud_ticks_.at(0).task->wait_finished());
  EXPECT_TRUE(lines("WARN", "tick").empty());
  // A cancelled full tick dropped on the closing path is not reported.
  EXPECT_TRUE(lines("ERROR", "tick").empty());
  ASSERT_EQ(retrieval_ticks_.count(), 1u);
  EXPECT_EQ(retrieval_ticks_.at(0).context.hub_row_id, "hub-row-1");
  end(retrieval_ticks_.at(0));
  // Retrieval ticks keep their own 30-second spacing, counted from the first at 65, so the next is
  // due at 95.
  run_until(90);
  EXPECT_EQ(retrieval_ticks_.count(), 1u);
  run_until(95);
  ASSERT_EQ(retrieval_ticks_.count(), 2u);
  EXPECT_EQ(cloud_ticks_.count(), 1u);

  // The gate opens while a retrieval tick runs: full ticks wait for it.
  cloud(true, {camera_row("A", true, "st-1")});
  // A full tick is due as soon as the gate opens, but the retrieval tick from 95 is still running.
  // The skip uses up this due point, so the next attempt comes at 130 even though the retrieval
  // tick ends right after 100.
  run_until(100);
  EXPECT_EQ(cloud_ticks_.count(), 1u);
  EXPECT_EQ(lines("DEBUG", "lumetra: 取回 tick 尚未完成，本轮全量 tick 跳过（防双领取）").size(), 1u);
  end(retrieval_ticks_.at(1));
  run_until(125);
  EXPECT_EQ(cloud_ticks_.count(), 1u);
  run_until(130);
  EXPECT_EQ(cloud_ticks_.count(), 2u);
  EXPECT_EQ(retrieval_ticks_.count(), 2u);
}

TEST_F(SupervisorCycle, AFullTickIgnoringTheAbortIsLeftAfterThreeSeconds) {
  open_and_ready();
  cloud_ticks_.ignore_aborts(true);
  start();
  run_until(60);
  ASSERT_EQ(cloud_ticks_.count(), 1u);
  cloud(false, {camera_row("A", true, "st-1")});
  // The three-second grace period passes in real time, not on the test clock, so it is measured
  // with the steady clock around the step.
  const auto before = std::chrono::steady_clock::now();
  step();
  EXPECT_GE(std::chrono::steady_clock::now() - before, 3s);
  // The first check rules out further tick warnings, and the second pins the text of the single
  // one.
  EXPECT_EQ(lines("WARN", "tick").size(), 1u);
  EXPECT_EQ(lines("WARN", "lumetra: 停机时云同步 tick 3 秒内未退出，已先行置停机状态（后续每拍自纠）").size(), 1u);
  // The closed gate went on: the recorder was stopped.
  EXPECT_EQ(status().detail, kCloudDisabledText);
  cloud_ticks_.at(0).task->release();
}

TEST_F(SupervisorCycle, TicksThatFailAreReportedWithTheirText) {
  open_and_ready();
  start();
  run_until(60);
  ASSERT_EQ(cloud_ticks_.count(), 1u);
  cloud_ticks_.at(0).task->fail("tick exploded");
  // The step must find the task already finished, otherwise this cycle would have no failure to
  // report yet.
  ASSERT_TRUE(cloud_ticks_.at(0).task->wait_finished());
  step();
  EXPECT_EQ(lines("ERROR", "tick"),
            std::vector<std::string>{"lumetra: 云同步 tick 任务 panic/被取消（tick exploded），下一轮照常调度"});
  // A failure does not shift the schedule: the next full tick still starts at 90, 30 seconds after
  // the failed one.
  run_until(90);
  EXPECT_EQ(cloud_ticks_.count(), 2u);

  cloud(false, {camera_row("A", true, "st-1")});
  run_until(95);
  ASSERT_EQ(retrieval_ticks_.count(), 1u);
  retrieval_ticks_.at(0).task->fail("retrieval broke");
  ASSERT_TRUE(retrieval_ticks_.at(0).task->wait_finished());
  step();
  // The filter names the retrieval tick, because the earlier full-tick error is still in the log.
  EXPECT_EQ(lines("ERROR", "取回 tick"),
            std::vector<std::string>{"lumetra: 取回 tick 任务 panic/被取消（retrieval broke），下一轮照常调度"});
}

TEST_F(SupervisorCycle, AHubThatIsNotReadyStartsNoTick) {
  cloud(true, {camera_row("A", true, "st-1")});  // no roster identity: addressable, not ready
  start();
  // Two minutes cover several due points for full ticks, and the closed gate afterwards covers
  // those for retrieval ticks. Both kinds need the roster binding.
  run_until(120);
  EXPECT_EQ(cloud_ticks_.count(), 0u);
  EXPECT_EQ(recorders_.count(), 1u);  // recording does not wait for the binding
  cloud(false, {camera_row("A", true, "st-1")});
  run_until(200);
  EXPECT_EQ(retrieval_ticks_.count(), 0u);
}

TEST_F(SupervisorCycle, TheBeaconGoesAtOnceThenOnAChangeOrAfterTwentySeconds) {
  open_and_ready();
  start();
  ASSERT_EQ(upsert_.calls().size(), 1u);
  EXPECT_EQ(upsert_.calls()[0].hub_row_id, "hub-row-1");
  EXPECT_EQ(upsert_.calls()[0].gate, CloudGate::kOpen);
  EXPECT_TRUE(upsert_.calls()[0].ready);
  run_until(15);
  EXPECT_EQ(upsert_.calls().size(), 1u);
  run_until(20);
  EXPECT_EQ(upsert_.calls().size(), 2u);
  cloud(false, {camera_row("A", true, "st-1")});  // a new state key
  step();
  ASSERT_EQ(upsert_.calls().size(), 3u);
  EXPECT_EQ(upsert_.calls()[2].gate, CloudGate::kCloudOff);
  upsert_.fail_with("row rejected");
  // The state change sent a beacon at 25, and the 20 seconds count from there, so the next is due
  // at 45. The rejected write still counts as a call and leaves one warning.
  run_until(45);
  EXPECT_EQ(upsert_.calls().size(), 4u);
  EXPECT_EQ(lines("WARN", "状态信标"), std::vector<std::string>{"lumetra: 状态信标写入失败（下轮重试）：row rejected"});
}

TEST_F(SupervisorCycle, NoBeaconWhileTheHubIsNotAddressable) {
  // With no row id in the configuration and no roster binding, neither the open nor the closed
  // gate has a row to write to.
  config_.cloud.hub_row_id.reset();
  cloud(true, {camera_row("A", true, "st-1")});
  start();
  run_until(60);
  cloud(false, {camera_row("A", true, "st-1")});
  step();
  EXPECT_TRUE(upsert_.calls().empty());
}

TEST_F(SupervisorCycle, ALeftoverPreviewIsArchivedOncePerRunUnderAFreeName) {
  fs::create_directories(data_dir());
  testing::write_file(data_dir() / "snapshot.jpg", "old preview");
  // This file occupies the archive name that the clock's time produces. The leftover must then get
  // the suffix -2, because renaming onto the existing name would replace the earlier archive.
  testing::write_file(data_dir() / "snapshot.jpg.legacy-20231114221320", "an earlier archive");
  open_and_ready();
  start();
  EXPECT_FALSE(fs::exists(data_dir() / "snapshot.jpg"));
  EXPECT_EQ(testing::read_file(data_dir() / "snapshot.jpg.legacy-20231114221320"), "an earlier archive");
  EXPECT_EQ(testing::read_file(data_dir() / "snapshot.jpg.legacy-20231114221320-2"), "old preview");
  // A preview that appears after the first cycle must stay in place, since archiving happens once
  // per run.
  testing::write_file(data_dir() / "snapshot.jpg", "written later");
  step();
  EXPECT_EQ(testing::read_file(data_dir() / "snapshot.jpg"), "written later");
  EXPECT_EQ(lines("INFO", "残留预览图已改名留档").size(), 1u);
}

TEST(ArchiveLegacyPreview, AFailedRenameIsAWarning) {
  testing::TempDir dir;
  testing::LogCapture log;
  archive_legacy_preview(dir.path(), WallTime{});  // no file: nothing happens
  // A folder so deep that "snapshot.jpg" still fits in a path and the archive name does not.
  fs::path deep = dir.path();
  while (deep.native().size() < 4060) deep /= std::string(std::min<std::size_t>(200, 4060 - deep.native().size()), 'd');
  // The loop adds pieces of at most 200 characters, each with a separator, and typically stops at
  // 4061. Adding "/snapshot.jpg" gives 4074, which fits Linux's limit of 4096 bytes including the
  // terminating null. The 22 characters of ".legacy-" and the timestamp bring it to 4096 plus the
  // null, one too many, so the rename fails.
  fs::create_directories(deep);
  testing::write_file(deep / "snapshot.jpg", "old preview");
  archive_legacy_preview(deep, WallTime{});
  EXPECT_TRUE(fs::exists(deep / "snapshot.jpg"));
  const auto warnings = testing::logged(log, "WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("lumetra: 基目录残留预览图留档失败（不影响录像与子目录新图读取）："))
      << warnings[0];
  EXPECT_TRUE(testing::logged(log, "INFO").empty());
  fs::rename(deep, dir.path() / "moved");  // paths short enough for the clean-up
}

// ---- restart wrapper ----

TEST(SupervisorRestarts, PausesDoubleToFiveMinutesAndResetAfterALongRun) {
  testing::LogCapture log;
  auto clock = std::make_shared<TestClock>();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::chrono::seconds> pauses;
  runtime::Notify never;
  int runs = 0;  // touched by the loop only
  // Declared after the mutex, the pause list and the notification, so it is destroyed before them,
  // while the parked coroutine may still refer to them.
  runtime::TaskRuntime runtime(2);
  RestartSeams seams;
  seams.clock = clock;
  // Replaces real waiting: it records each pause and moves the test clock on by it. The tenth call
  // parks on a notification that is never sent, so the loop stops there and the list keeps exactly
  // ten entries.
  seams.sleep = [&](runtime::LoopDuration pause) -> boost::asio::awaitable<void> {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(pause));
      last = pauses.size() == 10;
      changed.notify_all();
    }
    if (last) co_await never.notified();
    clock->advance(pause);
  };
  runtime.spawn(restart_lumetra_supervisor(
      [&]() -> boost::asio::awaitable<void> {
        ++runs;
        // The ninth run appears to last ten minutes, long enough to reset the pause to 5 seconds.
        // The other runs take no time on this clock.
        if (runs == 9) clock->advance(600s);
        if (runs == 10) throw std::runtime_error("supervisor broke");
        co_return;
      },
      seams));
  {
    std::unique_lock lock(mutex);
    // The 60 seconds are a real-time limit that keeps a stuck loop from hanging the test.
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return pauses.size() == 10; }));
    using std::chrono::seconds;
    // Doubling goes from 5 to 160, and the next value, 320, is capped at 300. The long ninth run
    // brings back 5, and the throwing tenth run doubles that to 10.
    EXPECT_EQ(pauses, (std::vector<seconds>{seconds{5}, seconds{10}, seconds{20}, seconds{40}, seconds{80},
                                            seconds{160}, seconds{300}, seconds{300}, seconds{5}, seconds{10}}));
  }
  const auto errors = testing::logged(log, "ERROR");
  // Each error is logged before its pause begins, so all ten are present once the tenth pause is
  // recorded. A plain return counts as an error too, and a thrown exception adds its text to the
  // message.
  ASSERT_EQ(errors.size(), 10u);
  EXPECT_EQ(errors[0], "lumetra: 录像监督任务意外返回，5s 后重启");
  EXPECT_EQ(errors[9], "lumetra: 录像监督任务异常结束（supervisor broke），10s 后重启");
}

}  // namespace
}  // namespace corvane::lumetra
