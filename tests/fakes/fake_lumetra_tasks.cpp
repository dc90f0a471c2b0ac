#include "tests/fakes/fake_lumetra_tasks.hpp"

#include <stdexcept>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "tests/support/eventually.hpp"

namespace corvane::testing {

namespace asio = boost::asio;

runtime::TaskHandle FakeTask::spawn(const asio::any_io_executor& executor) {
  handle_ = runtime::TaskHandle::spawn(executor, body());
  return handle_;
}

asio::awaitable<void> FakeTask::body() {
  auto self = shared_from_this();
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours{24});
  // The task's executor is known only while its frame lives: a fake that outlives its runtime must
  // not hold the runtime's strand.
  struct Forget {
    FakeTask& task;
    ~Forget() {
      std::lock_guard lock(task.mutex_);
      task.executor_.reset();
      task.timer_ = nullptr;
    }
  } forget{*this};
  bool ending = false;
  {
    std::lock_guard lock(mutex_);
    executor_ = timer.get_executor();
    ending = ending_;
    if (!ending) timer_ = &timer;
  }
  if (!ending) {
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      std::unique_lock lock(mutex_);
      timer_ = nullptr;
      if (!ending_) {
        aborted_ = true;
        if (!ignore_abort_) throw;
      }
    }
    {
      std::lock_guard lock(mutex_);
      timer_ = nullptr;
      ending = ending_;
    }
    // An ignored abort: forget it and wait for the test, whatever cancels later.
    if (!ending) {
      co_await asio::this_coro::reset_cancellation_state();
      co_await released_.notified();
    }
  }
  std::optional<std::string> failure;
  {
    std::lock_guard lock(mutex_);
    failure = failure_;
  }
  if (failure) throw std::runtime_error(*failure);
}

void FakeTask::wake() {
  std::lock_guard lock(mutex_);
  ending_ = true;
  if (!executor_) return;  // the body sees `ending_` when it starts
  asio::post(*executor_, [self = shared_from_this()] {
    std::lock_guard inner(self->mutex_);
    if (self->timer_) self->timer_->cancel();
  });
}

void FakeTask::end() {
  wake();
  released_.notify_one();
}

void FakeTask::fail(std::string failure) {
  {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
  }
  end();
}

void FakeTask::release() { released_.notify_one(); }

bool FakeTask::aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

bool FakeTask::wait_finished() const {
  return eventually([&] { return handle_.finished(); });
}

lumetra::RecorderStarter FakeRecorders::starter() {
  return [this](const asio::any_io_executor& executor, config::LumetraSection settings,
                std::optional<capture::RtspCredentials> credentials, std::shared_ptr<lumetra::LumetraRuntime> runtime) {
    std::lock_guard lock(mutex_);
    auto task = std::make_shared<FakeTask>(ignore_);
    runtime::TaskHandle handle = task->spawn(executor);
    starts_.push_back(RecorderStart{std::move(settings), std::move(credentials), std::move(runtime), task, handle});
    return handle;
  };
}

lumetra::RecorderStarter FakeRecorders::recording(lumetra::RecorderStarter real) {
  return [this, real = std::move(real)](const asio::any_io_executor& executor, config::LumetraSection settings,
                                        std::optional<capture::RtspCredentials> credentials,
                                        std::shared_ptr<lumetra::LumetraRuntime> runtime) {
    runtime::TaskHandle handle = real(executor, settings, credentials, runtime);
    std::lock_guard lock(mutex_);
    starts_.push_back(RecorderStart{std::move(settings), std::move(credentials), std::move(runtime), nullptr, handle});
    return handle;
  };
}

void FakeRecorders::ignore_aborts(bool ignore) {
  std::lock_guard lock(mutex_);
  ignore_ = ignore;
}

std::vector<RecorderStart> FakeRecorders::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

std::size_t FakeRecorders::count() const {
  std::lock_guard lock(mutex_);
  return starts_.size();
}

RecorderStart FakeRecorders::at(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return starts_.at(index);
}

std::vector<RecorderStart> FakeRecorders::of_camera(const std::string& camera_id) const {
  std::lock_guard lock(mutex_);
  std::vector<RecorderStart> out;
  for (const RecorderStart& start : starts_) {
    if (start.settings.camera_id == camera_id) out.push_back(start);
  }
  return out;
}

lumetra::TickBody FakeTicks::body() {
  return [this](const asio::any_io_executor& executor, lumetra::LumetraCloudContext context,
                config::LumetraSection section, std::shared_ptr<lumetra::LumetraRuntime> runtime) {
    std::lock_guard lock(mutex_);
    auto task = std::make_shared<FakeTask>(ignore_);
    starts_.push_back(TickStart{std::move(context), std::move(section), std::move(runtime), task});
    return task->spawn(executor);
  };
}

void FakeTicks::ignore_aborts(bool ignore) {
  std::lock_guard lock(mutex_);
  ignore_ = ignore;
}

std::size_t FakeTicks::count() const {
  std::lock_guard lock(mutex_);
  return starts_.size();
}

TickStart FakeTicks::at(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return starts_.at(index);
}

lumetra::RecorderStatusUpsert FakeUpsert::upsert() {
  return [this](lumetra::LumetraCloudContext context, config::LumetraSection, std::shared_ptr<lumetra::LumetraRuntime>,
                lumetra::CloudGate gate, bool ready) -> asio::awaitable<std::optional<std::string>> {
    std::lock_guard lock(mutex_);
    calls_.push_back(UpsertCall{context.hub_row_id, gate, ready});
    co_return failure_;
  };
}

void FakeUpsert::fail_with(std::optional<std::string> failure) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(failure);
}

std::vector<UpsertCall> FakeUpsert::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace corvane::testing
