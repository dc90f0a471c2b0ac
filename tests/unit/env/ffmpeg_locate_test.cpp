#include "core/env/ffmpeg_locate.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"
#include "tests/unit/env/env_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane::env;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_script;
using Paths = std::vector<fs::path>;

// A program folder with optional shipped copies, PATH folders and a fixed location, all of fake
// ffmpeg scripts inside one temporary folder.
class FfmpegSearchTest : public ::testing::Test {
 protected:
  fs::path plant(const std::string& relative) {
    const fs::path p = dir_ / relative;
    write_script(p, "echo fake\n");
    return p;
  }
  fs::path folder(const std::string& relative) {
    fs::create_directories(dir_ / relative);
    return dir_ / relative;
  }
  Paths resolve(const std::string& path_var, Paths fixed = {}) {
    ScopedEnv path("PATH", path_var.c_str());
    return resolve_ffmpeg_path(FfmpegSearch{dir_ / "app", std::move(fixed)});
  }

  TempDir dir_;
  ScopedEnv override_{kFfmpegOverrideVariable, nullptr};
};

TEST_F(FfmpegSearchTest, OverrideOnAFileIsTheWholeList) {
  const auto chosen = plant("elsewhere/my-ffmpeg");
  const auto shipped = plant("app/ffmpeg");
  const auto on_path = plant("bin/ffmpeg");
  {
    ScopedEnv env(kFfmpegOverrideVariable, chosen.c_str());
    EXPECT_EQ(resolve((dir_ / "bin").string(), {on_path}), Paths{chosen});
  }
  for (const fs::path& ignored : {folder("a-folder"), dir_ / "missing/ffmpeg", fs::path()}) {
    SCOPED_TRACE(ignored.string());
    ScopedEnv env(kFfmpegOverrideVariable, ignored.c_str());
    EXPECT_EQ(resolve((dir_ / "bin").string()), (Paths{shipped, on_path}));
  }
}

TEST_F(FfmpegSearchTest, ResourcesFirstAndTheProgramFolderOnPathEndsTheWalk) {
  const auto resources = plant("app/resources/ffmpeg");
  const auto beside = plant("app/ffmpeg");
  plant("later/ffmpeg");
  // The program folder (written with a doubled "/") is on PATH before another folder with ffmpeg.
  const std::string path_var = dir_.path().string() + "//app:" + (dir_ / "later").string();
  EXPECT_EQ(resolve(path_var), (Paths{resources, beside}));
  EXPECT_EQ(shipped_ffmpeg_candidates(dir_ / "app"), (Paths{resources, beside}));
  EXPECT_EQ(resource_file_candidates("/x", "ffmpeg-stream"), (Paths{"/x/resources/ffmpeg-stream", "/x/ffmpeg-stream"}));
  EXPECT_TRUE(shipped_ffmpeg_candidates(std::nullopt).empty());
}

TEST_F(FfmpegSearchTest, OnlyTheFirstPathHitThenFixedLocations) {
  folder("empty");
  const auto first = plant("one/ffmpeg");
  plant("two/ffmpeg");
  const auto fixed = plant("opt/ffmpeg");
  const std::string path_var =
      (dir_ / "empty").string() + ":" + (dir_ / "one").string() + ":" + (dir_ / "two").string();
  // A fixed location equal to the PATH hit is not listed twice; missing fixed ones are left out.
  EXPECT_EQ(resolve(path_var, {dir_ / "nowhere/ffmpeg", first, fixed}), (Paths{first, fixed}));
}

TEST_F(FfmpegSearchTest, EmptyAndRelativePathEntriesAreSkipped) {
  TempDir work;
  write_script(work / "ffmpeg", "echo planted\n");
  write_script(work / "bin/ffmpeg", "echo planted\n");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(work.path());
  const Paths found = resolve(":.:bin::" + (dir_ / "none").string() + ":");
  fs::current_path(old_cwd);
  EXPECT_EQ(found, Paths{});
}

TEST_F(FfmpegSearchTest, NothingFoundGivesAnEmptyList) {
  EXPECT_EQ(resolve(""), Paths{});
  ScopedEnv unset("PATH", nullptr);
  EXPECT_EQ(resolve_ffmpeg_path(FfmpegSearch{std::nullopt, {}}), Paths{});
}

TEST(FfmpegCandidates, PredicateDecidesAndPathsAreComparedByComponent) {
  // The predicate alone decides what exists; nothing here touches the disk.
  const auto found = [](const fs::path& p) { return p.string().find("yes") != std::string::npos; };
  EXPECT_EQ(collect_ffmpeg_candidates("/no:/yes1:/yes2", {"/app/resources/ffmpeg", "/yes1//ffmpeg"}, found,
                                      {"/yes1/ffmpeg", "/yes3/ffmpeg"}),
            (Paths{"/yes1//ffmpeg", "/yes3/ffmpeg"}));

  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (const Case& c : {Case{"/a/b", "/a/b", true}, Case{"/a//b", "/a/b", true}, Case{"//a/b", "/a/b", true},
                        Case{"/A/b", "/a/b", false}, Case{"/a/b", "/a/b/c", false}, Case{"a/b", "/a/b", false}}) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(fixed_ffmpeg_locations(), (Paths{"/opt/ffmpeg/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"}));
}

TEST(FfmpegCandidates, ExistingFileMeansNotAFolder) {
  TempDir dir;
  write_script(dir / "f", "");
  fs::create_directories(dir / "d");
  fs::create_symlink(dir / "f", dir / "link-f");
  fs::create_symlink(dir / "d", dir / "link-d");
  fs::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_TRUE(is_existing_file(dir / "f"));
  EXPECT_TRUE(is_existing_file(dir / "link-f"));
  EXPECT_FALSE(is_existing_file(dir / "d"));
  EXPECT_FALSE(is_existing_file(dir / "link-d"));
  EXPECT_FALSE(is_existing_file(dir / "dangling"));
  EXPECT_FALSE(is_existing_file(""));
}

TEST(FfmpegCandidates, DrawtextMustBeTheSecondWord) {
  struct Case {
    const char* text;
    bool found;
  };
  for (const Case& c : {
           Case{" T.C drawtext          V->V       Draw text on top of video frames\n", true},
           Case{"Filters:\r\n ... drawtext V->V\r\n", true},
           Case{"drawtext T.C V->V\n", false},
           Case{" T.C drawtextx V->V\n", false},
           Case{" T.C DrawText V->V\n", false},
           Case{" drawtext\n", false},
           Case{" T.C\tdrawtext", true},
           Case{"", false},
       }) {
    EXPECT_EQ(find_key_value_line(c.text, "drawtext"), c.found) << c.text;
  }
}

TEST(FfmpegCandidates, RunningProgramFolderHoldsTheTestBinary) {
  const auto folder = running_program_folder();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_TRUE(fs::exists(*folder / "test_env"));
}

}  // namespace
