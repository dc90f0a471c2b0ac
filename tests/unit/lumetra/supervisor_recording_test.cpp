// The supervisor over real recorders: three lavfi cameras recorded by Debian's ffmpeg. Every check
// awaits the state it needs; the supervisor's cycles are stepped by the test.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/secret_text.hpp"
#include "core/lumetra/recorder/recording_gate.hpp"
#include "core/lumetra/supervisor.hpp"
#include "tests/support/eventually.hpp"
#include "tests/unit/lumetra/supervisor_harness.hpp"

namespace corvane::lumetra {
namespace {

namespace fs = std::filesystem;
using testing::camera_row;
using testing::process_gone;
using testing::small_camera;

// The first configured camera is the primary and records in main_; the others are children with
// runtimes of their own. Only camera B has a secret, so changing that entry can affect no other
// recorder.
class SupervisorRealRecorders : public testing::RealRecorderHarness {
 protected:
  SupervisorRealRecorders() {
    config_.lumetra.cameras = {small_camera("cam-1", "A"), small_camera("cam-2", "B"), small_camera("cam-3", "C")};
    config_.lumetra_rtsp_secrets = {config::RtspSecretEntry{"B", "viewer", SecretText("first")}};
    rows_ = {camera_row("A", true, "st-1"), camera_row("B", true, "st-2"), camera_row("C", true, "st-3")};
  }

  // Counts stop lines by their exact reason. The needle starts at ctx= and ends with the
  // full-width bracket, so gate_off matches neither child_gate_off nor a longer reason that begins
  // the same way.
  std::size_t stops(std::string_view reason) { return lines("INFO", fmt::format("ctx={}）", reason)).size(); }

  std::vector<PackCameraRow> rows_;
};

TEST_F(SupervisorRealRecorders, RecordsStopsAndRestartsOnlyWhatChanged) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
  cloud(true, rows_);
  bind_roster("org-1", "hub-row-1");
  start();
  ASSERT_EQ(recorders_.count(), 3u);
  // Recorders start in configuration order, so start 1 is camera B and start 2 is camera C. The
  // runtime pointers stay valid across restarts, which reuse them.
  const auto cam_b = recorders_.at(1).runtime;
  const auto cam_c = recorders_.at(2).runtime;
  std::uint32_t pid_a = recording_pid(main_);
  std::uint32_t pid_b = recording_pid(cam_b);
  const std::uint32_t pid_c = recording_pid(cam_c);
  ASSERT_NE(pid_a, 0u);
  ASSERT_NE(pid_b, 0u);
  ASSERT_NE(pid_c, 0u);
  // The first cycle ended before the recorders were seen recording, so another cycle runs before
  // the camera list is read.
  step();
  for (const LumetraCameraStatus& camera : camera_list()) {
    EXPECT_EQ(camera.state, "recording") << camera.local_key;
    EXPECT_EQ(camera.reason, "ok") << camera.local_key;
  }

  // A new secret for camera 2 restarts only it.
  change_config([](config::HubConfig& c) { c.lumetra_rtsp_secrets[0].password = SecretText("second"); });
  step();
  ASSERT_EQ(recorders_.count(), 4u);
  EXPECT_EQ(recorders_.at(3).runtime, cam_b);
  EXPECT_EQ(stops("child_restart"), 1u);
  EXPECT_TRUE(process_gone(pid_b));
  // Passing the old pid makes the wait accept only a different child, so a leftover reading of the
  // stopped process cannot pass for the restart.
  pid_b = recording_pid(cam_b, pid_b);
  ASSERT_NE(pid_b, 0u);

  // A higher live generation of camera 1 restarts only the primary.
  on([](LumetraRuntime& rt) -> boost::asio::awaitable<void> {
    // The write guard ends with this coroutine, before the next step, so the supervisor can read
    // the generations.
    auto forks = co_await rt.live_forks()->write();
    forks->generations["A"] = 1;
  }(*main_));
  step();
  // Three first starts, one for the secret and one for the generation make five.
  ASSERT_EQ(recorders_.count(), 5u);
  EXPECT_EQ(recorders_.at(4).runtime, main_);
  EXPECT_EQ(stops("fingerprint_restart"), 1u);
  EXPECT_TRUE(process_gone(pid_a));
  pid_a = recording_pid(main_, pid_a);
  ASSERT_NE(pid_a, 0u);

  // Removing the third camera stops it alone.
  change_config([](config::HubConfig& c) { c.lumetra.cameras.pop_back(); });
  step();
  EXPECT_EQ(stops("child_gone"), 1u);
  EXPECT_TRUE(process_gone(pid_c));
  EXPECT_EQ(recorders_.count(), 5u);
  // The two cameras still configured must keep the very processes found after their restarts.
  EXPECT_TRUE(fs::exists(fs::path("/proc") / std::to_string(pid_a)));
  EXPECT_TRUE(fs::exists(fs::path("/proc") / std::to_string(pid_b)));

  // The switch turned off stops the rest and sweeps.
  cloud(false, rows_);
  step();
  // Only A and B are left to stop, so there is one line for the primary and one for a child; C was
  // stopped earlier and is not stopped again.
  EXPECT_EQ(stops("gate_off"), 1u);
  EXPECT_EQ(stops("child_gate_off"), 1u);
  EXPECT_TRUE(process_gone(pid_a));
  EXPECT_TRUE(process_gone(pid_b));
  EXPECT_EQ(status().state, RecorderState::kStopped);
  EXPECT_EQ(status().detail, kCloudDisabledText);
  EXPECT_EQ(lines("INFO", "停机收尾删除").size(), 1u);
  // An empty release failure means the stop left no debt for later cycles to pursue.
  EXPECT_EQ(on(main_->release_failure()), std::nullopt);
  EXPECT_EQ(on(cam_b->release_failure()), std::nullopt);
  EXPECT_EQ(recorders_.count(), 5u);
}

}  // namespace
}  // namespace corvane::lumetra
