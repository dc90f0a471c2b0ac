// The recorder's runtime state: initial values, the accessors that compare or accumulate, the
// shared live-fork registry, and one lock per part.
#include "core/lumetra/shared_state/runtime.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/fakes/test_clock.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::lumetra {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_coro;

// Member order matters here. The directory must exist before APPDATA is pointed at it, and APPDATA
// must be set before the runtime is created, because the expected data directory lies under that
// path. The initializers run in declaration order, so moving runtime_ above appdata_ would break
// this.
class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() : appdata_("APPDATA", dir_.path().c_str()) {}

  testing::TempDir dir_;
  testing::ScopedEnv appdata_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<LumetraRuntime> runtime_ = LumetraRuntime::create(clock_);
};

// Every part of a runtime that nothing has touched yet.
void expect_initial(LumetraRuntime& rt, WallTime created, const std::filesystem::path& data_dir) {
  // The live-fork registry is left out of these checks because this helper also runs on a camera
  // runtime, whose registry is shared and already filled. The fresh-runtime test compares the
  // registry itself.
  const RecorderStatus status = run_coro(rt.recorder_status());
  EXPECT_EQ(status.state, RecorderState::kStopped);
  EXPECT_EQ(status.detail, "打包录像未开启（在云端启用）");
  EXPECT_EQ(status.updated_at, created);
  EXPECT_EQ(status.disk_used_bytes, 0u);
  EXPECT_EQ(status.disk_cap_bytes, 0u);
  EXPECT_EQ(status.last_segment_at, std::nullopt);
  EXPECT_FALSE(status.over_cap_protected);
  EXPECT_EQ(run_coro(rt.cloud_recording_switch()), std::nullopt);
  EXPECT_TRUE(run_coro(rt.lumetra_roster_rows()).empty());
  EXPECT_TRUE(run_coro(rt.lumetra_camera_list()).empty());
  EXPECT_EQ(run_coro(rt.cloud_camera()), std::nullopt);
  EXPECT_EQ(run_coro(rt.roster_org_id()), std::nullopt);
  EXPECT_EQ(run_coro(rt.roster_hub_row_id()), std::nullopt);
  EXPECT_EQ(run_coro(rt.lumetra_camera_permission()), CameraPermission::kOk);
  EXPECT_EQ(run_coro(rt.lumetra_camera_access()), std::nullopt);
  EXPECT_EQ(run_coro(rt.lumetra_status_snapshot()), StatusSnapshot{});
  EXPECT_EQ(run_coro(rt.snapshot_info()), SnapshotInfo{});
  EXPECT_EQ(run_coro(rt.data_dir()), data_dir);
  EXPECT_EQ(run_coro(rt.restart_latch()), std::nullopt);
  EXPECT_EQ(run_coro(rt.last_sync_at()), std::nullopt);
  EXPECT_FALSE(run_coro(rt.is_recorder_stalled()));
  EXPECT_FALSE(run_coro(rt.is_recorder_blocked()));
  EXPECT_EQ(run_coro(rt.baseline_segment_at()), std::nullopt);
  EXPECT_EQ(run_coro(rt.cached_snapshot()), std::nullopt);
  EXPECT_EQ(run_coro(rt.recorder_pid()), std::nullopt);
  EXPECT_EQ(run_coro(rt.release_failure()), std::nullopt);
  EXPECT_FALSE(rt.capture_device_cache().slot.get());
  EXPECT_TRUE(rt.capture_mode_cache().entries.get().empty());
}

TEST_F(RuntimeTest, AFreshRuntime) {
  expect_initial(*runtime_, clock_->wall_now(), dir_.path() / "QuilloryHub" / "lumetra");
  EXPECT_EQ(*runtime_->live_forks()->read_blocking(), LiveForkRegistry{});
}

TEST_F(RuntimeTest, RecorderStatusStampsTheClock) {
  // The write guard is a temporary and is gone at the end of this statement. Kept in a named
  // variable, it would still hold the status lock when the setter below asks for it.
  runtime_->recorder_status_part().write_blocking()->disk_used_bytes = 5;
  // Moving the clock makes the expected stamp differ from the creation stamp, so a setter that
  // left updated_at alone would fail the check.
  clock_->advance(90s);
  run_coro(runtime_->set_recorder_status(RecorderState::kRecording, "正在录像"));
  const RecorderStatus status = run_coro(runtime_->recorder_status());
  EXPECT_EQ(status.state, RecorderState::kRecording);
  EXPECT_EQ(status.detail, "正在录像");
  EXPECT_EQ(status.updated_at, clock_->wall_now());
  EXPECT_EQ(status.disk_used_bytes, 5u);  // the other fields stay
}

TEST_F(RuntimeTest, SnapshotTakenMovesOnlyForwardAndClearsTheDegradedReason) {
  const WallTime t = clock_->wall_now();
  // Sets the reason again before a call, so that call has to clear it itself; otherwise the empty
  // reason could be left over from the call before.
  const auto degrade = [&] { runtime_->snapshot_info_part().write_blocking()->degraded_reason = "抽帧超时"; };

  degrade();
  run_coro(runtime_->record_snapshot_taken(t));
  EXPECT_EQ(run_coro(runtime_->snapshot_info()), (SnapshotInfo{std::nullopt, t}));

  degrade();
  run_coro(runtime_->record_snapshot_taken(t));  // equal: kept, reason still cleared
  EXPECT_EQ(run_coro(runtime_->snapshot_info()), (SnapshotInfo{std::nullopt, t}));

  degrade();
  run_coro(runtime_->record_snapshot_taken(t - 1ns));  // earlier: kept
  EXPECT_EQ(run_coro(runtime_->snapshot_info()), (SnapshotInfo{std::nullopt, t}));

  run_coro(runtime_->record_snapshot_taken(t + 1ns));
  EXPECT_EQ(run_coro(runtime_->snapshot_info()).last_snapshot_at, t + 1ns);
}

TEST_F(RuntimeTest, BaselineSegmentTimeOnlyAdvances) {
  const WallTime t = clock_->wall_now();
  // The result tells whether the stored time moved. An empty slot takes the first value, then the
  // comparison is strict: t after t gives false, t - 1ns gives false, and t + 1ns gives true.
  EXPECT_TRUE(run_coro(runtime_->advance_baseline_segment_at(t)));
  EXPECT_FALSE(run_coro(runtime_->advance_baseline_segment_at(t)));
  EXPECT_FALSE(run_coro(runtime_->advance_baseline_segment_at(t - 1ns)));
  EXPECT_EQ(run_coro(runtime_->baseline_segment_at()), t);
  EXPECT_TRUE(run_coro(runtime_->advance_baseline_segment_at(t + 1ns)));
  EXPECT_EQ(run_coro(runtime_->baseline_segment_at()), t + 1ns);
}

TEST_F(RuntimeTest, ReleaseFailuresAccumulateOnTheFirstRecord) {
  const WallTime first = clock_->wall_now();
  run_coro(runtime_->record_release_failure("task_stop_timeout", std::nullopt));
  clock_->advance(5s);
  // The second record keeps the first reason and first time, fills in the pid that was still
  // empty, and raises the count from 1 to 2. The five-second step is there to show that the time
  // is not renewed.
  run_coro(runtime_->record_release_failure("kill_unconfirmed", 4242));
  EXPECT_EQ(run_coro(runtime_->release_failure()), (ReleaseFailure{"task_stop_timeout", 4242, first, 2}));

  run_coro(runtime_->record_release_failure("kill_unconfirmed", 7));  // a known pid stays
  EXPECT_EQ(run_coro(runtime_->release_failure()), (ReleaseFailure{"task_stop_timeout", 4242, first, 3}));

  run_coro(runtime_->clear_release_failure());
  EXPECT_EQ(run_coro(runtime_->release_failure()), std::nullopt);
  // After clearing, nothing of the old series remains: the reason and pid come from this call, the
  // time is the current one, and the count starts at 1 again.
  run_coro(runtime_->record_release_failure("kill_unconfirmed", 7));
  EXPECT_EQ(run_coro(runtime_->release_failure()), (ReleaseFailure{"kill_unconfirmed", 7, clock_->wall_now(), 1}));
}

TEST_F(RuntimeTest, PlaySessionsAreCancelledByTheirIdOnly) {
  EXPECT_FALSE(run_coro(runtime_->cancel_play_session("s-1")));  // nothing stored

  PlaySession session{"seg-20240501T100000.mp4", "s-1"};
  // The flag is reached through a pointer that copies of the session share. This copy therefore
  // sees a cancel made through the session stored in the runtime.
  const auto flag = session.cancel;
  run_coro(runtime_->set_play_session_for_tests(session));
  EXPECT_FALSE(run_coro(runtime_->cancel_play_session("s-2")));
  // Ids are compared exactly: a different case or a trailing space is a different id, and a miss
  // must leave the flag unset.
  EXPECT_FALSE(run_coro(runtime_->cancel_play_session("S-1")));
  EXPECT_FALSE(run_coro(runtime_->cancel_play_session("s-1 ")));
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(run_coro(runtime_->cancel_play_session("s-1")));
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(run_coro(runtime_->cancel_play_session("s-1")));  // the slot keeps the session
}

TEST_F(RuntimeTest, ThePlaybackSlotIsTakenOnlyWhenEmptyAndEmptiedOnlyByItsOwnStream) {
  // The first field names the stream and is what end_play_session matches; the second is the
  // session id that cancel_play_session matches.
  const PlaySession first{"stream-1", "s-1"};
  EXPECT_TRUE(run_coro(runtime_->try_begin_play_session(first)));
  EXPECT_FALSE(run_coro(runtime_->try_begin_play_session(PlaySession{"stream-2", "s-2"})));
  EXPECT_EQ(run_coro(runtime_->current_play_session_id()), "s-1");

  // A reader of another stream (a stale one) leaves the running playback alone.
  run_coro(runtime_->end_play_session("stream-2"));
  run_coro(runtime_->end_play_session("stream-1 "));
  EXPECT_EQ(run_coro(runtime_->current_play_session_id()), "s-1");
  // Its cancel flag is the one the slot holds.
  EXPECT_TRUE(run_coro(runtime_->cancel_play_session("s-1")));
  EXPECT_TRUE(first.cancel->load());

  // Cancelling only raised the flag and left the slot occupied. Ending the matching stream is what
  // empties it, and only then can stream-3 begin.
  run_coro(runtime_->end_play_session("stream-1"));
  EXPECT_EQ(run_coro(runtime_->current_play_session_id()), std::nullopt);
  EXPECT_TRUE(run_coro(runtime_->try_begin_play_session(PlaySession{"stream-3", "s-3"})));
  EXPECT_EQ(run_coro(runtime_->current_play_session_id()), "s-3");
}

TEST_F(RuntimeTest, ACameraRuntimeSharesTheLiveForksAndNothingElse) {
  const std::shared_ptr<LiveForks> forks = runtime_->live_forks();
  {
    // The inner block releases the registry's write lock before the reads that follow.
    auto registry = forks->write_blocking();
    registry->session_forks["cam-1"] = LiveFork{"session-1", "rtsp://127.0.0.1:8554/cam/cam-1"};
    registry->generations["cam-1"] = 3;
  }
  // These writes give the main runtime values that differ from the initial ones, so any part
  // shared with or copied to the camera runtime would show up in expect_initial below.
  run_coro(runtime_->set_recorder_status(RecorderState::kRecording, "正在录像"));
  run_coro(runtime_->set_cloud_recording_switch(true));
  run_coro(runtime_->set_recorder_pid(77));
  run_coro(runtime_->set_data_dir("/srv/rec/cam-1"));
  const WallTime created = clock_->wall_now();

  auto camera = LumetraRuntime::for_camera(forks, clock_);
  EXPECT_EQ(camera->live_forks(), forks);
  EXPECT_EQ(run_coro(camera->live_generation("cam-1")), 3u);
  {
    // Written after the camera runtime exists: seeing generation 9 from it proves that both use
    // one registry, not a copy taken at creation. A camera with no entry, such as cam-3, reads as
    // generation 0.
    auto registry = forks->write_blocking();
    registry->always_on_forks.insert("cam-2");
    registry->generations["cam-2"] = 9;
    registry->suspended = true;
  }
  EXPECT_EQ(run_coro(camera->live_generation("cam-2")), 9u);
  EXPECT_EQ(run_coro(camera->live_generation("cam-3")), 0u);
  const auto seen = camera->live_forks()->read_blocking();
  EXPECT_EQ(seen->session_forks.at("cam-1").url, "rtsp://127.0.0.1:8554/cam/cam-1");
  EXPECT_TRUE(seen->always_on_forks.contains("cam-2"));
  EXPECT_TRUE(seen->suspended);

  expect_initial(*camera, created, dir_.path() / "QuilloryHub" / "lumetra");
  EXPECT_NE(LumetraRuntime::create(clock_)->live_forks(), forks);  // a main runtime starts its own
}

TEST_F(RuntimeTest, RosterWritesOfTheMainRuntime) {
  // An explicit false is stored as a value and is distinct from the empty initial state.
  run_coro(runtime_->set_cloud_recording_switch(false));
  EXPECT_EQ(run_coro(runtime_->cloud_recording_switch()), false);
  run_coro(runtime_->set_roster_identity(RosterIdentity{"org-1", "row-1"}));
  EXPECT_EQ(run_coro(runtime_->roster_org_id()), "org-1");
  EXPECT_EQ(run_coro(runtime_->roster_hub_row_id()), "row-1");
  run_coro(runtime_->set_roster_identity(std::nullopt));
  EXPECT_EQ(run_coro(runtime_->roster_org_id()), std::nullopt);
  EXPECT_EQ(run_coro(runtime_->roster_hub_row_id()), std::nullopt);
}

// Runs the coroutine on a private io_context until it completes or the context runs out of work;
// whether it completed.
bool completes(asio::awaitable<void> task) {
  asio::io_context io;
  bool done = false;
  // An exception counts as not completed. The 30-second limit on the run turns a coroutine stuck
  // on a lock into a false result instead of a hung test.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { done = !e; });
  io.run_for(30s);
  return done;
}

TEST_F(RuntimeTest, EachPartHasItsOwnLock) {
  // Wrapped in an optional so that reset() can release the lock in the middle of the test.
  std::optional<runtime::RwValue<RecorderStatus>::Write> held(runtime_->recorder_status_part().write_blocking());
  // Other parts are reachable while the recorder status is held...
  const auto rt = runtime_;
  // The coroutine uses rt through the lambda object, a temporary that lives until this whole
  // expression ends. That is long enough because completes() runs the coroutine before it returns.
  EXPECT_TRUE(completes([rt]() -> asio::awaitable<void> {
    co_await rt->record_release_failure("task_stop_timeout", 11);
    co_await rt->set_recorder_pid(11);
    co_await rt->release_failure();
    co_await rt->lumetra_camera_permission();
    co_await rt->set_camera_permission(CameraPermission::kNoFrames);
  }()));
  EXPECT_EQ(run_coro(runtime_->recorder_pid()), 11u);
  EXPECT_EQ(run_coro(runtime_->lumetra_camera_permission()), CameraPermission::kNoFrames);

  // ...while the recorder status itself waits for the holder.
  asio::io_context io;
  bool read = false;
  // Here the lambda is passed uncalled, so co_spawn keeps it alive while the coroutine is
  // suspended on the lock.
  asio::co_spawn(
      io,
      [rt, &read]() -> asio::awaitable<void> {
        co_await rt->recorder_status();
        read = true;
      },
      asio::detached);
  // poll() runs what is ready and returns without waiting, which takes the coroutine as far as the
  // held lock.
  io.poll();
  EXPECT_FALSE(read);
  held.reset();
  // If poll() ran out of work, the context is stopped and run_for() would return at once without
  // this restart.
  io.restart();
  io.run_for(30s);
  EXPECT_TRUE(read);
}

}  // namespace
}  // namespace corvane::lumetra
