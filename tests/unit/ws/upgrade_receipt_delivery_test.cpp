// Delivery of the queued upgrade receipts, against a recording sender.
#include "core/station/upgrade_receipt_delivery.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/records/upgrade_receipts.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/records/receipt_queue_test_util.hpp"

using namespace corvane;
using namespace corvane::records;
using namespace corvane::station;
namespace fs = std::filesystem;
namespace ts = corvane::testing;
using corvane::testing::enqueue_ok;
using corvane::testing::pairs_of;
using corvane::testing::queue_at;
using nlohmann::json;
using ::testing::ElementsAre;

namespace {

// The delivery's log lines, "LEVEL text", for the lifetime of the object.
ts::LogCapture capture_log() { return ts::LogCapture::of_target("corvane_core::station::upgrade_receipt_delivery"); }

// A target that records the bodies it gets and answers with the status given per command id.
struct FakeTarget {
  // Keyed by command id. A negative value stands for a request that got no answer at all, which
  // the sender reports as an error instead of a status.
  std::map<std::string, int> status_of;  // default 200
  std::vector<std::string> commands;
  std::vector<json> bodies;
  // Returned with a status of 300 or more; lower ones get an empty body.
  std::string refusal_body = "no";

  // The returned function keeps a pointer to this object, so the target must outlive it. The
  // command is recorded before its status is looked up, so refused and failed sends appear in the
  // lists too.
  ReceiptSender sender() {
    return [this](const std::string& body) -> Result<ReceiptReply> {
      const json parsed = json::parse(body);
      bodies.push_back(parsed);
      const std::string command = parsed.at("command_id").get<std::string>();
      commands.push_back(command);
      const auto found = status_of.find(command);
      const int status = found == status_of.end() ? 200 : found->second;
      if (status < 0) return fail("upgrade-receipt 请求失败: connection refused");
      return ReceiptReply{status, status >= 300 ? refusal_body : ""};
    };
  }
};

}  // namespace

TEST(UpgradeReceipts, DeliveryPerTarget) {
  ts::TempDir dir;
  const auto path = dir / "upgrade-receipt-queue.json";
  // The fourth argument names the row a receipt is meant for. C has none, so whichever target is
  // served first gets it.
  enqueue_ok(path, "A", "acked", "r1", json{{"target_version", "1.5.0"}});
  enqueue_ok(path, "B", "acked", "r2");
  enqueue_ok(path, "C", "succeeded");
  FakeTarget r1, r2;
  auto log = capture_log();
  // The order of the two passes matters: r1 takes A and the unaddressed C, which leaves just B for
  // r2.
  EXPECT_EQ(resend_upgrade_receipts(path, "r1", r1.sender()), 2u);
  EXPECT_EQ(resend_upgrade_receipts(path, "r2", r2.sender()), 1u);
  EXPECT_THAT(r1.commands, ElementsAre("A", "C"));
  EXPECT_THAT(r2.commands, ElementsAre("B"));
  // The body carries no row id, and a receipt queued without detail is sent with an explicit null.
  EXPECT_EQ(r1.bodies[0], (json{{"command_id", "A"}, {"stage", "acked"}, {"detail", {{"target_version", "1.5.0"}}}}));
  EXPECT_EQ(r2.bodies[0], (json{{"command_id", "B"}, {"stage", "acked"}, {"detail", nullptr}}));
  EXPECT_TRUE(queue_at(path).empty());
  EXPECT_EQ(log.tagged().front(), "INFO 远程升级回执已补发：command=A stage=acked");
  // Compared as text because key order counts here: command_id, stage, detail is not alphabetical,
  // while the keys inside detail come out sorted, a before b.
  EXPECT_EQ(receipt_body({"A", "acked", json{{"b", 1}, {"a", 2}}, "r1", "t"}),
            R"({"command_id":"A","stage":"acked","detail":{"a":2,"b":1}})");
}

TEST(UpgradeReceipts, FailureStopsThePass) {
  ts::TempDir dir;
  const auto path = dir / "upgrade-receipt-queue.json";
  enqueue_ok(path, "A", "acked", "r1");
  enqueue_ok(path, "B", "acked", "r2");
  enqueue_ok(path, "C", "succeeded");
  FakeTarget r1, r2;
  r1.status_of["A"] = 500;
  // 300 characters with a change of letter in the middle show where the log cuts the body: 150 x
  // and 50 y remain, 200 in all.
  r1.refusal_body = std::string(150, 'x') + std::string(150, 'y');
  auto log = capture_log();
  // C could go to r1 as well, but it is not tried once A has failed, so nothing is delivered and
  // the order of the queue holds.
  EXPECT_EQ(resend_upgrade_receipts(path, "r1", r1.sender()), 0u);
  EXPECT_THAT(r1.commands, ElementsAre("A"));
  EXPECT_THAT(log.tagged(),
              ElementsAre("WARN 远程升级回执发送失败（保留待发）: upgrade-receipt 被拒 500 Internal Server Error: " +
                          std::string(150, 'x') + std::string(50, 'y')));
  // The failure holds back its own pass alone. A stays because it is addressed to r1, and C now
  // goes out through r2.
  EXPECT_EQ(resend_upgrade_receipts(path, "r2", r2.sender()), 2u);
  EXPECT_THAT(r2.commands, ElementsAre("B", "C"));
  EXPECT_THAT(pairs_of(queue_at(path)), ElementsAre("A/acked"));
}

TEST(UpgradeReceipts, StatusesAndNoSaveWithoutDelivery) {
  ts::TempDir dir;
  const auto path = dir / "upgrade-receipt-queue.json";
  // Compact on purpose: a save would rewrite it indented.
  const std::string compact = R"([{"command_id":"X","stage":"s","detail":null,"hub_row_id":"r9","queued_at":"t"},)"
                              R"({"command_id":"Y","stage":"s","detail":null,"hub_row_id":null,"queued_at":"t"}])";
  ts::write_file(path, compact);
  // 199 and 300 lie just outside the 2xx range on either side, 409 shows that a conflict is not
  // counted as delivered, and -1 is the request that fails outright.
  for (int status : {409, 199, 300, -1}) {
    FakeTarget target;
    target.status_of["Y"] = status;
    // A new capture for each status, so the count of one line below covers this pass alone.
    auto log = capture_log();
    EXPECT_EQ(resend_upgrade_receipts(path, "r1", target.sender()), 0u) << status;
    EXPECT_THAT(target.commands, ElementsAre("Y"));  // X belongs to another row
    // A byte comparison: even a save with unchanged content would show as different layout.
    EXPECT_EQ(ts::read_file(path), compact) << status;
    ASSERT_EQ(log.tagged().size(), 1u);
    if (status == 409)
      EXPECT_EQ(log.tagged()[0], "WARN 远程升级回执发送失败（保留待发）: upgrade-receipt 被拒 409 Conflict: no");
    if (status == -1)
      EXPECT_EQ(log.tagged()[0], "WARN 远程升级回执发送失败（保留待发）: upgrade-receipt 请求失败: connection refused");
  }
  FakeTarget accepting;
  // Acceptance is not tied to 200; 201 removes Y, while X stays for its own row.
  accepting.status_of["Y"] = 201;
  EXPECT_EQ(resend_upgrade_receipts(path, "r1", accepting.sender()), 1u);
  EXPECT_THAT(pairs_of(queue_at(path)), ElementsAre("X/s"));
}

// Deliveries run without the queue lock: a receipt queued meanwhile is kept.
TEST(UpgradeReceipts, AppendDuringDeliveryStays) {
  ts::TempDir dir;
  const auto path = dir / "upgrade-receipt-queue.json";
  enqueue_ok(path, "A", "acked");
  int calls = 0;
  auto sender = [&](const std::string&) -> Result<ReceiptReply> {
    // Queues B from inside the first send, after the pass has read the queue. The file then holds
    // A and B, and the pass must take out A alone. Writing back its earlier view without A would
    // lose B.
    if (calls++ == 0) enqueue_ok(path, "B", "acked");
    return ReceiptReply{204, ""};
  };
  // B is not sent in the same pass, so the count is 1 and B waits for the next one.
  EXPECT_EQ(resend_upgrade_receipts(path, "r1", sender), 1u);
  EXPECT_THAT(pairs_of(queue_at(path)), ElementsAre("B/acked"));
}
