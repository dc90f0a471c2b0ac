// The update card's commands through the command router as the program wires them: the check
// against the fake cloud's channel, the rollback (print-busy refusal, no rollback possible, the
// stored package, the download, a package that does not verify) with the launcher replaced, and
// the clearing of the auto-update notice.
#include "app/commands/update_commands.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "app/feature_wiring.hpp"
#include "app/updater/rollback.hpp"
#include "app/updater/update_state.hpp"
#include "tests/support/hub_log_lines.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/unit/app/app_test_support.hpp"
#include "tests/unit/app/update_check_fixture.hpp"

namespace corvane::app::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using corvane::testing::LogCapture;
using corvane::testing::read_file;
using corvane::testing::write_file;

// The version the rollback leaves and the one it returns to are fixed here. The first is given to
// the runner as the running version, so the results do not depend on the build's CORVANE_VERSION.
constexpr const char* kRollbackFrom = "1.4.2";
constexpr const char* kRollbackTo = "1.4.1";
// The state file and the manifest both join this path to the fake cloud's base URL, so hits() on
// it counts a download whichever of the two named the package.
constexpr const char* kRollbackPackagePath = "/downloads/hub/rollback-1.4.1.deb";

// Each test sends a command by name through call() and then looks at what it left behind: the
// files under config(), the cloud's request log, the recorded launches and the exit codes. A test
// that rolls back must call use_recording_launcher() after the last make_router(), because a new
// router starts with the program's own bindings.
class UpdateCommandsTest : public UpdaterCloudTest {
 protected:
  // The base set-up goes first: make_router() hands the app, hub and clock prepared there to the
  // updater.
  void SetUp() override {
    UpdaterCloudTest::SetUp();
    make_router();
  }

  // A router over a fresh updater object (no print recorded), bound as the program binds it.
  void make_router() {
    // The old router shares ownership of the previous updater, so it is released before that
    // updater is replaced.
    router_.reset();
    shared_ = std::make_shared<UpdaterShared>(app_, hub_, kProduct, clock_);
    shared_->set_update_facility_config_for_tests(std::make_shared<UpdateFacilityConfig>(facility_config()));
    ManagedState state;
    state.hub = hub_;
    state.updater = shared_;
    state.app = app_;
    router_ = std::make_unique<CommandRouter>(std::move(state));
    wire_features(*router_);
  }

  // The rollback runs with the suite's key, a program that does nothing and a launcher that
  // records what it was asked to start.
  void use_recording_launcher(std::function<RollbackInfo()> rollback_info = nullptr) {
    // Binding again replaces the rollback that wire_features() bound, so this has to run after
    // make_router().
    RollbackCommandOptions options;
    // With no function given, the command works out from the update state whether a rollback is
    // possible. Only the case without a reason passes its own answer.
    options.rollback_info = std::move(rollback_info);
    options.runner.program = "/usr/bin/true";
    // store_package() signs with the same key pair, so a package stored there verifies.
    options.runner.public_key = key_.wrapped;
    // This value ends up in rolled_back_from once a rollback has started.
    options.runner.running_version = kRollbackFrom;
    options.runner.clock = clock_;
    // The empty Status means success, so the command carries on as if the script were running and
    // asks the app to exit. The lock lets the launcher be called from a thread other than the
    // test's.
    options.runner.start = [this](const std::vector<std::string>& argv) -> Status {
      std::lock_guard lock(started_mutex_);
      started_.push_back(argv);
      return {};
    };
    bind_update_commands(*router_, std::move(options));
  }

  // The answer's text as the page receives it, or "error: " and the rejection's text.
  std::string call(const std::string& name) {
    ReplyBox box;
    EXPECT_TRUE(router_->route(name, json::object(), box.reply())) << name;
    // Waits for the reply, so the files and lists a test checks next are read after the command
    // has answered.
    const Result<std::string> answer = box.wait();
    // A success is JSON text, so a command with nothing to return yields "null". Putting a
    // rejection into the same string lets one comparison cover both outcomes.
    return answer ? *answer : "error: " + answer.error().text;
  }

  fs::path config() const { return dir_.path() / "QuilloryHub"; }
  fs::path package() const { return config() / "rollback" / "rollback.deb"; }
  // Holds the bare version of the package beside it. A download writes it as well as
  // store_package().
  fs::path marker() const { return config() / "rollback" / "rollback-deb.version"; }
  fs::path state_file() const { return config() / "update-state.json"; }

  // A state file that knows the previous release and where to get it.
  static UpdateState knows_previous(const std::string& url) {
    // last_good_version starts at the running version, so a finished rollback shows as a change to
    // kRollbackTo. rolled_back_from stays unset, which expect_nothing_launched() relies on.
    UpdateState state;
    state.cached_rollback_version = kRollbackTo;
    state.cached_rollback_url = url;
    state.last_good_version = kRollbackFrom;
    return state;
  }

  // The previous release in the package store, signed for the rollback channel, with its marker.
  std::string store_package() {
    // These bytes differ from what the tests serve, so reading the package afterwards tells a
    // stored one from a downloaded one.
    const std::string bytes = "previous release stored";
    fs::create_directories(package().parent_path());
    write_file(package(), bytes);
    // The file must be written before it is signed, since the signature covers its bytes. The
    // signed comment names the version and the channel, and a version other than the expected one
    // is rejected.
    corvane::testing::minisign_sign(package(), release_comment(kRollbackTo, rollback_channel()), key_);
    write_file(marker(), kRollbackTo);
    return bytes;
  }

  // The rollback manifest naming the previous release at kRollbackPackagePath with `signature`.
  void serve_rollback_manifest(const std::string& signature) {
    // The signature is a parameter so that a test can pair it with bytes it was not made for. The
    // only platform entry is linux-x86_64, so the rollback tests need a build for that platform.
    route(
        kRollbackPath,
        {{"json",
          {{"rollback",
            {{"version", kRollbackTo},
             {"platforms",
              {{"linux-x86_64", {{"url", cloud_->base_url() + kRollbackPackagePath}, {"signature", signature}}}}}}}}}});
  }

  // Returns a copy made under the lock, so callers compare it without holding the mutex.
  std::vector<std::vector<std::string>> started() {
    std::lock_guard lock(started_mutex_);
    return started_;
  }
  // Counts HTTP requests to any path, so zero means the command never went to the network, not
  // just that one route was left alone.
  std::size_t requests() const { return cloud_->log({{"kind", "http"}}).size(); }

  // Nothing of a rollback happened: nothing started or ended, no script, no rollback recorded.
  void expect_nothing_launched() {
    EXPECT_TRUE(started().empty());
    EXPECT_TRUE(app_->exit_codes().empty());
    EXPECT_FALSE(fs::exists(config() / "rollback.sh"));
    EXPECT_EQ(load_update_state().rolled_back_from, std::nullopt);
  }

  // Lets table cases share one fixture without seeing each other's files, routes or launches. A
  // recorded print lives in the updater object, not in these folders, so cases that record one
  // need make_router() as well.
  void reset_files() {
    std::error_code ignored;
    fs::remove_all(config(), ignored);
    fs::remove_all(dir_.path() / ".quillory-hub", ignored);
    cloud_->clear_routes();
    cloud_->clear_log();
    std::lock_guard lock(started_mutex_);
    started_.clear();
  }

  // The base class's members exist before this one, so dir_ can be used here. Being declared
  // before router_, it is also destroyed after it, and HOME stays redirected while the router is
  // torn down.
  corvane::testing::ScopedEnv home_{"HOME", dir_.path().c_str()};
  std::unique_ptr<CommandRouter> router_;
  std::mutex started_mutex_;
  std::vector<std::vector<std::string>> started_;
};

TEST_F(UpdateCommandsTest, CheckReportsTheChannelsAnswerWithThisBuildsVersion) {
  using ordered = nlohmann::ordered_json;
  // The replies are compared as text, so ordered_json is needed to keep the keys in the order
  // written. With nothing newer the three release fields are sent as null rather than left out,
  // and a failed check puts the cause in brackets after the Chinese message.
  const struct {
    const char* name;
    json response;
    std::string reply;
  } cases[] = {
      {"nothing newer",
       {{"status", 204}},
       ordered{{"available", false},
               {"currentVersion", CORVANE_VERSION},
               {"version", nullptr},
               {"notes", nullptr},
               {"publishedAt", nullptr}}
           .dump()},
      {"newer",
       {{"json", manifest("1.3.0")}},
       ordered{{"available", true},
               {"currentVersion", CORVANE_VERSION},
               {"version", "1.3.0"},
               {"notes", "fixes"},
               {"publishedAt", "2025-06-01 8:30:00.0 +00:00:00"}}
           .dump()},
      {"failed",
       {{"status", 404}, {"text", "gone"}},
       "error: 检查更新失败，请确认网络通畅后重试。（Could not fetch a valid release JSON from the remote）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case answers on the same path, so the previous case's route is dropped first.
    cloud_->clear_routes();
    route(kChannelPath, c.response);
    EXPECT_EQ(call("cmd_check_update"), c.reply);
  }
}

TEST_F(UpdateCommandsTest, RollbackIsRefusedWhileTheStationPrintsOrWhenNoneIsPossible) {
  using Line = corvane::testing::AgedLogLine;
  // A print blocks the rollback if it is recent or unfinished. 90 s and 30 s both fall inside the
  // two minutes, while the 300 s old job blocks because no line reports its end. The last two
  // cases have no print and fail on the rollback information instead.
  const struct {
    const char* name;
    bool print_90_s_ago;
    std::vector<Line> log;
    bool previous_known;
    bool info_without_reason;
    std::string reply;
  } cases[] = {
      {"a print recorded 90 s ago", true, {}, true, false, "error: 刚有打印任务，怕打断出纸，请等 2 分钟后再回滚。"},
      {"a print line 30 s ago",
       false,
       {{30, "发送到打印机 Zebra"}},
       true,
       false,
       "error: 刚有打印任务，怕打断出纸，请等 2 分钟后再回滚。"},
      {"a print job still open",
       false,
       {{300, "收到打印任务：job_id=J-17，打印机=Zebra"}},
       true,
       false,
       "error: 刚有打印任务，怕打断出纸，请等 2 分钟后再回滚。"},
      {"no previous release known", false, {}, false, false, "error: 还没有上一版本的信息（联网检查一次更新后即可用）"},
      {"not possible, no reason given", false, {}, true, true, "error: 现在还不能回滚。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_files();
    make_router();
    // A default RollbackInfo says a rollback is not possible but gives no reason, so the command
    // falls back on its general message.
    use_recording_launcher(c.info_without_reason ? std::function<RollbackInfo()>([] { return RollbackInfo{}; })
                                                 : nullptr);
    // Going on would download: nothing is stored.
    route(kRollbackPath, {{"status", 404}});
    // The package can be fetched, so a refusal that came too late would show up in the request
    // count.
    route(kRollbackPackagePath, {{"base64", base64_encode("package")}});
    UpdateState state;
    if (c.previous_known) state = knows_previous(cloud_->base_url() + kRollbackPackagePath);
    save_update_state(state);
    if (c.print_90_s_ago) {
      // The print is stamped with the clock's present time and the clock then moves on, which
      // makes it 90 s old when the command runs.
      shared_->note_print_activity();
      clock_->advance(90s);
    }
    // The ages count back from the clock's current time, so the lines are written after any
    // advance.
    corvane::testing::write_hub_log_lines(dir_.path(), clock_->wall_now(), c.log);

    EXPECT_EQ(call("cmd_do_rollback"), c.reply);
    EXPECT_EQ(requests(), 0u);
    // A refusal must leave the saved state as it was, including the known previous release.
    EXPECT_EQ(load_update_state(), state);
    EXPECT_FALSE(fs::exists(package()));
    expect_nothing_launched();
  }
}

// The counterpart of the 90 s refusal: at 121 s the recorded print is just past the two minutes.
TEST_F(UpdateCommandsTest, RollbackGoesOn121SecondsAfterAPrintWhoseEndIsLogged) {
  use_recording_launcher();
  save_update_state(knows_previous(cloud_->base_url() + kRollbackPackagePath));
  store_package();
  shared_->note_print_activity();
  clock_->advance(121s);
  // The job opened 200 s ago is closed by the success line with the same job_id, so it no longer
  // counts as open. The newest line is 121 s old, also outside the two minutes.
  corvane::testing::write_hub_log_lines(dir_.path(), clock_->wall_now(),
                                        {{200, "收到打印任务：job_id=J-17，打印机=Zebra"},
                                         {125, "发送到打印机 Zebra"},
                                         {121, "打印任务成功：job_id=J-17，打印机=Zebra"}});
  EXPECT_EQ(call("cmd_do_rollback"), "null");
  EXPECT_EQ(started().size(), 1u);
  EXPECT_EQ(app_->exit_codes(), std::vector<int>{0});
}

TEST_F(UpdateCommandsTest, TheStoredPreviousReleaseRollsBackWithoutNetworkAndEndsTheProgram) {
  use_recording_launcher();
  // Different bytes are on offer, so a needless download would change the package file as well as
  // the request count.
  route(kRollbackPackagePath, {{"base64", base64_encode("another package")}});
  save_update_state(knows_previous(cloud_->base_url() + kRollbackPackagePath));
  const std::string stored = store_package();
  // The capture has to exist before the command runs, or the message would be missed.
  auto log = LogCapture::of_target("quillory_corvane::commands::update");

  EXPECT_EQ(call("cmd_do_rollback"), "null");
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(read_file(package()), stored);
  // Exactly one launch is expected: the shell, with the script's path as its only argument.
  EXPECT_EQ(started(), (std::vector<std::vector<std::string>>{{"/bin/sh", (config() / "rollback.sh").string()}}));
  // The script the launcher was given reinstalls the stored package.
  EXPECT_NE(read_file(config() / "rollback.sh").find("'" + package().string() + "'; code=$?"), std::string::npos);
  EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"回滚已启动，退出当前进程完成回滚"});
  EXPECT_EQ(app_->exit_codes(), std::vector<int>{0});
  const UpdateState after = load_update_state();
  // The version that was left is remembered as rolled back from, and the one returned to becomes
  // the last good version.
  EXPECT_EQ(after.rolled_back_from, kRollbackFrom);
  EXPECT_EQ(after.last_good_version, kRollbackTo);
}

TEST_F(UpdateCommandsTest, WithoutTheStoredPackageTheManifestNamesWhatIsDownloaded) {
  use_recording_launcher();
  // The state still names an older previous release, whose package is gone from the host.
  UpdateState state = knows_previous(cloud_->base_url() + "/downloads/hub/rollback-1.4.0.deb");
  // The state says 1.4.0 and its URL has no route, while the manifest says 1.4.1. Success
  // therefore shows that the manifest decides both the version and the address.
  state.cached_rollback_version = "1.4.0";
  save_update_state(state);
  const SignedPackage served = signed_package(release_comment(kRollbackTo, rollback_channel()));
  serve_rollback_manifest(served.signature);
  route(kRollbackPackagePath, {{"base64", base64_encode(served.bytes)}});

  EXPECT_EQ(call("cmd_do_rollback"), "null");
  EXPECT_EQ(hits(kRollbackPath), 1u);
  EXPECT_EQ(hits(kRollbackPackagePath), 1u);
  EXPECT_EQ(read_file(package()), served.bytes);
  // The marker gets the manifest's version, not the 1.4.0 from the state.
  EXPECT_EQ(read_file(marker()), kRollbackTo);
  EXPECT_EQ(started().size(), 1u);
  EXPECT_EQ(app_->exit_codes(), std::vector<int>{0});
  EXPECT_EQ(load_update_state().last_good_version, kRollbackTo);
}

TEST_F(UpdateCommandsTest, AFailedDownloadOrAPackageThatDoesNotVerifyIsReportedAndNothingStarts) {
  // All three packages are signed for the rollback channel. The differing second arguments give
  // them different bytes, so the signature of one does not fit another.
  const SignedPackage good = signed_package(release_comment(kRollbackTo, rollback_channel()));
  const SignedPackage other = signed_package(release_comment(kRollbackTo, rollback_channel()), 1200);
  const SignedPackage older = signed_package(release_comment("1.4.0", rollback_channel()), 1400);
  // In the second case a genuine signature is served with another package's bytes. In the third,
  // signature and bytes belong together, but the signed comment says 1.4.0 while the manifest
  // promises 1.4.1, so only the version check can reject it.
  const struct {
    const char* name;
    std::string signature;
    json package;
    std::string reply;
  } cases[] = {
      {"package gone",
       good.signature,
       {{"status", 404}, {"text", "gone"}},
       "error: 下载上一版本安装包失败。（HTTP status client error (404 Not Found)）"},
      {"signature of other bytes",
       good.signature,
       {{"base64", base64_encode(other.bytes)}},
       "error: signature_mismatch"},
      {"signed as another version",
       older.signature,
       {{"base64", base64_encode(older.bytes)}},
       "error: release_version_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_files();
    make_router();
    use_recording_launcher();
    save_update_state(knows_previous(cloud_->base_url() + kRollbackPackagePath));
    serve_rollback_manifest(c.signature);
    route(kRollbackPackagePath, c.package);
    EXPECT_EQ(call("cmd_do_rollback"), c.reply);
    // One hit even for the 404: a failed download is not tried again.
    EXPECT_EQ(hits(kRollbackPackagePath), 1u);
    expect_nothing_launched();
  }
}

TEST_F(UpdateCommandsTest, ClearingTheAutoUpdateNoticeWritesOnlyWhenOneIsSet) {
  // Nothing set: the file keeps its own text and time.
  fs::create_directories(config());
  // A save writes every key, so this one-key text would change even if the values stayed the same.
  const std::string text = R"({"dismissed_version": "1.3.0"})";
  write_file(state_file(), text);
  // An hour-old time makes any rewrite visible, because a new write would stamp the file with the
  // present.
  const auto an_hour_ago = fs::last_write_time(state_file()) - 1h;
  fs::last_write_time(state_file(), an_hour_ago);
  EXPECT_EQ(call("cmd_clear_auto_update_notice"), "null");
  EXPECT_EQ(read_file(state_file()), text);
  EXPECT_EQ(fs::last_write_time(state_file()), an_hour_ago);

  // No file: none is made.
  fs::remove(state_file());
  EXPECT_EQ(call("cmd_clear_auto_update_notice"), "null");
  EXPECT_FALSE(fs::exists(state_file()));

  // Any one of the three notice fields is enough to make the command write.
  const struct {
    const char* name;
    std::optional<std::string> origin, to, notes;
  } cases[] = {
      {"origin only", "auto", std::nullopt, std::nullopt},
      {"version only", std::nullopt, "1.5.0", std::nullopt},
      {"notes only", std::nullopt, std::nullopt, "fixes"},
      {"all three", "cloud", "1.5.0", "fixes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateState state;
    state.dismissed_version = "1.3.0";
    state.last_good_version = kRollbackFrom;
    // Copied before the notice fields are set, so the comparison also proves that the dismissed
    // version and the last good version survive the clearing.
    const UpdateState cleared = state;
    state.auto_updated_origin = c.origin;
    state.auto_updated_to = c.to;
    state.auto_updated_notes = c.notes;
    save_update_state(state);
    EXPECT_EQ(call("cmd_clear_auto_update_notice"), "null");
    EXPECT_EQ(load_update_state(), cleared);
  }
}

}  // namespace
}  // namespace corvane::app::testing
