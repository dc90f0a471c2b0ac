// The audit log: one appended line per call, its exact form, and a file that is not followed
// through a symlink.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/standalone/files/standalone_audit.hpp"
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
  EXPECT_EQ(read_file(folder / "standalone-audit.jsonl"),
            R"({"action":"pairing_code_cleared","at":"2025-03-01T08:15:02.250+00:00","detail":{"reason":"already_bound"}})"
            "\n"
            R"({"action":"pairing_code_cleared","at":"2025-03-01T08:15:03+00:00","detail":{"reason":"already_bound"}})"
            "\n"
            R"({"action":"mode_conflict","at":"2025-03-01T08:15:03+00:00","detail":null})"
            "\n");
  struct stat info {};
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

}  // namespace
