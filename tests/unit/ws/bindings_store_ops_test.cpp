// The store operations: lookups, merging, slots and when each one saves. Every roster here saves
// into a temp folder, so `roster_epoch` counts the saves.
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/instant.hpp"
#include "core/ws/bindings_store.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane::ws;
using namespace std::chrono_literals;
using corvane::WallTime;
using corvane::testing::TempDir;
using ::testing::ElementsAre;

namespace {

// A text that does not parse fails the running test and yields a default WallTime, so the test
// carries on instead of reading an empty result.
WallTime at(std::string_view text) {
  auto time = corvane::parse_rfc3339(text);
  EXPECT_TRUE(time) << text;
  return time ? *time : WallTime{};
}

// Entries built with the defaults share one origin and one org id, which matters wherever the
// store matches on that pair. The state is left at its default, pending, and several tests below
// lean on that, as they do on the fixed bound_at of 2025-01-01T00:00:00Z.
BindingEntry make_entry(std::string local_key, std::optional<std::string> row_id,
                        std::string origin = "https://a.example", std::string org_id = "org-1") {
  BindingEntry entry;
  entry.local_key = std::move(local_key);
  entry.hub_row_id = std::move(row_id);
  entry.origin = std::move(origin);
  entry.org_id = std::move(org_id);
  entry.bound_at = at("2025-01-01T00:00:00Z");
  return entry;
}

// The token text goes straight into the slot as its hash; nothing is hashed here, so tests can
// compare local_token_hash with the same short text. Without `used`, the slot counts as never
// used.
BrowserSlot make_slot(std::string id, std::string token, std::string_view issued,
                      std::optional<std::string_view> used = std::nullopt) {
  BrowserSlot slot{std::move(id), std::move(token), "label", at(issued), std::nullopt};
  if (used) slot.last_used_at = at(*used);
  return slot;
}

// Audits differ by event id alone, the part that the duplicate check and the removal go by.
PendingGrantAudit make_audit(std::string event_id) {
  PendingGrantAudit audit;
  audit.event_id = std::move(event_id);
  audit.via = "pair_code";
  audit.origin = "o";
  return audit;
}

// The value of a result that must not be an error.
template <class T>
T value_of(corvane::Result<T> result) {
  // The text after << is evaluated only when the check fails, so error() is never read from a
  // result that holds a value.
  EXPECT_TRUE(result) << result.error().text;
  // On an error the test has already failed, and the default T merely lets it finish.
  return result ? std::move(*result) : T{};
}

// Keeps the stored order, so an ElementsAre on the result checks the position of the slots as well
// as their ids.
std::vector<std::string> slot_ids(const BindingEntry& entry) {
  std::vector<std::string> out;
  for (const auto& slot : entry.browser_slots) out.push_back(slot.slot_id);
  return out;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own folder, no
// entries and a save count of 0. Tests change `file` directly to set a scene; such edits are not
// saved and do not move the count.
class BindingsStoreOps : public ::testing::Test {
 protected:
  BindingsStoreOps() { file.folder = dir.path(); }

  // Saves so far.
  std::uint64_t saves() const { return file.roster_epoch; }

  TempDir dir;
  BindingsFile file;
};

}  // namespace

TEST_F(BindingsStoreOps, KeysMatchTheRowIdOrTheLocalKey) {
  // The three shapes of an entry: a local key alone, a local key that differs from the row id, and
  // both the same.
  file.entries = {make_entry("tmp_1", std::nullopt), make_entry("local-2", "row-2"), make_entry("row-3", "row-3")};
  EXPECT_EQ(find_binding_index(file, "tmp_1"), &file.entries[0]);
  EXPECT_EQ(find_binding_index(file, "row-2"), &file.entries[1]);
  EXPECT_EQ(find_binding_index(file, "local-2"), &file.entries[1]);
  // Keys are compared with case, so ROW-2 does not find row-2.
  EXPECT_EQ(find_binding_index(file, "ROW-2"), nullptr);
  // The lookup by row id does not fall back to the local key, unlike the general lookup two lines
  // above.
  EXPECT_EQ(find_binding_by_row_id(file, "local-2"), nullptr);
  EXPECT_EQ(find_binding_by_row_id(file, "row-3"), &file.entries[2]);
  // The key of an entry is its row id when there is one, otherwise its local key.
  EXPECT_EQ(binding_key(file.entries[0]), "tmp_1");
  EXPECT_EQ(binding_key(file.entries[1]), "row-2");
  // An entry without a row id is never found through an empty row id.
  EXPECT_EQ(find_binding_by_row_id(file, ""), nullptr);
}

TEST_F(BindingsStoreOps, QueriesOverTheWholeFile) {
  file.entries = {make_entry("a", std::nullopt), make_entry("b", "row-b", "https://b.example"),
                  make_entry("c", "row-c"), make_entry("d", "row-d")};
  file.entries[0].bound_at = at("2025-01-01T00:00:00Z");  // pending, exactly 10 min old
  // One nanosecond younger than the first entry: at 00:10:00 its age is just under 10 minutes, so
  // it is not stale yet. The limit itself counts as stale, which is why "a" is reported.
  file.entries[1].bound_at = at("2025-01-01T00:00:00.000000001Z");
  // As old as "a" and still pending, but an entry without its credential is left out of the stale
  // keys. The next one is left out because it is active.
  file.entries[2].credential_missing = true;
  file.entries[3].state = BindingState::kActive;
  EXPECT_THAT(stale_pending_binding_keys(file, at("2025-01-01T00:10:00Z"), 10min), ElementsAre("a"));

  EXPECT_EQ(bindings_for_origin(file, "https://b.example").size(), 1u);
  EXPECT_EQ(bindings_for_origin(file, "https://a.example").size(), 3u);

  // The roster check below looks at active entries, so all four are made active. "a" still has no
  // row id and therefore cannot be missing from a roster.
  for (auto& entry : file.entries) entry.state = BindingState::kActive;
  // With a cutoff of 2025-01-02T00:00:00Z this entry is not yet old enough to be reported; moving
  // the cutoff one second later brings row-d into the second result.
  file.entries[3].bound_at = at("2025-01-02T00:00:00Z");  // bound exactly at the cutoff
  // row-c is listed twice, first revoked and then active. It is still reported as missing, so the
  // later active row does not make up for the revoked one. row-b is active here and is not
  // reported.
  const std::vector<RosterRow> roster = {{.row_id = "row-b", .state = "active"},
                                         {.row_id = "row-c", .state = "revoked"},
                                         {.row_id = "row-c", .state = "active"}};
  EXPECT_THAT(active_rows_missing_from_roster(file, at("2025-01-02T00:00:00Z"), roster), ElementsAre("row-c"));
  EXPECT_THAT(active_rows_missing_from_roster(file, at("2025-01-02T00:00:01Z"), {}),
              ElementsAre("row-b", "row-c", "row-d"));
}

TEST_F(BindingsStoreOps, LiveBindingsAndStandaloneKind) {
  // With no entries at all, the second argument is the answer.
  EXPECT_TRUE(has_live_binding({}, true));
  EXPECT_FALSE(has_live_binding({}, false));
  std::vector<BindingEntry> entries = {make_entry("a", std::nullopt)};
  entries[0].state = BindingState::kRevoking;
  // Once there is an entry, the second argument no longer counts: a sole revoking entry is not
  // live even when true is passed.
  EXPECT_FALSE(has_live_binding(entries, true));
  entries.push_back(make_entry("b", std::nullopt));
  // One entry that is not being revoked is enough, here a pending one next to the revoking one.
  EXPECT_TRUE(has_live_binding(entries, false));

  // Surrounding blanks, tabs and line breaks are ignored, and so is the case of ASCII letters.
  for (const char* yes : {"standalone", " StandAlone\t", "\nSTANDALONE "})
    EXPECT_TRUE(is_standalone_kind_text(yes)) << yes;
  // A blank inside the word or an extra character makes it another word, and full-width letters
  // are not folded to ASCII.
  for (const char* no : {"", "web", "stand alone", "standalone1", "ＳＴＡＮＤＡＬＯＮＥ"}) {
    EXPECT_FALSE(is_standalone_kind_text(no)) << no;
  }
}

TEST_F(BindingsStoreOps, Builders) {
  // The odd nanoseconds show that bound_at takes the clock's time without rounding.
  corvane::TestClock clock(at("2025-06-01T12:00:00.123456789Z"));
  // The prefix tmp_ followed by a version 4 UUID in lower case: the third group begins with 4 and
  // the fourth with 8, 9, a or b.
  const std::regex tmp_key(R"(tmp_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  // An empty row id is treated like an absent one: the entry gets a temporary key and no row id,
  // instead of an empty text that other entries could share.
  for (const std::optional<std::string>& row : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto entry =
        create_binding_from_claim(row, "https://a.example", "quillory", "org-1", "Org", BindingKind::kWeb, clock);
    EXPECT_TRUE(std::regex_match(entry.local_key, tmp_key)) << entry.local_key;
    EXPECT_FALSE(entry.hub_row_id);
    EXPECT_EQ(entry.bound_at, clock.wall_now());
    EXPECT_EQ(entry.state, BindingState::kPending);
  }
  // Both calls get the same arguments and the same clock, so the keys can differ only by their
  // generated part.
  const auto a = create_binding_from_claim(std::nullopt, "o", "b", "g", "n", BindingKind::kWeb, clock);
  const auto b = create_binding_from_claim(std::nullopt, "o", "b", "g", "n", BindingKind::kWeb, clock);
  EXPECT_NE(a.local_key, b.local_key);

  // A known row id serves as the local key too, so no temporary key is made.
  const auto claimed = create_binding_from_claim("row-1", "o", "b", "g", "n", BindingKind::kStandalone, clock);
  EXPECT_EQ(claimed.local_key, "row-1");
  EXPECT_EQ(claimed.hub_row_id, "row-1");
  EXPECT_EQ(claimed.kind, BindingKind::kStandalone);
  EXPECT_FALSE(claimed.cloud_state);

  // A shell stands for a cloud row whose credential is not held here. Its key carries the shell_
  // prefix, so it differs from the key a claim of the same row would get (row-9). It is active in
  // cloud_state yet pending in its own state, and its origin stays empty.
  const auto shell = create_shell_binding("row-9", "org-9", clock);
  EXPECT_EQ(shell.local_key, "shell_row-9");
  EXPECT_EQ(shell.hub_row_id, "row-9");
  EXPECT_EQ(shell.org_id, "org-9");
  EXPECT_EQ(shell.cloud_state, "active");
  EXPECT_TRUE(shell.credential_missing);
  EXPECT_EQ(shell.state, BindingState::kPending);
  EXPECT_TRUE(shell.origin.empty());
}

// The new binding replaces the stored one in place when origin and org id agree. What has built up
// locally stays from the old entry (bound_at, slots, audits, warehouse name, row ids waiting to be
// revoked), while the token hash and the cloud state come from the new one.
TEST_F(BindingsStoreOps, UpsertBindingMergesAReissuedBinding) {
  BindingEntry old = make_entry("tmp_x", "row-1");
  old.local_key = "tmp_x";
  old.state = BindingState::kActive;
  old.browser_slots = {make_slot("s1", "h1", "2025-01-01T00:00:00Z")};
  old.pending_grant_audits = {make_audit("e1")};
  old.warehouse_name = "North";
  old.pending_revoke_row_ids = {"row-0"};
  old.local_token_hash = "old";
  // The unrelated first entry puts the match at index 1, so the checks also show that the merged
  // entry keeps its place.
  file.entries = {make_entry("first", std::nullopt, "https://z.example"), old};

  BindingEntry fresh = make_entry("row-1", "row-1");
  // This later time and the slot s9 below must both lose to the old values; without them the
  // checks could not tell which side won.
  fresh.bound_at = at("2025-05-05T00:00:00Z");
  fresh.local_token_hash = "new";
  fresh.browser_slots = {make_slot("s9", "h9", "2025-05-05T00:00:00Z")};
  fresh.cloud_state = "active";

  auto stored = upsert_binding(file, fresh);
  ASSERT_TRUE(stored) << stored.error().text;
  ASSERT_EQ(file.entries.size(), 2u);
  // This reference points into the vector. The second upsert below appends an entry and may move
  // the storage, so `merged` must not be read after it.
  const BindingEntry& merged = file.entries[1];
  EXPECT_EQ(*stored, merged);
  // The incoming row id becomes the local key and takes the place of tmp_x.
  EXPECT_EQ(merged.local_key, "row-1");
  EXPECT_EQ(merged.state, BindingState::kActive);
  EXPECT_EQ(merged.bound_at, old.bound_at);
  EXPECT_EQ(merged.browser_slots, old.browser_slots);
  EXPECT_EQ(merged.pending_grant_audits, old.pending_grant_audits);
  EXPECT_EQ(merged.warehouse_name, "North");
  EXPECT_THAT(merged.pending_revoke_row_ids, ElementsAre("row-0"));
  EXPECT_EQ(merged.local_token_hash, "new");
  EXPECT_EQ(merged.cloud_state, "active");
  EXPECT_EQ(saves(), 1u);

  // Another organisation on the same origin is another binding.
  auto other = upsert_binding(file, make_entry("tmp_y", std::nullopt, "https://a.example", "org-2"));
  // The same origin with org-2 does not match, so the entry is appended and saved under its own
  // key.
  ASSERT_TRUE(other);
  EXPECT_EQ(file.entries.size(), 3u);
  EXPECT_EQ(file.entries[2].local_key, "tmp_y");
  EXPECT_EQ(saves(), 2u);
}

// An old active state survives only if both sides carry the same row id. A changed, added or
// dropped row id, or an old entry that was being revoked, puts the merged entry back to pending.
TEST_F(BindingsStoreOps, UpsertBindingKeepsActiveOnlyOnTheSameRow) {
  struct Case {
    std::optional<std::string> old_row, new_row;
    BindingState old_state;
    BindingState expected;
  };
  const std::vector<Case> cases = {
      {"row-1", "row-1", BindingState::kActive, BindingState::kActive},
      {"row-1", "row-2", BindingState::kActive, BindingState::kPending},
      {std::nullopt, "row-1", BindingState::kActive, BindingState::kPending},
      {"row-1", std::nullopt, BindingState::kActive, BindingState::kPending},
      {"row-1", "row-1", BindingState::kRevoking, BindingState::kPending},
  };
  for (const auto& c : cases) {
    // Each case gets its own file object, so no entry of an earlier case can match. They share the
    // folder, and each save replaces the one before.
    BindingsFile f;
    f.folder = dir.path();
    BindingEntry old = make_entry("k", c.old_row);
    old.state = c.old_state;
    f.entries = {old};
    auto stored = upsert_binding(f, make_entry("n", c.new_row));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, c.expected);
    // The new row id becomes the local key. If the new binding has none, the old key "k" stays;
    // the incoming "n" is not used in either case.
    EXPECT_EQ(stored->local_key, c.new_row ? *c.new_row : "k");
  }
}

TEST_F(BindingsStoreOps, BrowserSlotLimitsAndEviction) {
  file.entries = {make_entry("k", std::nullopt)};
  // Maximum 0 keeps one.
  ASSERT_TRUE(upsert_browser_slot(file, "k", make_slot("a", "ha", "2025-01-01T09:00:00Z"), 0));
  auto second = upsert_browser_slot(file, "k", make_slot("b", "hb", "2025-01-01T09:30:00Z"), 0);
  // The result has two layers: the outer one fails on an error, the inner one is empty when no
  // entry has the key. Both must be checked before reading the slot.
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->evicted.size(), 1u);
  EXPECT_THAT(slot_ids(file.entries[0]), ElementsAre("b"));

  // 10:00 and 11:00 by use; the never-used one counts by issue time, ties by the smaller id.
  file.entries[0].browser_slots = {make_slot("x", "hx", "2025-01-01T08:00:00Z", "2025-01-01T11:00:00Z"),
                                   make_slot("y", "hy", "2025-01-01T08:00:00Z", "2025-01-01T10:00:00Z")};
  // Three slots for a limit of 2: x was used at 11:00, y at 10:00, and z counts by its issue time
  // of 12:00. y is the oldest and goes.
  auto third = upsert_browser_slot(file, "k", make_slot("z", "hz", "2025-01-01T12:00:00Z"), 2);
  ASSERT_TRUE(third && *third);
  ASSERT_EQ((*third)->evicted.size(), 1u);
  EXPECT_EQ((*third)->evicted[0].slot_id, "y");
  EXPECT_EQ((*third)->slot.slot_id, "z");
  EXPECT_THAT(slot_ids(file.entries[0]), ElementsAre("x", "z"));
  // The entry's token hash follows the slot stored last.
  EXPECT_EQ(file.entries[0].local_token_hash, "hz");

  file.entries[0].browser_slots = {make_slot("q", "hq", "2025-01-01T10:00:00Z"),
                                   make_slot("p", "hp", "2025-01-01T10:00:00Z"),
                                   make_slot("r", "hr", "2025-01-01T07:00:00Z", "2025-01-01T10:00:00Z")};
  // p and q count by their issue time and r by its last use, so all three stand at 10:00 although
  // r was issued at 07:00. With a limit of 1 the new slot s stays and the three go in the order of
  // their ids.
  auto tie = upsert_browser_slot(file, "k", make_slot("s", "hs", "2025-01-01T12:00:00Z"), 1);
  ASSERT_TRUE(tie && *tie);
  std::vector<std::string> evicted;
  for (const auto& slot : (*tie)->evicted) evicted.push_back(slot.slot_id);
  EXPECT_THAT(evicted, ElementsAre("p", "q", "r"));
  // One save for each of the slots a, b, z and s. Replacing browser_slots by hand in between does
  // not count.
  EXPECT_EQ(saves(), 4u);

  // A known token refreshes its slot and never evicts, even above the limit.
  file.entries[0].browser_slots = {make_slot("m", "hm", "2025-01-01T01:00:00Z", "2025-01-01T02:00:00Z"),
                                   make_slot("n", "hn", "2025-01-01T01:00:00Z")};
  // The token hash hm belongs to slot m, so the different id sent with it is dropped.
  BrowserSlot again = make_slot("new-id", "hm", "2025-02-02T00:00:00Z");
  again.label = "renamed";
  auto refreshed = upsert_browser_slot(file, "k", again, 1);
  ASSERT_TRUE(refreshed && *refreshed);
  EXPECT_TRUE((*refreshed)->evicted.empty());
  // The slot keeps its id and its last use, and takes the label and the issue time from the new
  // login.
  EXPECT_EQ((*refreshed)->slot.slot_id, "m");
  EXPECT_EQ((*refreshed)->slot.label, "renamed");
  EXPECT_EQ((*refreshed)->slot.issued_at, at("2025-02-02T00:00:00Z"));
  EXPECT_EQ((*refreshed)->slot.last_used_at, at("2025-01-01T02:00:00Z"));
  EXPECT_EQ(file.entries[0].browser_slots[0], (*refreshed)->slot);
  // The limit of 1 was passed, yet both slots remain.
  EXPECT_EQ(file.entries[0].browser_slots.size(), 2u);
  EXPECT_EQ(file.entries[0].local_token_hash, "hm");
  EXPECT_EQ(saves(), 5u);

  auto unknown = upsert_browser_slot(file, "nope", make_slot("a", "ha", "2025-01-01T00:00:00Z"), 2);
  ASSERT_TRUE(unknown);
  // An unknown key is not an error: the call succeeds with an empty value and does not save.
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(saves(), 5u);
}

TEST_F(BindingsStoreOps, RemovingSlotsMovesTheTokenVerifier) {
  // Puts the same four slots back between the parts of the test. The save count is not reset, so
  // it runs on through all of them.
  const auto setup = [&] {
    file.entries = {make_entry("k", std::nullopt)};
    file.entries[0].browser_slots = {make_slot("a", "ha", "2025-01-01T10:00:00Z"),
                                     make_slot("c", "hc", "2025-01-01T09:00:00Z", "2025-01-02T00:00:00Z"),
                                     make_slot("b", "hb", "2025-01-01T10:00:00Z"),
                                     make_slot("d", "hd", "2025-01-01T11:00:00Z")};
    // The hash belongs to slot d, so removing d must hand it on, while removing another slot must
    // leave it alone.
    file.entries[0].local_token_hash = "hd";
  };
  setup();
  // That leaves a and b issued at 10:00, and c issued at 09:00 but used a day later. b is picked
  // over a by its id, and c's later use does not help it.
  auto removed = remove_browser_slot(file, "k", "d");
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ((*removed)->token_hash, "hd");
  // Latest issued wins (use does not count); the tie goes to the larger id.
  EXPECT_EQ(file.entries[0].local_token_hash, "hb");

  setup();
  // Slot a does not hold the current hash, so hd stays in force.
  ASSERT_TRUE(remove_browser_slot(file, "k", "a"));
  EXPECT_EQ(file.entries[0].local_token_hash, "hd");

  // With a already gone, this empties the list. No slot is left to take a hash from, so the
  // entry's hash becomes empty.
  for (const char* id : {"b", "c", "d"}) ASSERT_TRUE(remove_browser_slot(file, "k", id));
  EXPECT_EQ(file.entries[0].local_token_hash, "");
  // One save for the first removal of d, one for a and three in the loop.
  EXPECT_EQ(saves(), 5u);

  // The entry exists but the slot no longer does: success with an empty value, and no save.
  auto missing = remove_browser_slot(file, "k", "a");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(saves(), 5u);
}

TEST_F(BindingsStoreOps, WhenOperationsSave) {
  file.entries = {make_entry("k", std::nullopt)};
  file.entries[0].browser_slots = {make_slot("s", "hs", "2025-01-01T00:00:00Z", "2025-01-01T10:00:00Z")};
  // This reference holds through the whole test because the calls below change the entry in place
  // and none adds or removes an entry.
  BindingEntry& entry = file.entries[0];

  // touch: earlier or equal saves nothing but finds the slot.
  EXPECT_EQ(touch_browser_slot(file, "k", "s", at("2025-01-01T09:00:00Z")), true);
  EXPECT_EQ(touch_browser_slot(file, "k", "s", at("2025-01-01T10:00:00Z")), true);
  EXPECT_EQ(saves(), 0u);
  // Half a second later than the stored use is enough to move it forward and save.
  EXPECT_EQ(touch_browser_slot(file, "k", "s", at("2025-01-01T10:00:00.5Z")), true);
  EXPECT_EQ(entry.browser_slots[0].last_used_at, at("2025-01-01T10:00:00.5Z"));
  EXPECT_EQ(saves(), 1u);
  EXPECT_EQ(touch_browser_slot(file, "k", "nope", at("2025-02-01T00:00:00Z")), false);

  // Revoke row ids: saves even when nothing was removed.
  ASSERT_EQ(mark_binding_unbinding(file, "k", {"r1", "r2", "r1"}), true);
  EXPECT_EQ(saves(), 2u);
  // The answer tells whether the list is empty now, not whether an id was removed: false while ids
  // remain, true after the last one, and no value when there is no such entry.
  EXPECT_EQ(value_of(remove_pending_revoke_row_id(file, "k", "zz")), std::optional<bool>(false));
  EXPECT_EQ(saves(), 3u);
  EXPECT_EQ(value_of(remove_pending_revoke_row_id(file, "k", "r1")), std::optional<bool>(false));
  // r1 was passed in twice, yet one removal of r1 and one of r2 leave the list empty.
  EXPECT_EQ(value_of(remove_pending_revoke_row_id(file, "k", "r2")), std::optional<bool>(true));
  EXPECT_EQ(value_of(remove_pending_revoke_row_id(file, "x", "r2")), std::optional<bool>());
  // Three saves for zz, r1 and r2; the unknown entry x adds none.
  EXPECT_EQ(saves(), 5u);

  // Audits: one per event id.
  const PendingGrantAudit audit = make_audit("e1");
  EXPECT_EQ(update_binding_entry(file, "k", audit), true);
  // The same event id a second time is refused, without a save.
  EXPECT_EQ(update_binding_entry(file, "k", audit), false);
  EXPECT_EQ(entry.pending_grant_audits.size(), 1u);
  EXPECT_EQ(saves(), 6u);
  EXPECT_EQ(remove_grant_audit(file, "k", "e2"), false);
  EXPECT_EQ(saves(), 6u);
  EXPECT_EQ(remove_grant_audit(file, "k", "e1"), true);
  EXPECT_TRUE(entry.pending_grant_audits.empty());
  EXPECT_EQ(saves(), 7u);

  // Display names: saves only on a change.
  EXPECT_EQ(set_binding_display_name(file, "k", std::nullopt, DisplayNameChange::keep()), false);
  // Clearing a name that is not set changes nothing, so it does not save.
  EXPECT_EQ(set_binding_display_name(file, "k", std::nullopt, DisplayNameChange::clear()), false);
  EXPECT_EQ(saves(), 7u);
  EXPECT_EQ(set_binding_display_name(file, "k", "North", DisplayNameChange::set("Desk 1")), true);
  EXPECT_EQ(set_binding_display_name(file, "k", "North", DisplayNameChange::set("Desk 1")), false);
  EXPECT_EQ(saves(), 8u);
  // An absent warehouse name means "leave it", so North stays while the display name is cleared.
  EXPECT_EQ(set_binding_display_name(file, "k", std::nullopt, DisplayNameChange::clear()), true);
  EXPECT_EQ(entry.warehouse_name, "North");
  EXPECT_FALSE(entry.display_name);
  EXPECT_EQ(saves(), 9u);

  // These save whenever the entry is found.
  EXPECT_EQ(set_cloud_missing_note(file, "k", std::nullopt), true);
  // Together with the cleared note, which was already empty, and the state change below, this
  // makes three saves, 10 to 12; none of the three compares old and new values first.
  EXPECT_EQ(set_binding_cloud_row(file, "k", at("2025-03-03T00:00:00Z")), true);
  EXPECT_EQ(set_binding_state(file, "k", BindingState::kRevoking), true);
  EXPECT_EQ(saves(), 12u);
  // One call, one save, although it sets the state, the cloud text and both times.
  EXPECT_EQ(mark_binding_cloud_active(file, "k", at("2025-03-04T00:00:00Z")), true);
  EXPECT_EQ(entry.state, BindingState::kActive);
  EXPECT_EQ(entry.cloud_state, "active");
  EXPECT_EQ(entry.last_confirmed_at, at("2025-03-04T00:00:00Z"));
  EXPECT_EQ(entry.last_seen_at, at("2025-03-04T00:00:00Z"));
  EXPECT_EQ(saves(), 13u);
  EXPECT_EQ(set_binding_state(file, "missing", BindingState::kActive), false);
  EXPECT_EQ(mark_binding_cloud_active(file, "missing", at("2025-03-04T00:00:00Z")), false);
  EXPECT_EQ(saves(), 13u);

  // What was saved last is what is on disk.
  EXPECT_EQ(*load_bindings_file(dir.path()), file);
}

TEST_F(BindingsStoreOps, CloudStateUpdates) {
  file.entries = {make_entry("k", "row-1")};
  BindingEntry& entry = file.entries[0];
  const WallTime t1 = at("2025-01-01T00:00:00Z");

  // No device token hash: the text and time are recorded, the entry stays pending.
  EXPECT_EQ(update_binding_cloud_state(file, "k", "active", t1), (CloudStateUpdate{true, false}));
  // The first flag of the update says that something changed and was saved, the second that the
  // entry became active. Without a device token hash only the first can be set here.
  EXPECT_EQ(entry.state, BindingState::kPending);
  EXPECT_EQ(entry.cloud_state, "active");
  EXPECT_EQ(entry.last_confirmed_at, t1);
  EXPECT_EQ(saves(), 1u);
  // The same text and the same time again: nothing to record, so no save.
  EXPECT_EQ(update_binding_cloud_state(file, "k", "active", t1), (CloudStateUpdate{false, false}));
  EXPECT_EQ(saves(), 1u);

  // An empty hash counts like an absent one and does not let the entry become active.
  entry.device_token_hash = "";
  EXPECT_EQ(update_binding_cloud_state(file, "k", "active", t1), (CloudStateUpdate{false, false}));
  // A missing credential holds the entry back even once the hash is set.
  entry.credential_missing = true;
  entry.device_token_hash = "d";
  EXPECT_EQ(update_binding_cloud_state(file, "k", "active", t1), (CloudStateUpdate{false, false}));
  entry.credential_missing = false;
  // Nothing new but it becomes active: saved.
  EXPECT_EQ(update_binding_cloud_state(file, "k", "active", t1), (CloudStateUpdate{true, true}));
  EXPECT_EQ(entry.state, BindingState::kActive);
  EXPECT_EQ(saves(), 2u);
  // The cloud text changes and is saved, but an active entry is not demoted by it.
  EXPECT_EQ(update_binding_cloud_state(file, "k", "suspended", t1), (CloudStateUpdate{true, false}));
  EXPECT_EQ(entry.state, BindingState::kActive);
  EXPECT_EQ(update_binding_cloud_state(file, "nope", "active", t1), (CloudStateUpdate{false, false}));
  EXPECT_EQ(saves(), 3u);
}

TEST_F(BindingsStoreOps, RemoveBindingEntry) {
  // The key row-1 fits the first entry by its row id and the second by its local key, so removing
  // it must take out both.
  file.entries = {make_entry("a", "row-1"), make_entry("row-1", std::nullopt), make_entry("b", "row-2")};
  file.device_mappings = {{"cam-1", "row-1", "c1"}, {"cam-2", "gone", "c2"}, {"cam-3", "b", "c3"}};

  // Known only as a mapping key: the mappings go, in memory only.
  EXPECT_EQ(remove_binding_entry(file, "gone"), false);
  // Only cam-2 pointed at "gone". The call answers false because no entry was removed.
  EXPECT_EQ(file.device_mappings.size(), 2u);
  EXPECT_EQ(saves(), 0u);

  EXPECT_EQ(remove_binding_entry(file, "row-1"), true);
  ASSERT_EQ(file.entries.size(), 1u);
  EXPECT_EQ(file.entries[0].local_key, "b");
  // cam-1 goes along with the entries of row-1, while cam-3 belongs to the entry that stays.
  ASSERT_EQ(file.device_mappings.size(), 1u);
  EXPECT_EQ(file.device_mappings[0].physical_key, "cam-3");
  EXPECT_EQ(saves(), 1u);
}

TEST_F(BindingsStoreOps, InsertForRowAndPruneShells) {
  corvane::TestClock clock;
  EXPECT_EQ(insert_binding_for_row(file, create_shell_binding("row-1", "org", clock)), true);
  // The row already has an entry, so nothing is added.
  EXPECT_EQ(insert_binding_for_row(file, create_shell_binding("row-1", "org", clock)), false);
  // An entry with an absent or empty row id is refused, since there is no row to insert it for.
  EXPECT_EQ(insert_binding_for_row(file, make_entry("x", std::nullopt)), false);
  EXPECT_EQ(insert_binding_for_row(file, make_entry("x", "")), false);
  EXPECT_EQ(saves(), 1u);

  // Pair completion stored the binding of row-1 after a shell of that row existed.
  BindingEntry second_shell = create_shell_binding("row-1", "org", clock);
  // A second shell of the same row needs a key of its own to be told apart in the lists below.
  second_shell.local_key = "shell_row-1-again";
  file.entries.push_back(make_entry("row-1", "row-1"));
  file.entries.push_back(create_shell_binding("row-2", "org", clock));
  file.entries.push_back(make_entry("old", "row-1", "https://b.example"));
  file.entries.push_back(second_shell);

  // The entries of row-1 are two shells and two bindings that have their credential, "row-1" and
  // "old". Only the shells go; the shell of row-2 is left alone.
  EXPECT_EQ(prune_binding_entries(file, "row-1", "row-1"), std::size_t{2});
  EXPECT_EQ(saves(), 2u);
  const auto keys = [&] {
    std::vector<std::string> out;
    for (const auto& e : file.entries) out.push_back(e.local_key);
    return out;
  };
  EXPECT_THAT(keys(), ElementsAre("row-1", "shell_row-2", "old"));
  EXPECT_EQ(prune_binding_entries(file, "row-1", "row-1"), std::size_t{0});
  EXPECT_EQ(saves(), 2u);

  // Only shells of the row: the one the key names first stays.
  file.entries.push_back(second_shell);
  // What makes a shell is the missing credential, not the prefix of its key. With these two flags
  // set, all three entries of row-1 count as shells; the first one named by the key stays and two
  // go.
  file.entries[0].credential_missing = true;
  file.entries[2].credential_missing = true;
  EXPECT_EQ(prune_binding_entries(file, "row-1", "row-1"), std::size_t{2});
  EXPECT_THAT(keys(), ElementsAre("row-1", "shell_row-2"));
  // The only shell of a row is the one to keep, so nothing is removed or saved.
  EXPECT_EQ(prune_binding_entries(file, "shell_row-2", "row-2"), std::size_t{0});
  EXPECT_EQ(saves(), 3u);
}

TEST_F(BindingsStoreOps, LegacySlotAndRebranding) {
  // Without a legacy slot there is nothing to claim.
  EXPECT_EQ(claim_legacy_slot(file, "https://a.example", "tavrin"), false);
  file.legacy_slot = LegacyAccessSlot{"hash", std::nullopt, std::nullopt};
  EXPECT_EQ(claim_legacy_slot(file, "https://a.example", "tavrin"), true);
  EXPECT_EQ(saves(), 1u);
  // The slot belongs to the first origin that claimed it, and another one is turned away.
  EXPECT_EQ(claim_legacy_slot(file, "https://b.example", "quessel"), false);
  EXPECT_EQ(saves(), 1u);
  // The same origin may claim again and that saves, but the brand from the first claim stays.
  EXPECT_EQ(claim_legacy_slot(file, "https://a.example", "ombrak"), true);
  EXPECT_EQ(saves(), 2u);
  EXPECT_EQ(file.legacy_slot->claimed_origin, "https://a.example");
  EXPECT_EQ(file.legacy_slot->brand, "tavrin");

  file.entries = {make_entry("a", std::nullopt), make_entry("b", std::nullopt, "https://b.example"),
                  make_entry("c", std::nullopt)};
  file.entries[0].brand = "legacy";
  file.entries[1].brand = "legacy";
  file.entries[2].brand = "quessel";
  // Two conditions must hold: the entry has this origin and its brand is still "legacy". The
  // second entry fails on the origin, the third on the brand.
  EXPECT_EQ(rebrand_legacy_bindings(file, "https://a.example", "tavrin"), true);
  EXPECT_EQ(file.entries[0].brand, "tavrin");
  EXPECT_EQ(file.entries[1].brand, "legacy");
  EXPECT_EQ(file.entries[2].brand, "quessel");
  EXPECT_EQ(rebrand_legacy_bindings(file, "https://a.example", "tavrin"), false);
  EXPECT_EQ(saves(), 3u);
}

TEST_F(BindingsStoreOps, AFailedSaveKeepsTheChangeInMemory) {
  file.entries = {make_entry("k", std::nullopt)};
  // A directory at this path cannot be opened as a file, which makes the save fail whatever user
  // runs the test.
  std::filesystem::create_directory(dir / "bindings.toml.new");
  auto result = set_binding_state(file, "k", BindingState::kActive);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().text, ::testing::StartsWith("写入名册失败: "));
  EXPECT_EQ(file.entries[0].state, BindingState::kActive);
  // The count goes up even though the save failed, so it counts attempts.
  EXPECT_EQ(saves(), 1u);

  std::filesystem::remove(dir / "bindings.toml.new");
  // No slot has this id, so the call succeeds without saving and leaves the earlier change in
  // memory only.
  ASSERT_TRUE(touch_browser_slot(file, "k", "none", at("2025-01-01T00:00:00Z")));
  // The next call that saves writes the whole file, so the state change that failed to reach the
  // disk goes out with it.
  ASSERT_TRUE(set_binding_cloud_row(file, "k", at("2025-01-01T00:00:00Z")));
  EXPECT_EQ(load_bindings_file(dir.path())->entries[0].state, BindingState::kActive);
}
