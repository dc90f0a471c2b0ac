/*
 * Checks how granting and revoking browser slots is recorded as audit events in the bindings
 * roster. The builders turn a slot into a pending audit; the enqueue functions add it to the
 * binding with the given local key and save the roster, as a change separate from the slot change.
 * The order matters: the slot is stored first and its audit follows, and when the audit can't be
 * saved the slot stays and a warning is logged. The store tests work in a temporary folder and
 * read the saved file back.
 */
#include "core/ws/grant_audits.hpp"

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/instant.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane::ws;
using corvane::WallTime;
using corvane::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The parse result is dereferenced unchecked, so callers must pass valid RFC 3339 text.
WallTime audit_at(std::string_view text) { return *corvane::parse_rfc3339(text); }

BrowserSlot make_audit_slot(std::string id, std::string token, std::string_view issued) {
  // Built before the return statement, because id is moved from there ahead of the label; built
  // after that move, the label could lose its id.
  std::string label = "Desk " + id;
  return BrowserSlot{std::move(id), std::move(token), std::move(label), audit_at(issued), std::nullopt};
}

// A roster in `folder` holding one binding "k" with the given slots.
BindingsFile roster(const std::filesystem::path& folder, std::vector<BrowserSlot> slots) {
  BindingsFile file;
  file.folder = folder;
  BindingEntry entry;
  entry.local_key = "k";
  entry.origin = "https://a.example";
  entry.browser_slots = std::move(slots);
  file.entries.push_back(std::move(entry));
  return file;
}

}  // namespace

TEST(GrantAudits, Builders) {
  // The test clock supplies the time of both audits, so they can be compared for equality with it
  // and with each other. The half second shows that the fraction is kept.
  corvane::TestClock clock(audit_at("2025-06-01T12:00:00.5Z"));
  const BrowserSlot slot = make_audit_slot("s1", "secret-hash", "2025-01-01T00:00:00Z");
  const auto issued = new_grant_issued_audit(kGrantViaLocalConfirm, "https://a.example", "alice", slot, clock);
  // The shape of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(issued.event_id,
                               std::regex(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})")));
  EXPECT_EQ(issued.action, "browser_grant_issued");
  EXPECT_EQ(issued.via, "local_confirm");
  EXPECT_EQ(issued.origin, "https://a.example");
  EXPECT_EQ(issued.operator_name, "alice");
  EXPECT_EQ(issued.slot_id, "s1");
  EXPECT_EQ(issued.slot_label, "Desk s1");
  EXPECT_FALSE(issued.reason);
  EXPECT_EQ(issued.issued_at, clock.wall_now());

  const auto revoked = new_grant_revoked_audit(kRevokeCloud, "https://a.example", slot, clock);
  EXPECT_EQ(revoked.action, "browser_grant_revoked");
  // A revocation carries its cause twice, as via and as reason, whereas an issued audit leaves
  // reason empty. It also names no operator.
  EXPECT_EQ(revoked.via, "cloud_revoke");
  EXPECT_EQ(revoked.reason, "cloud_revoke");
  EXPECT_FALSE(revoked.operator_name);
  EXPECT_EQ(revoked.slot_id, "s1");
  // Same instant, different events.
  EXPECT_NE(revoked.event_id, issued.event_id);
  EXPECT_EQ(revoked.issued_at, issued.issued_at);
}

TEST(GrantAudits, AGrantThatEvictedTwoSlotsQueuesThreeAudits) {
  TempDir dir;
  BindingsStore store(roster(dir.path(), {make_audit_slot("a", "ha", "2025-01-01T08:00:00Z"),
                                          make_audit_slot("b", "hb", "2025-01-01T09:00:00Z")}));
  corvane::runtime::TaskRuntime runtime(2);
  // The captures live in the closure, so it is held in a named variable until block_on returns;
  // the coroutine still reads store through it after suspending.
  const auto grant = [&]() -> boost::asio::awaitable<void> {
    BrowserSlot slot = make_audit_slot("c", "hc", "2025-01-01T10:00:00Z");
    std::optional<SlotUpsert> change;
    {
      // The write guard has a block of its own, so it is given up before the enqueue calls change
      // the same store.
      auto file = co_await store.file().write();
      auto stored = upsert_browser_slot(*file, "k", slot, 0);
      // EXPECT and not ASSERT, since ASSERT leaves with a plain return, which a coroutine doesn't
      // allow. Two levels are checked: the outer result and the value inside it.
      EXPECT_TRUE(stored && *stored);
      change = std::move(**stored);
    }
    PendingGrantAudit issued =
        new_grant_issued_audit(kGrantViaPairCode, "https://a.example", std::nullopt, change->slot);
    co_await enqueue_grant_audit(store, "k", std::move(issued));
    // Both old slots are expected here, a before b. Their audits come after the one for the new
    // slot, so the queue reads c, a, b.
    for (const auto& evicted : change->evicted) {
      PendingGrantAudit revoked = new_grant_revoked_audit(kRevokeEvictedLru, "https://a.example", evicted);
      co_await enqueue_grant_audit(store, "k", std::move(revoked));
    }
    PendingGrantAudit orphan = new_grant_issued_audit(kGrantViaPairCode, "o", std::nullopt, change->slot);
    // No entry has this key, so the audit is dropped quietly: the queue stays at three, the epoch
    // at 4 and the log without a warning.
    co_await enqueue_grant_audit(store, "removed-meanwhile", std::move(orphan));
  };
  corvane::testing::LogCapture log;
  runtime.block_on(grant());

  auto file = store.file().read_blocking();
  const auto& audits = file->entries[0].pending_grant_audits;
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_EQ(audits[0].action, "browser_grant_issued");
  EXPECT_EQ(audits[0].slot_id, "c");
  EXPECT_EQ(audits[0].via, "pair_code");
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(audits[i].action, "browser_grant_revoked");
    EXPECT_EQ(audits[i].via, "evicted_lru");
    EXPECT_EQ(audits[i].reason, "evicted_lru");
  }
  EXPECT_EQ(audits[1].slot_id, "a");
  EXPECT_EQ(audits[2].slot_id, "b");
  EXPECT_NE(audits[0].event_id, audits[1].event_id);
  EXPECT_NE(audits[1].event_id, audits[2].event_id);
  EXPECT_NE(audits[0].event_id, audits[2].event_id);
  EXPECT_EQ(file->roster_epoch, 4u);  // the slot change and three audits
  EXPECT_TRUE(log.messages("WARN").empty());
  // Equality with the file shows that the last audit was saved too, not merely added in memory.
  EXPECT_EQ(*load_bindings_file(dir.path()), *file);
}

TEST(GrantAudits, ABlockedSaveKeepsTheGrantAndLogsTheLostAudit) {
  TempDir dir;
  BindingsStore store(roster(dir.path(), {}));
  BrowserSlot slot = make_audit_slot("c", "hc", "2025-01-01T10:00:00Z");
  {
    // The guard's scope ends before saving is blocked below, so the slot change still reaches the
    // disk.
    auto file = store.file().write_blocking();
    ASSERT_TRUE(upsert_browser_slot(*file, "k", slot, 2));
  }
  // A directory under this name makes the next save of the roster fail. Created earlier, it would
  // hit the slot change as well.
  std::filesystem::create_directory(dir / "bindings.toml.new");

  corvane::testing::LogCapture log;
  enqueue_grant_audit_blocking_for_tests(
      store, "k", new_grant_issued_audit(kGrantViaPairCode, "https://a.example", std::nullopt, slot));
  ASSERT_EQ(log.messages("WARN").size(), 1u);
  EXPECT_THAT(log.messages("WARN")[0],
              ::testing::StartsWith("槽位审计入队失败（槽位变更已生效，审计缺报待核）: 写入名册失败: "));
  // "hc" is the slot's token hash, which must not appear in the log.
  EXPECT_THAT(log.messages("WARN")[0], ::testing::Not(HasSubstr("hc")));

  auto on_disk = load_bindings_file(dir.path());
  ASSERT_TRUE(on_disk);
  ASSERT_EQ(on_disk->entries[0].browser_slots.size(), 1u);
  EXPECT_EQ(on_disk->entries[0].browser_slots[0].slot_id, "c");
  // Storing the slot also set the entry's own token hash to that of the slot, and both were saved
  // together.
  EXPECT_EQ(on_disk->entries[0].local_token_hash, "hc");
}
