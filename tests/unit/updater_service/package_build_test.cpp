// scripts/build-deb.sh on the built tree: the package is read with dpkg-deb, never installed.
#include <regex>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "core/capture/recorder_args.hpp"
#include "core/platform/process.hpp"
#include "support/test_support.hpp"

namespace corvane::update_service {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Runs the program to its end with both output streams captured and returns the result whatever
// the exit status, so callers must look at success() themselves. Only an error from platform::run
// throws, which gtest reports as a failure of the running test.
platform::RunResult run(const std::string& program, const std::vector<std::string>& args,
                        std::vector<std::pair<std::string, std::string>> extra_env = {}) {
  platform::Command command;
  command.program = program;
  command.args = args;
  for (auto& [name, value] : extra_env) command.env.set(name, value);
  command.std_out = platform::Output::capture();
  command.std_err = platform::Output::capture();
  auto ran = platform::run(command, std::chrono::minutes(5));
  if (!ran) throw std::runtime_error(ran.error().text);
  return *ran;
}

// scripts/build-deb.sh quillory into `out`: the package's path.
std::string build_package(const TempDir& out) {
  // The source root is reckoned from the fakes folder, two levels up, so the script is found from
  // any working directory.
  const fs::path source = testing::fakes_dir().parent_path().parent_path();
  const auto built = run((source / "scripts" / "build-deb.sh").string(), {"quillory", out.path().string()},
                         {{"CORVANE_BUILD_DIR", testing::test_binary_dir().parent_path().string()}});
  // ASSERT_TRUE cannot stand in a function that returns a value. The failure is recorded here with
  // the script's error text, and the empty path returned below makes the callers stop at their own
  // ASSERT_FALSE.
  EXPECT_TRUE(built.success()) << built.std_err;
  // The whole standard output, trimmed, is taken as the path, so the script may print nothing else
  // there.
  return built.success() ? std::string(text::trim_white(built.std_out)) : std::string();
}

// The live taps' ports as the kernel's port lists write them.
std::string tap_port_range() {
  // The range is inclusive, hence the minus one: a base of 5000 with a span of 10 would give
  // 5000-5009.
  return fmt::format("{}-{}", capture::kTapPortBase, capture::kTapPortBase + capture::kTapPortSpan - 1);
}

// Kept without a leading slash because it is appended to the unpack folder: with fs::path, an
// absolute right side would replace that folder and the test would read the machine's own file.
// The listing pattern below puts "./" in front of it for the same reason.
constexpr const char* kSysctlFile = "usr/lib/sysctl.d/60-quillory-corvane-tap-ports.conf";

TEST(PackageBuild, TheBrandsPackageHoldsBothProgramsAndRegistersTheService) {
  TempDir out;
  const std::string package = build_package(out);
  ASSERT_FALSE(package.empty());
  // regex_match needs the whole file name to fit, for example quillory-corvane_1.4.2_amd64.deb; a
  // suffix after the three version numbers would fail.
  ASSERT_TRUE(std::regex_match(fs::path(package).filename().string(),
                               std::regex(R"(quillory-corvane_[0-9]+\.[0-9]+\.[0-9]+_[a-z0-9]+\.deb)")))
      << package;

  // Reads one control field. The exit status is not looked at: a failed read leaves an empty text,
  // which the expectations below reject.
  const auto field = [&](const std::string& name) {
    const auto ran = run("/usr/bin/dpkg-deb", {"--field", package, name});
    return std::string(text::trim_white(ran.std_out));
  };
  EXPECT_EQ(field("Package"), "quillory-corvane");
  EXPECT_EQ(field("Recommends"), "pkexec");
  // Depends is a list whose entries may carry version bounds, so the names are searched for
  // instead of comparing the whole field.
  EXPECT_NE(field("Depends").find("libc6"), std::string::npos) << field("Depends");
  EXPECT_NE(field("Depends").find("libsystemd0"), std::string::npos) << field("Depends");
  // Only the web view module links the web engine.
  EXPECT_NE(field("Depends").find("libwebkit2gtk-4.1-0"), std::string::npos) << field("Depends");

  // Each listing line holds mode, owner/group, size, date, time and path. regex_search looks
  // through the full listing, and the closing newline in the patterns ends the path, so a longer
  // name with the same beginning does not count.
  const std::string contents = run("/usr/bin/dpkg-deb", {"--contents", package}).std_out;
  for (const char* file : {"./opt/quillory-corvane/quillory-corvane", "./opt/quillory-corvane/corvane-update-agent"}) {
    EXPECT_TRUE(
        std::regex_search(contents, std::regex(std::string(R"(-rwxr-xr-x root/root +[0-9]+ \S+ \S+ )") + file + "\n")))
        << contents;
  }
  // The library is loaded, not run, so it is expected without execute bits, and writable by root
  // alone.
  EXPECT_TRUE(std::regex_search(
      contents,
      std::regex(R"(-rw-r--r-- root/root +[0-9]+ \S+ \S+ \./opt/quillory-corvane/libcorvane_web_view\.so\n)")))
      << contents;
  // Folders are listed with size 0 and a closing slash. Mode and owner matter here:
  // package_checks_test.cpp expects a program in a folder that others may write to to be refused.
  EXPECT_TRUE(std::regex_search(contents, std::regex(R"(drwxr-xr-x root/root +0 \S+ \S+ \./opt/quillory-corvane/\n)")))
      << contents;
  EXPECT_TRUE(std::regex_search(
      contents, std::regex(std::string(R"(-rw-r--r-- root/root +[0-9]+ \S+ \S+ \./)") + kSysctlFile + "\n")))
      << contents;

  // The reservation names exactly the ports the taps are given.
  const fs::path files = out / "files";
  // With -x only the file tree is unpacked and no maintainer script runs.
  ASSERT_TRUE(run("/usr/bin/dpkg-deb", {"-x", package, files.string()}).success());
  const std::string sysctl = testing::read_file(files / kSysctlFile);
  std::vector<std::string> settings;
  // Comments and blank lines are dropped, so the comparison below demands exactly one setting in
  // the file; a second one would fail it.
  for (const auto line : text::lines(sysctl)) {
    if (!line.empty() && line[0] != '#') settings.emplace_back(line);
  }
  EXPECT_EQ(settings, std::vector<std::string>{"net.ipv4.ip_local_reserved_ports = " + tap_port_range()});

  const fs::path control = out / "control";
  ASSERT_TRUE(run("/usr/bin/dpkg-deb", {"--control", package, control.string()}).success());
  // With -n the shell parses the script without running it, which finds syntax errors and
  // registers nothing on this machine.
  for (const char* script : {"postinst", "prerm"}) {
    const auto checked = run("/bin/sh", {"-n", (control / script).string()});
    EXPECT_TRUE(checked.success()) << script << ": " << checked.std_err;
  }
  const std::string postinst = testing::read_file(control / "postinst");
  // This folder exists only while systemd is the running init, so the test in the script tells
  // whether there is a service manager to register with.
  EXPECT_NE(postinst.find("[ -d /run/systemd/system ]"), std::string::npos);
  EXPECT_NE(postinst.find("/opt/quillory-corvane/corvane-update-agent --install"), std::string::npos);
  EXPECT_NE(testing::read_file(control / "prerm").find("/opt/quillory-corvane/corvane-update-agent --uninstall"),
            std::string::npos);
}

// The postinst reserves the tap ports on the running system at once, beside the ports reserved
// already, and again on a reinstall without piling up. Run in a network namespace of its own
// (the key is per namespace) with a private /run, so that it never registers a service here.
TEST(PackageBuild, ThePostinstReservesTheTapPortsBesideTheReservedOnes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace)";
  TempDir out;
  const std::string package = build_package(out);
  ASSERT_FALSE(package.empty());
  const fs::path control = out / "control";
  ASSERT_TRUE(run("/usr/bin/dpkg-deb", {"--control", package, control.string()}).success());
  // The argument after the -c text becomes $0, so sh "$0" configure runs the extracted postinst
  // with the argument dpkg gives it. The mount namespace keeps the tmpfs on /run out of the
  // machine's view, and as it is empty, /run/systemd/system is absent in it. With set -e a failing
  // step ends the run with an error instead of printing a list that looks plausible.
  const auto ran =
      run("/usr/bin/unshare", {"--net", "--mount", "/bin/sh", "-c",
                               "set -e; mount -t tmpfs none /run; r=/proc/sys/net/ipv4/ip_local_reserved_ports;"
                               " echo 40000-40009,40100 > $r; sh \"$0\" configure; cat $r; sh \"$0\" configure; cat $r",
                               (control / "postinst").string()});
  ASSERT_TRUE(ran.success()) << ran.std_err;
  // The kernel prints the reserved ports in ascending order and joins neighbours, so this text
  // holds as long as the tap ports lie above 40100 and do not touch it. Two equal lines show that
  // the second configure changed nothing.
  const std::string reserved = "40000-40009,40100," + tap_port_range();
  EXPECT_EQ(text::lines(ran.std_out), (std::vector<std::string_view>{reserved, reserved})) << ran.std_err;
}

}  // namespace
}  // namespace corvane::update_service
