#pragma once
// Shared set-up of the calibration and dual-camera tests: the measuring set-up (fake cloud, fake
// helper, private configuration folder, test clock), a hub state that can save config.toml (a
// sealer of its own), point-cloud files, and readers of what a run leaves behind: the live and the
// saved configuration, the calibration log, the helper's calls and the calibration facts posted.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/toml_codec.hpp"
#include "core/config/config_store.hpp"
#include "core/platform/sealer.hpp"
#include "tests/support/config_files.hpp"
#include "tests/unit/dimensioning/measure_fixture.hpp"

namespace corvane::dimensioning::test {

inline constexpr const char* kCalibrations = "/api/dim/calibrations";

using MethodHandlerFn = boost::asio::awaitable<ws::WsReply> (*)(std::shared_ptr<hub::HubState>, ws::WsRequest);

class CalibrationTest : public MeasureTest {
 protected:
  void SetUp() override {
    const json acknowledged = {{"json", {{"ok", true}, {"data", {{"results", {json::object(), json::object()}}}}}}};
    const json accepted = {{"json", {{"ok", true}, {"data", {{"id", "row-1"}}}}}};
    route("POST", kCalibrations, json::array({acknowledged}));
    route("POST", kMeasurements, json::array({accepted}));
  }

  // The measuring station with a device id, so its calibration facts are reported.
  config::HubConfig calibrating_config() const {
    config::HubConfig config = measuring_config();
    config.dimensioning.device_id = "dev-a";
    return config;
  }

  // A hub state over `config` that saves through its own sealer; the file starts as `config`.
  std::shared_ptr<hub::HubState> start(const config::HubConfig& config) {
    state_ = ws::create_hub_state(config, hub::HubStateOptions{.clock = clock_, .sealer = sealer_});
    EXPECT_TRUE(config::save_config(config, sealer_.get()));
    return state_;
  }

  ws::WsReply call(MethodHandlerFn handler, std::optional<json> params) {
    ws::WsRequest request{.id = "c-1", .action = "dimensioning.x", .token = std::nullopt, .params = std::move(params)};
    return run(handler(state_, std::move(request)));
  }

  static std::string error_of(const ws::WsReply& reply) {
    if (reply.ok || !reply.error) return "(ok)";
    EXPECT_EQ(reply.error->code, ws::ErrorCode::kBadRequest);
    return reply.error->message;
  }

  config::DimensioningSection live() const { return state_->config.read_blocking()->dimensioning; }
  config::DimensioningSection saved() const {
    auto read = config::read_hub_config_toml(corvane::testing::read_file(config_file()), sealer_.get());
    EXPECT_TRUE(read) << (read ? "" : read.error().text);
    return read ? read->dimensioning : config::DimensioningSection{};
  }
  std::filesystem::path config_file() const { return folder() / "config.toml"; }

  std::vector<json> log_rows() const {
    std::vector<json> rows;
    const auto path = folder() / "dimensioning-calibration-log.jsonl";
    if (!std::filesystem::exists(path)) return rows;
    for (const auto line : dim::split_jsonl(corvane::testing::read_file(path))) rows.push_back(json::parse(line));
    return rows;
  }
  std::string log_text() const {
    const auto path = folder() / "dimensioning-calibration-log.jsonl";
    return std::filesystem::exists(path) ? corvane::testing::read_file(path) : std::string();
  }

  // A point-cloud file of the test that passes the path check.
  std::string cloud(const std::string& name) const {
    const auto path = home_.path() / (name + ".npy");
    if (!std::filesystem::exists(path)) corvane::testing::write_file(path, "npy");
    return path.string();
  }

  // Forgets the helper's calls, so its scenario starts again at each sub-command's first step.
  void reset_calls() const { std::filesystem::remove(sidecar_.folder() / "calls.jsonl"); }

  std::vector<std::string> subs() const {
    std::vector<std::string> out;
    for (const json& call : sidecar_.calls()) out.push_back(call["sub"].get<std::string>());
    return out;
  }
  std::vector<std::string> args_of(std::size_t index) const {
    return sidecar_.calls().at(index)["args"].get<std::vector<std::string>>();
  }
  // The value after `option` in a helper call's arguments ("" when absent).
  static std::string option(const std::vector<std::string>& args, const std::string& name) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == name) return args[i + 1];
    }
    return {};
  }

  // Waits for the report of the calibration facts that a saved run starts.
  json wait_for_report() const {
    const json seen = cloud_.wait_log({{"kind", "http"}, {"method", "POST"}, {"path", kCalibrations}});
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? json() : json::parse(seen[0]["body"].get<std::string>());
  }

  std::shared_ptr<const codec::Sealer> sealer_ =
      std::make_shared<platform::SecretSealer>(helper_dir_.path() / "keys" / "secret.key");
  std::shared_ptr<hub::HubState> state_;
};

}  // namespace corvane::dimensioning::test
