// The start order against real peers on the API port: verdicts, what a yielded start leaves
// untouched, the brand record, the version-change thread and the start flags.
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/feature_wiring.hpp"
#include "app/startup.hpp"
#include "core/base/exception_text.hpp"
#include "core/config/config_store.hpp"
#include "core/hub/lumetra_state.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/platform/sealer.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "unit/ws/ws_server_peers.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using corvane::testing::eventually;
using corvane::testing::LogCapture;
using corvane::testing::PeerProcess;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

// write_config stores this id and the family case puts it in the peer's reply, so that reply
// matches our own hub while the foreign case's "other" does not.
constexpr const char* kHubId = "5b0c4f8e-2d51-4a7e-9a61-3c0d2f7b9e10";

// A private home, configuration and API port for one start.
class StartOrderTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ has to stay declared before the two
  // environment overrides and the sealer, whose paths come from it. On teardown the overrides end
  // before the directory goes.
  StartOrderTest()
      : appdata_("APPDATA", (dir_ / "appdata").c_str()),
        xdg_("XDG_CONFIG_HOME", (dir_ / "xdg").c_str()),
        sealer_(std::make_shared<platform::SecretSealer>(dir_ / "sealer.key")) {}

  // Writes config.toml with our hub id, the brand and the last run version given.
  void write_config(std::optional<std::string> brand, std::optional<std::string> last_run_version) {
    // Loading first keeps the defaults for the fields that are not set here. A failed ASSERT
    // leaves this helper but not the test that called it, so the test body runs on after such a
    // failure.
    auto config = config::load_config(sealer_.get());
    ASSERT_TRUE(config) << config.error().text;
    config->hub.hub_id = kHubId;
    config->hub.brand = std::move(brand);
    config->hub.last_run_version = std::move(last_run_version);
    ASSERT_TRUE(config::save_config(*config, sealer_.get()));
  }
  fs::path config_file() const { return *config::config_path(); }

  StartOptions options(std::uint16_t port) {
    port_text_ = std::to_string(port);
    // Held in a member because a local override would end when this function returns, before the
    // test hands the options to run_start_order.
    port_env_ = std::make_unique<ScopedEnv>("CORVANE_WS_PORT", port_text_.c_str());
    StartOptions o;
    o.sealer = sealer_;
    // The program's own parts and actions, as main hands them in.
    o.hooks.set_hub_parts = [](hub::HubState& hub, ws::WsHooks hooks) { return set_hub_parts(hub, std::move(hooks)); };
    o.hooks.register_api_actions = [](hub::HubState& hub) { register_api_actions(hub); };
    // Three delays separate at most four rounds, which is where the four attempts in
    // FourSilentAcceptsTakeTheServiceOver come from. They are short so that retries cost the suite
    // little time.
    o.probe_plan.retry_delays_ms = {20, 20, 20};
    // Only bounds a slow peer: a peer that answers does so long before.
    o.probe_plan.connect_timeout = std::chrono::seconds(20);
    o.probe_plan.response_timeout = std::chrono::seconds(20);
    // Stands in for the real service start: it serves nothing, counts the call and keeps the hooks
    // so a test can invoke them. The hooks are stored before the counter moves, so a reader that
    // sees 1 also sees them. The lambda captures the fixture, which must therefore outlive the
    // options.
    o.start_ws_service = [this](std::shared_ptr<hub::HubState>, bool, const ws::WsHooks& hooks) {
      started_hooks_ = hooks;
      ++ws_starts_;
    };
    return o;
  }

  TempDir dir_;
  ScopedEnv appdata_;
  ScopedEnv xdg_;
  std::shared_ptr<platform::SecretSealer> sealer_;
  std::string port_text_;
  std::unique_ptr<ScopedEnv> port_env_;
  std::atomic<int> ws_starts_{0};
  ws::WsHooks started_hooks_;  // what the local API was started with
};

// Goes through the serialized text, so the tests check what a reader of that JSON gets. Both
// dereferences need a value, so callers assert the outcome first.
nlohmann::json mode_json(const StartOutcome& outcome) {
  return nlohmann::json::parse(*ws::startup_mode_json(*outcome.startup_mode));
}

// A refused connection settles the verdict in the first round: one attempt and no takeover,
// although three retry delays are configured.
TEST_F(StartOrderTest, NobodyOnThePortIsANormalStartWithTheServiceThread) {
  LogCapture log;
  write_config(std::nullopt, std::nullopt);
  auto outcome = run_start_order(options(corvane::testing::free_port()));
  ASSERT_TRUE(outcome) << outcome.error().text;
  const nlohmann::json mode = mode_json(*outcome);
  EXPECT_EQ(mode["mode"], "normal");
  EXPECT_EQ(mode["class"], "no_peer");
  EXPECT_TRUE(mode["peer_version"].is_null());
  EXPECT_EQ(mode["probe_attempts"], 1);
  // Only the verdict and its reason are fixed; whatever follows the last slash is left open.
  EXPECT_TRUE(mode["probe_summary"].get<std::string>().starts_with("no_peer/refused/"));
  EXPECT_EQ(mode["port_takeover"], false);
  EXPECT_EQ(mode["import_failed"], false);
  EXPECT_EQ(mode["imported"], false);
  EXPECT_EQ(ws_starts_.load(), 1);
  EXPECT_TRUE(outcome->ws_thread_started);
  EXPECT_FALSE(outcome->flags.yielded);
  EXPECT_TRUE(outcome->flags.show_window);
  EXPECT_TRUE(outcome->hub->vision_ring.get());
  // The build's brand is recorded at a normal start.
  EXPECT_NE(corvane::testing::read_file(config_file()).find("brand = \"" CORVANE_BRAND "\""), std::string::npos);
  // An absent peer version is logged as "-" where the JSON carries null.
  EXPECT_TRUE(log.contains("启动探活第 1 轮：分类=no_peer 原因=refused 对端版本=-"));
  EXPECT_TRUE(log.contains("配置加载完成：setup_done=false，已配对=false，已配置打印机 0 台"));
}

struct YieldCase {
  // Becomes the suffix of the generated test's name, so it may hold only letters, digits and
  // underscores and must differ between cases.
  const char* name;
  // The identity answer the peer process gives to the probe.
  std::string reply;
  const char* peer_class;
};

class YieldedStartTest : public StartOrderTest, public ::testing::WithParamInterface<YieldCase> {};

TEST_P(YieldedStartTest, AnotherHubOnThePortYieldsAndNothingIsWritten) {
  LogCapture log;
  // With a brand already stored and the file's text read before the start, the later comparison
  // shows any change to the brand, the hub id or the layout.
  write_config("tavrin", std::nullopt);
  const std::string before = corvane::testing::read_file(config_file());
  // The peer has to stay alive through the whole start, so its handle lives until the end of the
  // test body.
  auto peer = PeerProcess::python({"reply", "--reply", GetParam().reply});
  auto outcome = run_start_order(options(peer->port()));
  ASSERT_TRUE(outcome) << outcome.error().text;
  const nlohmann::json mode = mode_json(*outcome);
  EXPECT_EQ(mode["mode"], "yielded");
  EXPECT_EQ(mode["class"], GetParam().peer_class);
  EXPECT_TRUE(outcome->flags.yielded);
  EXPECT_EQ(ws_starts_.load(), 0);
  EXPECT_FALSE(outcome->ws_thread_started || outcome->cloud_thread_started || outcome->version_thread_started);
  EXPECT_EQ(corvane::testing::read_file(config_file()), before);
  // Looked up under the fixture's own XDG_CONFIG_HOME, so autostart entries of the account running
  // the tests cannot influence the result.
  EXPECT_FALSE(fs::exists(dir_ / "xdg" / "autostart"));
  EXPECT_TRUE(log.contains(std::string("让行（D139 §11.5）：对端分类=") + GetParam().peer_class));
  EXPECT_TRUE(log.contains("让行态：跳过品牌落盘与接管导入"));
}

// The class follows from the reply's fields: the app name with our hub id is family, an answer
// without an app name is legacy, and the same app name with another hub id is foreign. All three
// must yield, so a change to the classification may move a case to another class but must not let
// it start normally.
INSTANTIATE_TEST_SUITE_P(
    Peers, YieldedStartTest,
    ::testing::Values(
        YieldCase{"family",
                  std::string(R"({"ok":true,"data":{"app":"quillory-corvane","version":"0.2.30","hub_local_id":")") +
                      kHubId + "\"}}",
                  "family"},
        YieldCase{"legacy", R"({"ok":true,"data":{"version":"0.1.9","platform":"windows"}})", "legacy"},
        YieldCase{"foreign",
                  R"({"ok":true,"data":{"app":"quillory-corvane","version":"0.2.31","hub_local_id":"other"}})",
                  "foreign"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartOrderTest, FourSilentAcceptsTakeTheServiceOver) {
  LogCapture log;
  write_config(std::nullopt, std::nullopt);
  auto peer = PeerProcess::python({"silent"});
  StartOptions o = options(peer->port());
  // Four rounds of 1500 ms and three pauses of 20 ms make about 6 seconds; the fixture's 20 second
  // limit would stretch the same path past 80.
  o.probe_plan.connect_timeout = std::chrono::milliseconds(1500);  // waited out four times
  auto outcome = run_start_order(o);
  ASSERT_TRUE(outcome) << outcome.error().text;
  const nlohmann::json mode = mode_json(*outcome);
  EXPECT_EQ(mode["mode"], "normal");
  EXPECT_EQ(mode["probe_attempts"], 4);
  EXPECT_EQ(mode["port_takeover"], true);
  EXPECT_EQ(ws_starts_.load(), 1);
  // The summary varies from run to run, so it is taken from the outcome and then expected word for
  // word in the log, which ties the two reports together.
  const std::string summary = mode["probe_summary"].get<std::string>();
  bool found = false;
  // Searching the ERROR messages alone means the same sentence logged at a lower level does not
  // pass.
  for (const std::string& line : log.messages("ERROR")) {
    if (line.starts_with("启动探活接管（第 11 条）：连续 4 轮无有效身份应答（" + summary + "）")) found = true;
  }
  EXPECT_TRUE(found) << log.text();
}

TEST_F(StartOrderTest, AProbeRuntimeThatCannotBeBuiltStartsNormallyWithoutTakeover) {
  LogCapture log;
  write_config(std::nullopt, std::nullopt);
  StartOptions o = options(corvane::testing::free_port());
  // The probe fails before any round is made. The class is no_peer as for a refused port, so zero
  // attempts is what tells the two apart, and the failure text must reappear in the log line
  // below.
  o.make_probe_runtime = []() -> Result<std::unique_ptr<runtime::TaskRuntime>> { return fail("no threads left"); };
  auto outcome = run_start_order(o);
  ASSERT_TRUE(outcome) << outcome.error().text;
  const nlohmann::json mode = mode_json(*outcome);
  EXPECT_EQ(mode["mode"], "normal");
  EXPECT_EQ(mode["class"], "no_peer");
  EXPECT_EQ(mode["probe_attempts"], 0);
  EXPECT_EQ(mode["probe_summary"], "");
  EXPECT_EQ(mode["port_takeover"], false);
  EXPECT_EQ(ws_starts_.load(), 1);
  EXPECT_TRUE(log.contains("让行探活 runtime 创建失败，按正常启动处理: no threads left"));
}

TEST_F(StartOrderTest, AnEqualBrandIsNotRewritten) {
  write_config(CORVANE_BRAND, std::nullopt);
  // Writing the same brand again would leave identical text, so the file's identity is compared
  // instead of its contents.
  struct stat before{};
  ASSERT_EQ(::stat(config_file().c_str(), &before), 0);
  auto outcome = run_start_order(options(corvane::testing::free_port()));
  ASSERT_TRUE(outcome) << outcome.error().text;
  struct stat after{};
  ASSERT_EQ(::stat(config_file().c_str(), &after), 0);
  // Saves go through a renamed sibling, so a rewrite shows as a new inode.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(StartOrderTest, TheVersionThreadRunsOnlyWhenTheLastRunVersionDiffers) {
  struct Case {
    std::optional<std::string> last_run;
    bool runs;
  };
  // An absent version counts as different, and so does the older "0.0.1"; only the build's own
  // version keeps the thread from starting.
  for (const Case& c : {Case{std::nullopt, true}, Case{"0.0.1", true}, Case{CORVANE_VERSION, false}}) {
    SCOPED_TRACE(c.last_run.value_or("<absent>"));
    // Shared with the task, which runs on another thread and may still hold the counter when this
    // iteration ends.
    auto ran = std::make_shared<std::atomic<int>>(0);
    StartupHooks hooks;
    hooks.version_change_task = [ran](std::shared_ptr<hub::HubState> hub) -> boost::asio::awaitable<void> {
      // Counting only with a hub present makes the value 1 prove two things: the task ran, and it
      // was given the hub.
      if (hub) ran->fetch_add(1);
      co_return;
    };
    write_config(CORVANE_BRAND, c.last_run);
    StartOptions start = options(corvane::testing::free_port());
    // Replaces the whole set of hooks that options filled in, so the version task is the sole hook
    // of this start. That is also why no cloud thread is expected further down.
    start.hooks = std::move(hooks);
    auto outcome = run_start_order(start);
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(outcome->version_thread_started, c.runs);
    // The task runs asynchronously, so its effect is polled for. The other branch can check at
    // once because the outcome already says that no thread was started.
    if (c.runs)
      EXPECT_TRUE(eventually([&] { return ran->load() == 1; }));
    else
      EXPECT_EQ(ran->load(), 0);
    // No cloud task registered: no cloud thread.
    EXPECT_FALSE(outcome->cloud_thread_started);
  }
}

TEST_F(StartOrderTest, AnEqualVersionStartsNoVersionTaskAndChangesNoFile) {
  write_config(CORVANE_BRAND, CORVANE_VERSION);
  const std::string before = corvane::testing::read_file(config_file());
  struct stat before_stat{};
  ASSERT_EQ(::stat(config_file().c_str(), &before_stat), 0);
  StartOptions start = options(corvane::testing::free_port());
  // Uses the program's real version task rather than a counter. The assertion after it matters:
  // with an empty hook the thread would stay away for the wrong reason and the test would prove
  // nothing.
  start.hooks.version_change_task = startup_hooks().version_change_task;
  ASSERT_TRUE(start.hooks.version_change_task);
  LogCapture log;
  auto outcome = run_start_order(start);
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_FALSE(outcome->version_changed);
  EXPECT_FALSE(outcome->version_thread_started);
  struct stat after_stat{};
  ASSERT_EQ(::stat(config_file().c_str(), &after_stat), 0);
  // The inode reveals a save through a renamed sibling, and the text comparison reveals a write in
  // place.
  EXPECT_EQ(before_stat.st_ino, after_stat.st_ino);
  EXPECT_EQ(corvane::testing::read_file(config_file()), before);
  EXPECT_FALSE(fs::exists(config_file().parent_path() / "selfcheck-state.json"));
  EXPECT_FALSE(log.contains("Hub 版本变更"));
}

TEST_F(StartOrderTest, TheLumetraRuntimeIsFreshAndServesThePlaybackStopAndTheIdentityView) {
  {
    auto config = config::load_config(sealer_.get());
    ASSERT_TRUE(config) << config.error().text;
    config->hub.hub_id = kHubId;
    // The id alone is enough for camera_linked to be true below, even while the camera's name is
    // still null.
    config->lumetra.camera_id = "cam-1";  // the identity card shows the station line
    ASSERT_TRUE(config::save_config(*config, sealer_.get()));
  }
  auto outcome = run_start_order(options(corvane::testing::free_port()));
  ASSERT_TRUE(outcome) << outcome.error().text;
  const std::shared_ptr<lumetra::LumetraRuntime> recorder = outcome->hub->lumetra_runtime.get();
  ASSERT_TRUE(recorder);
  EXPECT_TRUE(outcome->hub->lumetra.get());  // the wake-ups stay beside it
  // The recorder's calls are awaitables; this runtime belongs to the test and block_on drives each
  // one to its end before the next line.
  runtime::TaskRuntime tasks;
  const lumetra::RecorderStatus status = tasks.block_on(recorder->recorder_status());
  EXPECT_EQ(status.state, lumetra::RecorderState::kStopped);
  EXPECT_EQ(status.detail, "打包录像未开启（在云端启用）");
  // No value means that no switch has been set yet, which differs from a switch set to false,
  // although the identity card shows both as not enabled.
  EXPECT_EQ(tasks.block_on(recorder->cloud_recording_switch()), std::nullopt);
  EXPECT_EQ(tasks.block_on(recorder->data_dir()), dir_.path() / "appdata" / "QuilloryHub" / "lumetra");

  // The local API was started with a playback stop that cancels the stored session by id only.
  ASSERT_EQ(ws_starts_.load(), 1);
  ASSERT_TRUE(started_hooks_.stop_playback);
  // The cancel flag is read through this local session after another id and then its own id were
  // stopped, so it has to be shared with the session the recorder stores. "play-2" must leave it
  // false and "play-1" must set it.
  const lumetra::PlaySession session{"seg-20240501T100000.mp4", "play-1"};
  tasks.block_on(recorder->set_play_session_for_tests(session));
  tasks.block_on(started_hooks_.stop_playback("play-2"));
  EXPECT_FALSE(session.cancel->load());
  tasks.block_on(started_hooks_.stop_playback("play-1"));
  EXPECT_TRUE(session.cancel->load());

  // The window's identity card reads the cloud camera and the switch of that runtime.
  CommandRouter router(ManagedState{.hub = outcome->hub});
  wire_features(router);
  const auto station_line = [&router]() -> nlohmann::json {
    // The promise is shared with the callback because a reply may arrive after the wait below has
    // given up and this lambda has returned.
    auto answer = std::make_shared<std::promise<Result<std::string>>>();
    auto reply = answer->get_future();
    EXPECT_TRUE(router.route("cmd_get_identity_view", nlohmann::json::object(),
                             [answer](Result<std::string> text) { answer->set_value(std::move(text)); }));
    // A timeout or an error comes back as a plain string, which cannot equal the expected object,
    // so the comparison fails with a readable reason instead of hanging or throwing.
    if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no reply";
    const Result<std::string> text = reply.get();
    if (!text) return text.error().text;
    return nlohmann::json::parse(*text)["stationLine"];
  };
  const nlohmann::json empty_line = {
      {"enabled", false}, {"station_name", nullptr}, {"camera_name", nullptr}, {"camera_linked", true}};
  EXPECT_EQ(station_line(), empty_line);
  tasks.block_on(recorder->set_cloud_camera(lumetra::CloudCamera{"Cam A", "uvc", "st-1", "Station A", 1}));
  tasks.block_on(recorder->set_cloud_recording_switch(false));
  nlohmann::json line = {
      {"enabled", false}, {"station_name", "Station A"}, {"camera_name", "Cam A"}, {"camera_linked", true}};
  EXPECT_EQ(station_line(), line);
  tasks.block_on(recorder->set_cloud_recording_switch(true));
  line["enabled"] = true;
  EXPECT_EQ(station_line(), line);
}

TEST_F(StartOrderTest, AnUnreadableConfigurationIsFatalWithItsText) {
  write_config(std::nullopt, std::nullopt);
  // The table header is never closed, so the file exists but does not parse. A valid file is
  // written first, so the parse error is the one thing wrong.
  corvane::testing::write_file(config_file(), "[hub\nbroken = ");
  auto outcome = run_start_order(options(corvane::testing::free_port()));
  ASSERT_FALSE(outcome);
  // Only the fixed lead and the closing quote are compared, since the parser's own wording stands
  // between them.
  EXPECT_TRUE(outcome.error().text.starts_with("加载本地配置失败: \"解析配置失败: ")) << outcome.error().text;
  EXPECT_TRUE(outcome.error().text.ends_with("\""));
  EXPECT_EQ(ws_starts_.load(), 0);
}

TEST(StartFlags, MinimizedIsFoundExactlyAnywhere) {
  struct Case {
    std::vector<std::string> args;
    bool found;
  };
  // The match covers a whole argument and is case-sensitive, at any position: {"-x",
  // "--minimized", "y"} is found at index 1, while "--minimized=1" and "--Minimized" are not.
  for (const Case& c : {Case{{}, false}, Case{{"--minimized"}, true}, Case{{"-x", "--minimized", "y"}, true},
                        Case{{"--Minimized"}, false}, Case{{"--minimized=1"}, false}, Case{{"minimized"}, false}}) {
    EXPECT_EQ(has_minimized_flag(c.args), c.found) << ::testing::PrintToString(c.args);
  }
}

TEST(Panics, PayloadTexts) {
  // The text comes from what() for a standard exception, from the value itself for a thrown
  // string, and from the fallback argument for anything else, here an int.
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::runtime_error("boom")), kOtherPanicPayload), "boom");
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::string("text")), kOtherPanicPayload), "text");
  EXPECT_EQ(exception_text(std::make_exception_ptr(42), kOtherPanicPayload), "（非字符串 panic payload）");
}

TEST(Panics, AFailingWorkerLogsThePanicLineAndEndsOnlyItself) {
  LogCapture log;
  std::atomic<bool> other_done{false};
  // An exception that escapes a std::thread's function ends the process through std::terminate, so
  // getting past this point at all shows that the worker caught it. The second worker shows that
  // later starts still work.
  ASSERT_TRUE(start_worker_thread([] { throw std::runtime_error("worker broke"); }));
  ASSERT_TRUE(start_worker_thread([&] { other_done = true; }));
  EXPECT_TRUE(eventually([&] {
    for (const std::string& line : log.messages("ERROR")) {
      // The location must name this source file, where the throw and the start both stand; the
      // line number is left open so that edits above do not break the test.
      if (line.starts_with("panic: worker broke（位置 ") && line.find("startup_order_test.cpp:") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(eventually([&] { return other_done.load(); }));
}

// The desktop setup's fatal text: the tray icon's own sentence alone, any other failure after the
// start-failure lead.
TEST(SetupFailureText, ABrokenBuiltInIconSaysSoAloneAndTheRestIsLed) {
  EXPECT_EQ(setup_failure_text(Error{.text = "托盘图标解码失败", .kind = ErrorKind::kBuiltInAssetBroken}),
            "托盘图标解码失败");
  EXPECT_EQ(setup_failure_text(Error{.text = "无法连接会话总线: no bus"}),
            "Corvane 启动失败: 无法连接会话总线: no bus");
  // The same words from elsewhere carry no kind and get the lead.
  EXPECT_EQ(setup_failure_text(Error{.text = "托盘图标解码失败"}), "Corvane 启动失败: 托盘图标解码失败");
}

}  // namespace
}  // namespace corvane::app
