#pragma once
// The Lumetra actions' set-up: a hub with the program's parts and the Lumetra actions, served on a
// loopback port to a page holding a binding token; capture devices listed through a stand-in ffmpeg
// and a fake sysfs tree; JPEG pictures made and decoded with turbojpeg.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <turbojpeg.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/feature_wiring.hpp"
#include "core/base/clock.hpp"
#include "core/base/instant.hpp"
#include "core/config/config_store.hpp"
#include "core/env/ffmpeg_locate.hpp"
#include "core/lumetra/api_actions.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "tests/fakes/fake_ffmpeg.hpp"
#include "tests/fakes/fake_v4l2_sysfs.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/unit/ws/hub_actions_fixture.hpp"

namespace corvane::testing {

inline constexpr const char* kPageToken = "page-token-1";
inline constexpr const char* kWebcamPort = "pci0000:00/0000:00:1d.0/usb2/2-1";
inline constexpr const char* kWebcamKey = "v4l-usb:vid_046d&pid_082d#A1B2C3D4";
inline constexpr const char* kListing =
    "Auto-detected sources for video4linux2,v4l2:\n"
    "* /dev/video0 [HD Pro Webcam C920] (video)\n"
    "  /dev/video4 [Dummy video device (0x0000)] (video)\n";

inline WallTime utc(const char* text) { return parse_rfc3339(text).value(); }

inline config::RtspSecretEntry secret(std::string id, std::string user, std::string password) {
  return config::RtspSecretEntry{std::move(id), std::move(user), SecretText(std::move(password))};
}

// A small real JPEG (turbojpeg), `width` x 8 pixels.
inline std::string make_jpeg(int width) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * 8 * 3, 0x80);
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int status = tjCompress2(handle, rgb.data(), width, 0, 8, TJPF_RGB, &out, &size, TJSAMP_444, 90, 0);
  std::string bytes = status == 0 ? std::string(reinterpret_cast<const char*>(out), size) : std::string();
  tjFree(out);
  tjDestroy(handle);
  return bytes;
}

// The picture's width when the bytes decode as a JPEG.
inline std::optional<int> jpeg_width(const std::string& jpeg) {
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  int status = tjDecompressHeader3(handle, data, jpeg.size(), &width, &height, &subsampling, &colorspace);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(std::max(width, 1) * std::max(height, 1) * 3));
  if (status == 0) status = tjDecompress2(handle, data, jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0);
  tjDestroy(handle);
  return status == 0 ? std::optional<int>(width) : std::nullopt;
}

class LumetraActionsTest : public HubActionsTest {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    sysfs_.add_usb_node("video0", kWebcamPort, 0, "046D", "082D", "A1B2C3D4");
    sysfs_.add_virtual_node("video4", 0);
    ffmpeg_.set_output(kListing);
  }
  // The server and the hub's tasks end before this fixture's members go: the stand-in ffmpeg's
  // variable is restored with setenv, which no other thread may race with a getenv.
  void TearDown() override {
    page_.reset();
    server_.reset();
    runtime_.reset();
    state_.reset();
  }

  static config::HubConfig lumetra_config() {
    config::HubConfig config = base_config();
    config.lumetra.camera_id = "cam-1";
    config.lumetra_rtsp_secrets = {secret("cam-1", "desk-user", "desk-pass")};
    config.lumetra.inference_mode = " EDGE ";
    config.lumetra.inference_endpoint = "http://10.0.0.2:9000";
    config.camera_identity_map = {
        {"/dev/video0", "", "HD Pro Webcam C920", "map:webcam", std::string("depth")},
        {"/dev/video4", "", "Dummy video device (0x0000)", "map:dummy", std::string("depth")},
    };
    return config;
  }

  // The hub on hub_clock_ with the program's parts (the main runtime and the playback close
  // hook) and the Lumetra actions, a page binding holding kPageToken, served on a free port.
  void start_lumetra(config::HubConfig config, lumetra::PlayLumetraSegment play = {}) {
    ASSERT_TRUE(config::save_config(config, sealer_.get()));
    state_ = ws::create_hub_state(std::move(config), hub::HubStateOptions{.clock = hub_clock_, .sealer = sealer_});
    const ws::WsHooks hooks = app::set_hub_parts(*state_, ws::WsHooks{});
    runtime_ = state_->lumetra_runtime.get();
    ASSERT_TRUE(runtime_);
    lumetra::LumetraActionDeps deps;
    if (play) deps.play_lumetra_segment = std::move(play);
    deps.device_listing.sysfs_root = sysfs_.root();
    ASSERT_TRUE(lumetra::register_lumetra_actions(*state_, std::move(deps)));
    seed_entry("row-1", kPageOrigin, kPageToken);
    server_.emplace(state_, ws::WsServerOptions{.port = 0, .hooks = hooks});
    port_ = server_->port();
    ASSERT_NE(port_, 0);
    page_ = client();
  }

  // One request with the page's token; the reply's text.
  std::string ask_text(const std::string& action, json params = json::object(), TestClient* on = nullptr) {
    json request{{"id", "q"}, {"action", action}, {"params", std::move(params)}, {"token", kPageToken}};
    TestClient& to = on ? *on : *page_;
    to.send(request.dump());
    return to.read();
  }
  json ask(const std::string& action, json params = json::object(), TestClient* on = nullptr) {
    const std::string text = ask_text(action, std::move(params), on);
    return text.empty() ? json(nullptr) : json::parse(text);
  }
  static json error_of(const json& reply) {
    if (!reply.is_object() || reply.value("ok", true)) return json{{"unexpected", reply}};
    return reply["error"];
  }
  static json bad_request(const std::string& message) { return json{{"code", "BAD_REQUEST"}, {"message", message}}; }

  void set_config(const std::function<void(config::HubConfig&)>& change) {
    auto config = state_->config.write_blocking();
    change(*config);
  }
  config::HubConfig live_config() { return *state_->config.read_blocking(); }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(utc("2026-03-01T08:00:00.250Z"));
  // The hub's clocks: the test clock, or null for the machine's.
  std::shared_ptr<const Clock> hub_clock_ = clock_;
  FakeFfmpeg ffmpeg_{dir_.path() / "bin" / "ffmpeg"};
  ScopedEnv use_fake_{env::kFfmpegOverrideVariable, ffmpeg_.path().c_str()};
  FakeV4l2Sysfs sysfs_{dir_.path() / "sys"};
  std::shared_ptr<lumetra::LumetraRuntime> runtime_;
  std::unique_ptr<TestClient> page_;
};

}  // namespace corvane::testing
