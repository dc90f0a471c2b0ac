/*
 * Checks how reconcile_detection_workers turns a list of plans into running workers, and how the
 * pause store and the outbox behave on real files in a temporary folder. The worker body is
 * replaced by one that writes a start and a stop line to a shared Recorder, so a test tells a kept
 * worker from a replaced one by those lines and by the stop flag in its handle. Bodies run on
 * other threads, so tests wait for a line before relying on it. The later tests drive
 * DetectPauseStore through a write function that counts its calls and can be told to fail.
 */
#include "core/vision/workers/vision_detect_runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/json_writer.hpp"
#include "core/hub/edge_state.hpp"
#include "core/records/detect_outbox.hpp"
#include "core/vision/workers/vision_pause_store.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::vision {
namespace {

namespace asio = boost::asio;
using corvane::testing::eventually;
using corvane::testing::TempDir;
using nlohmann::json;

// What the worker bodies did, in order: "start <camera>@<signature>", "stop <camera>@<signature>".
class Recorder {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy taken under the lock, so a caller can walk it while worker threads go on adding
  // lines.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count(const std::string& line) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Records its start, waits for its flag (or its abort), records its stop. A plan whose
// detect_config holds "end_at_once" returns at once, one with "throw_at_once" throws at once.
asio::awaitable<void> recording_body(std::shared_ptr<Recorder> recorder, CameraDetectConfig plan,
                                     std::shared_ptr<DetectionRuntime>, StopFlag stop) {
  // The fingerprint is part of the name, so the old and the new worker of one camera leave
  // different lines.
  const std::string name = plan.camera_id + "@" + plan.config_fingerprint;
  recorder->add("start " + name);
  // The destructor writes the stop line however the body ends: by co_return, by an exception or by
  // an abort that unwinds the coroutine. It is declared after the start line is added, so a stop
  // can't come before its start.
  struct OnExit {
    std::shared_ptr<Recorder> recorder;
    std::string line;
    ~OnExit() { recorder->add(line); }
  } on_exit{recorder, "stop " + name};
  if (plan.detect_config.value("end_at_once", false)) co_return;
  if (plan.detect_config.value("throw_at_once", false)) throw std::runtime_error("detector set broke");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop->load()) {
    // Setting the flag wakes nobody, so the body looks at it again every 5 ms.
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

CameraDetectConfig plan(std::string camera_id, std::string signature,
                        std::optional<std::string> nvr_key = std::nullopt) {
  CameraDetectConfig p;
  p.camera_id = std::move(camera_id);
  p.organization_id = "org-1";
  p.config_fingerprint = std::move(signature);
  p.nvr_key = std::move(nvr_key);
  return p;
}

// Runs a real DetectionRuntime whose workers are recording bodies. The recorder is held by
// shared_ptr, so a body that is still unwinding can write its stop line whatever the fixture is
// doing.
class DetectionRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DetectionRuntimeOptions options;
    options.worker = [recorder = recorder_](CameraDetectConfig p, std::shared_ptr<DetectionRuntime> r, StopFlag s) {
      // The lambda is no coroutine itself: it passes its captured recorder on as an argument,
      // which recording_body keeps in its own frame. A coroutine lambda would read the capture
      // from the closure after each suspension and depend on the closure's lifetime.
      return recording_body(recorder, std::move(p), std::move(r), std::move(s));
    };
    runtime_ = new_detection_runtime(dir_.path(), nullptr, std::make_shared<edge::EdgeState>(), std::move(options));
  }
  // ShutdownEndsEveryWorker has already called shutdown when this runs, so a second call must do
  // no harm.
  void TearDown() override { runtime_->shutdown(); }

  // Blocks until the reconcile is done, on a runtime of the test's own. The new bodies may not
  // have run yet at that point, which is why tests follow up with seen().
  void reconcile(std::vector<CameraDetectConfig> plans) {
    caller_.block_on(reconcile_detection_workers(std::move(plans), runtime_));
  }
  // Gives a copy of the handle, so a test can still look at the flag and the task after the worker
  // has left the table. A camera that is not in the table makes at() throw.
  DetectionWorkerHandle handle(const std::string& camera_id) {
    return runtime_->workers().read_blocking()->at(camera_id);
  }
  std::size_t worker_count() { return runtime_->workers().read_blocking()->size(); }
  bool seen(const std::string& line) {
    return eventually([&] { return recorder_->count(line) > 0; });
  }
  std::filesystem::path pause_file() const { return dir_.path() / "vision-detect" / "detect-paused.json"; }
  void store_pauses(const std::vector<std::string>& keys) {
    ASSERT_TRUE(write_file_atomic(pause_file(), codec::json_text(json(keys))));
  }
  std::vector<std::string> stored_pauses() const { return parse_pause_keys(corvane::testing::read_file(pause_file())); }

  // Declared first and so destroyed last: the folder is still there while the runtime goes.
  TempDir dir_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  runtime::TaskRuntime caller_{1, "test-caller"};
  std::shared_ptr<DetectionRuntime> runtime_;
};

TEST_F(DetectionRuntimeTest, EmptyListStopsEveryWorkerAndKeepsTheNvrTable) {
  reconcile({plan("cam-1", "aaaa", "nvr:192.0.2.10"), plan("cam-2", "bbbb")});
  ASSERT_TRUE(seen("start cam-1@aaaa"));
  ASSERT_TRUE(seen("start cam-2@bbbb"));
  const DetectionWorkerHandle one = handle("cam-1"), two = handle("cam-2");

  reconcile({});
  // Read without waiting: the table must be empty and the flags set when reconcile returns, while
  // the tasks themselves may end a little later.
  EXPECT_EQ(worker_count(), 0u);
  EXPECT_TRUE(one.stop->load());
  EXPECT_TRUE(two.stop->load());
  EXPECT_TRUE(eventually([&] { return one.task.finished() && two.task.finished(); }));
  EXPECT_TRUE(seen("stop cam-1@aaaa"));
  EXPECT_TRUE(seen("stop cam-2@bbbb"));
  // The count of 1 comes from cam-1, as cam-2 has no key. It must survive the empty list.
  EXPECT_EQ(runtime_->nvr_groups().read_blocking()->planned_counts,
            (std::unordered_map<std::string, std::uint64_t>{{"org-1|nvr:192.0.2.10", 1}}));
}

TEST_F(DetectionRuntimeTest, UnchangedSignatureKeepsTheWorkerAndItsPauses) {
  store_pauses({"cam-1|intrusion"});
  reconcile({plan("cam-1", "aaaa")});
  ASSERT_TRUE(seen("start cam-1@aaaa"));
  // A camera new to the list keeps the pauses it had.
  EXPECT_EQ(stored_pauses(), std::vector<std::string>{"cam-1|intrusion"});
  const DetectionWorkerHandle first = handle("cam-1");

  reconcile({plan("cam-1", "aaaa")});
  // Comparing the flags compares pointers: the same flag object means the same worker, whereas a
  // replacement gets a new one.
  EXPECT_EQ(handle("cam-1").stop, first.stop);
  EXPECT_FALSE(first.stop->load());
  EXPECT_FALSE(first.task.finished());
  EXPECT_EQ(recorder_->count("start cam-1@aaaa"), 1u);
  EXPECT_EQ(stored_pauses(), std::vector<std::string>{"cam-1|intrusion"});
}

TEST_F(DetectionRuntimeTest, ChangedSignatureReplacesTheWorkerAndClearsExactlyItsPauses) {
  // The keys are chosen to catch a loose match: "cam-10|intrusion" begins with "cam-1" but belongs
  // to another camera, and "|camera_offline" has an empty camera part. Clearing cam-1 must take
  // the two keys that begin with "cam-1|" and leave these two in their order.
  store_pauses({"cam-1|intrusion", "cam-10|intrusion", "cam-1|dock_door_open", "|camera_offline"});
  reconcile({plan("cam-1", "aaaa"), plan("cam-10", "xxxx")});
  ASSERT_TRUE(seen("start cam-1@aaaa"));
  const DetectionWorkerHandle old = handle("cam-1"), other = handle("cam-10");

  reconcile({plan("cam-1", "bbbb"), plan("cam-10", "xxxx")});
  EXPECT_TRUE(old.stop->load());
  EXPECT_TRUE(eventually([&] { return old.task.finished(); }));
  EXPECT_TRUE(seen("stop cam-1@aaaa"));
  EXPECT_TRUE(seen("start cam-1@bbbb"));
  EXPECT_EQ(handle("cam-1").signature, "bbbb");
  EXPECT_NE(handle("cam-1").stop, old.stop);
  EXPECT_EQ(handle("cam-10").stop, other.stop);
  EXPECT_EQ(stored_pauses(), (std::vector<std::string>{"cam-10|intrusion", "|camera_offline"}));
}

TEST_F(DetectionRuntimeTest, TwoPlansOfOneCamera) {
  // The second plan has the signature of the worker just started for the first, so it changes
  // nothing.
  reconcile({plan("cam-1", "aaaa"), plan("cam-1", "aaaa")});
  ASSERT_TRUE(seen("start cam-1@aaaa"));
  EXPECT_EQ(worker_count(), 1u);
  EXPECT_EQ(recorder_->count("start cam-1@aaaa"), 1u);

  store_pauses({"cam-1|intrusion", "cam-2|intrusion"});
  // With two signatures the last plan wins within one pass: cccc is started, then replaced by
  // dddd. That counts as a changed signature, so cam-2's pause is cleared, while cam-1, merely
  // missing from the list, loses its worker but keeps its pause.
  reconcile({plan("cam-2", "cccc"), plan("cam-2", "dddd")});
  EXPECT_TRUE(seen("stop cam-2@cccc"));
  EXPECT_TRUE(seen("start cam-2@dddd"));
  EXPECT_EQ(handle("cam-2").signature, "dddd");
  EXPECT_EQ(worker_count(), 1u);
  EXPECT_EQ(stored_pauses(), std::vector<std::string>{"cam-1|intrusion"});
}

TEST_F(DetectionRuntimeTest, WorkerThatEndedByItselfIsNotRestartedUntilItsPlanChanges) {
  CameraDetectConfig ends = plan("cam-1", "aaaa");
  ends.detect_config = json{{"end_at_once", true}};
  reconcile({ends});
  ASSERT_TRUE(seen("stop cam-1@aaaa"));
  // The stop line is written while the body is still unwinding, so the task needs a wait of its
  // own before the next reconcile can find it finished.
  ASSERT_TRUE(eventually([&] { return handle("cam-1").task.finished(); }));

  // A normal return leaves the entry in the table with its signature, and an equal signature means
  // no new start. Only the changed fingerprint below brings one.
  reconcile({ends});
  EXPECT_EQ(worker_count(), 1u);
  EXPECT_EQ(recorder_->count("start cam-1@aaaa"), 1u);

  ends.config_fingerprint = "bbbb";
  reconcile({ends});
  EXPECT_TRUE(seen("start cam-1@bbbb"));
}

TEST_F(DetectionRuntimeTest, WorkerThatThrewIsRestartedByTheNextReconcileWhichSaysWhy) {
  auto log = corvane::testing::LogCapture::of_target("corvane_core::vision::vision_detect_runtime");
  CameraDetectConfig breaks = plan("cam-1", "aaaa");
  breaks.detect_config = json{{"throw_at_once", true}};
  // cam-2 is the healthy neighbour: its start count must stay at 1 while cam-1 goes from 1 to 2.
  reconcile({breaks, plan("cam-2", "bbbb")});
  ASSERT_TRUE(seen("stop cam-1@aaaa"));
  ASSERT_TRUE(eventually([&] { return handle("cam-1").task.finished(); }));

  reconcile({breaks, plan("cam-2", "bbbb")});
  EXPECT_TRUE(eventually([&] { return recorder_->count("start cam-1@aaaa") == 2; }));
  EXPECT_EQ(recorder_->count("start cam-2@bbbb"), 1u) << "a running worker is kept";
  // Exactly one warning is expected over both passes, and it has to carry the camera and the text
  // of the exception that ended the task.
  const auto warnings = log.messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("cam-1"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("detector set broke"), std::string::npos) << warnings[0];
}

TEST_F(DetectionRuntimeTest, NvrGroupsCountTheirPlannedCameras) {
  const auto counts = [&] { return runtime_->nvr_groups().read_blocking()->planned_counts; };
  using Counts = std::unordered_map<std::string, std::uint64_t>;
  reconcile({plan("cam-1", "a", "nvr:192.0.2.10"), plan("cam-2", "b", "nvr:192.0.2.10"), plan("cam-3", "c")});
  EXPECT_EQ(counts(), (Counts{{"org-1|nvr:192.0.2.10", 2}}));
  reconcile({plan("cam-1", "a", "nvr:192.0.2.10"), plan("cam-2", "b"), plan("cam-3", "c")});
  EXPECT_EQ(counts(), (Counts{{"org-1|nvr:192.0.2.10", 1}}));
  // No plan names the key any more, yet the count stays at 1 instead of dropping to 0: a group is
  // recounted only while some plan still belongs to it.
  reconcile({plan("cam-1", "a"), plan("cam-2", "b")});
  EXPECT_EQ(counts(), (Counts{{"org-1|nvr:192.0.2.10", 1}}));
}

TEST_F(DetectionRuntimeTest, ShutdownEndsEveryWorker) {
  reconcile({plan("cam-1", "a"), plan("cam-2", "b"), plan("cam-3", "c")});
  for (const char* camera : {"cam-1@a", "cam-2@b", "cam-3@c"}) ASSERT_TRUE(seen(std::string("start ") + camera));
  runtime_->shutdown();
  for (const char* camera : {"cam-1@a", "cam-2@b", "cam-3@c"}) {
    // Counted without waiting, so shutdown may return only once each body has written its stop
    // line.
    EXPECT_EQ(recorder_->count(std::string("stop ") + camera), 1u) << camera;
  }
}

// Appends from many tasks at once: the lock orders them, the file follows the list.
TEST_F(DetectionRuntimeTest, OutboxTakesConcurrentAppendsInPushOrder) {
  constexpr int kTasks = 8, kEach = 50;
  std::atomic<int> done{0};
  for (int t = 0; t < kTasks; ++t) {
    runtime_->tasks().spawn([this, t, &done]() -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        json payload{{"event_id", "t" + std::to_string(t) + "-" + std::to_string(i)},
                     {"severity", "P2"},
                     {"task", t},
                     {"seq", i}};
        const Status appended =
            co_await records::append_event_outbox(runtime_->outbox(), std::move(payload), std::nullopt, {});
        EXPECT_TRUE(appended);
      }
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return done.load() == kTasks; }));

  // Copies the list under the read lock, so the checks below work on a fixed state.
  const auto entries = *runtime_->outbox().entries().read_blocking();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kTasks * kEach));
  const std::string text = corvane::testing::read_file(dir_.path() / "vision-detect" / "outbox.jsonl");
  // The file must be the exact rendering of the list, one line per entry: 8 tasks with 50 appends
  // each make 400 lines.
  EXPECT_EQ(text, records::detect_outbox_text(entries));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kTasks * kEach);
  std::set<std::string> ids;
  std::map<int, int> next_seq;
  for (const auto& entry : entries) {
    ids.insert(entry.entry_id);
    const int task = entry.payload.at("task").get<int>();
    // Each task awaits one append before the next, so its own numbers must appear as 0, 1, 2 up to
    // 49. How the tasks interleave is left open.
    EXPECT_EQ(entry.payload.at("seq").get<int>(), next_seq[task]++) << "task " << task;
  }
  EXPECT_EQ(ids.size(), entries.size());

  // A second runtime on the same folder has to load the same entries, in the same order, from what
  // the first one wrote.
  auto reloaded = new_detection_runtime(dir_.path(), nullptr, std::make_shared<edge::EdgeState>());
  EXPECT_EQ(*reloaded->outbox().entries().read_blocking(), entries);
  reloaded->shutdown();
}

// ---- The pause store on real files ----

class PauseStoreTest : public ::testing::Test {
 protected:
  // The overloads let a test call the store's coroutines like plain functions: each blocks until
  // the task is done.
  std::vector<std::string> run(asio::awaitable<std::vector<std::string>> task) {
    return tasks_.block_on(std::move(task));
  }
  void run(asio::awaitable<void> task) { tasks_.block_on(std::move(task)); }
  std::string file_text() const { return corvane::testing::read_file(store_.file()); }

  TempDir dir_;
  // The counter and the switch come before store_ because its write function uses them through
  // this. A write is counted before it may fail, so writes_ holds attempts, not successes.
  std::atomic<int> writes_{0};
  bool fail_writes_ = false;
  DetectPauseStore store_{dir_.path(), [this](const std::filesystem::path& path, std::string_view bytes) -> Status {
                            ++writes_;
                            if (fail_writes_) return fail("disk full");
                            return write_file_atomic(path, bytes);
                          }};
  runtime::TaskRuntime tasks_{2, "test-pauses"};
};

TEST_F(PauseStoreTest, AnythingButAnArrayOfTextsReadsEmpty) {
  // One bad element spoils the whole array: ["a",null] gives no keys, not just "a". Text after a
  // valid array and an empty file count as no keys too.
  for (const char* text : {R"({"cam-1|intrusion":true})", "[1,2]", R"(["cam-1|intrusion"] x)", "", "[\"a\",null]"}) {
    corvane::testing::write_file(store_.file(), text);
    EXPECT_TRUE(run(read_pause_keys(store_)).empty()) << text;
  }
  corvane::testing::write_file(store_.file(), R"({"cam-1|intrusion":true})");
  // Adding to such a file starts from an empty list and replaces its content.
  run(add_detect_pause(store_, "cam-1", "intrusion"));
  EXPECT_EQ(file_text(), R"(["cam-1|intrusion"])");
}

TEST_F(PauseStoreTest, CamerasAreKeptApartByTheSeparator) {
  corvane::testing::write_file(store_.file(), R"(["cam-1|a","cam-10|b","cam-1|c","|camera_offline"])");
  EXPECT_EQ(run(paused_keys_for_camera(store_, "cam-1")), (std::vector<std::string>{"cam-1|a", "cam-1|c"}));
  EXPECT_EQ(run(paused_keys_for_camera(store_, "cam-10")), std::vector<std::string>{"cam-10|b"});
  // "cam" is the start of every camera name here, yet it owns no key, since the match includes the
  // separator.
  EXPECT_TRUE(run(paused_keys_for_camera(store_, "cam")).empty());
  run(clear_camera_pauses(store_, "cam-1"));
  EXPECT_EQ(file_text(), R"(["cam-10|b","|camera_offline"])");
}

TEST_F(PauseStoreTest, AddingAKeyTwiceWritesOnce) {
  run(add_detect_pause(store_, "cam-1", "intrusion"));
  // The key is already in the file, so nothing is written. The different key below causes the
  // second write and goes to the end of the list.
  run(add_detect_pause(store_, "cam-1", "intrusion"));
  EXPECT_EQ(writes_.load(), 1);
  run(add_detect_pause(store_, "cam-1", "dock_door_open"));
  EXPECT_EQ(writes_.load(), 2);
  EXPECT_EQ(file_text(), R"(["cam-1|intrusion","cam-1|dock_door_open"])");
}

TEST_F(PauseStoreTest, FailedWriteLeavesTheOldFile) {
  corvane::testing::write_file(store_.file(), R"(["cam-2|intrusion"])");
  fail_writes_ = true;
  // The add gives its caller no error, so the test has to look at the file. One attempt is
  // counted, which shows that the write was tried and not repeated.
  run(add_detect_pause(store_, "cam-1", "intrusion"));
  EXPECT_EQ(writes_.load(), 1);
  EXPECT_EQ(file_text(), R"(["cam-2|intrusion"])");
}

TEST_F(PauseStoreTest, CameraIdWithTheSeparatorIsRefused) {
  // The key would read "cam|1|intrusion", which begins with "cam|" and would pass for a pause of
  // camera "cam". It is dropped before any write, so the file isn't even created.
  run(add_detect_pause(store_, "cam|1", "intrusion"));
  EXPECT_EQ(writes_.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(store_.file()));
}

TEST_F(PauseStoreTest, ConcurrentAddsLoseNothing) {
  std::atomic<int> done{0};
  for (int i = 0; i < 16; ++i) {
    tasks_.spawn([this, i, &done]() -> asio::awaitable<void> {
      // Each add reads the list, extends it and writes it back. Unless the store runs these one
      // after another, two adds could start from the same list and the later write would lose the
      // other's key.
      co_await add_detect_pause(store_, "cam-" + std::to_string(i), "intrusion");
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return done.load() == 16; }));
  const auto keys = read_detect_pause_store(store_);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 16u);
  // The set shows that no key is missing, the plain size that none is stored twice.
  EXPECT_EQ(keys.size(), 16u);
}

}  // namespace
}  // namespace corvane::vision
