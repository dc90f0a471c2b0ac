// The command id read from an upgrade-commands answer, and the receipt wrapper over the queue file.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/records/upgrade_receipts.hpp"
#include "core/station/upgrade.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using nlohmann::json;

namespace {

TEST(UpgradeHelpers, ReadCommandIdTable) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    json answer;
    Opt id;
  };
  const std::vector<Case> cases = {
      {"under data with ok true", {{"ok", true}, {"data", {{"command_id", "c-1"}}}}, Opt("c-1")},
      {"top level", {{"command_id", "c-2"}, {"data", {{"command_id", "c-3"}}}}, Opt("c-2")},
      {"ok as text is ignored", {{"ok", "false"}, {"command_id", "c-4"}}, Opt("c-4")},
      {"empty id", {{"command_id", ""}}, std::nullopt},
      {"ok false with an id", {{"ok", false}, {"command_id", "c-5"}}, std::nullopt},
      {"numeric top level beside a text in data", {{"command_id", 7}, {"data", {{"command_id", "c-6"}}}}, std::nullopt},
      {"no data", {{"ok", true}}, std::nullopt},
      {"data without the key", {{"data", {{"id", "c-7"}}}}, std::nullopt},
      {"not an object", json::array({"c-8"}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(station::read_command_id(c.answer), c.id);
  }
}

TEST(UpgradeHelpers, ReceiptsLandInTheQueueFileOfTheFolder) {
  corvane::testing::TempDir dir;
  ASSERT_TRUE(station::enqueue_upgrade_receipt_in(dir.path(), "cmd-1", "failed", json{{"reason", "install_failed"}}));
  const auto queue = records::load_receipt_queue(dir.path() / "upgrade-receipt-queue.json");
  ASSERT_TRUE(queue) << queue.error().text;
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ((*queue)[0].command_id, "cmd-1");
  EXPECT_EQ((*queue)[0].stage, "failed");
  EXPECT_EQ((*queue)[0].detail, (json{{"reason", "install_failed"}}));
  EXPECT_EQ((*queue)[0].hub_row_id, std::nullopt);
}

}  // namespace
