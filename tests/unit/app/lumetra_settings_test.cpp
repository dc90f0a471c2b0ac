// The camera card's configuration commands through the router: the checks and their order, what
// the section and config.toml keep, the credential lists, and the storage recommendation over a
// real folder.
#include "app/commands/lumetra_settings.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config/camera_secrets.hpp"
#include "core/env/system_facts.hpp"
#include "lumetra_commands_fixture.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane::app {
namespace {

using corvane::testing::LogCapture;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kSetUnregistered =
    "这台电脑还没有对齐云端登记的相机：请先在 WMS 打包台把相机登记到这台电脑，稍等片刻再回来填凭证";
constexpr std::string_view kClearUnregistered = "这台电脑还没有对齐云端登记的相机，没有可清除的凭证";
constexpr std::string_view kNoPassword = "还没有填写摄像头密码，凭证未保存";
constexpr std::string_view kNothingConfigured = "本机没有已配置的摄像头";

json error(std::string_view text) { return json{{"error", text}}; }

json settings(json changes = json::object()) {
  json args{{"enabled", true}, {"sourceType", "uvc"}, {"device", "/dev/video0"},
            {"ringHours", 72}, {"diskCapGb", 100},    {"width", 1920},
            {"height", 1080},  {"fps", 25},           {"captureAuto", false}};
  args.update(changes);
  return args;
}

std::vector<std::string> camera_ids(const std::vector<config::RtspSecretEntry>& list) {
  std::vector<std::string> ids;
  for (const auto& entry : list) ids.push_back(entry.camera_id);
  return ids;
}

class LumetraSettings : public testing::LumetraCommandsTest {};

TEST_F(LumetraSettings, ChecksRunInOrderAndRefusalsChangeNothing) {
  config::HubConfig config;
  config.lumetra.enabled = true;
  start(config);
  const std::string before = config_bytes();
  const config::HubConfig live_before = live();
  const struct {
    const char* name;
    json changes;
    std::string_view error;
  } cases[] = {
      {"width too small", {{"width", 159}}, "分辨率要在 160 到 7680 之间"},
      {"width too large", {{"width", 7681}}, "分辨率要在 160 到 7680 之间"},
      {"height too small", {{"height", 100}}, "分辨率要在 160 到 7680 之间"},
      {"fps 0", {{"fps", 0}}, "帧率要在 1 到 120 之间"},
      {"fps 121", {{"fps", 121}}, "帧率要在 1 到 120 之间"},
      {"hours 0", {{"ringHours", 0}}, "保留时长要在 1 小时到 1 年之间"},
      {"hours past a year", {{"ringHours", 8761}}, "保留时长要在 1 小时到 1 年之间"},
      {"negative hours", {{"ringHours", -1}}, "保留时长要在 1 小时到 1 年之间"},
      {"cap 0", {{"diskCapGb", 0}}, "容量上限要在 1 GB 到 1048576 GB 之间"},
      {"cap too large", {{"diskCapGb", 1048577}}, "容量上限要在 1 GB 到 1048576 GB 之间"},
      {"bad width before bad hours", {{"width", 0}, {"ringHours", 0}}, "分辨率要在 160 到 7680 之间"},
      {"bad fps before bad cap", {{"fps", 0}, {"diskCapGb", 0}}, "帧率要在 1 到 120 之间"},
      {"bad cap before bad type", {{"diskCapGb", 0}, {"sourceType", ""}}, "容量上限要在 1 GB 到 1048576 GB 之间"},
      {"http address",
       {{"sourceType", "rtsp"}, {"device", "http://cam"}},
       "网络摄像头要填 rtsp:// 开头的地址，或改选本机摄像头"},
      {"login in the address",
       {{"sourceType", "rtsp"}, {"device", "rtsp://u:p@cam/x"}},
       "地址里不要带账号密码：账号密码请填到下方凭证栏，只存这台电脑的保险库"},
      {"masked login in the address",
       {{"sourceType", "rtsp"}, {"device", "rtsp://***@cam/x"}},
       "地址里不要带账号密码：账号密码请填到下方凭证栏，只存这台电脑的保险库"},
      {"empty type", {{"sourceType", ""}}, "相机类型不支持：请选择本机摄像头或网络摄像头"},
      {"other type", {{"sourceType", "usb"}}, "相机类型不支持：请选择本机摄像头或网络摄像头"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("cmd_save_lumetra_settings", settings(c.changes)), error(c.error)) << c.name;
  }
  EXPECT_EQ(config_bytes(), before);
  EXPECT_EQ(live(), live_before);
}

TEST_F(LumetraSettings, StoresTrimmedTypeAndAddressAndLeavesTheSwitch) {
  config::HubConfig config;
  config.lumetra.enabled = true;
  start(config);
  const struct {
    json changes;
    std::string type;
    std::string device;
  } cases[] = {
      {{{"sourceType", " RTSP "}, {"device", " RTSP://Cam/x "}}, "rtsp", "RTSP://Cam/x"},
      {{{"sourceType", "rtsp"}, {"device", "rtsp://cam/a@b"}}, "rtsp", "rtsp://cam/a@b"},
      {{{"sourceType", "UVC"}, {"device", " /dev/video2 "}}, "uvc", "/dev/video2"},
  };
  for (const auto& c : cases) {
    json changes = c.changes;
    changes["enabled"] = false;
    ASSERT_EQ(call("cmd_save_lumetra_settings", settings(changes)), json(nullptr)) << c.device;
    const config::LumetraSection section = saved().lumetra;
    EXPECT_EQ(section.source_type, c.type);
    EXPECT_EQ(section.device, c.device);
    EXPECT_EQ(std::make_tuple(section.width, section.height, section.fps, section.ring_hours, section.disk_cap_gb),
              std::make_tuple(1920u, 1080u, 25u, std::int64_t{72}, std::uint64_t{100}));
    EXPECT_TRUE(section.enabled) << "the page's switch never turns the feature off";
    EXPECT_EQ(live().lumetra, section);
  }
}

TEST_F(LumetraSettings, AutomaticCaptureNeitherChecksNorStoresThePicture) {
  config::HubConfig config;
  config.lumetra.width = 1280;
  config.lumetra.height = 720;
  config.lumetra.fps = 30;
  start(config);
  ASSERT_EQ(call("cmd_save_lumetra_settings",
                 settings({{"captureAuto", true}, {"width", 0}, {"height", 99999}, {"fps", 0}, {"ringHours", 8760}})),
            json(nullptr));
  const config::LumetraSection section = saved().lumetra;
  EXPECT_TRUE(section.capture_auto);
  EXPECT_EQ(std::make_tuple(section.width, section.height, section.fps), std::make_tuple(1280u, 720u, 30u));
  EXPECT_EQ(section.ring_hours, 8760);
}

TEST_F(LumetraSettings, AFailedSaveAnswersTheStoreTextAndKeepsTheChange) {
  start();
  json answer;
  corvane::testing::with_save_blocked(
      config_file(), [&] { answer = call("cmd_save_lumetra_settings", settings({{"ringHours", 24}})); });
  ASSERT_TRUE(answer.contains("error")) << answer;
  EXPECT_THAT(answer["error"].get<std::string>(), StartsWith("写入配置失败"));
  EXPECT_EQ(live().lumetra.ring_hours, 24);
  EXPECT_EQ(saved().lumetra.ring_hours, config::HubConfig{}.lumetra.ring_hours);
}

TEST_F(LumetraSettings, RemovingThePackCameraTakesItsEntriesAndSecretOnce) {
  config::HubConfig config;
  config.lumetra.camera_id = " cam-1 ";
  config.lumetra.device = " /dev/video0 ";
  config.lumetra.cameras = {
      {.local_key = "k-id", .camera_id = "cam-1", .device_ref = "/dev/video5"},
      {.local_key = "k-device", .camera_id = std::nullopt, .device_ref = "/dev/video0"},
      {.local_key = "k-other", .camera_id = "cam-2", .device_ref = "/dev/video0"},
  };
  config::set_rtsp_secret(config.lumetra_rtsp_secrets, "cam-1", "u1", "p1");
  config::set_rtsp_secret(config.lumetra_rtsp_secrets, "cam-2", "u2", "p2");
  start(config);
  LogCapture log;
  ASSERT_EQ(call("cmd_remove_pack_camera"), json(nullptr));
  const config::HubConfig after = saved();
  ASSERT_EQ(after.lumetra.cameras.size(), 1u);
  EXPECT_EQ(after.lumetra.cameras[0].local_key, "k-other");
  EXPECT_THAT(camera_ids(after.lumetra_rtsp_secrets), ElementsAre("cam-2"));
  EXPECT_EQ(after.lumetra.device, "");
  EXPECT_EQ(after.lumetra.camera_id, std::nullopt);
  EXPECT_EQ(live(), after);

  const std::string file = config_bytes();
  EXPECT_EQ(call("cmd_remove_pack_camera"), error(kNothingConfigured));
  EXPECT_EQ(config_bytes(), file);
  log.stop();
  const std::vector<std::string> lines = log.messages("INFO");
  EXPECT_EQ(std::ranges::count(lines, std::string("已移除本机配置的摄像头（本地登记）")), 1) << log.text();
}

TEST_F(LumetraSettings, PackCameraSecretNeedsTheRegisteredCamera) {
  for (const std::optional<std::string>& id : {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
    config::HubConfig config;
    config.lumetra.camera_id = id;
    start(config);
    EXPECT_EQ(call("cmd_set_lumetra_rtsp_secret", {{"username", "u"}, {"password", "p"}}), error(kSetUnregistered));
    EXPECT_EQ(call("cmd_clear_lumetra_rtsp_secret"), error(kClearUnregistered));
    EXPECT_EQ(live().lumetra.camera_id, id) << "the window never adopts a camera";
    EXPECT_TRUE(live().lumetra_rtsp_secrets.empty());
  }
}

TEST_F(LumetraSettings, PackCameraSecretIsSetOnceAndClearedWithASave) {
  config::HubConfig config;
  config.lumetra.camera_id = "cam-1";
  start(config);
  EXPECT_EQ(call("cmd_set_lumetra_rtsp_secret", {{"username", "u"}, {"password", ""}}), error(kNoPassword));
  ASSERT_EQ(call("cmd_set_lumetra_rtsp_secret", {{"username", " first "}, {"password", "old"}}), json(nullptr));
  ASSERT_EQ(call("cmd_set_lumetra_rtsp_secret", {{"username", " admin "}, {"password", " "}}), json(nullptr));
  const config::HubConfig after = saved();
  ASSERT_EQ(after.lumetra_rtsp_secrets.size(), 1u);
  EXPECT_EQ(after.lumetra_rtsp_secrets[0].camera_id, "cam-1");
  EXPECT_EQ(after.lumetra_rtsp_secrets[0].username, "admin");
  EXPECT_EQ(after.lumetra_rtsp_secrets[0].password.plain(), std::optional<std::string_view>(" "));

  ASSERT_EQ(call("cmd_clear_lumetra_rtsp_secret"), json(nullptr));
  EXPECT_TRUE(saved().lumetra_rtsp_secrets.empty());
  // Nothing left to remove: the configuration is still written.
  std::filesystem::remove(config_file());
  ASSERT_EQ(call("cmd_clear_lumetra_rtsp_secret"), json(nullptr));
  EXPECT_TRUE(std::filesystem::exists(config_file()));
}

TEST_F(LumetraSettings, VisionSecretsByTrimmedSourceId) {
  start();
  EXPECT_EQ(call("cmd_set_vision_rtsp_secret", {{"sourceId", "  "}, {"username", "u"}, {"password", ""}}),
            error("还没有指定要录入凭证的相机，凭证未保存"));
  EXPECT_EQ(call("cmd_set_vision_rtsp_secret", {{"sourceId", "src-1"}, {"username", "u"}, {"password", ""}}),
            error(kNoPassword));
  EXPECT_EQ(call("cmd_clear_vision_rtsp_secret", {{"sourceId", " "}}), error("还没有指定要清除凭证的相机"));
  ASSERT_EQ(call("cmd_set_vision_rtsp_secret", {{"sourceId", " src-1 "}, {"username", " a "}, {"password", "p1"}}),
            json(nullptr));
  ASSERT_EQ(call("cmd_set_vision_rtsp_secret", {{"sourceId", "src-2"}, {"username", "b"}, {"password", "p2"}}),
            json(nullptr));
  ASSERT_EQ(call("cmd_set_vision_rtsp_secret", {{"sourceId", "src-1"}, {"username", "c"}, {"password", "p3"}}),
            json(nullptr));
  config::HubConfig after = saved();
  EXPECT_THAT(camera_ids(after.vision_rtsp_secrets), ElementsAre("src-1", "src-2"));
  EXPECT_EQ(after.vision_rtsp_secrets[0].username, "c");
  EXPECT_EQ(after.vision_rtsp_secrets[0].password.plain(), std::optional<std::string_view>("p3"));
  EXPECT_TRUE(after.lumetra_rtsp_secrets.empty());
  ASSERT_EQ(call("cmd_clear_vision_rtsp_secret", {{"sourceId", " src-1 "}}), json(nullptr));
  EXPECT_THAT(camera_ids(saved().vision_rtsp_secrets), ElementsAre("src-2"));
}

TEST_F(LumetraSettings, LoginsStaySealedAndOutOfAnswersAndLog) {
  config::HubConfig config;
  config.lumetra.camera_id = "cam-1";
  start(config);
  // Every level: hub.log holds debug lines too when debug logging is on.
  LogCapture log("trace");
  const std::string user = "desk-user-5531";
  const std::string password = "pw-Qz81-unique";
  const json answers[] = {
      call("cmd_set_lumetra_rtsp_secret", {{"username", user}, {"password", password}}),
      call("cmd_set_vision_rtsp_secret", {{"sourceId", "src-9"}, {"username", user}, {"password", password + "v"}}),
  };
  for (const json& answer : answers) EXPECT_EQ(answer, json(nullptr));
  EXPECT_THAT(config_bytes(), Not(HasSubstr(password)));
  EXPECT_EQ(saved(), live());
  EXPECT_EQ(live().vision_rtsp_secrets.at(0).password.plain(), std::optional<std::string_view>(password + "v"));
  log.stop();
  EXPECT_THAT(log.text(), Not(HasSubstr(password)));
  EXPECT_THAT(log.text(), Not(HasSubstr(user)));
}

// ---- storage recommendation ----

class StorageRecommendation : public ::testing::Test {
 protected:
  // A sparse file of `size` bytes written `age` ago.
  void file(const std::filesystem::path& path, std::uint64_t size, std::chrono::seconds age) {
    std::filesystem::create_directories(path.parent_path());
    corvane::testing::write_file(path, "");
    std::filesystem::resize_file(path, size);
    std::filesystem::last_write_time(path, now_ - age);
  }
  config::LumetraSection section(const std::filesystem::path& dir) {
    config::LumetraSection out;
    out.segments_dir = dir.string();
    out.segment_seconds = 3600;  // bytes per hour = the mean sampled size
    return out;
  }

  corvane::testing::TempDir dir_;
  std::filesystem::file_time_type now_ = std::filesystem::file_time_type::clock::now();
};

TEST_F(StorageRecommendation, SamplesTheNewestTwentySegmentsDirectlyInTheFolder) {
  const auto data = dir_.path() / "rec";
  // 25 segments: the newest 20 are 1 MiB each, the 5 oldest 64 MiB.
  for (int i = 0; i < 25; ++i) {
    file(data / ("seg-" + std::to_string(i) + ".mp4"), i < 20 ? 1u << 20 : 64u << 20, std::chrono::seconds(100 + i));
  }
  // Newer, but not counted: too small, other names, below a sub-folder.
  file(data / "seg-small.mp4", 65'535, std::chrono::seconds(1));
  file(data / "seg-x.mkv", 512u << 20, std::chrono::seconds(1));
  file(data / "clip-1.mp4", 512u << 20, std::chrono::seconds(1));
  file(data / "cam2" / "seg-1.mp4", 512u << 20, std::chrono::seconds(1));
  std::filesystem::create_directories(data / "seg-dir.mp4");

  const json out = json(lumetra_storage_recommendation(section(data), 0));
  EXPECT_EQ(out["measured"], true);
  EXPECT_EQ(out["bytesPerHour"].get<double>(), double(1u << 20)) << out;
  EXPECT_EQ(out["dir"], data.string());

  // Exactly 65536 bytes counts.
  const auto other = dir_.path() / "rec2";
  for (int i = 0; i < 3; ++i) file(other / ("seg-" + std::to_string(i) + ".mp4"), 65'536, std::chrono::seconds(10));
  EXPECT_EQ(json(lumetra_storage_recommendation(section(other), 0))["bytesPerHour"].get<double>(), 65'536.0);
}

TEST_F(StorageRecommendation, TwoSegmentsGiveTheNominalRateAndKeysStayInOrder) {
  const auto data = dir_.path() / "rec";
  file(data / "seg-1.mp4", 1u << 20, std::chrono::seconds(5));
  file(data / "seg-2.mp4", 1u << 20, std::chrono::seconds(6));
  config::LumetraSection s = section(data);
  s.ring_hours = 48;
  s.disk_cap_gb = 7;
  const Json out = lumetra_storage_recommendation(s, 0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("dir", "ringHours", "diskCapGb", "freeBytes", "bytesPerHour", "measured",
                                "estDaysBySpace", "estDaysByCap", "recommendedRingHours", "lowSpace", "capNearlyFull",
                                "retentionUnreachable", "retentionUnreachableCap"));
  EXPECT_EQ(out["measured"], false);
  EXPECT_NE(out["bytesPerHour"].get<double>(), double(1u << 20));
  EXPECT_EQ(out["ringHours"], 48);
  EXPECT_EQ(out["diskCapGb"], 7);
  EXPECT_TRUE(out["freeBytes"].is_number_unsigned()) << out;
  EXPECT_TRUE(out["recommendedRingHours"].is_number()) << out;
}

// A ring below 1 hour in the file is kept as 1 hour by the clean-up: the estimate judges that hour,
// and shows the file's value.
TEST_F(StorageRecommendation, ARingBelowOneHourIsJudgedAsTheHourTheCleanUpKeeps) {
  const auto data = dir_.path() / "rec";
  for (int i = 0; i < 3; ++i) file(data / ("seg-" + std::to_string(i) + ".mp4"), 2ull << 30, std::chrono::seconds(10));
  for (const std::int64_t hours : {std::int64_t{0}, std::int64_t{-5}}) {
    SCOPED_TRACE(hours);
    config::LumetraSection s = section(data);
    s.ring_hours = hours;
    s.disk_cap_gb = 1;  // below the 2 GiB an hour takes
    const json out = json(lumetra_storage_recommendation(s, 0));
    EXPECT_EQ(out["retentionUnreachableCap"], true) << out;
    EXPECT_EQ(out["ringHours"], hours);
  }
}

TEST_F(StorageRecommendation, AMissingFolderMeasuresItsParentAndTheCapSaturates) {
  const auto missing = dir_.path() / "not" / "yet";
  config::LumetraSection s = section(missing);
  s.disk_cap_gb = (std::uint64_t{1} << 34) + 1;  // times 2^30 wraps past 64 bits
  const json out = json(lumetra_storage_recommendation(s, 0));
  ASSERT_FALSE(std::filesystem::exists(missing));
  const std::optional<env::StorageSpace> parent = env::storage_space(dir_.path());
  ASSERT_TRUE(parent);
  ASSERT_TRUE(out["freeBytes"].is_number_unsigned()) << out;
  // Other programs write to the same volume meanwhile: the same volume within a margin.
  const double free = out["freeBytes"].get<double>();
  EXPECT_NEAR(free, double(parent->free_bytes), double(1ull << 30)) << out;
  // The nominal rate is a few GB an hour at most: a wrapped cap (1 GiB) would last well under a day.
  EXPECT_GT(out["estDaysByCap"].get<double>(), 1e6) << out;
}

}  // namespace
}  // namespace corvane::app
