// The installer run against a fake dpkg and a fake systemd-run, and the caller's result file.
#include "updater-service/installer_run.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/platform/process.hpp"
#include "support/test_support.hpp"
#include "updater-service/service_log.hpp"
#include "updater-service/version_floor.hpp"

namespace corvane::update_service {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// getpwuid() returns storage that a later call may overwrite, so the name is copied out at once.
// An id without an account entry gives an empty name.
std::string own_user_name() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : "";
}

// Gone, or a zombie nobody of ours will reap.
bool process_gone(pid_t pid) {
  std::string stat;
  // read_file() throws when the /proc entry no longer exists, which here is the answer and not an
  // error.
  try {
    stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (...) {
    return true;
  }
  // The process name stands in parentheses and may hold spaces or a ')' itself, so the state is
  // looked up after the last one: in "77 (a) b) Z 1" the letter two places on is Z.
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// The command id is fixed to the one install() passes, so these replies compare only with results
// of install().
update::InstallReply install_reply_of(bool ok, std::optional<std::int64_t> exit, bool relaunched,
                                      std::optional<std::string> error) {
  update::InstallReply reply;
  reply.ok = ok;
  reply.installer_exit_code = exit;
  reply.relaunched = relaunched;
  reply.error_code = std::move(error);
  reply.command_id = "cmd-1";
  return reply;
}

// Runs install_and_relaunch() with dpkg and systemd-run replaced by Python fakes that write what
// they were given to JSON files. A test picks their behaviour with installer() and relauncher(),
// adjusts limits or console_, calls install(), and then compares the reply with those records, the
// service log and the caller's result file. Everything written lies below temp_.
class InstallerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = ServiceEnvironment::production();
    env_.data_dir = temp_ / "data";
    // The data folder has to be ready before the log is opened and the package is staged inside
    // it.
    ASSERT_TRUE(prepare_data_dir(env_.data_dir, ::geteuid()));
    env_.dpkg_query = {"/bin/sh", "-c", "exit 1"};  // no hub package installed
    // Reads console_ at the time of the call, so a test can change the console user after SetUp().
    env_.console_user = [this] { return console_; };
    installer("exit:0");
    relauncher(0);
    log_.init(log_path_in(env_.data_dir));
    staged_ = env_.data_dir / "packages" / "cmd-1.deb";
    write_file(staged_, "package");
    // The folder matters as well as the program: the relaunch uses the image's parent as its
    // working directory.
    const fs::path image = temp_ / "opt" / "quillory-corvane" / "quillory-corvane";
    fs::create_directories(image.parent_path());
    fs::copy_file("/bin/true", image);
    caller_ = {4242, image.string(), ::geteuid(), temp_ / "home"};
  }
  void installer(const std::string& behaviour) {
    // The service adds its own arguments after these, and only those added ones appear as "argv"
    // in the record.
    env_.dpkg = {testing::kPython, (testing::fakes_dir() / "fake_installer.py").string(), dpkg_record_.string(),
                 behaviour};
  }
  // The fake systemd-run also notes the result file as the started hub would find it.
  void relauncher(int code) {
    // The part after "::" names the file whose text the fake stores as "seen" at the moment it is
    // started.
    env_.systemd_run = {testing::kPython, (testing::fakes_dir() / "fake_systemd_run.py").string(),
                        run_record_.string() + "::" + result_file().string(), std::to_string(code)};
  }
  fs::path result_file() const { return temp_ / "home" / kLastResultFile; }
  static std::string result_text(update::InstallReply reply) { return update::write_install_reply_pretty(reply); }
  // With the default of -1 there is no hub process to wait for.
  update::InstallReply install(int hub_pidfd = -1) {
    return install_and_relaunch(env_, hub_pidfd, caller_, "cmd-1", staged_, "quillory-corvane", "1.4.2", log_);
  }
  // A record that was not written gives null, so a comparison made directly on this call fails as
  // a mismatch.
  static json record(const fs::path& path) { return fs::exists(path) ? json::parse(read_file(path)) : json(); }
  std::string log_text() const { return read_file(log_path_in(env_.data_dir)); }
  // Compared as parsed JSON, so key order and spacing do not count, whereas result_text() is for
  // comparing the exact text of the file.
  static json reply_json(const update::InstallReply& reply) { return json::parse(update::write_install_reply(reply)); }

  // Declared before the paths below because their initialisers use it; it is also destroyed after
  // them.
  TempDir temp_;
  fs::path dpkg_record_ = temp_ / "dpkg.json";
  fs::path run_record_ = temp_ / "systemd-run.json";
  ServiceEnvironment env_;
  ServiceLog log_;
  fs::path staged_;
  CallerInfo caller_;
  std::optional<uid_t> console_ = ::geteuid();
};

TEST_F(InstallerRun, AnInstalledPackageRaisesTheFloorAndTheHubComesBack) {
  // A reply without an error leaves the "error_code" key out altogether, while a missing exit code
  // is written as null, as the hub_still_running reply shows.
  EXPECT_EQ(reply_json(install()),
            (json{{"v", 1}, {"ok", true}, {"installer_exit_code", 0}, {"relaunched", true}, {"command_id", "cmd-1"}}));
  const json dpkg = record(dpkg_record_);
  EXPECT_EQ(dpkg["argv"], (json{"--force-confdef", "--force-confold", "-i", staged_.string()}));
  // The whole environment is compared, so any variable passed on from the service's own process
  // fails the test.
  EXPECT_EQ(
      dpkg["env"],
      (json{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"DEBIAN_FRONTEND", "noninteractive"}, {"LC_ALL", "C.UTF-8"}}));
  EXPECT_EQ(read_file(installer_log_path(env_, "cmd-1")), "Unpacking quillory-corvane (1.4.2) ...\n");
  EXPECT_EQ(version_floor(env_, "quillory-corvane"), "1.4.2");
  // "user@.host" addresses that user's service manager on the local machine, and "--" keeps the
  // program path from being read as an option.
  EXPECT_EQ(record(run_record_)["argv"],
            (json{"--user", "--machine=" + own_user_name() + "@.host", "--collect", "--quiet",
                  "--working-directory=" + (temp_ / "opt" / "quillory-corvane").string(), "--", caller_.image_path}));
  // The started hub finds the outcome already written.
  EXPECT_EQ(record(run_record_)["seen"], result_text(install_reply_of(true, 0, true, std::nullopt)));
  // The file already says relaunched=true when the hub starts, so it is written before the outcome
  // of the start is known.
  EXPECT_EQ(read_file(result_file()), result_text(install_reply_of(true, 0, true, std::nullopt)));
}

TEST_F(InstallerRun, ALinkAtTheInstallerLogIsNotFollowed) {
  const fs::path target = temp_ / "elsewhere";
  write_file(target, "keep");
  // If the log were opened through the link, the installer's output would replace "keep" in the
  // target.
  fs::create_symlink(target, installer_log_path(env_, "cmd-1"));
  EXPECT_TRUE(install().ok);
  EXPECT_EQ(read_file(target), "keep");
}

// A failed install leaves the version that is still installed: the station gets it back at once,
// and the hub that starts finds the failure waiting for it.
TEST_F(InstallerRun, AFailedInstallBringsTheInstalledHubBackWithItsResultWaiting) {
  installer("exit:1");
  // "relaunched" is true although "ok" is false: the old hub was started again, and the error
  // still names the install.
  const auto failed = install_reply_of(false, 1, true, "install_failed");
  EXPECT_EQ(reply_json(install()), reply_json(failed));
  EXPECT_EQ(record(run_record_)["seen"], result_text(failed));
  // Only a successful install raises the floor, and none has happened in this data folder.
  EXPECT_EQ(version_floor(env_, "quillory-corvane"), std::nullopt);

  // An installer that never ends is killed at the limit, with nothing left running, and dpkg is
  // asked to finish what it left half-configured, within its own limit.
  fs::remove(run_record_);
  installer("hang");
  // The fake hangs for the repair call as well, so each limit is reached once and the two add
  // about three seconds to the test.
  env_.limits.installer = std::chrono::milliseconds{1500};
  env_.limits.repair = std::chrono::milliseconds{1500};
  // A killed installer has no exit code of its own, hence nullopt and not a number.
  const auto killed = install_reply_of(false, std::nullopt, true, "install_failed");
  EXPECT_EQ(reply_json(install()), reply_json(killed));
  // The repair is the second dpkg call and has overwritten the record of the install, so both the
  // arguments and the pid below belong to the repair.
  const json repair = record(dpkg_record_);
  EXPECT_EQ(repair["argv"], (json{"--force-confdef", "--force-confold", "--configure", "-a"}));
  EXPECT_TRUE(process_gone(repair["pid"].get<pid_t>()));
  EXPECT_NE(log_text().find("installer timed out command=\"cmd-1\"\n"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("installer repair (dpkg --configure -a) command=\"cmd-1\" outcome=timed out\n"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(record(run_record_)["seen"], result_text(killed));

  // No installer program at all.
  env_.dpkg = {(temp_ / "no-such-dpkg").string()};
  // A program that cannot be started is reported with the same code as one that fails.
  EXPECT_EQ(install().error_code, "install_failed");
}

TEST_F(InstallerRun, TheHubMustEndFirst) {
  platform::Command hub;
  hub.program = "sleep";
  hub.args = {"600"};
  auto running = platform::spawn(hub);
  ASSERT_TRUE(running) << running.error().text;
  env_.limits.hub_exit = std::chrono::milliseconds{300};
  // With the hub still running after 300 ms nothing is installed, and nothing is relaunched
  // either, since the old hub is still there.
  EXPECT_EQ(reply_json(install(running->pidfd())), (json{{"v", 1},
                                                         {"ok", false},
                                                         {"installer_exit_code", nullptr},
                                                         {"relaunched", false},
                                                         {"error_code", "hub_still_running"},
                                                         {"command_id", "cmd-1"}}));
  EXPECT_FALSE(fs::exists(dpkg_record_));  // nothing installed
  ASSERT_TRUE(running->kill_tree());
  // Reaps the process, so the next install gets the pidfd of a hub that has fully ended.
  ASSERT_TRUE(running->wait());

  // A hub that has ended already is not waited for (a wait would outlast the test).
  env_.limits.hub_exit = std::chrono::hours{1};
  EXPECT_TRUE(install(running->pidfd()).ok);
  EXPECT_TRUE(fs::exists(dpkg_record_));
}

TEST_F(InstallerRun, ARelaunchThatFailsIsAnErrorOnlyWithSomeoneAtTheConsole) {
  relauncher(1);
  // "ok" stays true because the package is installed; only "relaunched" and the error code tell of
  // the failed start.
  EXPECT_EQ(reply_json(install()), (json{{"v", 1},
                                         {"ok", true},
                                         {"installer_exit_code", 0},
                                         {"relaunched", false},
                                         {"error_code", "relaunch_failed"},
                                         {"command_id", "cmd-1"}}));
  EXPECT_NE(log_text().find("relaunch failed: exit code 1\n"), std::string::npos) << log_text();

  // Removed so that the last check speaks of the second install alone.
  fs::remove(run_record_);
  // The fake would still exit with 1, but with nobody at the console it is not run, and the reply
  // carries no error code.
  console_ = std::nullopt;
  EXPECT_EQ(reply_json(install()),
            (json{{"v", 1}, {"ok", true}, {"installer_exit_code", 0}, {"relaunched", false}, {"command_id", "cmd-1"}}));
  EXPECT_FALSE(fs::exists(run_record_));  // nobody to start it for
}

// Calls write_last_result() directly, without an installer run. folder_ and its parents do not
// exist at first, so the function has to create them.
class LastResult : public InstallerRun {
 protected:
  // The command id is left unset on purpose of the checks below: the id in the file comes from the
  // argument of write_last_result().
  update::InstallReply relaunch_failed() {
    update::InstallReply reply;
    reply.ok = true;
    reply.installer_exit_code = 0;
    reply.error_code = "relaunch_failed";
    return reply;
  }
  fs::path folder_ = temp_ / "home" / ".config" / "QuilloryHub";
};

TEST_F(LastResult, WrittenWholeInItsPrettyFormIntoAFolderMadeAgain) {
  write_last_result(env_, folder_, relaunch_failed(), "cmd-1", ::geteuid(), ::getegid(), log_);
  const fs::path file = folder_ / "updater-service-last-result.json";
  // Compared byte by byte: two spaces of indent, a fixed key order and no newline at the end.
  EXPECT_EQ(read_file(file),
            "{\n  \"v\": 1,\n  \"ok\": true,\n  \"installer_exit_code\": 0,\n  \"relaunched\": false,\n"
            "  \"error_code\": \"relaunch_failed\",\n  \"command_id\": \"cmd-1\"\n}");
  EXPECT_EQ(fs::status(folder_).permissions(), fs::perms::owner_all);
  // The text goes to the temporary name first, and after a good write that name is gone again.
  EXPECT_FALSE(fs::exists(folder_ / "updater-service-last-result.json.tmp"));
  EXPECT_NE(log_text().find("last result written command=\"cmd-1\" path=" + file.string() + "\n"), std::string::npos);

  // A longer older file is replaced as a whole.
  write_file(file, std::string(4096, ' ') + "{}");
  update::InstallReply installed;
  installed.ok = true;
  installed.installer_exit_code = 0;
  installed.relaunched = true;
  write_last_result(env_, folder_, installed, "cmd-2", ::geteuid(), ::getegid(), log_);
  EXPECT_EQ(json::parse(read_file(file)),
            (json{{"v", 1}, {"ok", true}, {"installer_exit_code", 0}, {"relaunched", true}, {"command_id", "cmd-2"}}));

  // A link planted at the temporary name is not followed.
  const fs::path kept = temp_ / "kept";
  write_file(kept, "keep");
  fs::create_symlink(kept, folder_ / "updater-service-last-result.json.tmp");
  write_last_result(env_, folder_, installed, "cmd-3", ::geteuid(), ::getegid(), log_);
  EXPECT_EQ(read_file(kept), "keep");
  EXPECT_NE(log_text().find("last result write failed (" + (folder_ / "updater-service-last-result.json.tmp").string() +
                            "): "),
            std::string::npos)
      << log_text();
  // The failed write for cmd-3 leaves the previous result in place, so the reader still finds a
  // complete file.
  EXPECT_EQ(json::parse(read_file(file))["command_id"], "cmd-2");
}

TEST_F(LastResult, WrittenWithTheCallersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Ownership goes by number, so no account with this id is needed.
  constexpr uid_t kUser = 4242;
  ::chmod(temp_.path().c_str(), 0711);
  const fs::path home = temp_ / "home";
  fs::create_directories(home);
  // Home belongs to the user and is closed to others, so the folders below it can be created with
  // the user's own rights.
  ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
  ::chmod(home.c_str(), 0700);

  write_last_result(env_, folder_, relaunch_failed(), "cmd-1", kUser, kUser, log_);
  const fs::path file = folder_ / "updater-service-last-result.json";
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0) << log_text();
  // The test itself runs as root, so this owner shows that the file was not simply written as
  // root.
  EXPECT_EQ(info.st_uid, kUser);
  ASSERT_EQ(::stat(folder_.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kUser);

  // The user's link to a root-owned file: root's file stays as it was.
  const fs::path root_file = temp_ / "root-only";
  write_file(root_file, "root");
  fs::create_symlink(root_file, folder_ / "updater-service-last-result.json.tmp");
  write_last_result(env_, folder_, relaunch_failed(), "cmd-2", kUser, kUser, log_);
  // Root could write through the link, so the unchanged text shows that neither the link nor
  // root's rights were used.
  EXPECT_EQ(read_file(root_file), "root");
  EXPECT_NE(log_text().find("last result write failed"), std::string::npos) << log_text();

  // A folder the user may not create is not created by the service either.
  const fs::path root_owned = temp_ / "root-owned";
  // With mode 0755 the user may enter this folder but not create anything in it, though root
  // could.
  fs::create_directories(root_owned);
  ::chmod(root_owned.c_str(), 0755);
  write_last_result(env_, root_owned / "QuilloryHub", relaunch_failed(), "cmd-3", kUser, kUser, log_);
  EXPECT_FALSE(fs::exists(root_owned / "QuilloryHub"));
  // The failure is only logged: write_last_result() returns normally, and the log line names the
  // folder it could not create.
  EXPECT_NE(log_text().find("last result dir create failed (" + (root_owned / "QuilloryHub").string() + "): "),
            std::string::npos)
      << log_text();
}

}  // namespace
}  // namespace corvane::update_service
