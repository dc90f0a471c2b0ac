// The window's rollback in the real program: the tests' build of the program (it carries an update
// key made for the tests) with a stand-in page that calls cmd_do_rollback, the previous release
// stored and signed with that key for the brand's channel, and a stand-in for pkexec on PATH in
// place of the administrator's prompt and the update agent's checked install.
#include <ctime>
#include <filesystem>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/env/brand.hpp"
#include "tests/support/minisign_keys.hpp"
#include "tests/unit/desktop/desktop_session.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPreviousRelease = "0.2.1";

// Links (or copies) `from` to `to`.
void place_file(const fs::path& from, const fs::path& to) {
  std::error_code linked;
  fs::create_hard_link(from, to, linked);
  if (linked) fs::copy_file(from, to);
}

// The keyed program and its page module in a folder of the session's own, which an install may
// replace; the session runs that copy. Returns the program's path.
fs::path use_own_program_copy(DesktopSession& session) {
  const fs::path keyed = test_binary_dir() / "keyed";
  const fs::path program = session.dir().path() / "opt" / "quillory_corvane";
  fs::create_directories(program.parent_path());
  place_file(keyed / "quillory_corvane", program);
  place_file(keyed / "libcorvane_web_view.so", program.parent_path() / "libcorvane_web_view.so");
  session.use_program(program);
  return program;
}

TEST(DesktopRollback, TheWindowsRollbackEndsTheProgramWithCodeZeroAndTheScriptReinstallsIt) {
  DesktopSession session;
  const fs::path dir = session.dir().path();
  const fs::path program = use_own_program_copy(session);
  const fs::path keyed = test_binary_dir() / "keyed";

  // The previous release, stored and signed for the brand's own channel.
  const fs::path config = dir / "appdata" / "QuilloryHub";
  const fs::path package = config / "rollback" / "rollback.deb";
  fs::create_directories(package.parent_path());
  write_file(package, "previous release");
  const MinisignKey key{keyed / "update.pub", keyed / "update.key", base64_encode(read_file(keyed / "update.pub"))};
  minisign_sign(package,
                fmt::format("corvane-release version={} channel={} expires={}", kPreviousRelease,
                            env::build_brand_record().channel_dir.value_or(""), std::time(nullptr) + 86400),
                key);
  write_file(config / "rollback" / "rollback-deb.version", kPreviousRelease);
  write_file(config / "update-state.json",
             nlohmann::json{{"cached_rollback_version", kPreviousRelease},
                            {"cached_rollback_url", "https://downloads.invalid/hub/rollback.deb"}}
                 .dump());

  // pkexec: the update agent beside the program asked for its checked install records its
  // arguments and leaves a new program in place, which tells that it was started; anything else
  // (dpkg on the user's file) is refused.
  write_file(dir / "stub" / "pkexec",
             fmt::format("#!/bin/sh\n"
                         "[ \"$1\" = '{2}' ] && [ \"$2\" = --install-package ] || exit 1\n"
                         "printf '%s\\n' \"$@\" > '{0}/installer.tmp' && mv '{0}/installer.tmp' '{0}/installer.txt'\n"
                         "rm -f '{1}'\n"
                         "printf '#!/bin/sh\\n: > \"%s\"\\n' '{0}/restarted' > '{1}'\n"
                         "chmod 755 '{1}'\n",
                         dir.string(), program.string(), (program.parent_path() / "corvane-update-agent").string()));
  fs::permissions(dir / "stub" / "pkexec", fs::perms::owner_all);

  ScopedEnv calls{"CORVANE_TEST_PAGE_CALLS", "cmd_do_rollback"};
  ScopedEnv record{"CORVANE_TEST_PAGE_RECORD", (dir / "page.txt").c_str()};
  platform::Child hub = session.start({});
  auto end = hub.wait_for(120s);
  ASSERT_TRUE(end && *end) << session.file("stderr.txt") << session.hub_log();
  EXPECT_EQ((*end)->code, 0) << session.file("page.txt") << session.hub_log();
  EXPECT_NE(session.hub_log().find("INFO 回滚已启动，退出当前进程完成回滚"), std::string::npos) << session.hub_log();

  const auto state = nlohmann::json::parse(read_file(config / "update-state.json"));
  EXPECT_EQ(state["rolled_back_from"], CORVANE_VERSION);
  EXPECT_EQ(state["last_good_version"], kPreviousRelease);

  // The script waited for the program's end, reinstalled the stored package, started the program.
  EXPECT_TRUE(wait_until([&] { return fs::exists(dir / "restarted"); }, 120s))
      << session.file("appdata/QuilloryHub/rollback.log");
  EXPECT_EQ(session.file("installer.txt"), (program.parent_path() / "corvane-update-agent").string() +
                                               "\n--install-package\n" + package.string() + "\n");
}

// An upgrade renames a new program onto the program's file while it runs (as dpkg does); the
// restart that follows must start that new program, not the replaced file the process still runs
// (whose start would be the old version again).
TEST(DesktopRestart, ARestartAfterAnUpgradeStartsTheInstalledProgram) {
  DesktopSession session;
  const fs::path dir = session.dir().path();
  const fs::path program = use_own_program_copy(session);

  const fs::path go = dir / "upgraded";
  const fs::path page = dir / "page.txt";
  ScopedEnv calls{"CORVANE_TEST_PAGE_CALLS", ("@wait " + go.string() + "\ncmd_restart_app").c_str()};
  ScopedEnv record{"CORVANE_TEST_PAGE_RECORD", page.c_str()};
  platform::Child hub = session.start({});
  ASSERT_TRUE(wait_until([&] { return fs::exists(page) && read_file(page).starts_with("waiting "); }, 120s))
      << session.file("stderr.txt") << session.hub_log();

  // The new version: it tells that it was started.
  const fs::path upgraded = dir / "opt" / "quillory_corvane.new";
  write_file(upgraded, fmt::format("#!/bin/sh\n: > '{}'\n", (dir / "new-version-ran").string()));
  fs::permissions(upgraded, fs::perms::owner_all);
  fs::rename(upgraded, program);
  write_file(go, "");

  EXPECT_TRUE(wait_until([&] { return fs::exists(dir / "new-version-ran"); }, 120s))
      << session.file("page.txt") << session.hub_log();
  auto end = hub.wait_for(120s);
  ASSERT_TRUE(end && *end);
  EXPECT_EQ((*end)->code, 0);
}

}  // namespace
}  // namespace corvane::testing
