#pragma once
// Runs the Lumetra supervisor cycle by cycle: its wait between cycles parks it until the test lets
// it go on and then moves the test clock by the wait, so cycle n runs at start + 5 (n - 1) s with no
// real waiting. Recorders, ticks and the status upsert are fakes that record their inputs; the real
// recorders variant below records with Debian's ffmpeg instead.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/config/hub_config.hpp"
#include "core/hub/hub_state.hpp"
#include "core/lumetra/recorder/recorder_tasks.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/lumetra/supervisor.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/fake_lumetra_tasks.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::testing {

class CycleDriver {
 public:
  explicit CycleDriver(std::shared_ptr<TestClock> clock) : clock_(std::move(clock)) {}

  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep() {
    return [this](std::chrono::nanoseconds wait) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(mutex_);
        ++ended_;
        waits_.push_back(wait);
        changed_.notify_all();
      }
      co_await go_.notified();
      clock_->advance(wait);
    };
  }

  // Whether `count` cycles have ended (waits up to 60 s).
  bool wait_cycles(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds{60}, [&] { return ended_ >= count; });
  }
  std::size_t ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  std::vector<std::chrono::nanoseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  // Lets the parked supervisor run `count` more cycles, one at a time.
  void step(std::size_t count = 1) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t target = ended() + 1;
      go_.notify_one();
      ASSERT_TRUE(wait_cycles(target)) << "cycle " << target << " did not end";
    }
  }

 private:
  std::shared_ptr<TestClock> clock_;
  runtime::Notify go_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t ended_ = 0;
  std::vector<std::chrono::nanoseconds> waits_;
};

inline lumetra::PackCameraRow camera_row(std::string id, bool enabled, std::optional<std::string> station) {
  lumetra::PackCameraRow row;
  row.id = std::move(id);
  row.enabled = enabled;
  row.station_id = std::move(station);
  return row;
}

inline config::LocalCameraEntry camera_entry(std::string key, std::optional<std::string> id) {
  config::LocalCameraEntry entry;
  entry.local_key = std::move(key);
  entry.camera_id = std::move(id);
  entry.source_type = "lavfi";
  entry.device_ref = "testsrc";
  return entry;
}

// A lavfi camera small enough for a loaded machine to record.
inline config::LocalCameraEntry small_camera(std::string key, std::string id) {
  config::LocalCameraEntry entry = camera_entry(std::move(key), std::move(id));
  entry.width = 320;
  entry.height = 240;
  entry.fps = 10;
  return entry;
}

class SupervisorHarness : public ::testing::Test {
 protected:
  SupervisorHarness() {
    std::filesystem::create_directories(dir_.path() / "config");
    config_.cloud.supabase_url = "https://backend.invalid";
    config_.cloud.supabase_anon_key = "anon-key";
    config_.cloud.organization_id = "org-1";
    config_.cloud.hub_row_id = "hub-row-1";
    config_.lumetra.segments_dir = data_dir().string();
  }

  // The runtime's threads stop first; then the hub state and the Lumetra runtime, which hold handles
  // of its tasks, let go of them while its context (and its strand service) still exists. What the
  // tasks' frames hold goes with the runtime, before the members the frames may use.
  ~SupervisorHarness() override {
    runtime_.stop();
    runtime_.join();
    hub_.reset();
    main_.reset();
  }

  std::filesystem::path data_dir() const { return dir_.path() / "rec"; }

  // Builds the hub state from config_ and runs the supervisor's first cycle.
  void start() {
    hub_ = ws::create_hub_state(config_, hub::HubStateOptions{.clock = clock_});
    hub_->lumetra_runtime.set(main_);
    lumetra::SupervisorHooks hooks;
    hooks.start_recorder = starter_ ? starter_ : recorders_.starter();
    hooks.cloud_tick = cloud_ticks_.body();
    hooks.retrieval_tick = retrieval_ticks_.body();
    hooks.upsert_recorder_status = upsert_.upsert();
    hooks.sleep = driver_.sleep();
    hooks.release = release_;
    hooks.timing = timing_;
    runtime_.spawn(lumetra::run_lumetra_supervisor(hub_, std::move(hooks)));
    ASSERT_TRUE(driver_.wait_cycles(1));
  }

  void step(std::size_t count = 1) { driver_.step(count); }

  template <class T>
  T on(boost::asio::awaitable<T> task) {
    return helper_.block_on(std::move(task));
  }
  void on(boost::asio::awaitable<void> task) { helper_.block_on(std::move(task)); }

  // The cloud's view: the switch, the rows and the roster identity.
  void cloud(std::optional<bool> recording, std::vector<lumetra::PackCameraRow> rows) {
    if (recording) on(main_->set_cloud_recording_switch(*recording));
    on(main_->set_roster_rows(std::move(rows)));
  }
  void bind_roster(std::string org, std::string hub_row) {
    on(main_->set_roster_identity(lumetra::RosterIdentity{std::move(org), std::move(hub_row)}));
  }
  void change_config(const std::function<void(config::HubConfig&)>& change) {
    auto guard = helper_.block_on(hub_->config.write());
    change(*guard);
  }
  std::vector<lumetra::LumetraCameraStatus> camera_list() { return on(main_->lumetra_camera_list()); }
  lumetra::RecorderStatus status() { return on(main_->recorder_status()); }

  std::vector<std::string> lines(std::string_view level, std::string_view needle) const {
    std::vector<std::string> out;
    for (const std::string& message : log_.messages(level)) {
      if (message.find(needle) != std::string::npos) out.push_back(message);
    }
    return out;
  }

  ScopedEnv tz_{"TZ", "UTC"};
  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", nullptr};
  ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_.path() / "config").c_str()};
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<lumetra::LumetraRuntime> main_ = lumetra::LumetraRuntime::create(clock_);
  config::HubConfig config_;
  lumetra::ReleaseOptions release_;
  lumetra::RecorderStarter starter_;  // empty: the fake recorders
  lumetra::SupervisorTiming timing_;
  LogCapture log_{std::string("debug")};
  FakeRecorders recorders_;
  FakeTicks cloud_ticks_;
  FakeTicks retrieval_ticks_;
  FakeUpsert upsert_;
  CycleDriver driver_{clock_};
  std::shared_ptr<hub::HubState> hub_;
  runtime::TaskRuntime helper_{1, "test-helper"};
  // Last: its tasks end before what they use.
  runtime::TaskRuntime runtime_{2, "supervisor"};
};

// The supervisor over real recorders: Debian's ffmpeg records the configured cameras. Only the
// cycles are stepped; the recorders measure their children on the machine's clocks.
class RealRecorderHarness : public SupervisorHarness {
 protected:
  RealRecorderHarness() {
    // Short enough for a quick ring, long enough that a loaded machine writes proof of frames before
    // the recorder's frame gate (two segment lengths) gives up.
    config_.lumetra.segment_seconds = 10;
    starter_ = recorders_.recording(lumetra::spawn_lumetra_recorder);
    main_ = lumetra::LumetraRuntime::create(nullptr);
  }

  static bool have_ffmpeg() { return std::filesystem::exists(kFfmpeg); }

  // The runtime's capture child once it records; 0 when it does not within 60 s.
  std::uint32_t recording_pid(const std::shared_ptr<lumetra::LumetraRuntime>& runtime, std::uint32_t other_than = 0) {
    std::uint32_t pid = 0;
    eventually([&] {
      const lumetra::RecorderStatus status = on(runtime->recorder_status());
      const std::optional<std::uint32_t> child = on(runtime->recorder_pid());
      if (status.state != lumetra::RecorderState::kRecording || !child || *child == other_than) return false;
      pid = *child;
      return true;
    });
    return pid;
  }

  static constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
  ScopedEnv ffmpeg_{"QUILLORY_FFMPEG", kFfmpeg};
};

}  // namespace corvane::testing
