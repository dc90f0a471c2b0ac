// The launch bookkeeping, the rollback package store and its download, the verified launch and the
// rollback script, with the fake cloud as the download host.
#include "app/updater/rollback.hpp"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/updater/launch_bookkeeping.hpp"
#include "core/env/brand.hpp"
#include "core/platform/process.hpp"
#include "core/records/upgrade_receipts.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/unit/app/update_check_fixture.hpp"

namespace corvane::app::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using corvane::testing::eventually;
using corvane::testing::LogCapture;
using corvane::testing::read_file;
using corvane::testing::run_coro;
using corvane::testing::write_file;

// The version the runner reports as running, so a state whose pending_version equals it is on
// probation. The expected log texts spell out v1.4.2 literally and must change together with this
// value.
constexpr const char* kRunning = "1.4.2";
constexpr const char* kPrevious = "1.4.1";
// Fake routes and hit counts are keyed by this path; the tests build the cached address as the
// cloud's base address plus this path.
constexpr const char* kPackagePath = "/downloads/hub/rollback-1.4.1.deb";

// Runs the updater against real files in a temporary folder, while program starts and process
// exits are recorded instead of carried out. A test prepares the state and the store, calls
// start() or launch_rollback(), then reads back the state file, log, receipts and recorded calls.
class RollbackTest : public UpdaterCloudTest {
 protected:
  fs::path config() const { return dir_.path() / "QuilloryHub"; }
  fs::path package() const { return config() / "rollback" / "rollback.deb"; }
  // Holds the version of the package beside it as plain text. The stored package counts as ready
  // only when this text, trimmed, equals the cached rollback version.
  fs::path marker() const { return config() / "rollback" / "rollback-deb.version"; }

  // A package signed for the rollback channel (or the given comment) in the store, with a marker.
  std::string store_package(std::optional<std::string> marker_text = std::string(kPrevious),
                            const std::optional<std::string>& comment = std::nullopt) {
    // The counter gives each stored package different bytes, so comparing contents shows whether a
    // download replaced the file.
    const std::string bytes = "previous release " + std::to_string(++packages_);
    fs::create_directories(package().parent_path());
    write_file(package(), bytes);
    // Signing comes after the write because the signature covers the file's bytes. The signature
    // lands beside the package with .sig added to its name.
    corvane::testing::minisign_sign(package(), comment.value_or(release_comment(kPrevious, rollback_channel())), key_);
    if (marker_text) write_file(marker(), *marker_text);
    return bytes;
  }

  // A signed package served by the fake at kPackagePath; its signature file in the store.
  std::string serve_package() {
    // Only the package goes through the fake host. The signature is written straight into the
    // store, where it replaces one left by store_package(), so call this second when a test uses
    // both.
    const SignedPackage signed_bytes = signed_package(release_comment(kPrevious, rollback_channel()));
    route(kPackagePath, {{"base64", base64_encode(signed_bytes.bytes)}});
    fs::create_directories(package().parent_path());
    write_file(package().string() + ".sig", signed_bytes.signature);
    return signed_bytes.bytes;
  }

  // Callers may change single fields of the returned runner, as the script test does with start,
  // program, old_process and installer. The callback captures the fixture, so the runner must not
  // outlive the test.
  RollbackRunner runner() {
    RollbackRunner runner;
    runner.program = "/usr/bin/true";
    runner.public_key = key_.wrapped;
    runner.running_version = kRunning;
    runner.clock = clock_;
    // Records the command line and reports success, so the caller goes on as if the script had
    // been started.
    runner.start = [this](const std::vector<std::string>& argv) -> Status {
      started_.push_back(argv);
      return {};
    };
    return runner;
  }

  UpdaterStartupOptions options() {
    UpdaterStartupOptions options;
    options.rollback = runner();
    // With the exit replaced, updater_startup() returns to the test after a launched rollback, and
    // the test can check both the exit code and the saved state.
    options.exit_process = [this](int code) { exits_.push_back(code); };
    return options;
  }

  // Attempts is the number of starts already counted before the one under test. pending(0) becomes
  // attempt 1 and only warns; pending(2) becomes attempt 3, reaches the limit and triggers the
  // rollback.
  static UpdateState pending(std::uint32_t attempts) {
    UpdateState state;
    state.pending_version = kRunning;
    state.pending_from = kPrevious;
    state.pending_since = "2026-01-01T00:00:00+00:00";
    state.boot_attempts = attempts;
    state.pending_auto = true;
    state.last_good_version = kPrevious;
    state.cached_rollback_version = kPrevious;
    return state;
  }

  // The state goes through the file, as it would between two processes. The lock is local to the
  // call, so each start begins with a fresh one.
  void start(const UpdateState& state) {
    save_update_state(state);
    LaunchLock lock;
    updater_startup(lock, options());
  }

  std::vector<records::QueuedReceipt> receipts() const {
    // A queue that fails to load marks the test as failed but still yields an empty list, so the
    // caller's size check fails instead of reading a missing value.
    auto queue = records::load_receipt_queue(records::receipt_queue_path(config()));
    EXPECT_TRUE(queue.has_value());
    return queue.value_or(std::vector<records::QueuedReceipt>{});
  }

  // Gives each table case an empty configuration folder, which drops the state, store, script and
  // queued receipts, and forgets recorded calls. Routes and hit counts of the fake cloud stay, so
  // tests that need them fresh clear them separately.
  void reset_files() {
    std::error_code ignored;
    fs::remove_all(config(), ignored);
    started_.clear();
    exits_.clear();
  }

  // One entry per started program, holding its full argument list.
  std::vector<std::vector<std::string>> started_;
  std::vector<int> exits_;
};

TEST_F(RollbackTest, AProcessHoldingTheLaunchLockMakesTheStartSkipTheBookkeeping) {
  save_update_state(pending(0));
  // flock takes the lock file and then runs the shell, which turns into cat and keeps the lock for
  // as long as its input stays open.
  auto holder = corvane::testing::spawn_piped(
      {"/usr/bin/flock", (config() / "updater-launch.lock").string(), "/bin/sh", "-c", "echo held; exec cat"},
      "lock holder");
  // The line is printed only once the lock is taken. Without this wait the start below could get
  // the lock first.
  ASSERT_EQ(corvane::testing::read_line_within(holder.stdout_fd, std::chrono::seconds{30}), "held\n");
  {
    auto log = LogCapture::of_target("quillory_corvane::updater");
    LaunchLock lock;
    updater_startup(lock, options());
    // The start neither waits for the lock nor fails: it logs one line and leaves the attempt
    // counter at 0.
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(load_update_state().boot_attempts, 0u);
    EXPECT_EQ(
        log.messages("INFO"),
        std::vector<std::string>{
            "已有 Corvane 实例持有更新记账锁，本实例跳过启动期记账/回滚触发（Resource temporarily unavailable）"});
  }
  // Ending the holder frees the lock for the start below.
  corvane::testing::stop_piped_child(holder.pid, holder.stdin_fd, holder.stdout_fd, std::chrono::seconds{30});

  // Once free, the lock is taken and kept: a second start of the same process counts again.
  LaunchLock lock;
  updater_startup(lock, options());
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(load_update_state().boot_attempts, 1u);
  // The same lock object is passed again while held, so the second call counts too: the attempts
  // go from 1 to 2, still below the limit of 3.
  updater_startup(lock, options());
  EXPECT_EQ(load_update_state().boot_attempts, 2u);
}

TEST_F(RollbackTest, BookkeepingOfOneStart) {
  // Version 1.5.0 is pending while 1.4.2 runs, which means the update did not take effect.
  UpdateState other = pending(1);
  other.pending_version = "1.5.0";
  other.pending_command_id = "cmd-7";
  other.pending_origin = "cloud";
  UpdateState fresh;

  UpdateState counted = pending(0);
  counted.boot_attempts = 1;
  // Copied from the state before, so whatever is not reset here must survive. That includes the
  // command id and its origin, which stay in the state when only the probation is dropped.
  UpdateState cleared = other;
  cleared.pending_version.reset();
  cleared.pending_from.reset();
  cleared.pending_since.reset();
  cleared.boot_attempts = 0;
  cleared.pending_auto = false;
  // With no last good version on record and nothing pending, the running version becomes the last
  // good one.
  UpdateState first;
  first.last_good_version = kRunning;

  const struct {
    const char* name;
    UpdateState before;
    UpdateState after;
    std::vector<std::string> warnings;
    std::vector<std::string> infos;
  } cases[] = {
      {"first unconfirmed start", pending(0), counted, {"新版本 v1.4.2 第 1 次启动，等待健康确认（上限 3 次）"}, {}},
      {"another version pending", other, cleared, {}, {"更新 v1.5.0 未生效（当前仍是 v1.4.2），清除待确认状态"}},
      {"no last good version", fresh, first, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_files();
    // Captured anew for each case, so messages of an earlier case cannot satisfy or spoil the
    // comparison.
    auto log = LogCapture::of_target("quillory_corvane::updater");
    start(c.before);
    EXPECT_EQ(load_update_state(), c.after);
    EXPECT_EQ(log.messages("WARN"), c.warnings);
    EXPECT_EQ(log.messages("INFO"), c.infos);
    EXPECT_TRUE(started_.empty());
    EXPECT_TRUE(exits_.empty());
  }

  SCOPED_TRACE("third unconfirmed start");
  reset_files();
  // With a matching package and marker in the store, the rollback needs no address; pending() sets
  // none.
  store_package();
  auto log = LogCapture::of_target("quillory_corvane::updater");
  start(pending(2));
  EXPECT_EQ(log.messages("WARN"), std::vector<std::string>{"新版本 v1.4.2 第 3 次启动，等待健康确认（上限 3 次）"});
  EXPECT_EQ(log.messages("ERROR"), std::vector<std::string>{"新版本 v1.4.2 连续 3 次启动未通过健康检查，自动回滚"});
  EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"回滚已启动，退出当前进程"});
  // The start callback receives the shell and the generated script, not the installer; the
  // installer is run by the script itself.
  EXPECT_EQ(started_, (std::vector<std::vector<std::string>>{{"/bin/sh", (config() / "rollback.sh").string()}}));
  EXPECT_EQ(exits_, std::vector<int>{0});
  const UpdateState after = load_update_state();
  // The state is written before the exit: probation is over, the version left behind is noted, and
  // the next start can tell from it whether the rollback worked.
  EXPECT_EQ(after.rolled_back_from, kRunning);
  EXPECT_EQ(after.last_good_version, kPrevious);
  EXPECT_EQ(after.pending_version, std::nullopt);
  EXPECT_EQ(after.boot_attempts, 0u);
}

TEST_F(RollbackTest, ARollbackThatLeftThisVersionRunningIsRecordedAsAFailureOnce) {
  UpdateState state;
  // The version rolled back from is still the one running, so the reinstall had no effect.
  state.rolled_back_from = kRunning;
  state.last_good_version = kPrevious;
  state.pending_command_id = "cmd-9";
  state.pending_origin = "cloud";
  auto log = LogCapture::of_target("quillory_corvane::updater");
  start(state);
  // The second start gets the state the first one saved. Since rolled_back_from is cleared by
  // then, there must still be just one error line and one receipt.
  start(load_update_state());

  const UpdateState after = load_update_state();
  EXPECT_EQ(after.rolled_back_from, std::nullopt);
  EXPECT_EQ(after.pending_command_id, std::nullopt);
  EXPECT_EQ(after.pending_origin, std::nullopt);
  ASSERT_TRUE(after.last_install_failure.has_value());
  EXPECT_EQ(after.last_install_failure->code, "rollback_failed");
  EXPECT_EQ(after.last_install_failure->error, "回滚未生效（当前仍是 v1.4.2）");
  EXPECT_EQ(after.last_install_failure->version, kRunning);
  // The time itself varies from run to run, so only its UTC offset is checked.
  EXPECT_TRUE(after.last_install_failure->at.ends_with("+00:00"));
  EXPECT_EQ(log.messages("ERROR"), std::vector<std::string>{"回滚未生效（当前仍是 v1.4.2）"});
  const auto queued = receipts();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].command_id, "cmd-9");
  EXPECT_EQ(queued[0].stage, "failed");
  // The receipt carries the command id as its own field, while the detail holds just the reason
  // code and the version.
  EXPECT_EQ(queued[0].detail, (json{{"reason_code", "rollback_failed"}, {"version", kRunning}}));
}

TEST_F(RollbackTest, TheAutomaticRollbackUsesTheStoredPackageOrDownloadsIt) {
  {
    SCOPED_TRACE("marker with a line end");
    reset_files();
    // The marker text "1.4.1\r\n" must count as 1.4.1 after trimming; otherwise the start would
    // download the package again.
    const std::string stored = store_package(std::string(kPrevious) + "\r\n");
    UpdateState state = pending(2);
    // The address is set although no download is expected, so that zero hits show the stored
    // package was chosen and not that downloading was impossible.
    state.cached_rollback_url = cloud_->base_url() + kPackagePath;
    start(state);
    EXPECT_EQ(hits(kPackagePath), 0u);
    EXPECT_EQ(started_.size(), 1u);
    EXPECT_EQ(exits_, std::vector<int>{0});
    EXPECT_EQ(read_file(package()), stored);
  }
  {
    SCOPED_TRACE("no marker");
    reset_files();
    // A package without a marker has no known version, so it is downloaded again even though the
    // file is there.
    store_package(std::nullopt);
    // Must follow store_package(): the signature now belongs to the served bytes, and the old
    // package stays in place until the download replaces it.
    const std::string served = serve_package();
    UpdateState state = pending(2);
    state.cached_rollback_url = cloud_->base_url() + kPackagePath;
    start(state);
    EXPECT_EQ(hits(kPackagePath), 1u);
    EXPECT_EQ(read_file(package()), served);
    // The download writes the marker too, so a later start could use this package without asking
    // the host.
    EXPECT_EQ(read_file(marker()), kPrevious);
    EXPECT_EQ(started_.size(), 1u);
    EXPECT_EQ(exits_, std::vector<int>{0});
  }
}

TEST_F(RollbackTest, AFailedAutomaticRollbackGivesUpTheProbationAndTheStartGoesOn) {
  const struct {
    const char* name;
    // False leaves the cached address unset, so the rollback fails before making a request.
    bool url;
    std::string error;
  } cases[] = {
      {"nothing known", false, "没有缓存的上一版本信息，无法自动回滚"},
      {"404", true, "下载回滚安装包失败: HTTP status client error (404 Not Found)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_files();
    cloud_->clear_routes();
    route(kPackagePath, {{"status", 404}, {"text", "gone"}});
    UpdateState state = pending(2);
    state.pending_command_id = "cmd-3";
    state.pending_origin = "cloud";
    if (c.url) state.cached_rollback_url = cloud_->base_url() + kPackagePath;
    auto log = LogCapture::of_target("quillory_corvane::updater");
    start(state);

    EXPECT_TRUE(started_.empty());
    EXPECT_TRUE(exits_.empty());
    EXPECT_FALSE(fs::exists(package()));
    EXPECT_FALSE(fs::exists(config() / "rollback.sh"));
    // The last error line is compared because the line announcing the automatic rollback comes
    // before it at the same level.
    EXPECT_EQ(log.messages("ERROR").back(), "自动回滚失败: " + c.error + "；清除待确认状态，继续以当前版本启动");
    const UpdateState after = load_update_state();
    EXPECT_EQ(after.pending_version, std::nullopt);
    EXPECT_EQ(after.pending_since, std::nullopt);
    EXPECT_EQ(after.boot_attempts, 0u);
    EXPECT_FALSE(after.pending_auto);
    // Here the command ends with a queued failure receipt, so its id and origin are cleared too,
    // unlike when another version was pending.
    EXPECT_EQ(after.pending_command_id, std::nullopt);
    EXPECT_EQ(after.pending_origin, std::nullopt);
    // No rollback was launched, so nothing may be noted as rolled back; otherwise the next start
    // would report a second failure.
    EXPECT_EQ(after.rolled_back_from, std::nullopt);
    const auto queued = receipts();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].command_id, "cmd-3");
    EXPECT_EQ(queued[0].stage, "failed");
    EXPECT_EQ(queued[0].detail, (json{{"reason_code", "rollback_failed"}, {"version", kRunning}}));
  }
}

TEST_F(RollbackTest, APackageThatDoesNotVerifyIsNeverRun) {
  // Base for the expiry case, whose signed comment runs out at now - 60, one minute before the
  // test.
  const std::time_t now = std::time(nullptr);
  const struct {
    const char* name;
    // The trusted comment put into the signature. Except in the first two cases the signature
    // itself is valid, and the refusal comes from what the comment says. pending() names 1.4.1 as
    // both last good and cached version, so a comment for 1.4.0 does not fit.
    std::string comment;
    bool tamper;
    bool drop_signature;
    std::string reason;
  } cases[] = {
      {"tampered package", release_comment(kPrevious, rollback_channel()), true, false, "signature_mismatch"},
      {"no signature", release_comment(kPrevious, rollback_channel()), false, true, "signature_read_failed"},
      {"another channel", release_comment(kPrevious, "downloads/elsewhere"), false, false, "release_channel_mismatch"},
      {"another version", release_comment("1.4.0", rollback_channel()), false, false, "release_version_mismatch"},
      {"expired", release_comment(kPrevious, rollback_channel(), now - 60), false, false, "release_expired"},
      {"not a release comment", "timestamp:1700000000", false, false, "release_facts_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_files();
    store_package(std::string(kPrevious), c.comment);
    // Overwritten after signing, so the signature no longer matches the bytes.
    if (c.tamper) write_file(package(), "previous release, changed");
    if (c.drop_signature) fs::remove(package().string() + ".sig");
    UpdateState state = pending(3);
    save_update_state(state);
    // The call takes the state by reference and changes it on success. This copy shows that a
    // refusal leaves both the object and the file as they were.
    const UpdateState before = state;

    const Status launched = launch_rollback(state, package(), runner());
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error().text, c.reason);
    EXPECT_TRUE(started_.empty());
    // The checks come before the script is written, so a refused package leaves no script behind.
    EXPECT_FALSE(fs::exists(config() / "rollback.sh"));
    EXPECT_EQ(state, before);
    EXPECT_EQ(load_update_state(), before);
  }
}

// The administrator's prompt runs the update agent's own checked install, never dpkg on the
// user's file: the rollback and the install without the service both go through it.
TEST_F(RollbackTest, TheElevatedInstallIsTheAgentsCheckedInstall) {
  // The agent is expected in the same folder as the running executable, which here is the test
  // binary.
  const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path();
  const std::vector<std::string> expected{"pkexec", (folder / "corvane-update-agent").string(), "--install-package"};
  EXPECT_EQ(elevated_install_command(), expected);
  EXPECT_EQ(RollbackRunner{}.installer, expected);
  EXPECT_EQ(env::build_brand_record().channel_dir.value_or(""), rollback_channel());
  // Without this, the comparison above would also hold if the brand record had no channel and both
  // sides were empty.
  EXPECT_FALSE(rollback_channel().empty());
}

TEST_F(RollbackTest, ScriptTextQuotesEveryValue) {
  // A quote in the home path is the hard case for shell quoting.
  const RollbackScript script{"/home/o'brien/.config/QuilloryHub/rollback.log",
                              4242,
                              {"pkexec", "/usr/bin/dpkg", "-i"},
                              "/home/o'brien/.config/QuilloryHub/rollback/rollback.deb",
                              "/usr/bin/quillory_corvane"};
  // Each quote inside a value becomes '\'': close the string, add an escaped quote, open it again.
  // The script polls process 4242 with kill -0 once a second for at most 120 rounds. set +e lets
  // it go on after a failed install, so the exit code is logged and the program starts again. The
  // umask in the subshell makes the new log private to its owner.
  EXPECT_EQ(
      rollback_script_text(script),
      "set +e\n"
      "(umask 077; printf '%s rollback start\\n' \"$(date -Iseconds)\" >> "
      "'/home/o'\\''brien/.config/QuilloryHub/rollback.log')\n"
      "n=0; while [ \"$n\" -lt 120 ] && kill -0 4242 2>/dev/null; do sleep 1; n=$((n + 1)); done\n"
      "sleep 1\n"
      "'pkexec' '/usr/bin/dpkg' '-i' '/home/o'\\''brien/.config/QuilloryHub/rollback/rollback.deb'; code=$?\n"
      "printf 'dpkg exit code: %s\\n' \"$code\" >> '/home/o'\\''brien/.config/QuilloryHub/rollback.log'\n"
      "if [ -f '/usr/bin/quillory_corvane' ]; then '/usr/bin/quillory_corvane' </dev/null >/dev/null 2>&1 & fi\n");
}

TEST_F(RollbackTest, TheScriptWaitsForTheOldProcessReinstallsAndStartsTheProgramAgain) {
  // A configuration folder whose path holds a quote.
  const fs::path home = dir_.path() / "o'brien";
  // Moves the configuration folder under the quoted path for this test, so config() and package()
  // of the fixture do not apply here.
  corvane::testing::ScopedEnv appdata{"APPDATA", home.c_str()};
  const fs::path folder = home / "QuilloryHub";
  fs::create_directories(folder / "rollback");
  const fs::path package_file = folder / "rollback" / "rollback.deb";
  write_file(package_file, "previous release");
  corvane::testing::minisign_sign(package_file, release_comment(kPrevious, rollback_channel()), key_);
  const fs::path record = home / "installer.json";
  const fs::path restarted = home / "restarted";
  const fs::path program = home / "it's the hub";
  // The program writes a temporary file and renames it, so once "restarted" exists its content is
  // complete.
  write_file(program,
             "#!/bin/sh\nd=$(dirname \"$0\")\necho \"$0\" > \"$d/restarted.tmp\" && mv \"$d/restarted.tmp\" "
             "\"$d/restarted\"\n");
  ::chmod(program.c_str(), 0755);
  // Stands in for the old process the script has to wait for.
  platform::Command sleeper_command{.program = "sleep", .args = {"600"}};
  auto sleeper = platform::spawn(sleeper_command);
  ASSERT_TRUE(sleeper.has_value());

  RollbackRunner real = runner();
  // Without a callback the runner really starts the script.
  real.start = nullptr;
  real.program = program;
  real.old_process = sleeper->pid();
  // The fake installer notes its arguments in the record file and ends with code 3, which shows
  // that a failing install is logged and does not prevent the restart.
  real.installer = {"/usr/bin/python3", (corvane::testing::fakes_dir() / "fake_installer.py").string(), record.string(),
                    "exit:3"};
  UpdateState state = pending(3);
  state.pending_command_id = "cmd-5";
  state.pending_origin = "cloud";
  save_update_state(state);
  ASSERT_TRUE(launch_rollback(state, package_file, real).has_value());

  const fs::path log = folder / "rollback.log";
  // The start line is written before the wait loop, so seeing it proves that the script is running
  // while the old process is alive.
  ASSERT_TRUE(
      eventually([&] { return fs::exists(log) && read_file(log).find(" rollback start\n") != std::string::npos; }));
  EXPECT_FALSE(fs::exists(record)) << "the installer ran while the old process lived";
  ASSERT_TRUE(sleeper->kill_tree().has_value());
  // The child must also be reaped: a killed but unreaped process still answers kill -0, and the
  // script would keep waiting.
  ASSERT_TRUE(sleeper->wait().has_value());

  ASSERT_TRUE(eventually([&] { return fs::exists(restarted); })) << read_file(log) << read_file(folder / "rollback.sh");
  // The package path, quote included, arrives as one argument.
  EXPECT_EQ(json::parse(read_file(record))["argv"], json::array({package_file.string()}));
  EXPECT_NE(read_file(log).find("\ndpkg exit code: 3\n"), std::string::npos);
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(restarted), program.string() + "\n");

  const UpdateState after = load_update_state();
  EXPECT_EQ(after.rolled_back_from, kRunning);
  EXPECT_EQ(after.last_good_version, kPrevious);
  EXPECT_EQ(after.pending_version, std::nullopt);
  EXPECT_EQ(after.boot_attempts, 0u);
  // The command stays open after a launch, because only a later start can tell whether the
  // rollback took effect.
  EXPECT_EQ(after.pending_command_id, "cmd-5");
  EXPECT_EQ(after.pending_origin, "cloud");
  EXPECT_EQ(state, after);
}

TEST_F(RollbackTest, DownloadOfThePreviousRelease) {
  // An https address on a port where nothing listens, so the connection itself fails.
  const std::string closed = "https://127.0.0.1:" + std::to_string(corvane::testing::free_port()) + kPackagePath;
  const struct {
    const char* name;
    std::optional<std::string> url;
    // Null means that no route is set for the case.
    json response;
    std::string error_prefix;
  } cases[] = {
      {"nothing known", std::nullopt, nullptr, "还没有上一版本的信息（先检查一次更新再试）"},
      {"404",
       cloud_->base_url() + kPackagePath,
       {{"status", 404}, {"text", "gone"}},
       "下载上一版本安装包失败。（HTTP status client error (404 Not Found)）"},
      {"closed port", closed, nullptr, "下载上一版本安装包失败，请检查网络。（"},
      {"plain http",
       cloud_->plain_base_url() + kPackagePath,
       {{"base64", "cGtn"}},
       "下载上一版本安装包失败，请检查网络。（"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_files();
    cloud_->clear_routes();
    // Resets the hit counts, so the zero checked below belongs to this case alone.
    cloud_->clear_log();
    if (!c.response.is_null()) route(kPackagePath, c.response);
    UpdateState state;
    state.cached_rollback_url = c.url;
    state.cached_rollback_version = kPrevious;
    save_update_state(state);
    const Status downloaded = run_coro(download_rollback_msi());
    ASSERT_FALSE(downloaded.has_value());
    // Only the start is compared, since for network errors the text in brackets comes from the
    // transport and can differ.
    EXPECT_TRUE(downloaded.error().text.starts_with(c.error_prefix)) << downloaded.error().text;
    // For plain http the route exists and would answer, so zero hits prove that the address was
    // refused before a request was sent.
    if (!c.url || c.name == std::string("plain http")) EXPECT_EQ(hits(kPackagePath), 0u);
    EXPECT_FALSE(fs::exists(package()));
    EXPECT_EQ(load_update_state(), state);
  }

  SCOPED_TRACE("stored");
  reset_files();
  // These bytes have no signature and still download; the signature is checked later, in
  // launch_rollback().
  route(kPackagePath, {{"base64", base64_encode("package bytes")}});
  UpdateState state;
  state.cached_rollback_url = cloud_->base_url() + kPackagePath;
  state.cached_rollback_version = kPrevious;
  save_update_state(state);
  std::uint64_t counted = 0;
  std::optional<std::uint64_t> announced;
  // The callback gets the size of each chunk, not a running sum, along with the announced total.
  // Added up, the chunks must give the 13 bytes of "package bytes".
  ASSERT_TRUE(run_coro(download_rollback_msi([&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
                counted += chunk;
                announced = total;
              })).has_value());
  EXPECT_EQ(read_file(package()), "package bytes");
  EXPECT_EQ(read_file(marker()), kPrevious);
  EXPECT_EQ(counted, 13u);
  EXPECT_EQ(announced, 13u);
  // The package is readable and writable by its owner alone, and the folder is closed to everyone
  // else.
  EXPECT_EQ(fs::status(package()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(package().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(rollback_msi_ready(state));

  // Without a version the marker goes, and the package no longer counts as ready.
  state.cached_rollback_version.reset();
  save_update_state(state);
  ASSERT_TRUE(run_coro(download_rollback_msi()).has_value());
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(RollbackTest, RollbackInfoNeedsOnlyTheAddress) {
  // Before a state is saved there is no address, so the answer is "not available" with a reason
  // and no version.
  EXPECT_EQ(cmd_get_rollback_info(),
            (RollbackInfo{false, std::nullopt, "还没有上一版本的信息（联网检查一次更新后即可用）"}));
  UpdateState state;
  state.cached_rollback_url = cloud_->base_url() + kPackagePath;
  save_update_state(state);
  // An address without a version is enough to offer the rollback; the version is just shown when
  // known.
  EXPECT_EQ(cmd_get_rollback_info(), (RollbackInfo{true, std::nullopt, std::nullopt}));
  state.cached_rollback_version = kPrevious;
  save_update_state(state);
  EXPECT_EQ(cmd_get_rollback_info(), (RollbackInfo{true, kPrevious, std::nullopt}));
}

TEST_F(RollbackTest, StoredPackageReadiness) {
  const struct {
    const char* name;
    std::optional<std::string> cached;
    bool package;
    // The first case has spaces and a line end around 1.4.1, which must be ignored in the
    // comparison.
    std::optional<std::string> marker;
    bool ready;
  } cases[] = {
      {"marker matches", kPrevious, true, " 1.4.1\n", true},
      {"no cached version", std::nullopt, true, kPrevious, false},
      {"no package", kPrevious, false, kPrevious, false},
      {"no marker", kPrevious, true, std::nullopt, false},
      {"other marker", kPrevious, true, "1.4.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_files();
    fs::create_directories(package().parent_path());
    // The content does not matter here: readiness looks at the file's presence and the marker, not
    // at the signature.
    if (c.package) write_file(package(), "bytes");
    if (c.marker) write_file(marker(), *c.marker);
    UpdateState state;
    state.cached_rollback_version = c.cached;
    // The state is passed directly and not saved, so the cached version comes from the argument
    // while package and marker come from disk.
    EXPECT_EQ(rollback_msi_ready(state), c.ready);
  }
}

}  // namespace
}  // namespace corvane::app::testing
