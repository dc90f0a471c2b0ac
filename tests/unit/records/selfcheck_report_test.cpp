/*
 * Follows a self-check report from its single results through the overall verdict and the time
 * stamp to the state file and back. Saving writes a temporary file, checks its size and renames it
 * over the old one, and the last test makes the steps fail in turn to see that the previous report
 * survives. Reading the file gives no value for a missing or unreadable report and leaves the file
 * as it was. Time comes from a test clock, so the stamps can be compared exactly.
 */
#include "core/records/selfcheck_report.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::records;
namespace fs = std::filesystem;
namespace ts = corvane::testing;
using ::testing::StartsWith;

namespace {

// Key and capability are fixed, because the verdict tests vary only the result and whether it
// applies.
SelfCheckItem item(std::string result, bool applicable = true) {
  return selfcheck_result("storage", std::move(result), applicable, "global");
}

SelfCheckReport sample_report() {
  SelfCheckItem with_detail = item("warn");
  with_detail.detail = "enum_unavailable";
  return SelfCheckReport{"2026-03-01T08:15:30+00:00",
                         "1.4.0",
                         "warn",
                         {item("pass"), with_detail, selfcheck_result("cloud_relay", "na", false, "cloud")}};
}

}  // namespace

// Items that don't apply are left out, whatever their result. Among the rest one "fail" decides,
// then "warn" or "skipped_timeout" gives "warn", and other results, "na" and "enum_unavailable"
// included, count as a pass. Results are compared exactly, so "Fail" and "warn " are just other
// words and pass too. Order doesn't matter, and no items at all is a pass.
TEST(SelfCheckReport, Overall) {
  struct Case {
    std::vector<SelfCheckItem> items;
    const char* overall;
  };
  const std::vector<Case> cases = {
      {{}, "pass"},
      {{item("fail", false), item("warn", false), item("skipped_timeout", false)}, "pass"},
      {{item("pass"), item("na"), item("enum_unavailable")}, "pass"},
      {{item("skipped_timeout")}, "warn"},
      {{item("warn"), item("pass")}, "warn"},
      {{item("fail"), item("warn")}, "fail"},
      {{item("warn"), item("pass"), item("fail")}, "fail"},
      {{item("Fail"), item("Fail "), item("warn "), item("FAIL"), item("Warn"), item(" skipped_timeout")}, "pass"},
      {{item("na"), item("na", false), item("pass", false)}, "pass"},
  };
  for (const auto& c : cases) EXPECT_EQ(selfcheck_overall(c.items), c.overall) << c.items.size();
}

TEST(SelfCheckReport, BuildStampsTimeAndVersion) {
  TestClock clock(WallTime{std::chrono::seconds{1'772'352'930}});
  auto report = build_selfcheck_report({item("fail")}, clock);
  EXPECT_EQ(report.ran_at, "2026-03-01T08:15:30+00:00");
  EXPECT_EQ(report.hub_version, CORVANE_VERSION);
  EXPECT_EQ(report.overall, "fail");
  // The fraction is left out when zero and otherwise written with as few groups of three digits as
  // it needs: 250 ms gives .250, 250 µs gives .000250, and one nanosecond more gives .000250001.
  clock.advance(std::chrono::milliseconds{250});
  EXPECT_EQ(build_selfcheck_report({}, clock).ran_at, "2026-03-01T08:15:30.250+00:00");
  // Sets the clock back to the whole second first, otherwise the 250 ms from above would still be
  // in the stamp.
  clock.set_wall(WallTime{std::chrono::seconds{1'772'352'930}} + std::chrono::microseconds{250});
  EXPECT_EQ(build_selfcheck_report({}, clock).ran_at, "2026-03-01T08:15:30.000250+00:00");
  clock.advance(std::chrono::nanoseconds{1});
  EXPECT_EQ(build_selfcheck_report({}, clock).ran_at, "2026-03-01T08:15:30.000250001+00:00");
}

TEST(SelfCheckReport, FileRoundTripAndWindowValue) {
  ts::TempDir dir;
  const auto config = dir / "config" / "QuilloryHub";
  // Neither folder level exists yet. Reading just gives no value, and the save that follows has to
  // create both.
  EXPECT_EQ(read_selfcheck_file(config), std::nullopt);
  SelfCheckReport plain{"2026-03-01T08:15:30+00:00", "1.4.0", "pass", {item("pass"), item("na", false)}};
  ASSERT_TRUE(save_selfcheck_state(config, plain));
  const std::string text = ts::read_file(config / "selfcheck-state.json");
  // An item without detail must not write the member at all, not even as null.
  EXPECT_EQ(text.find("detail"), std::string::npos);
  EXPECT_THAT(text, StartsWith("{\n  \"ran_at\": \"2026-03-01T08:15:30+00:00\",\n  \"hub_version\": \"1.4.0\",\n"
                               "  \"overall\": \"pass\",\n  \"items\": [\n    {\n      \"key\": \"storage\","));
  EXPECT_EQ(read_selfcheck_file(config), plain);

  ASSERT_TRUE(save_selfcheck_state(config, sample_report()));
  EXPECT_EQ(read_selfcheck_file(config), sample_report());
  // The same members as in the file but sorted by name, because this value is a json object; the
  // file keeps the declaration order, with ran_at first.
  EXPECT_EQ(
      selfcheck_report_json_value_for_tests(sample_report()).dump(),
      R"({"hub_version":"1.4.0","items":[{"applicable":true,"capability":"global","key":"storage","result":"pass"},)"
      R"({"applicable":true,"capability":"global","detail":"enum_unavailable","key":"storage","result":"warn"},)"
      R"({"applicable":false,"capability":"cloud","key":"cloud_relay","result":"na"}],)"
      R"("overall":"warn","ran_at":"2026-03-01T08:15:30+00:00"})");
}

TEST(SelfCheckReport, StoredFileForms) {
  ts::TempDir dir;
  const auto path = dir / "selfcheck-state.json";
  // Covers a null detail, which reads as absent, an unknown member, which is ignored, and an item
  // in array form with its detail as the fifth element.
  ts::write_file(path, R"({"ran_at":"t","hub_version":"v","overall":"pass","extra":1,)"
                       R"("items":[{"key":"k","result":"pass","applicable":true,"capability":"global","detail":null},)"
                       R"(["k2","fail",false,"cloud","x"]]})");
  auto report = read_selfcheck_file(dir.path());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->items[0].detail, std::nullopt);
  EXPECT_EQ(report->items[1].detail, "x");
  ASSERT_TRUE(save_selfcheck_state(dir.path(), *report));
  EXPECT_EQ(ts::read_file(path).find("null"), std::string::npos);

  // Each text is refused as a whole: missing members, trailing text, a short array, a repeated
  // member, and a string where a boolean belongs.
  for (
      const char* bad :
      {"{}", "not json", R"({"ran_at":"t","hub_version":"v","overall":"pass","items":[]} x)", R"(["t","v","pass"])",
       R"({"ran_at":"t","hub_version":"v","overall":"pass","items":[],"items":[]})",
       R"({"ran_at":"t","hub_version":"v","overall":"pass","items":[{"key":"k","result":"pass","applicable":"yes","capability":"g"}]})"}) {
    ts::write_file(path, bad);
    EXPECT_EQ(read_selfcheck_file(dir.path()), std::nullopt) << bad;
    EXPECT_EQ(ts::read_file(path), bad);  // left alone
  }
  // Column 67 is the closing quote of the second "items" key, so the repeat is reported before its
  // value is read.
  EXPECT_EQ(
      read_selfcheck_report(R"({"ran_at":"t","hub_version":"v","overall":"pass","items":[],"items":[]})").error().text,
      "duplicate field `items` at line 1 column 67");
}

TEST(SelfCheckReport, FailedSaveKeepsThePreviousFile) {
  ts::TempDir dir;
  const auto path = dir / "selfcheck-state.json";
  ASSERT_TRUE(save_selfcheck_state(dir.path(), sample_report()));
  const std::string before = ts::read_file(path);

  // A full disk (a file size limit stops root too) during the write.
  SelfCheckReport large = sample_report();
  // 200 more items take the report well past the 4096 bytes allowed below, so the write can't
  // finish.
  for (int i = 0; i < 200; ++i) large.items.push_back(item("pass"));
  // The limit holds for a whole process and lowers the hard limit too, so it is set in a child and
  // the test process keeps its own.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, writing past the limit returns an error; by default the signal would
    // end the child before save_selfcheck_state could report it.
    const rlimit limit{4096, 4096};
    // The exit codes tell the parent what happened: 10 if the limit could not be set, 11 if the
    // save did not fail as expected, 0 if it did. _exit also keeps the child from running
    // destructors or the test runner's own exit work.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    auto saved = save_selfcheck_state(dir.path(), large);
    ::_exit(!saved && saved.error().text.starts_with("写入自检结果失败: ") ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Checked first because WEXITSTATUS means something only after a normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ts::read_file(path), before);

  // The temporary file shortened before the rename.
  auto short_file = save_selfcheck_state(dir.path(), large, [](int fd) { ASSERT_EQ(::ftruncate(fd, 10), 0); });
  // The callback runs on the open temporary file and cuts it to 10 bytes. The size check must
  // notice and give up before the rename.
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().text, "自检临时文件字节数不符，放弃替换");
  EXPECT_EQ(ts::read_file(path), before);

  // The state file's place taken by a folder: the rename fails.
  ts::TempDir other;
  fs::create_directory(other / "selfcheck-state.json");
  ts::write_file(other / "selfcheck-state.json" / "inside", "keep");
  auto renamed = save_selfcheck_state(other.path(), large);
  ASSERT_FALSE(renamed);
  EXPECT_THAT(renamed.error().text, StartsWith("自检结果原子替换失败: "));

  // A plain file stands where a parent folder is needed, so creating the folder fails before
  // anything is written.
  ts::write_file(other / "plain-file", "x");
  auto no_folder = save_selfcheck_state(other / "plain-file" / "below", large);
  ASSERT_FALSE(no_folder);
  EXPECT_THAT(no_folder.error().text, StartsWith("创建自检状态目录失败: "));
  // Lists the folder of the first two failures: only the state file may be left, so each failed
  // save has to remove its temporary file, also the one in the child process.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"selfcheck-state.json"});
}
