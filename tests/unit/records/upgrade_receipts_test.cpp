/*
 * Checks the queue file of upgrade receipts and the one-line JSON of upgrade progress. Enqueuing
 * loads the file, drops a receipt whose command and stage are already queued, appends the new one,
 * cuts the list to its cap and writes it back. A damaged file counts as an empty queue and is
 * replaced on the next enqueue, while a path that cannot be read as a file makes the enqueue fail.
 */
#include "core/records/upgrade_receipts.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/records/receipt_queue_test_util.hpp"

using namespace corvane;
using namespace corvane::records;
namespace fs = std::filesystem;
namespace ts = corvane::testing;
using corvane::testing::enqueue_ok;
using corvane::testing::pairs_of;
using corvane::testing::queue_at;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

// The receipt queue's log lines, "LEVEL text", for the lifetime of the object.
ts::LogCapture capture_log() { return ts::LogCapture::of_target("corvane_core::records::upgrade_receipts"); }

}  // namespace

TEST(UpgradeReceipts, QueueFileForm) {
  ts::TempDir dir;
  const auto path = receipt_queue_path(dir / "QuilloryHub");
  // The extra 5 ms must appear as .005 in queued_at, padded to three digits.
  TestClock clock(WallTime{std::chrono::seconds{1'772'352'930}} + std::chrono::milliseconds{5});
  // The key for duplicates is command_id with stage. The second call differs in detail and hub row
  // but is still dropped, and reports success; the third has another stage and is kept. The first
  // receipt stays as it was.
  ASSERT_TRUE(enqueue_upgrade_receipt(path, "c1", "failed", json{{"reason_code", "expired"}}, std::nullopt, clock));
  ASSERT_TRUE(enqueue_upgrade_receipt(path, "c1", "failed", json{{"other", 1}}, "r9", clock));  // dropped
  ASSERT_TRUE(enqueue_upgrade_receipt(path, "c1", "acked", json(nullptr), "r1", clock));
  EXPECT_EQ(ts::read_file(path),
            "[\n  {\n    \"command_id\": \"c1\",\n    \"stage\": \"failed\",\n    \"detail\": {\n"
            "      \"reason_code\": \"expired\"\n    },\n    \"hub_row_id\": null,\n"
            "    \"queued_at\": \"2026-03-01T08:15:30.005+00:00\"\n  },\n"
            "  {\n    \"command_id\": \"c1\",\n    \"stage\": \"acked\",\n    \"detail\": null,\n"
            "    \"hub_row_id\": \"r1\",\n    \"queued_at\": \"2026-03-01T08:15:30.005+00:00\"\n  }\n]");
  const auto queue = queue_at(path);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].detail, (json{{"reason_code", "expired"}}));
  EXPECT_EQ(queue[0].hub_row_id, std::nullopt);
  EXPECT_EQ(queue[1].hub_row_id, "r1");
}

TEST(UpgradeReceipts, ReadingForms) {
  ts::TempDir dir;
  const auto path = dir / "upgrade-receipt-queue.json";
  // The first receipt has an unknown member and no detail, which reads as null. The second is
  // given by position: command, stage, detail, hub row, time.
  ts::write_file(
      path, R"([{"command_id":"a","stage":"s","queued_at":"t","hub_row_id":null,"x":1},["b","s",{"k":1},"r","t"]])");
  const auto queue = queue_at(path);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_TRUE(queue[0].detail.is_null());
  EXPECT_EQ(queue[1].hub_row_id, "r");

  // One bad receipt empties the whole queue; none is skipped singly. The causes include a missing
  // queued_at in both forms, text after the array, an object instead of an array, and a byte that
  // is not UTF-8.
  for (const char* damaged :
       {R"({"command_id":"a"})", "not json", "[{\"command_id\":\"a\",\"stage\":\"s\"}]", "[] x",
        "[[\"a\",\"s\",null,null]]", "[{\"command_id\":\"\xff\",\"stage\":\"s\",\"queued_at\":\"t\"}]"}) {
    ts::write_file(path, damaged);
    EXPECT_TRUE(queue_at(path).empty()) << damaged;
  }
  enqueue_ok(path, "c", "acked");
  EXPECT_THAT(pairs_of(queue_at(path)), ElementsAre("c/acked"));

  // A file that cannot be read is not replaced.
  ts::TempDir other;
  const auto blocked = other / "upgrade-receipt-queue.json";
  fs::create_directory(blocked);
  ts::write_file(blocked / "inside", "keep");
  EXPECT_FALSE(enqueue_upgrade_receipt(blocked, "c", "acked", nullptr, std::nullopt));
  EXPECT_EQ(ts::read_file(blocked / "inside"), "keep");
  // A plain file where the parent folder should be makes creating that folder fail before the
  // queue is written.
  ts::write_file(other / "plain", "x");
  auto no_folder = save_receipt_queue(other / "plain" / "q.json", {});
  ASSERT_FALSE(no_folder);
  EXPECT_THAT(no_folder.error().text, StartsWith("回执队列目录创建失败: "));
}

TEST(UpgradeReceipts, CapDropsTheOldest) {
  ts::TempDir dir;
  const auto path = dir / "upgrade-receipt-queue.json";
  std::vector<QueuedReceipt> full;
  // Filling the file directly to 200 with distinct ids lets the next enqueue make 201, so exactly
  // one, c0, has to go and c1 moves to the front.
  for (int i = 0; i < 200; ++i) full.push_back({"c" + std::to_string(i), "acked", nullptr, std::nullopt, "t"});
  ASSERT_TRUE(save_receipt_queue(path, full));
  // Started after the file is filled, so that the single expected warning can only come from the
  // enqueue or the load after it.
  auto log = capture_log();
  enqueue_ok(path, "new", "acked");
  const auto queue = queue_at(path);
  ASSERT_EQ(queue.size(), 200u);
  EXPECT_EQ(queue.front().command_id, "c1");
  EXPECT_EQ(queue.back().command_id, "new");
  EXPECT_THAT(log.tagged(), ElementsAre("WARN 远程升级回执队列超上限，丢弃最旧 1 条"));
}

TEST(RemoteUpgradeProgress, CompactWithNullDetail) {
  // An unset detail is written as null rather than left out, so the member is present in both
  // states.
  RemoteUpgradeProgress progress{"c1", "upgrade", "1.5.0", "platform", "downloading", std::nullopt};
  EXPECT_EQ(
      write_remote_upgrade_progress_for_tests(progress),
      R"({"command_id":"c1","kind":"upgrade","target_version":"1.5.0","origin":"platform","stage":"downloading","detail":null})");
  progress.detail = "下载失败";
  EXPECT_THAT(write_remote_upgrade_progress_for_tests(progress),
              ::testing::EndsWith(R"("stage":"downloading","detail":"下载失败"})"));
}
