// The station's point-cloud preview through the window's command router, with the fake measuring
// helper capturing the cloud.
#include <ctime>
#include <filesystem>
#include <limits>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "app/commands/base_commands.hpp"
#include "app_test_support.hpp"
#include "core/base/base64.hpp"
#include "core/config/hub_config.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/sidecar/fake_sidecar.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FakeSidecar;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using nlohmann::json;
using testing::ReplyBox;

constexpr const char* kSparse = "点云太稀疏，画不出预览——请确认物品已放进测量区";

// Ten points spread in x and y.
json spread_points(int count) {
  json points = json::array();
  for (int i = 0; i < count; ++i) points.push_back({i * 0.1, (i % 3) * 0.2, i * 0.01});
  return points;
}

struct JpegSize {
  int width = 0;
  int height = 0;
};

JpegSize jpeg_size(const std::string& b64) {
  auto bytes = base64_decode(b64);
  if (!bytes) return {};
  tjhandle handle = tjInitDecompress();
  JpegSize size;
  int subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(bytes->data()),
                          static_cast<unsigned long>(bytes->size()), &size.width, &size.height, &subsampling,
                          &colorspace) != 0) {
    size = {};
  }
  tjDestroy(handle);
  return size;
}

class DimensioningPreview : public ::testing::Test {
 protected:
  DimensioningPreview() {
    config::HubConfig config;
    config.dimensioning.enabled = true;
    config.dimensioning.python = corvane::testing::kPython;
    config.dimensioning.sidecar_dir = fake_.folder().string();
    state_.hub = ws::create_hub_state(config);
    router_ = std::make_unique<CommandRouter>(state_);
    bind_base_commands(*router_);
  }

  // The answer as sent to the page, or the rejection text.
  std::string preview() {
    ReplyBox box;
    EXPECT_TRUE(router_->route("cmd_dimensioning_preview", json::object(), box.reply()));
    auto answer = box.wait();
    return answer ? *answer : answer.error().text;
  }
  fs::path captures() const { return dir_.path() / "appdata" / "QuilloryHub" / "dimensioning-captures"; }

  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").c_str()};
  FakeSidecar fake_{dir_.path() / "helper"};
  ManagedState state_;
  std::unique_ptr<CommandRouter> router_;
};

TEST_F(DimensioningPreview, CapturedCloudBecomesAPictureWithItsCountAndSource) {
  json with_nan = spread_points(10);
  with_nan.push_back({nullptr, 1, 1});
  with_nan.push_back({0.5, 0.5, nullptr});
  struct Case {
    const char* name;
    json points;
    json reply;
    std::size_t count;
    bool simulated;
  };
  const Case cases[] = {
      {"ten points", spread_points(10), {{"ok", true}}, 10, false},
      {"rows with NaN are not counted", with_nan, {{"ok", true}}, 10, false},
      {"simulated capture", spread_points(12), {{"ok", true}, {"simulated", true}}, 12, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.always({{"capture_file", c.points}, {"stdout", {c.reply}}});
    const std::string text = preview();
    ASSERT_TRUE(text.starts_with("{\"jpeg_b64\":\"")) << text.substr(0, 200);
    const json answer = json::parse(text);
    EXPECT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer["point_count"], c.count);
    EXPECT_EQ(answer["simulated"], c.simulated);
    const JpegSize size = jpeg_size(answer["jpeg_b64"].get<std::string>());
    EXPECT_EQ(size.width, 320);
    EXPECT_EQ(size.height, 320);
  }
  EXPECT_EQ(fake_.calls().front()["args"][0], "capture");
}

TEST_F(DimensioningPreview, FailuresAreTheirTexts) {
  fs::create_directories(captures());
  json line = json::array();
  for (int i = 0; i < 10; ++i) line.push_back({0.5, i * 0.1, 0});  // one x value only
  struct Case {
    const char* name;
    json step;
    std::string expected;
  };
  const Case cases[] = {
      {"nine points", {{"capture_file", spread_points(9)}, {"stdout", {json{{"ok", true}}}}}, kSparse},
      {"no extent in x", {{"capture_file", line}, {"stdout", {json{{"ok", true}}}}}, kSparse},
      {"header and no rows", {{"capture_file", json::array()}, {"stdout", {json{{"ok", true}}}}}, kSparse},
      {"not a cloud", {{"capture_file", "garbage"}, {"stdout", {json{{"ok", true}}}}}, "点云文件不是 .npy 格式"},
      {"no file", {{"stdout", {json{{"ok", true}}}}}, "采集未产出点云文件：请检查摄像头连接后重试"},
      {"helper error", {{"stdout", {json{{"error", "相机离线"}}}}, {"exit", 2}}, "量方计算失败：相机离线"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.always(c.step);
    EXPECT_EQ(preview(), c.expected);
  }
}

TEST_F(DimensioningPreview, CaptureGoneBeforeTheReadIsTheReadFailure) {
  // Sixteen newer clouds in the folder: the pruning after the capture removes the new file itself,
  // whose time the helper set far back.
  fs::create_directories(captures());
  for (int i = 0; i < 16; ++i)
    corvane::testing::write_file(captures() / ("cap-newer-" + std::to_string(i) + ".npy"), "");
  fake_.always({{"capture_file", spread_points(10)}, {"capture_mtime", 1000}, {"stdout", {json{{"ok", true}}}}});
  EXPECT_EQ(preview(), "读取采集点云失败：No such file or directory");
}

TEST_F(DimensioningPreview, DisabledStationRunsNoHelper) {
  state_.hub->config.write_blocking()->dimensioning.enabled = false;
  EXPECT_EQ(preview(), "量方工位未启用（dimensioning.enabled=false），请先在工位设置里启用");
  EXPECT_TRUE(fake_.calls().empty());
}

}  // namespace
}  // namespace corvane::app
