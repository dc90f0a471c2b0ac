#include "core/platform/open_log_dir.hpp"

#include <thread>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/logging/hub_log.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::logging;
using corvane::platform::cmd_open_log_dir;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;

namespace {

// Waits for the stub's record; the command does not wait for its child.
std::string wait_for_record(const std::filesystem::path& path) {
  for (int i = 0; i < 1500; ++i) {
    const std::string text = read_file(path);
    if (text.ends_with("end\n")) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return read_file(path);
}

TEST(OpenLogDir, StartsXdgOpenWithTheFolderAsOnlyArgument) {
  TempDir tmp;
  const auto bin = tmp / "bin";
  std::filesystem::create_directories(bin);
  const auto record = tmp / "record";
  write_file(bin / "xdg-open", "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; echo end; } > '" +
                                   record.string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  // Shell syntax in the folder name stays plain text.
  const auto home = tmp / "home $(touch pwned); x";
  std::filesystem::create_directories(home);
  ScopedEnv path("PATH", ("relative:" + bin.string()).c_str());
  ScopedEnv home_env("HOME", home.c_str());

  const Status status = cmd_open_log_dir();
  ASSERT_TRUE(status.has_value()) << status.error().text;
  EXPECT_TRUE(std::filesystem::is_directory(home / ".quillory-hub"));
  EXPECT_EQ(wait_for_record(record), "1\n[" + (home / ".quillory-hub").string() + "]\nend\n");
  EXPECT_FALSE(std::filesystem::exists(tmp / "pwned"));
}

TEST(OpenLogDir, MissingFileManagerOrFolderGiveTheirTexts) {
  TempDir tmp;
  const auto empty_bin = tmp / "bin";
  std::filesystem::create_directories(empty_bin);
  ScopedEnv path("PATH", empty_bin.c_str());
  ScopedEnv home("HOME", tmp.path().c_str());
  Status status = cmd_open_log_dir();
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().text, ::testing::StartsWith("打开日志文件夹失败："));
  EXPECT_THAT(status.error().text, ::testing::HasSubstr("No such file or directory"));

  write_file(tmp / "file", "x");
  ScopedEnv file_home("HOME", (tmp / "file").c_str());
  status = cmd_open_log_dir();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text, "日志文件夹建不出来：Not a directory");
}

}  // namespace
