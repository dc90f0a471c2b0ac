// The process_privacy row: while something puts a secret on a command line, it warns, with the
// hidepid remedy, exactly when another account (a service account too) can read this hub's
// processes in /proc; on this machine with a real service account added.
#include <chrono>
#include <cstdint>
#include <functional>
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

TEST(ProcessPrivacy, WarnsOnlyWhenAnotherAccountSeesTheHubsProcesses) {
  struct Case {
    const char* name;
    std::string passwd;  // "" : missing
    std::string group;
    std::string mountinfo;  // "" : missing
    const char* result;
    std::vector<std::uint32_t> running = {};  // uids of the processes in /proc besides root's
  };
  const std::string packer = "packer:x:1001:1001::/home/packer:/bin/bash\n";
  const std::string only_hub = "root:x:0:0:root:/root:/bin/bash\nhub:x:1000:1000:Hub,,,:/home/hub:/bin/bash\n";
  const std::vector<Case> cases = {
      {"service accounts, no hidepid", kSystemAccounts, "", kRoot + proc_line("rw"), "warn"},
      {"a second login account, no hidepid", kSystemAccounts + packer, "", kRoot + proc_line("rw"), "warn"},
      {"an account with an empty shell logs in with sh", kSystemAccounts + "ops:x:1002:1002:::\n", "",
       kRoot + proc_line("rw"), "warn"},
      {"only root and the hub, and only they run", only_hub, "", kRoot + proc_line("rw"), "pass", {1000}},
      {"an account of a directory service runs a process",
       only_hub,
       "",
       kRoot + proc_line("rw"),
       "warn",
       {1000, 70001}},
      {"hidepid=2", kSystemAccounts + packer, "", kRoot + proc_line("rw,hidepid=2"), "pass", {1001}},
      {"hidepid=invisible", kSystemAccounts + packer, "", kRoot + proc_line("rw,hidepid=invisible"), "pass"},
      {"hidepid=1 hides the command lines too", kSystemAccounts + packer, "", kRoot + proc_line("rw,hidepid=1"),
       "pass"},
      {"hidepid=0", kSystemAccounts + packer, "", kRoot + proc_line("rw,hidepid=0"), "warn"},
      {"the newest /proc mount counts", kSystemAccounts + packer, "",
       kRoot + proc_line("rw,hidepid=2") + proc_line("rw"), "warn"},
      {"the account is in the exempt group", kSystemAccounts + packer, "procview:x:1500:packer\n",
       kRoot + proc_line("rw,hidepid=2,gid=1500"), "warn"},
      {"a service account is in the exempt group", kSystemAccounts, "procview:x:1500:mediamtx\n",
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
    ProcessPrivacyFiles files{dir / "passwd", dir / "group", dir / "mountinfo", dir / "proc"};
    if (!c.passwd.empty()) testing::write_file(files.passwd, c.passwd);
    testing::write_file(files.group, c.group);
    if (!c.mountinfo.empty()) testing::write_file(files.mountinfo, c.mountinfo);
    fs::create_directory(files.proc);
    for (std::size_t i = 0; i < c.running.size(); ++i) {
      const fs::path process = files.proc / std::to_string(100 + i);
      fs::create_directory(process);
      ASSERT_EQ(::chown(process.c_str(), c.running[i], c.running[i]), 0) << c.name;
    }
    for (const bool configured : {true, false}) {
      const auto item = check_process_privacy(files, kHub, configured);
      EXPECT_EQ(item.key, "process_privacy") << c.name;
      EXPECT_EQ(item.capability, "global") << c.name;
      EXPECT_TRUE(item.applicable) << c.name;
      if (!configured) {
        // Nothing carries a secret on a command line: nothing to fix, and the row says why.
        EXPECT_EQ(item.result, "pass") << c.name;
        EXPECT_EQ(item.detail, "no_secret_commands") << c.name;
        continue;
      }
      EXPECT_EQ(item.result, c.result) << c.name;
      EXPECT_EQ(item.detail,
                std::string(c.result) == "warn" ? std::optional<std::string>("proc_visible") : std::nullopt)
          << c.name;
    }
  }
}

// What puts a secret on a command line: live view of the recorder's or a local camera, or the
// vision ring; a fresh station has none of them.
TEST(ProcessPrivacy, CountsOnlyWhileACommandLineCarriesASecret) {
  struct Case {
    const char* name;
    std::function<void(config::HubConfig&)> change;
    bool configured;
  };
  const std::vector<Case> cases = {
      {"a fresh station", [](config::HubConfig&) {}, false},
      {"the recorder with live view", [](config::HubConfig& c) { c.lumetra.enabled = true; }, true},
      {"the recorder's cloud camera with live view", [](config::HubConfig& c) { c.lumetra.camera_id = "cam-1"; }, true},
      {"the recorder without live view",
       [](config::HubConfig& c) {
         c.lumetra.enabled = true;
         c.lumetra.live_enabled = false;
       },
       false},
      {"a local camera with live view",
       [](config::HubConfig& c) { c.lumetra.cameras.push_back(config::LocalCameraEntry{.local_key = "a"}); }, true},
      {"a local camera without live view",
       [](config::HubConfig& c) {
         c.lumetra.cameras.push_back(config::LocalCameraEntry{.local_key = "a", .live_enabled = false});
       },
       false},
      {"the vision ring", [](config::HubConfig& c) { c.vision.enabled = true; }, true},
  };
  for (const auto& c : cases) {
    config::HubConfig config;
    c.change(config);
    EXPECT_EQ(command_line_secrets_configured(config), c.configured) << c.name;
  }
}

TEST(ProcessPrivacy, IsOneOfTheFixedRows) {
  const FixedSpec* spec = find_fixed_spec(FIXED_SPECS, "process_privacy");
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->capability, "global");
}

// The machine's own /proc and mount table with a real service account (no login shell) and a
// real login account: without hidepid each of them reads the hub's command lines, and the row
// says so. The account list holds root, the hub and that account only, so that the machine's
// other accounts decide nothing.
TEST(ProcessPrivacy, WarnsOnThisMachineForAServiceAccountAsForALoginAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to add an account";
  const std::string mounts = testing::read_file("/proc/self/mountinfo");
  if (mounts.find(" /proc ") != std::string::npos && mounts.find("hidepid=") != std::string::npos) {
    GTEST_SKIP() << "/proc already hides processes here";
  }
  for (const char* shell : {"/usr/sbin/nologin", "/bin/sh"}) {
    SCOPED_TRACE(shell);
    testing::LocalAccount reader("corvane-reader", shell);
    testing::TempDir dir;
    ProcessPrivacyFiles files;
    files.passwd = dir / "passwd";
    testing::write_file(files.passwd, "root:x:0:0:root:/root:/bin/bash\n" + reader.name() +
                                          ":x:" + std::to_string(reader.uid()) + ":" + std::to_string(reader.gid()) +
                                          "::/nonexistent:" + shell + "\n");
    const auto item = check_process_privacy(files, static_cast<std::uint32_t>(::geteuid()), true);
    EXPECT_EQ(item.result, "warn");
    EXPECT_EQ(item.detail, "proc_visible");
    // The account is really able to read another account's command line.
    const std::string self_cmdline = "/proc/" + std::to_string(::getpid()) + "/cmdline";
    const std::vector<std::string> argv = reader.as({"/bin/cat", self_cmdline});
    platform::Command command;
    command.program = argv.front();
    command.args.assign(argv.begin() + 1, argv.end());
    command.std_out = platform::Output::capture();
    const auto ran = platform::run(command, std::chrono::seconds(60));
    ASSERT_TRUE(ran) << ran.error().text;
    EXPECT_TRUE(ran->success());
    EXPECT_FALSE(ran->std_out.empty());
  }
}

}  // namespace process_privacy
}  // namespace
}  // namespace corvane::selfcheck
