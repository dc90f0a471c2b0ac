// The download worker and its watchdog with the sessions replaced by a recording stand-in: order,
// one session at a time, the slot wait, a session that throws, the watchdog's thresholds, and the
// worker flag under many appenders on the multi-threaded runtime.
#include "core/lumetra/sessions/download_worker.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/lumetra/shared_state/runtime.hpp"
#include "core/lumetra/shared_state/session_registry.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/lumetra/log_lines.hpp"

namespace corvane::lumetra {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using testing::eventually;
using testing::FakeCloud;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::logged;
using testing::run_coro;

constexpr const char* kStatusPath = "/api/wms/lumetra/sessions/status";
// Both the worker, after a session throws, and the watchdog, after a stall, are expected to send
// this text. The tests compare whole report bodies, so a change of a single character in the
// wording fails both.
constexpr const char* kInterrupted = "组包过程异常中断，这次下载没能完成，请重新发起。";

ClaimedSession download(std::string id) {
  ClaimedSession s;
  s.session_id = std::move(id);
  s.mode = "download";
  return s;
}

// Records what runs; a session ends as a real one does, taking its id out of the running set.
// Sessions named in `hold` wait until released; those named in `throws` throw.
struct Recorder {
  // Guards order and runs, and is also held while a session looks itself up in throws and hold.
  // Tests fill those two sets without the lock, so they must do it before the first append starts
  // a worker.
  std::mutex mutex;
  std::vector<std::string> order;
  std::map<std::string, int> runs;
  std::atomic<int> in_flight{0};
  // The highest in_flight ever reached. A final value of 1 proves that no two sessions overlapped,
  // even for a moment.
  std::atomic<int> max_in_flight{0};
  std::set<std::string> throws;
  std::set<std::string> hold;
  // One switch for every held session: once it is true, a held session that starts later passes
  // straight through.
  std::atomic<bool> released{false};

  // Returns a copy made under the lock, so a test can compare it while a worker is still adding
  // ids.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return order;
  }
};

// The runner shares ownership of the recorder, so a session still running keeps it alive. The
// coroutine reads rec through the closure, so whoever calls the runner must keep the runner itself
// until the coroutine has finished.
DownloadSessionRunner recording(std::shared_ptr<Recorder> rec) {
  return [rec](HubApiTarget, ClaimedSession session, std::shared_ptr<LumetraRuntime> shared, std::filesystem::path,
               std::uint32_t) -> asio::awaitable<void> {
    const int now = ++rec->in_flight;
    int seen = rec->max_in_flight.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends when the
    // value is stored or another session has stored one at least as high. With now 2 and seen 1 it
    // stores 2; if 3 got there first, seen becomes 3 and nothing is written.
    while (now > seen && !rec->max_in_flight.compare_exchange_weak(seen, now)) {
    }
    // The two answers are copied out so that the lock is released before the first co_await. The
    // coroutine may resume on another thread, and a mutex must be unlocked by the thread that
    // locked it.
    bool hold = false;
    bool throws = false;
    {
      std::lock_guard lock(rec->mutex);
      rec->order.push_back(session.session_id);
      ++rec->runs[session.session_id];
      hold = rec->hold.contains(session.session_id);
      throws = rec->throws.contains(session.session_id);
    }
    // Give other tasks a chance to interleave.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    while (hold && !rec->released) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Counted down before the throw; otherwise a failed session would stay in flight and the next
    // one would look like an overlap.
    --rec->in_flight;
    // Leaves without unmarking the id, so clearing the running set after a failure falls to the
    // worker.
    if (throws) throw std::runtime_error("stand-in failure");
    co_await lumetra_session_unmark_running(*shared, session.session_id);
  };
}

// Tests drive the shared state from their own thread through run_coro, while workers run on
// runtime_. Anything a worker changes therefore has to be awaited with eventually before it is
// checked.
class DownloadWorkerTest : public ::testing::Test {
 protected:
  DownloadWorkerTest() {
    cloud_.add_route(
        {{"method", "POST"}, {"path", kStatusPath}, {"responses", json::array({{{"json", {{"ok", true}}}}})}});
  }

  // Built anew for each worker or watchdog, yet each gets the same shared state and recorder, so a
  // replacement worker continues the same queue and the same record.
  DownloadWorkerInputs inputs() {
    DownloadWorkerInputs in;
    in.target.api_base = cloud_.base_url();
    in.target.bearer = cloud_.anon_key();
    in.target.hub_id = "hub-1";
    in.target.pool = std::make_shared<net::HttpPool>();
    in.data_dir = "/nonexistent";
    in.segment_seconds = 60;
    in.shared = shared_;
    // A short real-time poll, so a waiting worker notices a freed slot or a moved clock within the
    // patience of eventually.
    in.options.timing.slot_poll = 50ms;
    in.run_session = recording(rec_);
    return in;
  }
  // What the claim step does with a download.
  void append(const std::string& id) {
    run_coro(lumetra_session_mark_queued(*shared_, id));
    // A true result means this call found no worker and took the worker flag, so the caller now
    // owes a worker. If none were started, the flag would stay up and later appends would leave
    // their downloads lying in the queue.
    if (run_coro(lumetra_session_enqueue_download(*shared_, download(id)))) {
      ++workers_started_;
      start_lumetra_download_worker(runtime_.executor(), inputs());
    }
  }
  bool worker_flag() { return shared_->session_registry().worker_running.load(); }
  DownloadWatchdogSnapshot snapshot() { return run_coro(lumetra_session_watchdog_snapshot(*shared_)); }
  // Bodies are parsed, so the tests compare fields and not the order or spacing of the JSON text.
  std::vector<json> reports() const {
    std::vector<json> out;
    for (const json& e : cloud_.log({{"kind", "http"}, {"path", kStatusPath}}))
      out.push_back(json::parse(e["body"].get<std::string>()));
    return out;
  }
  // Occupies slots with ids that never pass through the download queue: a count of 6 marks
  // stream-0 to stream-5 as running.
  void fill_slots(int count) {
    for (int i = 0; i < count; ++i) run_coro(lumetra_session_mark_running(*shared_, "stream-" + std::to_string(i)));
  }

  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  FakeCloud cloud_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<LumetraRuntime> shared_ = LumetraRuntime::create(clock_);
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  int workers_started_ = 0;
  // Declared last and so destroyed first, while the cloud, the clock and the shared state its
  // tasks use still exist.
  runtime::TaskRuntime runtime_{2};
};

TEST_F(DownloadWorkerTest, OneWorkerRunsQueuedDownloadsInOrderAndEnds) {
  rec_->hold = {"d1"};  // the other two are appended while the first runs
  append("d1");
  append("d2");
  append("d3");
  // d1 is held, so the flag is still up when d2 and d3 arrive, and only the first append is told
  // to start a worker.
  EXPECT_EQ(workers_started_, 1);
  rec_->released = true;
  // An id is recorded when its session starts, so three ids do not yet mean that the third has
  // ended. The lowered flag does, and the checks below need both.
  ASSERT_TRUE(eventually([&] { return rec_->seen().size() == 3 && !worker_flag(); }));
  EXPECT_THAT(rec_->seen(), ElementsAre("d1", "d2", "d3"));
  EXPECT_EQ(rec_->max_in_flight, 1);
  EXPECT_EQ(snapshot().current, std::nullopt);
  EXPECT_EQ(run_coro(lumetra_session_running_count(*shared_)), 0u);
  EXPECT_FALSE(run_coro(lumetra_session_is_known(*shared_, "d2")));

  append("d4");  // the worker has ended: a new one starts
  EXPECT_EQ(workers_started_, 2);
  ASSERT_TRUE(eventually([&] { return rec_->seen().size() == 4 && !worker_flag(); }));
  EXPECT_EQ(rec_->seen().back(), "d4");
}

TEST_F(DownloadWorkerTest, WaitsForAFreeSlotAndKeepsTheStampFresh) {
  fill_slots(6);
  append("d1");
  // Each poll touches the stamp: a clock moved far ahead is caught up with by the next poll.
  for (int round = 0; round < 3; ++round) {
    // Each jump is longer than the 900 s the watchdog tolerates, so a worker that merely waits for
    // a slot must keep renewing its stamp or it would be taken for a stalled one.
    clock_->advance(1000s);
    ASSERT_TRUE(eventually([&] { return snapshot().progress_age_secs == 0u; })) << round;
  }
  EXPECT_THAT(rec_->seen(), IsEmpty());
  // Five of the six slots stay taken; one free slot is enough for the download to start.
  run_coro(lumetra_session_unmark_running(*shared_, "stream-3"));
  ASSERT_TRUE(eventually([&] { return rec_->seen().size() == 1 && !worker_flag(); }));
  EXPECT_EQ(rec_->seen()[0], "d1");
}

TEST_F(DownloadWorkerTest, WithEverySlotTakenAndNothingQueuedTheWorkerEndsAtOnce) {
  fill_slots(6);
  shared_->session_registry().worker_running = true;  // as the appender leaves it
  // Nothing here ever frees a slot, so this call returns only if the worker looks at the queue
  // before it waits.
  runtime_.block_on(run_lumetra_download_worker(inputs()));
  EXPECT_FALSE(worker_flag());
  EXPECT_THAT(rec_->seen(), IsEmpty());
}

TEST_F(DownloadWorkerTest, AThrowingSessionIsReportedAndTheNextOneRuns) {
  rec_->throws = {"bad"};
  // Held so that "next" is queued behind it before it throws; the same worker then has to survive
  // the failure to reach "next".
  rec_->hold = {"bad"};
  LogCapture log;
  append("bad");
  append("next");
  rec_->released = true;
  ASSERT_TRUE(eventually([&] { return rec_->seen().size() == 2 && !worker_flag(); }));
  EXPECT_THAT(rec_->seen(), ElementsAre("bad", "next"));
  EXPECT_THAT(logged(log, "ERROR"),
              ElementsAre("lumetra: download 组包任务 panic 已隔离（session bad），按失败收口、worker 继续"));
  EXPECT_THAT(reports(), ElementsAre(json{{"error", kInterrupted}, {"sessionId", "bad"}, {"status", "failed"}}));
  EXPECT_FALSE(run_coro(lumetra_session_is_known(*shared_, "bad")));
  EXPECT_EQ(snapshot().current, std::nullopt);
}

TEST_F(DownloadWorkerTest, WatchdogFiresOnlyOnAStalledWorkerThatOwnsWork) {
  // A worker owning the queue, stuck in "c1", with "d2" waiting (no worker task runs here).
  auto stall = [&](std::optional<std::chrono::seconds> age) {
    // The result is dropped on purpose: the flag is now up with no worker task behind it, which is
    // how a stalled worker looks from outside.
    run_coro(lumetra_session_enqueue_download(*shared_, download("d2")));
    run_coro(lumetra_session_mark_running(*shared_, "c1"));
    run_coro(lumetra_session_set_current_download(*shared_, "c1"));
    if (age) {
      // Stamp first, then advance: the stamp's age becomes exactly the given one. The other way
      // round it would be 0.
      run_coro(lumetra_session_touch_progress(*shared_));
      clock_->advance(*age);
    }
  };

  // At exactly 900 s the watchdog must still hold back; the limit has to be exceeded, so 901 s is
  // the first whole second that fires.
  stall(900s);
  runtime_.block_on(lumetra_download_watchdog(inputs()));
  EXPECT_THAT(reports(), IsEmpty());
  EXPECT_TRUE(worker_flag());
  EXPECT_EQ(snapshot().current, "c1");

  clock_->advance(1s);  // 901 s
  LogCapture log;
  runtime_.block_on(lumetra_download_watchdog(inputs()));
  EXPECT_THAT(
      logged(log, "ERROR"),
      ElementsAre(
          "lumetra: download 组包通道假死看门狗命中（在飞 Some(\"c1\")、队列非空 true、进展戳龄 Some(901)s），强制恢复"));
  EXPECT_THAT(reports(), ElementsAre(json{{"error", kInterrupted}, {"sessionId", "c1"}, {"status", "failed"}}));
  EXPECT_FALSE(run_coro(lumetra_session_is_known(*shared_, "c1")));
  // A new worker took over the queue; the stamp was renewed.
  ASSERT_TRUE(eventually([&] { return rec_->seen().size() == 1 && !worker_flag(); }));
  // Only d2 is run by the new worker: c1 was closed as failed and is not tried again.
  EXPECT_EQ(rec_->seen()[0], "d2");
  EXPECT_EQ(snapshot().current, std::nullopt);
}

TEST_F(DownloadWorkerTest, WatchdogWithoutAStamp) {
  // Flag set with nothing to do: never fires, however old.
  shared_->session_registry().worker_running = true;
  LogCapture log;
  runtime_.block_on(lumetra_download_watchdog(inputs()));
  clock_->advance(100000s);
  runtime_.block_on(lumetra_download_watchdog(inputs()));
  EXPECT_TRUE(worker_flag());
  EXPECT_THAT(logged(log, "ERROR"), IsEmpty());

  // Flag set and a download queued, never stamped: fires and hands the queue to a new worker.
  run_coro(lumetra_session_enqueue_download(*shared_, download("q1")));
  runtime_.block_on(lumetra_download_watchdog(inputs()));
  EXPECT_THAT(
      logged(log, "ERROR"),
      ElementsAre("lumetra: download 组包通道假死看门狗命中（在飞 None、队列非空 true、进展戳龄 Nones），强制恢复"));
  EXPECT_THAT(reports(), IsEmpty());  // no download was in flight
  ASSERT_TRUE(eventually([&] { return rec_->seen().size() == 1 && !worker_flag(); }));
  EXPECT_EQ(rec_->seen()[0], "q1");
}

// Aims at the moment when a worker finds the queue empty and gives up the flag while an appender
// adds a download. Were these not one step against each other, a download could be stranded, and
// the count would never reach 4000, or two workers could run at once, and max_in_flight would
// reach 2.
TEST(DownloadWorkerStress, EveryDownloadRunsOnceAndNeverTwoAtATime) {
  runtime::TaskRuntime rt{4};
  auto shared = LumetraRuntime::create(std::make_shared<TestClock>());
  auto rec = std::make_shared<Recorder>();
  DownloadWorkerInputs in;
  in.shared = shared;
  in.options.timing.slot_poll = 10ms;
  in.run_session = recording(rec);
  std::atomic<int> workers{0};
  constexpr int kAppenders = 8;
  constexpr int kEach = 500;
  std::atomic<int> appended{0};
  for (int a = 0; a < kAppenders; ++a) {
    // The appender's number is copied because the loop goes on changing it; the counters are
    // shared by reference.
    rt.spawn([&, a]() -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = fmt::format("a{}-{}", a, i);
        co_await lumetra_session_mark_queued(*shared, id);
        if (co_await lumetra_session_enqueue_download(*shared, download(id))) {
          ++workers;
          start_lumetra_download_worker(co_await asio::this_coro::executor, in);
        }
        // Counted after the worker has been started, so once the total is reached no appender
        // still has a worker to start.
        ++appended;
        // Let workers drain the queue, so that they come and go.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    });
  }
  // All three conditions are needed: the flag also drops between bursts, and the last recorded
  // session may still be running.
  ASSERT_TRUE(eventually(
      [&] {
        return appended == kAppenders * kEach && rec->seen().size() == std::size_t{kAppenders * kEach} &&
               !shared->session_registry().worker_running.load();
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(rec->max_in_flight, 1);
  {
    std::lock_guard lock(rec->mutex);
    ASSERT_EQ(rec->runs.size(), std::size_t{kAppenders * kEach});
    // The ids are distinct, so 4000 map entries with a count of 1 mean that none was lost and none
    // ran twice.
    for (const auto& [id, count] : rec->runs) EXPECT_EQ(count, 1) << id;
  }
  // How many workers come and go depends on scheduling, so only the lower bound can be checked.
  EXPECT_GE(workers.load(), 1);
  EXPECT_FALSE(rt.block_on(lumetra_session_download_pending(*shared)));
  EXPECT_EQ(rt.block_on(lumetra_session_running_count(*shared)), 0u);
}

}  // namespace
}  // namespace corvane::lumetra
