// The audit log: one appended line per call, its exact form, and a file that is not followed
// through a symlink.
#include "core/standalone/files/standalone_audit.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::standalone;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using nlohmann::json;

namespace {

TEST(StandaloneAudit, EachCallAppendsOneLineInUtcWithAnOffset) {
  TempDir dir;
  const auto folder = dir.path() / "QuilloryHub" / "standalone";
  TestClock clock{parse_rfc3339("2025-03-01T08:15:02.250Z").value()};
  append_standalone_audit(folder, "pairing_code_cleared", json{{"reason", "already_bound"}}, clock);
  clock.advance(std::chrono::milliseconds{750});
  append_standalone_audit(folder, "pairing_code_cleared", json{{"reason", "already_bound"}}, clock);
  append_standalone_audit(folder, "mode_conflict", nullptr, clock);
  EXPECT_EQ(
      read_file(folder / "standalone-audit.jsonl"),
      R"({"action":"pairing_code_cleared","at":"2025-03-01T08:15:02.250+00:00","detail":{"reason":"already_bound"}})"
      "\n"
      R"({"action":"pairing_code_cleared","at":"2025-03-01T08:15:03+00:00","detail":{"reason":"already_bound"}})"
      "\n"
      R"({"action":"mode_conflict","at":"2025-03-01T08:15:03+00:00","detail":null})"
      "\n");
  struct stat info{};
  ASSERT_EQ(::stat((folder / "standalone-audit.jsonl").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST(StandaloneAudit, FailuresAreSilentAndASymlinkIsNotFollowed) {
  TempDir dir;
  const auto folder = dir.path() / "standalone";
  std::filesystem::create_directories(folder);
  write_file(dir.path() / "elsewhere", "kept");
  std::filesystem::create_symlink(dir.path() / "elsewhere", folder / "standalone-audit.jsonl");
  append_standalone_audit(folder, "command_failed", json::object());
  EXPECT_EQ(read_file(dir.path() / "elsewhere"), "kept");

  write_file(dir.path() / "blocked", "a file where the folder goes");
  append_standalone_audit(dir.path() / "blocked", "command_failed", json::object());
  EXPECT_EQ(read_file(dir.path() / "blocked"), "a file where the folder goes");
}

// Nothing reads the audit log back, so nothing else bounds it: it keeps the newest lines, and a
// line a crash cut short or a sibling a crashed trim left behind does not spoil it.
TEST(StandaloneAudit, ItKeepsTheNewestLinesAndStaysWholeLines) {
  TempDir dir;
  const auto folder = dir.path() / "standalone";
  const auto file = folder / "standalone-audit.jsonl";
  TestClock clock{parse_rfc3339("2025-03-01T08:15:02Z").value()};
  append_standalone_audit(folder, "first", json{{"n", 0}}, clock);
  // A crash in the middle of an append, and one in the middle of a trim.
  write_file(file, read_file(file) + R"({"action":"cut","at":"2025-03-0)");
  write_file(folder / "standalone-audit.new", "half a trim");
  for (int n = 1; n < static_cast<int>(kAuditCap); ++n)
    append_standalone_audit(folder, "command_ok", json{{"n", n}}, clock);

  corvane::testing::LogCapture log = corvane::testing::LogCapture::of_target("corvane_core::standalone::audit");
  for (int n = 0; n < 3; ++n) append_standalone_audit(folder, "command_failed", json{{"late", n}}, clock);
  const std::string text = read_file(file);
  std::vector<json> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the file ends inside a line";
    lines.push_back(json::parse(text.substr(at, end - at)));  // every line is whole
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), kAuditCap);
  // The first line and the cut one (joined with the next append) went, then one more.
  EXPECT_EQ(lines.front()["detail"], json({{"n", 3}}));
  EXPECT_EQ(lines.back()["detail"], json({{"late", 2}}));
  const auto warnings = log.messages("WARN");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_NE(warnings[0].find("超上限 2000 行，已丢弃最旧 1 行"), std::string::npos) << warnings[0];
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

}  // namespace
