// The files a command hands its child (Command::held_files) live as long as the child and no
// longer: removed once it is reaped, or when its Child goes away with it still running.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/private_temp_dir.hpp"
#include "core/platform/process.hpp"

namespace corvane::platform {
namespace {
namespace held_files {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Command with_held_file(std::vector<std::string> args) {
  auto file = write_held_private_file("held-", ".txt", "secret");
  EXPECT_TRUE(file) << file.error().text;
  Command command;
  command.program = "/bin/sh";
  command.args = std::move(args);
  command.args.push_back((*file)->path().string());
  command.std_out = Output::capture();
  command.held_files.push_back(std::move(*file));
  return command;
}

TEST(HeldFiles, LiveUntilTheChildIsReaped) {
  Command command = with_held_file({"-c", "cat \"$0\""});
  const fs::path file = command.held_files[0]->path();
  auto child = spawn(command);
  ASSERT_TRUE(child) << child.error().text;
  command = {};
  auto status = child->wait_for(60s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success());
  EXPECT_EQ(child->take_stdout(), "secret") << "the child read it after its command was gone";
  EXPECT_FALSE(fs::exists(file));
}

TEST(HeldFiles, GoWithAChildThatIsDroppedWhileItRuns) {
  Command command = with_held_file({"-c", "exec sleep 600"});
  const fs::path file = command.held_files[0]->path();
  {
    auto child = spawn(command);
    ASSERT_TRUE(child) << child.error().text;
    command = {};
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file)) << "the Child killed and reaped the process as it went";
}

}  // namespace held_files
}  // namespace
}  // namespace corvane::platform
