// The XDG autostart entry: where it goes, its Exec line, and that an equal file is left alone.
#include "core/platform/autostart.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace corvane::platform {
namespace {

// Each case is a path and the Exec line that must come out of it, so a new escaping rule needs
// just another row.
TEST(Autostart, ExecQuotesTheProgramAndAddsMinimized) {
  struct Case {
    const char* program;
    const char* exec;
  };
  // The third path is escaped twice: quoting puts a backslash before the quote, dollar, backtick
  // and backslash, and the string rule of desktop files then doubles each backslash. A quote thus
  // gets two backslashes in front, and one backslash becomes four. The percent sign is doubled
  // because a single one starts a field code.
  for (const Case& c : {Case{"/usr/bin/quillory_corvane", R"(Exec="/usr/bin/quillory_corvane" --minimized)"},
                        Case{"/opt/my app/hub", R"(Exec="/opt/my app/hub" --minimized)"},
                        Case{"/opt/a\"b$c`d\\e%f", R"(Exec="/opt/a\\"b\\$c\\`d\\\\e%%f" --minimized)"}}) {
    const std::string text = autostart_entry_text(c.program, "Quillory Corvane");
    EXPECT_NE(text.find(std::string(c.exec) + "\n"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
    EXPECT_NE(text.find("\nName=Quillory Corvane\n"), std::string::npos);
  }
}

TEST(Autostart, PathFollowsXdgConfigHomeThenHome) {
  testing::TempDir dir;
  {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").c_str());
    EXPECT_EQ(*autostart_file_path("a.desktop"), dir / "xdg" / "autostart" / "a.desktop");
  }
  // A relative XDG_CONFIG_HOME counts as unset, so the path falls back to .config under HOME.
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", "relative");
  testing::ScopedEnv home("HOME", dir.path().c_str());
  EXPECT_EQ(*autostart_file_path("a.desktop"), dir / ".config" / "autostart" / "a.desktop");
}

TEST(Autostart, WritesTheRunningProgramOnceAndRepairsAChangedFile) {
  testing::TempDir dir;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
  ASSERT_TRUE(enable_autostart("com.example.desktop", "Example"));
  const auto path = dir / "autostart" / "com.example.desktop";
  const std::string text = testing::read_file(path);
  EXPECT_EQ(text, autostart_entry_text(std::filesystem::read_symlink("/proc/self/exe"), "Example"));

  // A file renamed into place has a new inode, so an equal number shows that the second call
  // replaced nothing.
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(enable_autostart("com.example.desktop", "Example"));
  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten

  // Different content must be overwritten with the same bytes the first call wrote.
  testing::write_file(path, "[Desktop Entry]\nExec=/somewhere/else\n");
  ASSERT_TRUE(enable_autostart("com.example.desktop", "Example"));
  EXPECT_EQ(testing::read_file(path), text);
  // No temporary sibling left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "autostart"), {}), 1);
}

}  // namespace
}  // namespace corvane::platform
