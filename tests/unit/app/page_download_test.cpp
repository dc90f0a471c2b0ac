// The window's download rule: which URLs the page may download, the cleaned file name, and the
// exclusive creation with clash suffixes.
#include "app/window/page_download.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

TEST(PageDownload, OnlyThePagesOwnBlobUrlsAreDownloaded) {
  struct Case {
    const char* uri;
    bool allowed;
  };
  for (const Case& c : {Case{"blob:hub://app/6f1c2f5e-7a43-4d1e-9a6b-2b0c9d1e4f10", true},
                        Case{"blob:hub://app/", false},  // no object id
                        Case{"blob:https://evil.example/6f1c2f5e", false}, Case{"blob:null/6f1c2f5e", false},
                        Case{"blob:hub://app.evil/6f1c2f5e", false}, Case{"hub://app/index.html", false},
                        Case{"https://hub.test/corvane.log", false}, Case{"file:///etc/passwd", false},
                        Case{"data:text/plain,hello", false}, Case{"", false}}) {
    EXPECT_EQ(is_page_blob_url(c.uri), c.allowed) << c.uri;
  }
}

// Both slash kinds separate components, and the part after the last one is then cleaned.
// "../../.bashrc" gives ".bashrc" and loses its leading dot; "name. . " loses its trailing dots
// and spaces. Control characters and characters such as < > : | ? * become one underscore each,
// while inner spaces and non-ASCII text stay. When nothing is left, as with ".." or "dir/", the
// name is "download".
TEST(PageDownload, TheSuggestedNameIsReducedToACleanLastComponent) {
  struct Case {
    std::string suggested;
    std::string name;
  };
  for (const Case& c :
       {Case{"corvane-log-20260302-170000.log", "corvane-log-20260302-170000.log"}, Case{"../../.bashrc", "bashrc"},
        Case{"a/b/c.log", "c.log"}, Case{"..\\..\\x.log", "x.log"}, Case{"..", "download"}, Case{"dir/", "download"},
        Case{"", "download"}, Case{"a\nb\tc.log", "a_b_c.log"}, Case{"x<y>:z|?*\".log", "x_y__z____.log"},
        Case{"name. . ", "name"}, Case{"日志 文件.log", "日志 文件.log"}}) {
    EXPECT_EQ(download_file_name(c.suggested), c.name) << c.suggested;
  }
  // Long names are cut at a character boundary.
  std::string long_name;
  // Each of these characters takes three UTF-8 bytes, so the name is 360 bytes before the
  // extension and well over the 200-byte limit.
  for (int i = 0; i < 120; ++i) long_name += "日";
  const std::string cut = download_file_name(long_name + ".log");
  EXPECT_LE(cut.size(), 200u);
  // A remainder of zero shows that no character was split. It also shows that ".log" went with the
  // cut, since its four bytes would leave a remainder of 1.
  EXPECT_EQ(cut.size() % 3, 0u);
}

TEST(PageDownload, ANameThatIsTakenGetsTheNextFreeNumber) {
  corvane::testing::TempDir dir;
  corvane::testing::write_file(dir.path() / "corvane.log", "older");
  corvane::testing::write_file(dir.path() / "corvane (1).log", "older too");
  // The call creates the file as well as choosing its name, which is why the second call finds
  // number 2 taken and moves on to 3.
  auto first = create_download_file(dir.path(), "corvane.log");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, dir.path() / "corvane (2).log");
  auto second = create_download_file(dir.path(), "corvane.log");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, dir.path() / "corvane (3).log");
  EXPECT_EQ(corvane::testing::read_file(dir.path() / "corvane.log"), "older");
  EXPECT_EQ(corvane::testing::read_file(dir.path() / "corvane (1).log"), "older too");

  // Without an extension the number goes at the very end of the name.
  auto plain = create_download_file(dir.path(), "notes");
  ASSERT_TRUE(plain);
  auto again = create_download_file(dir.path(), "notes");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, dir.path() / "notes (1)");

  // A link in the way is not followed.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "linked.log");
  // The link's target does not exist, yet the link itself must count as a taken name. Following it
  // would create "elsewhere", which the last check rules out.
  auto linked = create_download_file(dir.path(), "linked.log");
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, dir.path() / "linked (1).log");
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));

  // A missing folder is an error; it is not created on the way.
  EXPECT_FALSE(create_download_file(dir.path() / "missing", "x.log"));
}

TEST(PageDownload, ADownloadGoesToTheFirstFolderThatTakesIt) {
  corvane::testing::TempDir dir;
  corvane::testing::LogCapture log;
  fs::create_directory(dir.path() / "home");
  const std::vector<fs::path> folders{dir.path() / "Downloads", dir.path() / "home"};
  // "Downloads" does not exist yet, so its failure is logged and the next folder gets the file,
  // under the cleaned name.
  EXPECT_EQ(page_download_path("../corvane-log-20260302-170000.log", folders),
            (dir.path() / "home" / "corvane-log-20260302-170000.log").string());
  EXPECT_TRUE(log.contains("保存下载文件失败: "));
  fs::create_directory(dir.path() / "Downloads");
  EXPECT_EQ(page_download_path("corvane.log", folders), (dir.path() / "Downloads" / "corvane.log").string());
  // An empty string reports that no folder could take the file.
  EXPECT_EQ(page_download_path("corvane.log", {dir.path() / "gone"}), "");
}

}  // namespace
}  // namespace corvane::app
