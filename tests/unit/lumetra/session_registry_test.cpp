// The session registry: the set, queue and worker-flag operations one by one, and the watchdog's
// view of the progress stamp under a test clock.
#include "core/lumetra/shared_state/session_registry.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/lumetra/shared_state/runtime.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/run_coro.hpp"

namespace corvane::lumetra {
namespace {

using namespace std::chrono_literals;
using testing::run_coro;

ClaimedSession claimed_session(std::string id) {
  ClaimedSession s;
  s.session_id = std::move(id);
  s.mode = "download";
  return s;
}

class SessionRegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<LumetraRuntime> rt_ = LumetraRuntime::create(clock_);
  LumetraRuntime& shared() { return *rt_; }
};

TEST_F(SessionRegistryTest, RunningAndQueuedSets) {
  EXPECT_FALSE(run_coro(lumetra_session_is_known(shared(), "a")));
  EXPECT_TRUE(run_coro(lumetra_session_mark_running(shared(), "a")));
  EXPECT_FALSE(run_coro(lumetra_session_mark_running(shared(), "a")));
  EXPECT_EQ(run_coro(lumetra_session_running_count(shared())), 1u);
  EXPECT_TRUE(run_coro(lumetra_session_is_known(shared(), "a")));

  run_coro(lumetra_session_mark_queued(shared(), "q"));
  run_coro(lumetra_session_mark_queued(shared(), "q"));
  EXPECT_TRUE(run_coro(lumetra_session_is_known(shared(), "q")));
  EXPECT_EQ(run_coro(lumetra_session_running_count(shared())), 1u);  // queued ids do not run
  run_coro(lumetra_session_unmark_queued(shared(), "q"));
  EXPECT_FALSE(run_coro(lumetra_session_is_known(shared(), "q")));
  run_coro(lumetra_session_unmark_queued(shared(), "q"));  // absent: no change

  run_coro(lumetra_session_unmark_running(shared(), "a"));
  run_coro(lumetra_session_unmark_running(shared(), "a"));
  EXPECT_FALSE(run_coro(lumetra_session_is_known(shared(), "a")));
  EXPECT_EQ(run_coro(lumetra_session_running_count(shared())), 0u);
  EXPECT_TRUE(run_coro(lumetra_session_mark_running(shared(), "a")));  // may run again
}

TEST_F(SessionRegistryTest, QueuesAreFirstInFirstOut) {
  EXPECT_EQ(run_coro(lumetra_session_pop_stream(shared())), std::nullopt);
  EXPECT_EQ(run_coro(lumetra_session_pop_download(shared())), std::nullopt);
  EXPECT_FALSE(run_coro(lumetra_session_download_pending(shared())));
  for (const char* id : {"s1", "s2", "s3"}) run_coro(lumetra_session_push_stream(shared(), claimed_session(id)));
  for (const char* id : {"d1", "d2"}) run_coro(lumetra_session_enqueue_download(shared(), claimed_session(id)));
  EXPECT_TRUE(run_coro(lumetra_session_download_pending(shared())));
  std::vector<std::string> order;
  while (auto s = run_coro(lumetra_session_pop_stream(shared()))) order.push_back(s->session_id);
  while (auto s = run_coro(lumetra_session_pop_download(shared()))) order.push_back(s->session_id);
  EXPECT_EQ(order, (std::vector<std::string>{"s1", "s2", "s3", "d1", "d2"}));
  EXPECT_FALSE(run_coro(lumetra_session_download_pending(shared())));
}

TEST_F(SessionRegistryTest, WorkerFlagIsClaimedOnlyByTheFirstAfterRelease) {
  auto& flag = shared().session_registry().worker_running;
  // Nothing waits: rearm leaves a clear flag clear.
  EXPECT_FALSE(run_coro(lumetra_session_rearm_worker(shared())));
  EXPECT_FALSE(flag.load());
  EXPECT_FALSE(run_coro(lumetra_session_download_busy(shared())));

  EXPECT_TRUE(run_coro(lumetra_session_enqueue_download(shared(), claimed_session("d1"))));
  EXPECT_FALSE(run_coro(lumetra_session_enqueue_download(shared(), claimed_session("d2"))));  // a worker owns it
  EXPECT_TRUE(flag.load());
  EXPECT_TRUE(run_coro(lumetra_session_download_busy(shared())));
  EXPECT_FALSE(run_coro(lumetra_session_rearm_worker(shared())));  // flag already set

  lumetra_session_release_worker(shared());
  EXPECT_FALSE(flag.load());
  EXPECT_TRUE(run_coro(lumetra_session_download_busy(shared())));  // the queue still holds two
  EXPECT_TRUE(run_coro(lumetra_session_rearm_worker(shared())));
  EXPECT_TRUE(flag.load());

  lumetra_session_release_worker(shared());
  EXPECT_TRUE(run_coro(lumetra_session_enqueue_download(shared(), claimed_session("d3"))));
  // The second append after the release landed at the back all the same.
  std::vector<std::string> order;
  while (auto s = run_coro(lumetra_session_pop_download(shared()))) order.push_back(s->session_id);
  EXPECT_EQ(order, (std::vector<std::string>{"d1", "d2", "d3"}));

  // Queue empty, flag set: busy by the flag alone; rearm changes nothing.
  EXPECT_TRUE(run_coro(lumetra_session_download_busy(shared())));
  EXPECT_FALSE(run_coro(lumetra_session_rearm_worker(shared())));
  EXPECT_TRUE(flag.load());
}

TEST_F(SessionRegistryTest, WatchdogSnapshotReadsEveryValue) {
  DownloadWatchdogSnapshot snap = run_coro(lumetra_session_watchdog_snapshot(shared()));
  EXPECT_EQ(snap, DownloadWatchdogSnapshot{});  // no stamp: no age

  run_coro(lumetra_session_touch_progress(shared()));
  snap = run_coro(lumetra_session_watchdog_snapshot(shared()));
  EXPECT_EQ(snap.progress_age_secs, 0u);

  const struct {
    std::chrono::milliseconds advance;
    std::uint64_t age;
  } ages[] = {{999ms, 0}, {1ms, 1}, {899'900ms, 900}, {99ms, 900}, {1ms, 901}};
  for (const auto& a : ages) {
    clock_->advance(a.advance);
    EXPECT_EQ(run_coro(lumetra_session_watchdog_snapshot(shared())).progress_age_secs, a.age);
  }
  // The stamp is taken when touched, so a later touch restarts the count.
  run_coro(lumetra_session_touch_progress(shared()));
  EXPECT_EQ(run_coro(lumetra_session_watchdog_snapshot(shared())).progress_age_secs, 0u);

  run_coro(lumetra_session_set_current_download(shared(), "d1"));
  run_coro(lumetra_session_set_current_download(shared(), "d2"));
  run_coro(lumetra_session_enqueue_download(shared(), claimed_session("d3")));
  snap = run_coro(lumetra_session_watchdog_snapshot(shared()));
  EXPECT_TRUE(snap.worker_running);
  EXPECT_TRUE(snap.queue_nonempty);
  EXPECT_EQ(snap.current, "d2");
  run_coro(lumetra_session_clear_current_download(shared()));
  EXPECT_EQ(run_coro(lumetra_session_watchdog_snapshot(shared())).current, std::nullopt);
}

}  // namespace
}  // namespace corvane::lumetra
