// The private folder of temporary print files: private, reused within the process, and gone when
// the process ends, whether it returns normally or ends the program's way (_exit after removing
// its temporary folders).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/devices/printer/printer_registry.hpp"
#include "core/platform/private_temp_dir.hpp"
#include "core/platform/process.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::devices {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tells the child test how to end ("return" or "program") and where to note its folder.
constexpr const char* kChildEnding = "CORVANE_PRINT_DIR_CHILD_ENDING";
constexpr const char* kChildNote = "CORVANE_PRINT_DIR_CHILD_NOTE";

TEST(PrivatePrintDir, IsPrivateAndReused) {
  testing::TempDir parent;
  testing::ScopedEnv tmpdir("TMPDIR", parent.path().c_str());
  const auto dir = private_print_dir();
  ASSERT_TRUE(dir) << dir.error().text;
  EXPECT_EQ(dir->parent_path(), parent.path());
  EXPECT_TRUE(dir->filename().string().starts_with("quillory-hub-print-"));
  struct stat info{};
  ASSERT_EQ(::lstat(dir->c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  const auto file = write_private_print_file("quillory-hub-doc-2.pdf", "x");
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(file->parent_path(), *dir);
  EXPECT_EQ(private_print_dir().value(), *dir);
  platform::remove_process_temp_folders();
  EXPECT_FALSE(fs::exists(*dir));
}

// A fresh process of this test program (the child below) prints a file and ends as told.
TEST(PrivatePrintDir, LeavesNothingBehindWhenTheProcessEnds) {
  for (const char* ending : {"return", "program"}) {
    SCOPED_TRACE(ending);
    testing::TempDir parent;
    testing::TempDir notes;
    platform::Command child;
    child.program = fs::read_symlink("/proc/self/exe").string();
    child.args = {"--gtest_filter=PrivatePrintDirChild.*"};
    child.env.set("TMPDIR", parent.path().string())
        .set(kChildEnding, ending)
        .set(kChildNote, (notes / "folder.txt").string());
    auto ran = platform::run(child, 60s);
    ASSERT_TRUE(ran) << ran.error().text;
    ASSERT_TRUE(ran->success()) << ran->status.describe() << "\n" << ran->std_out << ran->std_err;
    const std::string folder = testing::read_file(notes / "folder.txt");
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(fs::path(folder).parent_path(), parent.path());
    EXPECT_TRUE(fs::is_empty(parent.path())) << folder;
  }
}

// The child side, started by the test above.
TEST(PrivatePrintDirChild, PrintsAndEnds) {
  const char* ending = std::getenv(kChildEnding);
  const char* note = std::getenv(kChildNote);
  if (!ending || !note) GTEST_SKIP() << "runs only when started by the process-end test";
  const auto file = write_private_print_file("quillory-hub-doc-1.pdf", "%PDF-1.4\n");
  ASSERT_TRUE(file) << file.error().text;
  testing::write_file(note, file->parent_path().string());
  if (std::string_view(ending) == "program") {
    platform::remove_process_temp_folders();
    ::_exit(0);
  }
}

}  // namespace
}  // namespace corvane::devices
