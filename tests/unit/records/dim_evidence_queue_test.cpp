#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/clock.hpp"
#include "core/records/dim_evidence_queue.hpp"
#include "core/records/dim_queue.hpp"
#include "tests/support/log_capture.hpp"
#include "support/test_support.hpp"

using namespace corvane::records::dim;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using corvane::testing::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

const std::string kSignedUrl = "https://bucket.example/e.jpg?X-Signature=secret123";

EvidenceQueueEntry evidence_entry(std::string ref) {
  return EvidenceQueueEntry{
      .client_ref = std::move(ref),
      .queued_at = "2026-03-01T08:00:00+00:00",
      .expires_at_unix = 1'700'000'600,
      .items = {{.kind = "rgb", .upload_url = kSignedUrl, .key = "k/rgb.jpg", .jpeg_b64 = "QQ==", .uploaded = false},
                {.kind = "station", .upload_url = "", .key = "", .jpeg_b64 = "Qg==", .uploaded = false}},
  };
}

TEST(DimEvidenceQueueLine, ReadsAndRefuses) {
  const struct {
    std::string line;
    std::string error;  // empty: reads
  } cases[] = {
      {R"({"client_ref":"c","queued_at":"t","items":[]})", ""},
      {R"(["c","t",5,[["rgb","u","k","QQ==",true]]])", ""},
      {R"(["c","t",5,[["rgb","u","k","QQ=="]]])", ""},
      {R"(["c","t",5])", "invalid length 3, expected struct EvidenceQueueEntry with 4 elements"},
      {R"(["c","t"])", "invalid length 3, expected struct EvidenceQueueEntry with 4 elements"},
      {R"(["c"])", "invalid length 1, expected struct EvidenceQueueEntry with 4 elements"},
      {R"(["c","t",5,[["rgb","QQ=="]]])", "invalid length 3, expected struct EvidenceQueueItem with 5 elements"},
      {R"(["c","t",5,[[]]])", "invalid length 0, expected struct EvidenceQueueItem with 5 elements"},
      {R"({"client_ref":"c","queued_at":"t","items":[{"kind":"rgb","jpeg_b64":"QQ==","uploaded":"true"}]})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"client_ref":"c","queued_at":"t","items":[{"kind":"rgb"}]})", "missing field `jpeg_b64`"},
      {R"({"client_ref":"c","queued_at":"t"})", "missing field `items`"},
  };
  for (const auto& c : cases) {
    auto read = read_evidence_queue_line(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.line << ": " << read.error().text;
    } else {
      ASSERT_FALSE(read) << c.line;
      EXPECT_THAT(read.error().text, StartsWith(c.error)) << c.line;
    }
  }
}

TEST(DimEvidenceQueueLine, WritesEveryKey) {
  const struct {
    std::string in, out;
  } cases[] = {
      {R"({"items":[{"jpeg_b64":"QQ==","kind":"depth"}],"queued_at":"t","client_ref":"c"})",
       R"({"client_ref":"c","queued_at":"t","expires_at_unix":0,"items":[{"kind":"depth","upload_url":"","key":"","jpeg_b64":"QQ==","uploaded":false}]})"},
      {R"({"client_ref":"c","queued_at":"t","expires_at_unix":-3,"items":[]})",
       R"({"client_ref":"c","queued_at":"t","expires_at_unix":-3,"items":[]})"},
  };
  for (const auto& c : cases) {
    auto read = read_evidence_queue_line(c.in);
    ASSERT_TRUE(read) << c.in << ": " << read.error().text;
    EXPECT_EQ(write_evidence_queue_line(*read), c.out);
  }
}

TEST(DimEvidenceQueueLine, Expiry) {
  corvane::TestClock clock;  // 1'700'000'000 s
  clock.advance(std::chrono::milliseconds(999));
  const struct {
    std::int64_t expires;
    bool expired;
  } cases[] = {{0, false}, {-5, false}, {1'699'999'999, true}, {1'700'000'000, true}, {1'700'000'001, false}};
  for (const auto& c : cases) {
    EvidenceQueueEntry e;
    e.expires_at_unix = c.expires;
    EXPECT_EQ(evidence_entry_expired(e, clock), c.expired) << c.expires;
  }
}

class DimEvidenceQueueFiles : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = evidence_queue_path(dimensioning_queue_path(dir.path()));
  LogCapture log{"warn"};
};

TEST_F(DimEvidenceQueueFiles, EnqueueQuarantinesAndKeepsOrder) {
  EXPECT_EQ(path.filename(), "dimensioning-evidence-queue.jsonl");
  write_file(path, write_evidence_queue_line(evidence_entry("a")) + "\r\n{\"client_ref\":1}\n\n" +
                       R"(["b","t",0,[]])");
  auto before = read_evidence_queue(path);
  ASSERT_TRUE(before) << before.error().text;
  EXPECT_EQ(before->entries.size(), 2u);
  EXPECT_EQ(before->bad_lines, std::vector<std::string>{"{\"client_ref\":1}"});

  ASSERT_TRUE(enqueue_evidence(path, evidence_entry("c")));
  auto after = read_evidence_queue(path);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->entries.size(), 3u);
  EXPECT_EQ(after->entries[0], evidence_entry("a"));
  EXPECT_EQ(after->entries[1].client_ref, "b");
  EXPECT_EQ(after->entries[2], evidence_entry("c"));
  EXPECT_TRUE(after->bad_lines.empty());
  EXPECT_EQ(read_file(dir / "dimensioning-evidence-queue.bad.jsonl"), "{\"client_ref\":1}\n");
  EXPECT_EQ(log.messages(), "证据队列发现 1 行损坏记录，已转存隔离文件\n");
}

TEST_F(DimEvidenceQueueFiles, UnreadableQueueFails) {
  std::filesystem::create_directory(path);
  EXPECT_FALSE(enqueue_evidence(path, evidence_entry("c")));
  EXPECT_TRUE(std::filesystem::is_directory(path));
  auto replaced = rewrite_evidence_queue(path, {});
  ASSERT_FALSE(replaced);
  EXPECT_THAT(replaced.error().text, StartsWith("替换证据队列失败："));
}

TEST_F(DimEvidenceQueueFiles, DeadLetterListsKindsAndNoSecrets) {
  ASSERT_TRUE(dead_letter_evidence(path, evidence_entry("ref-9"), kEvidenceExpiredReason));
  EXPECT_EQ(read_file(dir / "dimensioning-evidence-deadletter.jsonl"),
            R"({"client_ref":"ref-9","kinds":["rgb","station"],"queued_at":"2026-03-01T08:00:00+00:00","reason":"evidence_upload_url_expired"})"
            "\n");
  EXPECT_THAT(log.messages(), HasSubstr("证据补传死信隔离：client_ref=ref-9 原因=evidence_upload_url_expired（"));
  EXPECT_THAT(log.messages(), Not(HasSubstr("secret123")));

  std::filesystem::remove(dir / "dimensioning-evidence-deadletter.jsonl");
  std::filesystem::create_directory(dir / "dimensioning-evidence-deadletter.jsonl");
  auto failed = dead_letter_evidence(path, evidence_entry("ref-9"), kEvidenceExpiredReason);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text, StartsWith("证据死信文件打开失败："));
}

}  // namespace
