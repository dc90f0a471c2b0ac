/*
 * Checks the rule that a package may not be installed below its highest known version. The
 * environment helper points the service at a temporary data folder and a shell script in place of
 * dpkg-query, so a test chooses both sources of the floor. A stored floor file wins, and the
 * installed version is asked for when that file is missing or unreadable. raise_version_floor
 * writes the file that check_version_floor and version_floor then read, one per package.
 */
#include "updater-service/version_floor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "updater-service/service_log.hpp"

namespace corvane::update_service {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// dpkg-query stood in by a shell that records its arguments and answers `answer` (none: not
// installed, exit 1).
ServiceEnvironment environment(const TempDir& temp, std::optional<std::string> answer) {
  ServiceEnvironment env = ServiceEnvironment::production();
  env.data_dir = temp / "data";
  fs::create_directories(env.data_dir);
  // With sh -c, the word after the script becomes $0, here the file to record into, and the
  // arguments the service appends become "$@". printf repeats its format for each of them, so they
  // are stored with a bar after each. The answer is pasted into a quoted printf format, so it must
  // hold no quote, percent sign or backslash.
  const std::string script =
      "printf '%s|' \"$@\" > \"$0\"; " + (answer ? "printf '" + *answer + "'" : std::string("exit 1"));
  env.dpkg_query = {"/bin/sh", "-c", script, (temp / "argv").string()};
  return env;
}

TEST(VersionFloor, OlderReleasesAreRefusedOnceAFloorExists) {
  // A pre-release sorts below its release, so 1.5.0-rc.1 fails against 1.5.0. The target "1.6" is
  // not a full version and gets the same refusal as an older one. With "garbage" stored, the
  // installed 1.0.0 is the floor and 1.4.2 passes.
  const struct {
    const char* name;
    std::optional<std::string> stored;     // floor file
    std::optional<std::string> installed;  // dpkg-query's answer
    const char* target;
    bool allowed;
  } cases[] = {
      {"no floor yet", std::nullopt, std::nullopt, "0.1.0", true},
      {"seeded from the installed package", std::nullopt, "1.5.0", "1.4.2", false},
      {"installed version again", std::nullopt, "1.5.0", "1.5.0", true},
      {"stored floor, higher target", "1.5.0\n", std::nullopt, "v1.6.0", true},
      {"stored floor beats the installed package", "1.5.0\n", "1.2.0", "1.4.2", false},
      {"pre-release below its release", "1.5.0", std::nullopt, "1.5.0-rc.1", false},
      {"unparsable target", "1.5.0", std::nullopt, "1.6", false},
      {"unreadable floor file falls back", "garbage", "1.0.0", "1.4.2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    auto env = environment(temp, c.installed);
    // environment() has already created the data folder, which the floor file needs.
    if (c.stored) write_file(floor_file_path(env, "quillory-corvane"), *c.stored);
    ServiceLog log;
    log.init(temp / "service.log");
    const auto checked = check_version_floor(env, "quillory-corvane", c.target, log);
    EXPECT_EQ(checked.has_value(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(checked.error().text, "version_below_floor");
      EXPECT_TRUE(
          read_file(temp / "service.log").find(fmt::format("version below floor: target={} floor=", c.target)) !=
          std::string::npos);
    }
  }
  TempDir temp;
  // A fresh folder has no floor file, so the lookup has to reach the package query and its
  // arguments get recorded.
  auto env = environment(temp, "1.5.0");
  (void)version_floor(env, "quillory-corvane");
  EXPECT_EQ(read_file(temp / "argv"), "-W|-f=${Version}|quillory-corvane|");
}

TEST(VersionFloor, RisesAfterAnInstallAndNeverFalls) {
  TempDir temp;
  auto env = environment(temp, std::nullopt);
  ASSERT_TRUE(raise_version_floor(env, "quillory-corvane", "v1.4.2").has_value());
  EXPECT_EQ(read_file(floor_file_path(env, "quillory-corvane")), "1.4.2\n");
  struct stat info{};
  ASSERT_EQ(::stat((floor_file_path(env, "quillory-corvane")).c_str(), &info), 0);
  // The mask 07777 includes the setuid, setgid and sticky bits, so those must be clear too.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Raising to a lower version reports success and leaves the file alone.
  ASSERT_TRUE(raise_version_floor(env, "quillory-corvane", "1.3.0").has_value());
  EXPECT_EQ(version_floor(env, "quillory-corvane"), "1.4.2");
  // Parts compare as numbers: 10 is above 4, though as text "1.10.0" would sort before "1.4.2".
  ASSERT_TRUE(raise_version_floor(env, "quillory-corvane", "1.10.0").has_value());
  EXPECT_EQ(version_floor(env, "quillory-corvane"), "1.10.0");
  EXPECT_FALSE(raise_version_floor(env, "quillory-corvane", "latest").has_value());
}

TEST(VersionFloor, EachBrandHasItsOwn) {
  // One brand's newer release does not hold another brand's install back.
  TempDir temp;
  auto env = environment(temp, std::nullopt);
  ServiceLog log;
  log.init(temp / "service.log");
  ASSERT_TRUE(raise_version_floor(env, "tavrin-lodestry", "2.0.0").has_value());
  EXPECT_EQ(read_file(temp.path() / "data" / "floor-tavrin-lodestry"), "2.0.0\n");
  EXPECT_TRUE(check_version_floor(env, "quillory-corvane", "1.4.2", log).has_value());
  EXPECT_FALSE(check_version_floor(env, "tavrin-lodestry", "1.4.2", log).has_value());
  // The floor file all brands once shared is no one's floor.
  write_file(env.data_dir / "floor", "9.0.0\n");
  EXPECT_TRUE(check_version_floor(env, "quillory-corvane", "1.4.2", log).has_value());
}

TEST(VersionFloor, TheRealPackageDatabaseKnowsNoHubPackage) {
  // The production dpkg-query on this machine: the hub is never installed here.
  TempDir temp;
  ServiceEnvironment env = ServiceEnvironment::production();
  // The data folder is empty, so no stored floor can answer in place of the package database.
  env.data_dir = temp.path();
  EXPECT_EQ(version_floor(env, "quillory-corvane"), std::nullopt);
  EXPECT_TRUE(version_floor(env, "dpkg").has_value());  // an installed package has one
}

}  // namespace
}  // namespace corvane::update_service
