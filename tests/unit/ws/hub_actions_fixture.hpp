#pragma once
// A hub with the binding actions registered, served on a loopback port, and the fake cloud's hub
// API on demand: the set-up of the pairing completion, binding and NVR action tests.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/base/toml_codec.hpp"
#include "core/config/config_store.hpp"
#include "core/config/hub_config.hpp"
#include "core/hub/hub_state.hpp"
#include "core/platform/sealer.hpp"
#include "core/station/hub_api_client.hpp"
#include "core/ws/actions/hub_binding_actions.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/tokens.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/ws/ws_server_peers.hpp"

namespace corvane::testing {

inline constexpr const char* kTestSalt = "00112233445566778899aabbccddeeff";
inline constexpr const char* kPageOrigin = "https://app.quillory.com";

class HubActionsTest : public ::testing::Test {
 protected:
  static config::HubConfig base_config() {
    config::HubConfig config;
    config.hub.token_salt = kTestSalt;
    config.hub.pairing_code = "234567";
    config.hub.hub_id = "11111111-2222-4333-8444-555555555555";
    return config;
  }

  // Builds the state (with `config`), lets `prepare` seed it, then serves it.
  void start(config::HubConfig config = base_config()) {
    hub::HubStateOptions options;
    options.sealer = sealer_;
    state_ = ws::create_hub_state(std::move(config), options);
    ASSERT_TRUE(ws::register_hub_actions(*state_, station::make_hub_api_client()));
  }
  void serve(ws::WsServerOptions options = {}) {
    options.port = 0;
    server_.emplace(state_, std::move(options));
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  FakeCloud& cloud() {
    if (!cloud_) cloud_ = std::make_unique<FakeCloud>();
    return *cloud_;
  }
  std::string cloud_base() { return cloud().plain_base_url(); }

  std::unique_ptr<TestClient> client(std::optional<std::string> origin = std::string(kPageOrigin)) {
    return std::make_unique<TestClient>(port_, std::move(origin));
  }

  // One request, its reply as JSON.
  static nlohmann::json call(TestClient& client, const std::string& action, const nlohmann::json& params,
                             std::optional<std::string> token = std::nullopt) {
    nlohmann::json request{{"id", "r1"}, {"action", action}, {"params", params}};
    if (token) request["token"] = *token;
    client.send(request.dump());
    const std::string text = client.read();
    if (text.empty()) return nullptr;
    return nlohmann::json::parse(text);
  }

  // An entry of `origin` with a local token, in the live roster (not saved).
  ws::BindingEntry seed_entry(const std::string& row_id, const std::string& origin, const std::string& token,
                              ws::BindingState state = ws::BindingState::kActive) {
    ws::BindingEntry entry;
    entry.local_key = "tmp_" + row_id;
    entry.hub_row_id = row_id;
    entry.origin = origin;
    entry.brand = "quillory";
    entry.org_id = "org-" + row_id;
    entry.org_name = "Org " + row_id;
    entry.local_token_hash = ws::hash_token(kTestSalt, token);
    entry.device_token_hash = std::string(64, 'd');
    entry.api_base = cloud_base();
    entry.state = state;
    entry.bound_at = parse_rfc3339("2025-03-04T05:06:07.250Z").value();
    auto file = state_->roster().file().write_blocking();
    file->entries.push_back(entry);
    return entry;
  }

  std::filesystem::path config_file() const { return dir_.path() / "QuilloryHub" / "config.toml"; }
  std::filesystem::path bindings_file() const { return dir_.path() / "QuilloryHub" / "bindings.toml"; }

  // config.toml as written.
  config::HubConfig saved_config() const {
    auto read = codec::read_toml<config::HubConfig>(read_file(config_file()), sealer_.get());
    EXPECT_TRUE(read) << (read ? "" : read.error().text);
    return read ? *read : config::HubConfig{};
  }

  std::optional<ws::BindingEntry> live_entry(const std::string& key) {
    auto file = state_->roster().file().read_blocking();
    const ws::BindingEntry* entry = ws::find_binding_index(*file, key);
    return entry ? std::optional<ws::BindingEntry>(*entry) : std::nullopt;
  }

  // The log text written since `from` (a size of an earlier text()).
  std::string log_since(std::size_t from) const {
    const std::string text = log_.text();
    return from < text.size() ? text.substr(from) : std::string();
  }

  // Hub API requests the fake saw on this path.
  nlohmann::json cloud_requests(const std::string& path) { return cloud().log({{"kind", "http"}, {"path", path}}); }

  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::shared_ptr<const codec::Sealer> sealer_ =
      std::make_shared<platform::SecretSealer>(dir_.path() / "keys" / "secret.key");
  // Before the server, so that no server thread logs while the pipeline goes away.
  LogCapture log_;
  std::unique_ptr<FakeCloud> cloud_;
  std::shared_ptr<hub::HubState> state_;
  std::uint16_t port_ = 0;
  std::optional<ServerRun> server_;
};

}  // namespace corvane::testing
