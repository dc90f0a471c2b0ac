// scripts/build-deb.sh on the built tree: the package is read with dpkg-deb, never installed.
#include <regex>

#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "core/platform/process.hpp"
#include "support/test_support.hpp"

namespace corvane::update_service {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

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

TEST(PackageBuild, TheBrandsPackageHoldsBothProgramsAndRegistersTheService) {
  TempDir out;
  const fs::path source = testing::fakes_dir().parent_path().parent_path();
  const auto built = run((source / "scripts" / "build-deb.sh").string(), {"quillory", out.path().string()},
                         {{"CORVANE_BUILD_DIR", testing::test_binary_dir().parent_path().string()}});
  ASSERT_TRUE(built.success()) << built.std_err;
  const std::string package(text::trim_white(built.std_out));
  ASSERT_TRUE(std::regex_match(fs::path(package).filename().string(),
                               std::regex(R"(quillory-corvane_[0-9]+\.[0-9]+\.[0-9]+_[a-z0-9]+\.deb)")))
      << package;

  const auto field = [&](const std::string& name) {
    const auto ran = run("/usr/bin/dpkg-deb", {"--field", package, name});
    return std::string(text::trim_white(ran.std_out));
  };
  EXPECT_EQ(field("Package"), "quillory-corvane");
  EXPECT_EQ(field("Recommends"), "pkexec");
  EXPECT_NE(field("Depends").find("libc6"), std::string::npos) << field("Depends");
  EXPECT_NE(field("Depends").find("libsystemd0"), std::string::npos) << field("Depends");
  // Only the web view module links the web engine.
  EXPECT_NE(field("Depends").find("libwebkit2gtk-4.1-0"), std::string::npos) << field("Depends");

  const std::string contents = run("/usr/bin/dpkg-deb", {"--contents", package}).std_out;
  for (const char* file : {"./opt/quillory-corvane/quillory-corvane", "./opt/quillory-corvane/corvane-update-agent"}) {
    EXPECT_TRUE(
        std::regex_search(contents, std::regex(std::string(R"(-rwxr-xr-x root/root +[0-9]+ \S+ \S+ )") + file + "\n")))
        << contents;
  }
  EXPECT_TRUE(std::regex_search(
      contents,
      std::regex(R"(-rw-r--r-- root/root +[0-9]+ \S+ \S+ \./opt/quillory-corvane/libcorvane_web_view\.so\n)")))
      << contents;
  EXPECT_TRUE(std::regex_search(contents, std::regex(R"(drwxr-xr-x root/root +0 \S+ \S+ \./opt/quillory-corvane/\n)")))
      << contents;

  const fs::path control = out / "control";
  ASSERT_TRUE(run("/usr/bin/dpkg-deb", {"--control", package, control.string()}).success());
  for (const char* script : {"postinst", "prerm"}) {
    const auto checked = run("/bin/sh", {"-n", (control / script).string()});
    EXPECT_TRUE(checked.success()) << script << ": " << checked.std_err;
  }
  const std::string postinst = testing::read_file(control / "postinst");
  EXPECT_NE(postinst.find("[ -d /run/systemd/system ]"), std::string::npos);
  EXPECT_NE(postinst.find("/opt/quillory-corvane/corvane-update-agent --install"), std::string::npos);
  EXPECT_NE(testing::read_file(control / "prerm").find("/opt/quillory-corvane/corvane-update-agent --uninstall"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::update_service
