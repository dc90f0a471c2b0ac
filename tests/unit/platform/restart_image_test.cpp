// Which file a restarting program executes, against real files replaced as dpkg replaces them.
#include "core/platform/restart_image.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(RestartImage, TheFileOnDiskOnceAnUpgradeReplacedTheRunningOne) {
  const fs::path self = own_program_path();
  ASSERT_FALSE(self.empty());
  // Still the running file: the process's own image.
  EXPECT_EQ(restart_image(self), "/proc/self/exe");
  // Another file at the path this process started from (the upgraded program): that file.
  corvane::testing::TempDir temp;
  const fs::path upgraded = temp / "program";
  fs::copy_file("/bin/true", upgraded);
  EXPECT_EQ(restart_image(upgraded), upgraded.string());
  // Nothing there, or not a regular file: the process's own image again.
  EXPECT_EQ(restart_image(temp / "gone"), "/proc/self/exe");
  EXPECT_EQ(restart_image(temp.path()), "/proc/self/exe");
  EXPECT_EQ(restart_image({}), "/proc/self/exe");
}

}  // namespace
}  // namespace corvane::platform
