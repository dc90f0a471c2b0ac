// The process_privacy row: it warns, with the hidepid remedy, exactly when another login account
// can read this hub's processes in /proc; on this machine with a second login account added.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/platform/process.hpp"
#include "core/selfcheck/selfcheck_env_checks.hpp"
#include "core/selfcheck/selfcheck_registry.hpp"
#include "tests/support/local_account.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::selfcheck {
namespace {
namespace process_privacy {

namespace fs = std::filesystem;

constexpr std::uint32_t kHub = 1000;

const std::string kSystemAccounts =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "sync:x:4:65534:sync:/bin:/bin/sync\n"
    "hub:x:1000:1000:Hub,,,:/home/hub:/bin/bash\n"
    "mediamtx:x:998:998::/nonexistent:/usr/sbin/nologin\n"
    "backup:x:34:34:backup:/var/backups:/bin/false\n";

std::string proc_line(const std::string& super_options) {
  return "22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:13 - proc proc " + super_options + "\n";
}
const std::string kRoot = "28 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n";

TEST(ProcessPrivacy, WarnsOnlyWhenAnotherLoginAccountSeesTheHubsProcesses) {
  struct Case {
    const char* name;
    std::string passwd;  // "" : missing
    std::string group;
    std::string mountinfo;  // "" : missing
    const char* result;
  };
  const std::string packer = "packer:x:1001:1001::/home/packer:/bin/bash\n";
  const std::vector<Case> cases = {
      {"only system accounts, root and the hub", kSystemAccounts, "", kRoot + proc_line("rw"), "pass"},
      {"a second login account, no hidepid", kSystemAccounts + packer, "", kRoot + proc_line("rw"), "warn"},
      {"an account with an empty shell logs in with sh", kSystemAccounts + "ops:x:1002:1002:::\n", "",
       kRoot + proc_line("rw"), "warn"},
      {"hidepid=2", kSystemAccounts + packer, "", kRoot + proc_line("rw,hidepid=2"), "pass"},
      {"hidepid=invisible", kSystemAccounts + packer, "", kRoot + proc_line("rw,hidepid=invisible"), "pass"},
      {"hidepid=1 hides the command lines too", kSystemAccounts + packer, "", kRoot + proc_line("rw,hidepid=1"),
       "pass"},
      {"hidepid=0", kSystemAccounts + packer, "", kRoot + proc_line("rw,hidepid=0"), "warn"},
      {"the newest /proc mount counts", kSystemAccounts + packer, "",
       kRoot + proc_line("rw,hidepid=2") + proc_line("rw"), "warn"},
      {"the account is in the exempt group", kSystemAccounts + packer, "procview:x:1500:packer\n",
       kRoot + proc_line("rw,hidepid=2,gid=1500"), "warn"},
      {"its own group is the exempt one", kSystemAccounts + packer, "", kRoot + proc_line("rw,hidepid=2,gid=1001"),
       "warn"},
      {"another group is exempt", kSystemAccounts + packer, "procview:x:1500:someone\n",
       kRoot + proc_line("rw,hidepid=2,gid=1500"), "pass"},
      {"unreadable accounts, no hidepid", "", "", kRoot + proc_line("rw"), "warn"},
      {"unreadable accounts, hidepid", "", "", kRoot + proc_line("rw,hidepid=2"), "pass"},
      {"unreadable mount table", kSystemAccounts + packer, "", "", "warn"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    ProcessPrivacyFiles files{dir / "passwd", dir / "group", dir / "mountinfo"};
    if (!c.passwd.empty()) testing::write_file(files.passwd, c.passwd);
    testing::write_file(files.group, c.group);
    if (!c.mountinfo.empty()) testing::write_file(files.mountinfo, c.mountinfo);
    const auto item = check_process_privacy(files, kHub);
    EXPECT_EQ(item.key, "process_privacy") << c.name;
    EXPECT_EQ(item.capability, "global") << c.name;
    EXPECT_TRUE(item.applicable) << c.name;
    EXPECT_EQ(item.result, c.result) << c.name;
    EXPECT_EQ(item.detail, std::string(c.result) == "warn" ? std::optional<std::string>("proc_visible") : std::nullopt)
        << c.name;
  }
}

TEST(ProcessPrivacy, IsOneOfTheFixedRows) {
  const FixedSpec* spec = find_fixed_spec(FIXED_SPECS, "process_privacy");
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->capability, "global");
}

// The machine's own files with a second login account added: its /proc (without hidepid here)
// shows that account the hub's processes, and the row says so.
TEST(ProcessPrivacy, WarnsOnThisMachineWithASecondLoginAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to add an account";
  const std::string mounts = testing::read_file("/proc/self/mountinfo");
  if (mounts.find(" /proc ") != std::string::npos && mounts.find("hidepid=") != std::string::npos) {
    GTEST_SKIP() << "/proc already hides processes here";
  }
  testing::LocalAccount packer("corvane-packer", "/bin/sh");
  const auto item = check_process_privacy(ProcessPrivacyFiles{}, static_cast<std::uint32_t>(::geteuid()));
  EXPECT_EQ(item.result, "warn");
  EXPECT_EQ(item.detail, "proc_visible");
  // The account is really able to read another account's command line.
  const std::string self_cmdline = "/proc/" + std::to_string(::getpid()) + "/cmdline";
  const std::vector<std::string> argv = packer.as({"/bin/cat", self_cmdline});
  platform::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  command.std_out = platform::Output::capture();
  const auto ran = platform::run(command, std::chrono::seconds(60));
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_TRUE(ran->success());
  EXPECT_FALSE(ran->std_out.empty());
}

}  // namespace process_privacy
}  // namespace
}  // namespace corvane::selfcheck
