// The capture pid record file of a segment folder: its exact text, its readers' leniency and
// strictness, the removal rule, and how it is written.
#include "core/lumetra/segments/capture_record.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/base/instant.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "unit/lumetra/log_lines.hpp"

namespace corvane::lumetra {
namespace {

namespace fs = std::filesystem;

// For the fixed texts of this file only: value() throws if the text can't be parsed.
WallTime rfc3339_at(std::string_view text) { return parse_rfc3339(text).value(); }

// Member order matters: the temporary folder must exist before APPDATA is pointed at it, and it
// outlives the variable's override on the way out. The constructor body then creates the folder
// where the records go.
class CaptureRecordTest : public ::testing::Test {
 protected:
  CaptureRecordTest() : appdata_("APPDATA", dir_.path().c_str()) { fs::create_directories(config_folder()); }

  fs::path config_folder() const { return dir_.path() / "QuilloryHub"; }
  fs::path record_file(const fs::path& folder) const { return capture_record_path(folder).value(); }
  std::vector<std::string> config_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(config_folder())) names.push_back(entry.path().filename().string());
    return names;
  }

  testing::TempDir dir_;
  testing::ScopedEnv appdata_;
};

TEST_F(CaptureRecordTest, WritesOneCompactObjectReplacedWholeAndPrivate) {
  const fs::path folder = "/x/y";
  // A whole second is written without a fraction; the 2.5 seconds of the second write come out as
  // "02.500", with three digits.
  write_capture_pid_record(folder,
                           {.pid = 42, .segments_dir = "/x/y", .spawned_at = rfc3339_at("2025-03-14T09:15:02Z")});
  const fs::path file = record_file(folder);
  EXPECT_EQ(file.parent_path(), config_folder());
  EXPECT_EQ(testing::read_file(file), R"({"pid":42,"segments_dir":"/x/y","spawned_at":"2025-03-14T09:15:02Z"})");

  // The same folder again, so this replaces the record of pid 42 and doesn't add a second file.
  write_capture_pid_record(folder,
                           {.pid = 43, .segments_dir = "/x/y", .spawned_at = rfc3339_at("2025-03-14T09:15:02.5Z")});
  EXPECT_EQ(testing::read_file(file), R"({"pid":43,"segments_dir":"/x/y","spawned_at":"2025-03-14T09:15:02.500Z"})");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for the others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(config_files(), std::vector<std::string>{file.filename().string()}) << "no temporary file stays";

  const auto back = read_capture_pid_record(folder);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back,
            (CapturePidRecord{.pid = 43, .segments_dir = "/x/y", .spawned_at = rfc3339_at("2025-03-14T09:15:02.5Z")}));
}

TEST_F(CaptureRecordTest, EachFolderTextHasItsOwnFile) {
  write_capture_pid_record("/a/b",
                           {.pid = 7, .segments_dir = "/a/b", .spawned_at = rfc3339_at("2025-01-01T00:00:00Z")});
  // The file name depends on the text of the path, not on the directory it leads to: a trailing
  // slash makes another record. Whoever writes, reads or removes a record must therefore spell the
  // folder the same way.
  EXPECT_NE(record_file("/a/b"), record_file("/a/b/"));
  EXPECT_EQ(record_file("/a/b"), record_file("/a/b"));
  EXPECT_TRUE(read_capture_pid_record("/a/b"));
  EXPECT_FALSE(read_capture_pid_record("/a/b/"));
  EXPECT_FALSE(read_capture_pid_record("/a/c"));
}

TEST_F(CaptureRecordTest, ReadsTheArrayFormAndSkipsUnknownKeysButNeedsAllThree) {
  const fs::path folder = "/cam";
  // The recorded folder "/x/y" differs from "/cam", under which the record is looked up; the
  // reader returns it as written and doesn't compare the two.
  const CapturePidRecord expected{.pid = 42, .segments_dir = "/x/y", .spawned_at = rfc3339_at("2025-03-14T09:15:02Z")};
  struct Case {
    const char* text;
    bool reads;
  };
  // The array form goes by position: pid, folder, time. A missing member, a negative pid, a time
  // that can't be parsed, cut-off text and an empty file all read as no record, never as a partly
  // filled one.
  const Case cases[] = {
      {R"({"pid":42,"segments_dir":"/x/y","spawned_at":"2025-03-14T09:15:02Z"})", true},
      {R"([42,"/x/y","2025-03-14T09:15:02Z"])", true},
      {R"({"spawned_at":"2025-03-14T09:15:02Z","extra":[1,{"a":2}],"segments_dir":"/x/y","pid":42})", true},
      {R"({"pid":42,"segments_dir":"/x/y"})", false},
      {R"({"pid":42,"spawned_at":"2025-03-14T09:15:02Z"})", false},
      {R"({"segments_dir":"/x/y","spawned_at":"2025-03-14T09:15:02Z"})", false},
      {R"({"pid":-1,"segments_dir":"/x/y","spawned_at":"2025-03-14T09:15:02Z"})", false},
      {R"({"pid":42,"segments_dir":"/x/y","spawned_at":"yesterday"})", false},
      {R"({"pid":42,"segments_dir":"/x/y","spawned_at":"2025-03-14T09:15)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Written around the normal writer, which couldn't produce these texts. Each case overwrites
    // the file of the one before.
    testing::write_file(record_file(folder), c.text);
    const auto record = read_capture_pid_record(folder);
    EXPECT_EQ(record.has_value(), c.reads) << c.text;
    if (record && c.reads) EXPECT_EQ(*record, expected) << c.text;
  }
  fs::remove(record_file(folder));
  EXPECT_FALSE(read_capture_pid_record(folder)) << "a missing file reads as absent";
}

TEST_F(CaptureRecordTest, RemovalTakesOnlyTheRecordOfTheChildThatIsGone) {
  testing::LogCapture log;
  const fs::path folder = "/cam";
  write_capture_pid_record(folder,
                           {.pid = 43, .segments_dir = "/cam", .spawned_at = rfc3339_at("2025-01-01T00:00:00Z")});
  // Pid 43 is on disk and 42 is the child that ended. Without the comparison, the late clean-up
  // after an old child would delete the record of its successor.
  remove_capture_pid_record_naming(folder, 42);
  EXPECT_TRUE(fs::exists(record_file(folder))) << "a newer child's record stays";
  remove_capture_pid_record_naming(folder, 43);
  EXPECT_FALSE(fs::exists(record_file(folder)));

  testing::write_file(record_file(folder), "{broken");
  // Text that can't be read yields no pid to compare, so the file stays; the removal without a pid
  // below doesn't read it as a condition and takes it.
  remove_capture_pid_record_naming(folder, 43);
  EXPECT_TRUE(fs::exists(record_file(folder))) << "a corrupt record is never taken for one naming the pid";
  remove_capture_pid_record(folder);
  EXPECT_FALSE(fs::exists(record_file(folder)));

  // Nothing there: silent.
  remove_capture_pid_record(folder);
  remove_capture_pid_record_naming(folder, 43);
  // The capture began at the top of the test, so the silence asked for here also covers the
  // mismatched pid and the corrupt record.
  log.stop();
  EXPECT_TRUE(testing::logged(log).empty());
}

}  // namespace
}  // namespace corvane::lumetra
