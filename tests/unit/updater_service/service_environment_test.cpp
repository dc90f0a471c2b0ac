/*
 * Tests how a JSON file replaces parts of the service's settings, starting from the production
 * values. Each file is written to a temporary folder and loaded; a test then either reads the
 * resulting fields or compares the refusal's text, path included. The loader checks the file
 * itself (kind, mode, owner) as well as its keys and values, so a test of one of these must keep
 * the others valid.
 */
#include "updater-service/service_environment.hpp"

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "updater-service/service_log.hpp"

namespace corvane::update_service {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Sets the mode after writing, since the umask decides it at creation and the loader accepts 0600
// only. Tests that want another mode change it afterwards.
fs::path private_file(const fs::path& path, const std::string& text) {
  write_file(path, text);
  ::chmod(path.c_str(), 0600);
  return path;
}

TEST(ServiceEnvironment, TheFileSetsWhatTestsReplace) {
  TempDir temp;
  // None of the paths named in here has to exist: loading only takes the values over.
  const auto path = private_file(temp / "env.json", R"({
    "data_dir": "/tmp/t/data", "socket_path": "/tmp/t/v1.sock", "install_root": "/tmp/t/opt",
    "unit_dir": "/tmp/t/units", "trusted_uid": 1234, "public_key": "RWQtest",
    "console_user": "1234", "homes": {"1234": "/tmp/t/home"},
    "dpkg": ["/usr/bin/python3", "/x/fake_installer.py", "/tmp/t/record.json"],
    "limits": {"installer_ms": 1500, "confirm_stall_ms": 1000},
    "allow_loopback_confirmation": true})");
  auto env = load_environment_file(path);
  ASSERT_TRUE(env.has_value()) << env.error().text;
  EXPECT_EQ(env->data_dir, "/tmp/t/data");
  EXPECT_EQ(env->socket_path, "/tmp/t/v1.sock");
  EXPECT_EQ(env->install_root, "/tmp/t/opt");
  EXPECT_EQ(env->unit_dir, "/tmp/t/units");
  EXPECT_EQ(env->trusted_uid, 1234u);
  EXPECT_EQ(env->public_key, "RWQtest");
  // The file gives the console user as text, and the loaded environment offers it as a function
  // that returns the uid.
  EXPECT_EQ(env->console_user(), 1234u);
  EXPECT_EQ(env->user_home(1234), fs::path("/tmp/t/home"));
  EXPECT_EQ(env->user_home(0), std::nullopt);  // the listed homes replace the passwd database
  EXPECT_EQ(env->dpkg, (ProgramCommand{"/usr/bin/python3", "/x/fake_installer.py", "/tmp/t/record.json"}));
  EXPECT_EQ(env->dpkg_deb, ServiceEnvironment::production().dpkg_deb);  // not set: the installed value
  EXPECT_EQ(env->limits.installer, std::chrono::milliseconds{1500});
  // The limits are merged key by key: hub_exit is not in the file and keeps its default although
  // installer beside it has changed.
  EXPECT_EQ(env->limits.hub_exit, std::chrono::seconds{120});
  const auto options = confirm_options(*env);
  EXPECT_TRUE(options.allow_loopback);
  // The 1000 from confirm_stall_ms arrives here as one second, so the file's limits reach the
  // options of the cloud confirmation too.
  EXPECT_EQ(options.stall_window, std::chrono::seconds{1});

  // The log says a test environment is in use once it is open.
  ServiceLog log;
  // The logs folder is not made beforehand; opening the log has to create it.
  log.init(temp / "logs" / "service.log");
  log_environment(*env, log);
  log_environment(ServiceEnvironment::production(), log);  // production: nothing
  const auto text = read_file(temp / "logs" / "service.log");
  // Only the end of the line is compared, because what stands before the bracket varies from run
  // to run.
  EXPECT_TRUE(text.ends_with("] test environment in use path=" + path.string() + "\n")) << text;
  // One line in all, so the call with the production environment wrote nothing.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

  // "none" does not mean unset: it gives a function that reports nobody at the console.
  auto nobody = load_environment_file(private_file(temp / "none.json", R"({"console_user": "none"})"));
  ASSERT_TRUE(nobody.has_value()) << nobody.error().text;
  EXPECT_EQ(nobody->console_user(), std::nullopt);
  // A loaded environment remembers its file, while the production one below has none.
  EXPECT_FALSE(nobody->environment_file->empty());
}

TEST(ServiceEnvironment, ProductionIsTheInstalledService) {
  // Pins the values an installed service runs with. The loopback allowance is off and no
  // environment file is named, so a test setting has to be put in on purpose.
  const auto env = ServiceEnvironment::production();
  EXPECT_EQ(env.data_dir, "/var/lib/quillory-hub-updater");
  EXPECT_EQ(env.socket_path, "/run/quillory-hub-updater/v1.sock");
  EXPECT_EQ(env.trusted_uid, 0u);
  EXPECT_FALSE(env.allow_loopback_confirmation);
  EXPECT_FALSE(env.environment_file.has_value());
  EXPECT_EQ(env.limits.installer, std::chrono::seconds{600});
}

TEST(ServiceEnvironment, AFileAnyoneElseCouldHaveWrittenIsRefused) {
  TempDir temp;
  const auto good = private_file(temp / "good.json", R"({"data_dir": "/tmp/x"})");
  // Gives "taken" for an accepted file and otherwise the whole refusal, so each expectation also
  // pins the wording.
  const auto reason = [](const fs::path& path) {
    auto env = load_environment_file(path);
    return env ? std::string("taken") : env.error().text;
  };
  const auto prefix = [](const fs::path& path) { return "environment file " + path.string() + ": "; };

  // The content is valid, an empty object that changes nothing, so the mode alone causes the
  // refusal.
  const auto shared = private_file(temp / "shared.json", "{}");
  ::chmod(shared.c_str(), 0644);
  EXPECT_EQ(reason(shared), prefix(shared) + "mode 0644, must be 0600");
  const auto link = temp / "link.json";
  // The link leads to a file that is accepted under its own name further down, so it is refused
  // for being a link.
  fs::create_symlink(good, link);
  EXPECT_EQ(reason(link), prefix(link) + "is a symbolic link");
  fs::create_directory(temp / "folder.json");
  EXPECT_EQ(reason(temp / "folder.json"), prefix(temp / "folder.json") + "not a regular file");
  // 2 is ENOENT, the code Linux gives for a file that does not exist.
  EXPECT_EQ(reason(temp / "missing.json"), prefix(temp / "missing.json") + "cannot open: errno=2");

  // Unknown keys are refused instead of ignored, so a slip such as "data-dir" for "data_dir"
  // cannot leave the production folder in use unnoticed. Keys inside "limits" are checked too and
  // are reported by their own name.
  const struct {
    const char* text;
    const char* reason;
  } contents[] = {
      {R"({"data-dir": "/tmp/x"})", "unknown key \"data-dir\""},
      {R"({"limits": {"installer": 5}})", "unknown key \"installer\""},
      {R"({"data_dir": "relative/data"})", "\"data_dir\" must be an absolute path"},
      {R"({"dpkg": []})", "\"dpkg\" must start with an absolute program path"},
      {R"({"dpkg": ["fake_installer.py"]})", "\"dpkg\" must start with an absolute program path"},
      {R"({"console_user": "alice"})", "\"console_user\" must be \"none\" or a decimal uid"},
      {R"({"homes": {"alice": "/home/alice"}})", "\"homes\" key \"alice\" is not a decimal uid"},
  };
  for (const auto& c : contents) {
    // Every round writes the same file anew, with a good mode and owner, so only its content can
    // be at fault.
    const auto path = private_file(temp / "content.json", c.text);
    EXPECT_EQ(reason(path), prefix(path) + c.reason) << c.text;
  }
  // Not JSON, or a key of the wrong type: the reader's own text.
  for (const char* text : {"{", R"({"trusted_uid": "0"})"}) {
    const auto path = private_file(temp / "content.json", text);
    EXPECT_TRUE(reason(path).starts_with(prefix(path))) << text;
    EXPECT_NE(reason(path), "taken") << text;
  }
  // Accepted here and refused after the chown below, with nothing but the owner changed in
  // between.
  EXPECT_EQ(reason(good), "taken");

  // Giving a file away needs root, so this part runs only then; that is also why the message names
  // 0 as the owner it wants.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(good.c_str(), 4242, 4242), 0);
    EXPECT_EQ(reason(good), prefix(good) + "owned by uid 4242, not 0");
  }
}

}  // namespace
}  // namespace corvane::update_service
