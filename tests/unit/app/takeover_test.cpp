#include "app/commands/takeover.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/command_router.hpp"
#include "app/commands/base_commands.hpp"
#include "app_test_support.hpp"
#include "core/config/hub_config.hpp"
#include "core/platform/port_owner.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/server_status.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::app {
namespace {

using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using namespace std::chrono_literals;

class Takeover : public ::testing::Test {
 protected:
  // socat listening on the port, run from a copy named `name`; returns once it holds the port.
  platform::Child listener(const std::string& name) {
    const auto exe = dir_.path() / name;
    std::filesystem::copy_file("/usr/bin/socat", exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    platform::Command command;
    command.program = exe.string();
    command.args = {"TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:/bin/cat"};
    auto child = platform::spawn(command);
    EXPECT_TRUE(child.has_value());
    EXPECT_TRUE(corvane::testing::eventually([&] { return platform::tcp_port_owner(port_).pid.has_value(); }))
        << name << " never listened on " << port_;
    return std::move(*child);
  }
  Result<Json> takeover() { return runtime_.block_on(cmd_force_takeover_port(hub_, PortWait{100ms, 10})); }

  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").c_str()};
  // Below the ephemeral range and held for this process: no connection or server takes it before socat.
  std::uint16_t port_ = corvane::testing::free_port();
  ScopedEnv port_env_{"CORVANE_WS_PORT", std::to_string(port_).c_str()};
  std::shared_ptr<hub::HubState> hub_ = ws::create_hub_state(config::HubConfig{});
  runtime::TaskRuntime runtime_{2};
};

TEST_F(Takeover, EndsAnOldOwnInstanceAndRestartsTheService) {
  platform::Child old = listener("quillory_corvane");
  const auto pid = static_cast<std::uint32_t>(old.pid());
  auto result = takeover();
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(result->dump(), R"({"ok":true})");
  auto status = old.wait_for(10s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGKILL);

  const auto record = hub_->server().get_port_takeover();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->kind, ws::PortOwnerKind::kOwnLegacy);
  EXPECT_EQ(record->pid, pid);
  EXPECT_EQ(record->name, "quillory_corvane");
  EXPECT_TRUE(
      corvane::testing::eventually([&] { return hub_->server().current_ws_state() == ws::WsServerState::kRunning; }));
}

TEST_F(Takeover, LeavesAForeignProgramAlone) {
  platform::Child other = listener("socat");
  auto result = takeover();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "占用端口的不是自家旧版 Corvane（定性 foreign_named），不能强制结束");
  EXPECT_EQ(result.error().code, "takeover_not_own_program");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(other.running());
  EXPECT_FALSE(hub_->server().get_port_takeover().has_value());
}

TEST_F(Takeover, NobodyOnThePortIsUnknown) {
  auto result = takeover();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "占用端口的不是自家旧版 Corvane（定性 unknown），不能强制结束");
  EXPECT_EQ(result.error().code, "takeover_not_own_program");
  EXPECT_EQ(hub_->server().current_ws_state(), ws::WsServerState::kStarting);
}

TEST_F(Takeover, RunningServiceIsLeftAsItIsThroughTheRouter) {
  platform::Child old = listener("quillory_corvane");
  hub_->server().set_ws_state(ws::WsServerState::kRunning);
  ManagedState state;
  state.hub = hub_;
  CommandRouter router(state);
  bind_base_commands(router);
  testing::ReplyBox box;
  ASSERT_TRUE(router.route("cmd_force_takeover_port", nlohmann::json::object(), box.reply()));
  auto answer = box.wait();
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  EXPECT_EQ(*answer, R"({"ok":true,"alreadyRunning":true})");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(old.running());
  EXPECT_FALSE(hub_->server().get_port_takeover().has_value());
}

TEST(StartupModeCommand, AnswersTheProbeRecordInItsKeyOrder) {
  ManagedState state;
  auto mode = std::make_shared<ws::StartupMode>();
  mode->mode = "yielded";
  mode->peer_class = "own_hub";
  mode->probe_attempts = 2;
  state.startup_mode = mode;
  CommandRouter router(state);
  bind_base_commands(router);
  testing::ReplyBox box;
  ASSERT_TRUE(router.route("cmd_get_startup_mode", nlohmann::json::object(), box.reply()));
  auto answer = box.wait();
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  EXPECT_EQ(*answer, *ws::startup_mode_json(*mode));
  EXPECT_TRUE(answer->starts_with(R"({"mode":"yielded","class":"own_hub")")) << *answer;

  CommandRouter bare{ManagedState{}};
  bind_base_commands(bare);
  testing::ReplyBox missing;
  ASSERT_TRUE(bare.route("cmd_get_startup_mode", nlohmann::json::object(), missing.reply()));
  auto error = missing.wait();
  ASSERT_FALSE(error.has_value());
  EXPECT_NE(error.error().text.find("StartupMode"), std::string::npos);
}

}  // namespace
}  // namespace corvane::app
