/*
 * Tests two kinds of judgement with tables of cases: whether a program image is a brand's own
 * program, and whether a package path has the right form and lies inside a given folder. The first
 * builds real folders and files in a temporary install root, because owner and mode bits count
 * there. The second works on path texts alone, so none of its paths need exist.
 */
#include "updater-service/package_checks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace corvane::update_service {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// <root>/<folder>/<folder> as a trusted (this user's, 0755) program.
fs::path install(const fs::path& root, const std::string& folder, const std::string& name) {
  // The modes are set by chmod after creation because new folders and files are subject to the
  // umask, which could otherwise decide the outcome.
  fs::create_directories(root / folder);
  ::chmod((root / folder).c_str(), 0755);
  write_file(root / folder / name, "#!/bin/sh\n");
  ::chmod((root / folder / name).c_str(), 0755);
  return root / folder / name;
}

TEST(PackageChecks, OnlyTheBrandsProgramInItsOwnFolderIsAHub) {
  TempDir temp;
  const fs::path root = temp / "opt";
  const uid_t me = ::geteuid();
  const auto quillory = install(root, "quillory-corvane", "quillory-corvane");
  const auto quessel_hub = install(root, "quessel-hub", "quessel-hub");
  const auto quessel_corvane = install(root, "quessel-corvane", "quessel-corvane");
  // The file name is right, but its parent folder is bin, so the program does not lie directly in
  // the brand's folder.
  const auto deeper = install(root / "quillory-corvane", "bin", "quillory-corvane");
  const auto open_folder = install(root, "ombrak-corvane", "ombrak-corvane");
  ::chmod((root / "ombrak-corvane").c_str(), 0777);
  // Group write on the program file itself is enough for a refusal, even though its folder stays
  // at 0755.
  const auto open_file = install(root, "tavrin-lodestry", "tavrin-lodestry");
  ::chmod(open_file.c_str(), 0775);

  const struct {
    const char* brand;
    fs::path image;
    // The uid that has to own the program. Passing me + 1 gives an owner mismatch without a chown,
    // which would need root.
    uid_t trusted;
    bool hub;
  } cases[] = {
      {"quillory", quillory, me, true},
      {"quillory", root / "quillory-corvane/./../quillory-corvane/quillory-corvane", me, true},
      {"Quillory", quillory, me, false},
      {"tavrin", quillory, me, false},
      {"quessel", quessel_hub, me, true},
      {"quessel", quessel_corvane, me, true},
      {"quillory", deeper, me, false},
      {"ombrak", open_folder, me, false},
      {"tavrin", open_file, me, false},
      {"quillory", quillory, me + 1, false},
      {"quillory", "relative/quillory-corvane", me, false},
  };
  for (const auto& c : cases) {
    // The image goes in as written: the case with "./" and ".." parts has to come out as the same
    // program after normalizing.
    EXPECT_EQ(is_brand_image_for_tests(c.brand, c.image.string(), root, c.trusted), c.hub) << c.brand << " " << c.image;
  }
  // A brand can have more than one program folder, and the comparison fixes their order too.
  EXPECT_EQ(expected_brand_images("quessel", "/opt"),
            (std::vector<std::string>{"/opt/quessel-hub/quessel-hub", "/opt/quessel-corvane/quessel-corvane"}));
  // An unknown brand gives an empty list, not an error, so front() or [0] may be used only for a
  // brand known to have rows.
  EXPECT_TRUE(brand_install_rows("nobody").empty());
  ASSERT_EQ(brand_install_rows("corvane").size(), 1u);
  EXPECT_EQ(brand_install_rows("corvane")[0].channel, "downloads/corvane");
}

// The two checks are independent, so each form lists both answers: "updater-inbox/x.deb" has the
// extension but is not absolute, "/home/a/x.exe" the reverse. A bare ".deb" is a name without an
// extension, and a closing slash spoils the extension as well.
TEST(PackageChecks, PathFormAndScope) {
  const struct {
    const char* path;
    bool absolute;
    bool deb;
  } forms[] = {
      {"/home/a/.config/QuilloryHub/updater-inbox/x.deb", true, true},
      {"/home/a/x.DEB", true, true},
      {"//server/share/x.deb", false, true},
      {"updater-inbox/x.deb", false, true},
      {"/home/a/x.exe", true, false},
      {"/home/a/.deb", true, false},
      {"/home/a/x.deb/", true, false},
      {"/home/a/x", true, false},
  };
  for (const auto& f : forms) {
    EXPECT_EQ(is_plain_absolute_path(f.path), f.absolute) << f.path;
    EXPECT_EQ(has_deb_extension(f.path), f.deb) << f.path;
  }
  // The length is given because a plain literal would end at the NUL: with 8 the view covers "/a",
  // the NUL and "b.deb".
  EXPECT_FALSE(is_plain_absolute_path(std::string_view("/a\0b.deb", 8)));

  // Containment is strict and goes by whole components: the folder is not within itself,
  // QuilloryHubX is no match for QuilloryHub, letter case counts, and ".." is resolved first, so
  // QuilloryHub/../x.deb falls outside.
  EXPECT_TRUE(is_within("/home/a/.config/QuilloryHub", "/home/a/.config/QuilloryHub/inbox/x.deb"));
  EXPECT_TRUE(is_within("/home/a/.config/QuilloryHub", "/home/a/.config/QuilloryHub/x.deb"));
  EXPECT_FALSE(is_within("/home/a/.config/QuilloryHub", "/home/a/.config/QuilloryHub"));
  EXPECT_FALSE(is_within("/home/a/.config/QuilloryHub", "/home/a/.config/QuilloryHubX/x.deb"));
  EXPECT_FALSE(is_within("/home/a/.config/QuilloryHub", "/home/a/.config/quilloryhub/x.deb"));
  EXPECT_FALSE(is_within("/home/a/.config/QuilloryHub", "/home/a/.config/QuilloryHub/../x.deb"));
  // Empty parts and "." vanish and ".." takes b away, which leaves a and c.
  EXPECT_EQ(normalized_components("//a/./b/../c/"), (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace corvane::update_service
