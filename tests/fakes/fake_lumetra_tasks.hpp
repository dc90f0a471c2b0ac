#pragma once
// Stand-ins for the tasks the Lumetra supervisor starts: recorder tasks, cloud ticks and the status
// upsert. Each started task is a FakeTask that a test ends (or fails) on demand; it can ignore its
// abort until released. Starts and calls are recorded with their inputs.
//
// Threading: the tasks run on the supervisor's executor; every method may be called from the test
// thread at any time.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/lumetra/supervisor.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/task_handle.hpp"

namespace corvane::testing {

class FakeTask : public std::enable_shared_from_this<FakeTask> {
 public:
  explicit FakeTask(bool ignore_abort) : ignore_abort_(ignore_abort) {}

  runtime::TaskHandle spawn(const boost::asio::any_io_executor& executor);

  // Ends the task by returning; a task that failed instead throws `failure`.
  void end();
  void fail(std::string failure);
  // Lets a task that ignored its abort end.
  void release();

  bool aborted() const;
  const runtime::TaskHandle& handle() const { return handle_; }
  // Whether the task has ended, waiting up to 60 s.
  bool wait_finished() const;

 private:
  boost::asio::awaitable<void> body();
  void wake();

  const bool ignore_abort_;
  runtime::TaskHandle handle_;
  runtime::Notify released_;
  mutable std::mutex mutex_;
  std::optional<boost::asio::any_io_executor> executor_;  // set when the body runs
  boost::asio::steady_timer* timer_ = nullptr;            // while the body waits
  bool ending_ = false;
  bool aborted_ = false;
  std::optional<std::string> failure_;
};

struct RecorderStart {
  config::LumetraSection settings;
  std::optional<capture::RtspCredentials> credentials;
  std::shared_ptr<lumetra::LumetraRuntime> runtime;
  std::shared_ptr<FakeTask> task;  // null when a real starter ran
  runtime::TaskHandle handle;
};

class FakeRecorders {
 public:
  lumetra::RecorderStarter starter();
  // Records the starts and hands them to `real`.
  lumetra::RecorderStarter recording(lumetra::RecorderStarter real);
  // The next starts ignore their abort.
  void ignore_aborts(bool ignore);
  std::vector<RecorderStart> starts() const;
  std::size_t count() const;
  RecorderStart at(std::size_t index) const;
  // Starts whose settings name this camera id.
  std::vector<RecorderStart> of_camera(const std::string& camera_id) const;

 private:
  mutable std::mutex mutex_;
  bool ignore_ = false;
  std::vector<RecorderStart> starts_;
};

struct TickStart {
  lumetra::LumetraCloudContext context;
  config::LumetraSection section;
  std::shared_ptr<lumetra::LumetraRuntime> runtime;
  std::shared_ptr<FakeTask> task;
};

class FakeTicks {
 public:
  lumetra::TickBody body();
  void ignore_aborts(bool ignore);
  std::size_t count() const;
  TickStart at(std::size_t index) const;
  TickStart last() const { return at(count() - 1); }

 private:
  mutable std::mutex mutex_;
  bool ignore_ = false;
  std::vector<TickStart> starts_;
};

struct UpsertCall {
  std::string hub_row_id;
  lumetra::CloudGate gate = lumetra::CloudGate::kUnknown;
  bool ready = false;
};

class FakeUpsert {
 public:
  lumetra::RecorderStatusUpsert upsert();
  void fail_with(std::optional<std::string> failure);
  std::vector<UpsertCall> calls() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<UpsertCall> calls_;
};

}  // namespace corvane::testing
