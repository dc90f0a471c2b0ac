// The Lumetra actions over a real local API server on loopback: the status reply built from the main
// runtime, the configuration and a listing through a stand-in ffmpeg and a fake sysfs tree; the
// preview picture; the pack camera's credentials (what is stored, sealed, logged and answered); and
// the playback start and stop with the connection's session slot and the program's close hook.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/lumetra/recorder/snapshot.hpp"
#include "tests/support/config_files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/unit/lumetra/segment_support.hpp"
#include "tests/unit/ws/lumetra_actions_fixture.hpp"

namespace corvane::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A playback service for the tests: notes what it was handed and the slot it found, stores the
// session in the runtime and in the connection's slot, and echoes the request.
struct TestPlayback {
  struct Seen {
    ws::WsRequest request;
    std::optional<std::string> slot_before;
    bool has_outgoing = false;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  std::vector<std::shared_ptr<std::atomic<bool>>> flags;  // per start, in order

  lumetra::PlayLumetraSegment service() {
    return [this](ws::ActionCall& call) -> boost::asio::awaitable<ws::WsReply> {
      const std::string session = call.request.params.value_or(json::object()).value("sessionId", "");
      lumetra::PlaySession play{"test", session};
      {
        std::lock_guard lock(mutex);
        seen.push_back({call.request, call.connection.play_session_slot, call.connection.outgoing != nullptr});
        flags.push_back(play.cancel);
      }
      co_await call.state->lumetra_runtime.get()->set_play_session_for_tests(play);
      call.connection.play_session_slot = session;
      co_return ws::ok_reply(call.request.id, json{{"streamId", "st-" + session}, {"echo", *call.request.params}});
    };
  }
  Seen at(std::size_t i) {
    std::lock_guard lock(mutex);
    return seen.at(i);
  }
  bool cancelled(std::size_t i) {
    std::lock_guard lock(mutex);
    return flags.at(i)->load();
  }
};

// ---- status ----------------------------------------------------------------------------------------

TEST_F(LumetraActionsTest, StatusGoldenReply) {
  start_lumetra(lumetra_config());
  run_coro(runtime_->set_cloud_recording_switch(true));
  run_coro(runtime_->set_recorder_status(lumetra::RecorderState::kRecording, "录像中"));
  {
    auto status = runtime_->recorder_status_part().write_blocking();
    status->last_segment_at = utc("2026-03-01T07:59:00Z");
    status->disk_used_bytes = 1234;
    status->disk_cap_bytes = 5'368'709'120;
    status->over_cap_protected = true;
  }
  run_coro(runtime_->set_status_snapshot({"segments_pending", 3}));
  run_coro(runtime_->set_camera_access(lumetra::CameraAccess::kGranted));
  lumetra::LumetraCameraStatus camera;
  camera.local_key = kWebcamKey;
  camera.camera_id = "cam-1";
  camera.state = "recording";
  camera.station_id = "st-1";
  run_coro(runtime_->set_lumetra_camera_list({camera}));

  const std::string expected =
      R"({"id":"q","ok":true,"data":{"cameraAccess":"granted",)"
      R"("cameras":[{"camera_id":"cam-1","local_key":"v4l-usb:vid_046d&pid_082d#A1B2C3D4","state":"recording","station_id":"st-1"}],)"
      R"("detail":"录像中","discovered_devices":[)"
      // A device with a stable id keeps it as its key, and its capability.
      R"({"capability":"standard","id":"/dev/video0","kind":"uvc","label":"HD Pro Webcam C920",)"
      R"("local_key":"v4l-usb:vid_046d&pid_082d#A1B2C3D4","port_path":"pci0000:00/0000:00:1d.0/usb2/2-1/2-1:1.0",)"
      R"("stable_id":"v4l-usb:vid_046d&pid_082d#A1B2C3D4"},)"
      R"j({"capability":"depth","id":"/dev/video4","kind":"uvc","label":"Dummy video device (0x0000)","local_key":"map:dummy"}],)j"
      R"("disk_cap_bytes":5368709120,"disk_used_bytes":1234,"enabled":true,)"
      R"("inference":{"endpoint_configured":true,"mode":"edge"},)"
      R"("last_segment_at":"2026-03-01T07:59:00+00:00","over_cap_protected":true,"pendingSegments":3,)"
      R"("reasonCode":"segments_pending","recording":true,"rtsp_secret_set":true,"state":"recording",)"
      R"("updated_at":"2026-03-01T08:00:00.250+00:00"}})";
  EXPECT_EQ(ask_text("lumetra.status"), expected);
  EXPECT_THAT(log_.text(), Not(HasSubstr("desk-pass")));
}

TEST_F(LumetraActionsTest, StatusBeforeAnythingRan) {
  ffmpeg_.set_output("Auto-detected sources for video4linux2,v4l2:\n");
  config::HubConfig config = base_config();
  config.lumetra.camera_id.reset();
  start_lumetra(config);
  const json data = ask("lumetra.status")["data"];
  EXPECT_EQ(data["state"], "stopped");
  EXPECT_EQ(data["recording"], false);
  EXPECT_EQ(data["enabled"], false);  // the cloud switch is unset
  EXPECT_EQ(data["reasonCode"], nullptr);
  EXPECT_EQ(data["cameraAccess"], nullptr);
  EXPECT_EQ(data["last_segment_at"], nullptr);
  EXPECT_EQ(data["discovered_devices"], json::array());
  EXPECT_EQ(data["cameras"], json::array());
  EXPECT_EQ(data["rtsp_secret_set"], false);
  // The runtime's creation time, written with the offset form.
  EXPECT_EQ(data["updated_at"], "2026-03-01T08:00:00.250+00:00");
  run_coro(runtime_->set_cloud_recording_switch(false));
  EXPECT_EQ(ask("lumetra.status")["data"]["enabled"], false);
}

TEST_F(LumetraActionsTest, PermissionProblemReplacesTheReasonCode) {
  start_lumetra(lumetra_config());
  const struct {
    std::optional<std::string> reason;
    lumetra::CameraPermission permission;
    json reason_code;
  } cases[] = {
      {"segments_pending", lumetra::CameraPermission::kOk, "segments_pending"},
      {std::nullopt, lumetra::CameraPermission::kOk, nullptr},
      {"segments_pending", lumetra::CameraPermission::kNoFrames, "no_frames"},
      {std::nullopt, lumetra::CameraPermission::kDenied, "camera_permission_denied"},
      {"ok", lumetra::CameraPermission::kFramesMissingDespitePermission, "frames_missing_despite_permission"},
  };
  for (const auto& c : cases) {
    run_coro(runtime_->set_status_snapshot({c.reason, 7}));
    run_coro(runtime_->set_camera_permission(c.permission));
    const json data = ask("lumetra.status")["data"];
    EXPECT_EQ(data["reasonCode"], c.reason_code) << c.reason.value_or("<none>");
    EXPECT_EQ(data["pendingSegments"], 7);
  }
}

TEST_F(LumetraActionsTest, StatusReadsInferenceAndSecretFromTheConfiguration) {
  start_lumetra(lumetra_config());
  const struct {
    const char* name;
    std::string mode;
    std::string endpoint;
    std::optional<std::string> camera_id;
    json inference;
    bool secret_set;
  } cases[] = {
      {"edge in capitals with blanks",
       " EDGE ",
       "http://e",
       "cam-1",
       {{"endpoint_configured", true}, {"mode", "edge"}},
       true},
      {"another word", "cloud", "  ", "cam-1", {{"endpoint_configured", false}, {"mode", "local"}}, true},
      {"empty mode and endpoint", "", "", "cam-1", {{"endpoint_configured", false}, {"mode", "local"}}, true},
      {"configured id compared untrimmed",
       "edge",
       "x",
       " cam-1",
       {{"endpoint_configured", true}, {"mode", "edge"}},
       false},
      {"no configured id", "edge", "x", std::nullopt, {{"endpoint_configured", true}, {"mode", "edge"}}, false},
      {"configured id without an entry",
       "edge",
       "x",
       "cam-2",
       {{"endpoint_configured", true}, {"mode", "edge"}},
       false},
  };
  for (const auto& c : cases) {
    set_config([&](config::HubConfig& config) {
      config.lumetra.inference_mode = c.mode;
      config.lumetra.inference_endpoint = c.endpoint;
      config.lumetra.camera_id = c.camera_id;
    });
    const json data = ask("lumetra.status")["data"];
    EXPECT_EQ(data["inference"], c.inference) << c.name;
    EXPECT_EQ(data["rtsp_secret_set"], c.secret_set) << c.name;
  }
}

TEST_F(LumetraActionsTest, StatusCountsAPasswordSealedUnderAnotherKeyAsNotSet) {
  auto read = testing::config_sealed_elsewhere(lumetra_config(), dir_ / "other-user", sealer_.get());
  ASSERT_TRUE(read.lumetra_rtsp_secrets.at(0).password.is_unopened());
  const config::RtspSecretEntry sealed_elsewhere = read.lumetra_rtsp_secrets.at(0);
  start_lumetra(std::move(read));
  const struct {
    const char* name;
    std::vector<config::RtspSecretEntry> secrets;
    bool secret_set;
  } cases[] = {
      {"sealed under another key", {sealed_elsewhere}, false},
      {"opened", {secret("cam-1", "desk-user", "desk-pass")}, true},
      {"sealed elsewhere before an opened duplicate", {sealed_elsewhere, secret("cam-1", "u", "p")}, false},
  };
  for (const auto& c : cases) {
    set_config([&](config::HubConfig& live) { live.lumetra_rtsp_secrets = c.secrets; });
    EXPECT_EQ(ask("lumetra.status")["data"]["rtsp_secret_set"], c.secret_set) << c.name;
  }
}

TEST_F(LumetraActionsTest, StatusListsDevicesOncePer30Seconds) {
  start_lumetra(lumetra_config());
  ASSERT_EQ(ask("lumetra.status")["data"]["discovered_devices"].size(), 2u);
  EXPECT_EQ(ffmpeg_.runs(), 1);
  clock_->advance(10s);
  ffmpeg_.set_output(
      "Auto-detected sources for video4linux2,v4l2:\n* /dev/video4 [Dummy video device (0x0000)] (video)\n");
  EXPECT_EQ(ask("lumetra.status")["data"]["discovered_devices"].size(), 2u);  // the cached list
  EXPECT_EQ(ffmpeg_.runs(), 1);
  clock_->advance(20s);
  const json devices = ask("lumetra.status")["data"]["discovered_devices"];
  EXPECT_EQ(ffmpeg_.runs(), 2);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["local_key"], "map:dummy");
}

// ---- snapshot ----------------------------------------------------------------------------------------

TEST_F(LumetraActionsTest, SnapshotNoneThenThePictureWhichOutlivesItsFile) {
  start_lumetra(lumetra_config());
  const std::filesystem::path folder = dir_.path() / "recordings";
  run_coro(runtime_->set_data_dir(folder));
  const std::string none =
      R"({"id":"q","ok":true,"data":{"captured_at":null,"detail":"暂无可用画面（录像未启动或刚启动还没生成快照）","image_base64":null}})";
  EXPECT_EQ(ask_text("lumetra.snapshot"), none);

  const std::string jpeg = make_jpeg(16);
  ASSERT_FALSE(jpeg.empty());
  const std::filesystem::path file = folder / std::string(lumetra::kSnapshotFileName);
  std::filesystem::create_directories(folder);
  write_file(file, jpeg);
  lumetra::testing_support::set_modified(file, utc("2026-03-01T07:58:30.5Z"));
  const std::string picture = ask_text("lumetra.snapshot");
  const json data = json::parse(picture)["data"];
  EXPECT_EQ(data["captured_at"], "2026-03-01T07:58:30.500+00:00");
  ASSERT_TRUE(data["image_base64"].is_string());
  EXPECT_EQ(data["image_base64"], base64_encode(jpeg));
  const auto decoded = base64_decode(data["image_base64"].get<std::string>());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(jpeg_width(*decoded), 16);
  EXPECT_FALSE(data.contains("detail"));

  std::filesystem::remove(file);
  EXPECT_EQ(ask_text("lumetra.snapshot"), picture);
}

// ---- credentials ----------------------------------------------------------------------------------

TEST_F(LumetraActionsTest, CredentialRequests) {
  start_lumetra(lumetra_config());
  using Entries = std::vector<config::RtspSecretEntry>;
  const struct {
    const char* name;
    std::optional<std::string> configured;
    Entries before;
    std::string action;
    json params;
    json reply;  // data on success, the error object otherwise
    std::optional<std::string> camera_after;
    Entries after;
  } cases[] = {
      {"blank-padded id adopted",
       std::nullopt,
       {},
       "lumetra.set_rtsp_secret",
       {{"camera_id", " cam9 "}, {"username", "u-9"}, {"password", "p-9"}},
       {{"camera_id", "cam9"}, {"rtsp_secret_set", true}},
       "cam9",
       {secret("cam9", "u-9", "p-9")}},
      {"another camera refused",
       "cam1",
       {},
       "lumetra.set_rtsp_secret",
       {{"camera_id", "cam2"}, {"username", "u"}, {"password", "p-2"}},
       bad_request(
           "这台电脑当前登记的摄像头与这台对不上，凭证没有保存；请先在 Corvane 里对齐摄像头登记，或改登记到本台电脑当前使用的摄像头"),
       "cam1",
       {}},
      {"no id: the configured camera",
       "cam1",
       {},
       "lumetra.set_rtsp_secret",
       {{"username", ""}, {"password", "p-1"}},
       {{"camera_id", "cam1"}, {"rtsp_secret_set", true}},
       "cam1",
       {secret("cam1", "", "p-1")}},
      {"configured id with blanks matches its trimmed form",
       " cam1 ",
       {},
       "lumetra.set_rtsp_secret",
       {{"camera_id", "cam1"}, {"username", "u"}, {"password", "p-1"}},
       {{"camera_id", "cam1"}, {"rtsp_secret_set", true}},
       " cam1 ",
       {secret("cam1", "u", "p-1")}},
      {"no id, configured id with blanks: its trimmed form",
       " cam1 ",
       {},
       "lumetra.set_rtsp_secret",
       {{"username", "u"}, {"password", "p-1"}},
       {{"camera_id", "cam1"}, {"rtsp_secret_set", true}},
       " cam1 ",
       {secret("cam1", "u", "p-1")}},
      {"no id, blank configured id: no camera",
       "  ",
       {},
       "lumetra.set_rtsp_secret",
       {{"username", "u"}, {"password", "p"}},
       bad_request("还没有指定摄像头（camera_id），请先在打包录像设置里登记摄像头"),
       "  ",
       {}},
      {"set again: one entry with the new login",
       "cam1",
       {secret("cam1", "old-u", "old-p"), secret("cam2", "o", "q")},
       "lumetra.set_rtsp_secret",
       {{"username", " u2 "}, {"password", " p2 "}},
       {{"camera_id", "cam1"}, {"rtsp_secret_set", true}},
       "cam1",
       {secret("cam1", " u2 ", " p2 "), secret("cam2", "o", "q")}},
      {"empty password comes first",
       std::nullopt,
       {},
       "lumetra.set_rtsp_secret",
       {{"username", "u"}, {"password", ""}},
       bad_request("还没有填写摄像头密码，凭证未保存"),
       std::nullopt,
       {}},
      {"password not text",
       "cam1",
       {},
       "lumetra.set_rtsp_secret",
       {{"password", 1234}},
       bad_request("还没有填写摄像头密码，凭证未保存"),
       "cam1",
       {}},
      {"set without any camera",
       std::nullopt,
       {},
       "lumetra.set_rtsp_secret",
       {{"camera_id", "  "}, {"password", "p"}},
       bad_request("还没有指定摄像头（camera_id），请先在打包录像设置里登记摄像头"),
       std::nullopt,
       {}},
      {"clear without an entry",
       "cam1",
       {},
       "lumetra.clear_rtsp_secret",
       json::object(),
       {{"camera_id", "cam1"}, {"rtsp_secret_set", false}},
       "cam1",
       {}},
      {"clear removes every entry of the camera",
       "cam1",
       {secret("cam1", "a", "p"), secret("cam2", "b", "q"), secret("cam1", "c", "r"), secret("cam1 ", "d", "s")},
       "lumetra.clear_rtsp_secret",
       {{"camera_id", "cam1"}},
       {{"camera_id", "cam1"}, {"rtsp_secret_set", false}},
       "cam1",
       {secret("cam2", "b", "q"), secret("cam1 ", "d", "s")}},
      {"clear adopts a camera",
       std::nullopt,
       {secret("cam3", "a", "p")},
       "lumetra.clear_rtsp_secret",
       {{"camera_id", "cam3 "}},
       {{"camera_id", "cam3"}, {"rtsp_secret_set", false}},
       "cam3",
       {}},
      {"clear without any camera",
       std::nullopt,
       {secret("cam3", "a", "p")},
       "lumetra.clear_rtsp_secret",
       json::object(),
       bad_request("还没有指定摄像头（camera_id），无法清除凭证"),
       std::nullopt,
       {secret("cam3", "a", "p")}},
      {"clear without an id, configured id with blanks",
       " cam3 ",
       {secret("cam3", "a", "p")},
       "lumetra.clear_rtsp_secret",
       json::object(),
       {{"camera_id", "cam3"}, {"rtsp_secret_set", false}},
       " cam3 ",
       {}},
      {"clear without an id, blank configured id",
       "\t",
       {secret("cam3", "a", "p")},
       "lumetra.clear_rtsp_secret",
       json::object(),
       bad_request("还没有指定摄像头（camera_id），无法清除凭证"),
       "\t",
       {secret("cam3", "a", "p")}},
      {"clear of another camera refused",
       "cam1",
       {secret("cam1", "a", "p")},
       "lumetra.clear_rtsp_secret",
       {{"camera_id", "cam2"}},
       bad_request(
           "这台电脑当前登记的摄像头与这台对不上，凭证没有清除；请先在 Corvane 里对齐摄像头登记，或改登记到本台电脑当前使用的摄像头"),
       "cam1",
       {secret("cam1", "a", "p")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_config([&](config::HubConfig& config) {
      config.lumetra.camera_id = c.configured;
      config.lumetra_rtsp_secrets = c.before;
    });
    ASSERT_TRUE(config::save_config(live_config(), sealer_.get()));
    const json reply = ask(c.action, c.params);
    if (reply.value("ok", false)) {
      EXPECT_EQ(reply["data"], c.reply);
    } else {
      EXPECT_EQ(error_of(reply), c.reply);
    }
    const config::HubConfig live = live_config();
    EXPECT_EQ(live.lumetra.camera_id, c.camera_after);
    EXPECT_EQ(live.lumetra_rtsp_secrets, c.after);
    // What was answered is what the file holds.
    const config::HubConfig saved = saved_config();
    EXPECT_EQ(saved.lumetra.camera_id, c.camera_after);
    EXPECT_EQ(saved.lumetra_rtsp_secrets, c.after);
  }
}

TEST_F(LumetraActionsTest, LoginsStayOutOfRepliesAndLogsAndArePlainOnlyInMemory) {
  config::HubConfig config = lumetra_config();
  config.lumetra_rtsp_secrets.clear();
  start_lumetra(config);
  const std::size_t log_start = log_.text().size();
  const json set = ask("lumetra.set_rtsp_secret", {{"username", "operator-name-x"}, {"password", "pass-word-y"}});
  EXPECT_EQ(set["data"], (json{{"camera_id", "cam-1"}, {"rtsp_secret_set", true}}));
  const json status = ask("lumetra.status");
  EXPECT_EQ(status["data"]["rtsp_secret_set"], true);
  const json clear = ask("lumetra.clear_rtsp_secret");
  ask("lumetra.set_rtsp_secret", {{"username", "operator-name-x"}, {"password", "pass-word-y"}});

  const std::string log = log_since(log_start);
  EXPECT_THAT(log, HasSubstr("lumetra: 已更新网络摄像头凭证（camera cam-1）"));
  EXPECT_THAT(log, HasSubstr("lumetra: 已清除网络摄像头凭证（camera cam-1）"));
  for (const std::string& text : {set.dump(), status.dump(), clear.dump(), log, read_file(config_file())}) {
    EXPECT_THAT(text, Not(HasSubstr("pass-word-y")));
  }
  for (const std::string& text : {set.dump(), status.dump(), clear.dump(), log}) {
    EXPECT_THAT(text, Not(HasSubstr("operator-name-x")));
  }
  // Sealed in the file, and it opens to what was sent.
  const config::HubConfig saved = saved_config();
  ASSERT_EQ(saved.lumetra_rtsp_secrets.size(), 1u);
  EXPECT_EQ(saved.lumetra_rtsp_secrets[0].password.plain(), "pass-word-y");
}

TEST_F(LumetraActionsTest, FailedSaveKeepsTheChangeInMemory) {
  config::HubConfig config = lumetra_config();
  config.lumetra.camera_id.reset();
  config.lumetra_rtsp_secrets.clear();
  start_lumetra(config);
  std::filesystem::remove(config_file());
  std::filesystem::create_directories(config_file());  // config.toml cannot be written

  const json set =
      ask("lumetra.set_rtsp_secret", {{"camera_id", "cam5"}, {"username", "u"}, {"password", "blocked-pw"}});
  EXPECT_EQ(error_of(set)["code"], "INTERNAL");
  EXPECT_THAT(error_of(set)["message"].get<std::string>(), StartsWith("保存摄像头凭证失败：写入配置失败"));
  EXPECT_THAT(set.dump(), Not(HasSubstr("blocked-pw")));
  EXPECT_EQ(live_config().lumetra.camera_id, "cam5");  // adopted in memory
  EXPECT_EQ(ask("lumetra.status")["data"]["rtsp_secret_set"], true);

  const json clear = ask("lumetra.clear_rtsp_secret");
  EXPECT_EQ(error_of(clear)["code"], "INTERNAL");
  EXPECT_THAT(error_of(clear)["message"].get<std::string>(), StartsWith("清除摄像头凭证失败：写入配置失败"));
  EXPECT_EQ(ask("lumetra.status")["data"]["rtsp_secret_set"], false);
}

// ---- playback ----------------------------------------------------------------------------------------

TEST_F(LumetraActionsTest, StopNeedsASessionIdAndStopsOnlyThatSession) {
  start_lumetra(lumetra_config());
  for (const json& params : {json::object(), json{{"sessionId", 5}}, json{{"sessionId", ""}}}) {
    EXPECT_EQ(error_of(ask("lumetra.play.stop", params)), bad_request("缺少 sessionId")) << params.dump();
  }
  lumetra::PlaySession session{"page", "s1"};
  run_coro(runtime_->set_play_session_for_tests(session));
  for (const char* other : {"s2", " s1", "S1"}) {
    EXPECT_EQ(ask("lumetra.play.stop", {{"sessionId", other}})["data"], (json{{"stopped", false}})) << other;
    EXPECT_FALSE(session.cancel->load()) << other;
  }
  EXPECT_EQ(ask("lumetra.play.stop", {{"sessionId", "s1"}})["data"], (json{{"stopped", true}}));
  EXPECT_TRUE(session.cancel->load());
}

TEST_F(LumetraActionsTest, StartGoesToThePlaybackServiceWithTheConnectionsSlot) {
  TestPlayback playback;
  start_lumetra(lumetra_config(), playback.service());
  const json params = {
      {"sessionId", "s1"}, {"fileName", "20260301-075900.mp4"}, {"range", {{"start", 4096}}}, {"extra", nullptr}};
  const json started = ask("lumetra.play.start", params);
  EXPECT_EQ(started, (json{{"id", "q"}, {"ok", true}, {"data", {{"streamId", "st-s1"}, {"echo", params}}}}));
  EXPECT_EQ(playback.at(0).request.action, "lumetra.play.start");
  EXPECT_EQ(playback.at(0).request.params, params);
  EXPECT_EQ(playback.at(0).request.token, kPageToken);
  EXPECT_EQ(playback.at(0).slot_before, std::nullopt);
  EXPECT_TRUE(playback.at(0).has_outgoing);

  // Stopping the slot's session empties the slot.
  EXPECT_EQ(ask("lumetra.play.stop", {{"sessionId", "s1"}})["data"], (json{{"stopped", true}}));
  EXPECT_TRUE(playback.cancelled(0));
  ask("lumetra.play.start", {{"sessionId", "s2"}, {"fileName", "f"}});
  EXPECT_EQ(playback.at(1).slot_before, std::nullopt);

  // Stopping another id leaves the slot as it was.
  EXPECT_EQ(ask("lumetra.play.stop", {{"sessionId", "zz"}})["data"], (json{{"stopped", false}}));
  ask("lumetra.play.start", {{"sessionId", "s3"}, {"fileName", "f"}});
  EXPECT_EQ(playback.at(2).slot_before, "s2");

  // Another connection has a slot of its own.
  auto other = client();
  ask("lumetra.play.start", {{"sessionId", "s4"}, {"fileName", "f"}}, other.get());
  EXPECT_EQ(playback.at(3).slot_before, std::nullopt);

  // A connection that drops stops the session in its slot through the program's close hook.
  EXPECT_FALSE(playback.cancelled(3));
  other->drop();
  EXPECT_TRUE(eventually([&] { return playback.cancelled(3); }));
  EXPECT_FALSE(playback.cancelled(1));
  EXPECT_FALSE(playback.cancelled(2));
}

TEST_F(LumetraActionsTest, StartWithoutItsTwoNamesIsRefused) {
  start_lumetra(lumetra_config());
  lumetra::PlaySession session{"page", "s1"};
  run_coro(runtime_->set_play_session_for_tests(session));
  const struct {
    json params;
    json error;
  } cases[] = {
      {json::object(), bad_request("缺少 sessionId 或 fileName")},
      {{{"sessionId", "s1"}}, bad_request("缺少 sessionId 或 fileName")},
      {{{"sessionId", "s1"}, {"fileName", ""}}, bad_request("缺少 sessionId 或 fileName")},
      {{{"sessionId", 1}, {"fileName", "f.mp4"}}, bad_request("缺少 sessionId 或 fileName")},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(ask("lumetra.play.start", c.params)), c.error) << c.params.dump();
  // The current session is still the one set, untouched.
  EXPECT_FALSE(session.cancel->load());
  EXPECT_TRUE(run_coro(runtime_->cancel_play_session("s1")));
}

}  // namespace
}  // namespace corvane::testing
