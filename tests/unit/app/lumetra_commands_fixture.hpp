#pragma once
// A hub with its Lumetra runtime and wake-ups, a saved config.toml sealed by a real key file under
// a private APPDATA, and the camera command family bound on a real router.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "app/commands/camera_host.hpp"
#include "app_test_support.hpp"
#include "core/base/clock.hpp"
#include "core/base/toml_codec.hpp"
#include "core/config/hub_config.hpp"
#include "core/hub/lumetra_state.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/platform/sealer.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::app::testing {

class LumetraCommandsTest : public ::testing::Test {
 protected:
  void start(config::HubConfig config = {}, LumetraCommandDeps deps = {}) {
    router_.reset();
    state_.hub = saved_hub_state(std::move(config), {}, sealer_);
    state_.hub->lumetra.set(std::make_shared<lumetra::LumetraState>());
    runtime_ = lumetra::LumetraRuntime::create(clock_);
    state_.hub->lumetra_runtime.set(runtime_);
    router_ = std::make_unique<CommandRouter>(state_);
    bind_lumetra_commands(*router_, std::move(deps));
  }

  nlohmann::json call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    ReplyBox box;
    EXPECT_TRUE(router_->route(name, std::move(args), box.reply())) << name;
    return box.wait_json();
  }

  std::filesystem::path folder() const { return dir_.path() / "QuilloryHub"; }
  std::filesystem::path config_file() const { return folder() / "config.toml"; }
  std::string config_bytes() const { return corvane::testing::read_file(config_file()); }
  config::HubConfig live() const { return *state_.hub->config.read_blocking(); }
  config::HubConfig saved() const {
    auto read = codec::read_toml<config::HubConfig>(config_bytes(), sealer_.get());
    EXPECT_TRUE(read) << (read ? "" : read.error().text);
    return read ? *read : config::HubConfig{};
  }

  corvane::testing::TempDir dir_;
  corvane::testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::shared_ptr<const codec::Sealer> sealer_ =
      std::make_shared<platform::SecretSealer>(dir_.path() / "keys" / "secret.key");
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<lumetra::LumetraRuntime> runtime_;
  ManagedState state_;
  std::unique_ptr<CommandRouter> router_;
};

}  // namespace corvane::app::testing
