/*
 * Checks how one binding's state is settled from its local and cloud fields, how the states map to
 * texts and numbers, and how a list of bindings folds into one label. The functions under test
 * receive their inputs as arguments, the current time included, so the tables can fix exact
 * boundaries and precedence without files or clocks.
 */
#include "core/ws/binding_settle.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/instant.hpp"

using namespace corvane::ws;
using namespace std::chrono_literals;
using corvane::WallTime;

namespace {

// Dereferences the parse result unchecked, so the text must be valid RFC 3339.
WallTime settle_at(std::string_view text) { return *corvane::parse_rfc3339(text); }

const WallTime kNow = settle_at("2025-06-01T12:00:00Z");

// Rows fill this by position, so the order of the members must match the columns of the table.
struct EntryCase {
  std::string name;
  BindingState state = BindingState::kActive;
  std::optional<std::string> cloud_state;
  std::optional<std::string> device_token_hash = "d";
  std::optional<WallTime> confirmed;
  bool credential_missing = false;
  BindingSettleState expected;
};

}  // namespace

TEST(BindingSettle, EntryStates) {
  using S = BindingSettleState;
  // The rows fix a precedence: missing credentials beat revoking, revoking beats the cloud state,
  // and an absent cloud state leaves the local state to decide even without a device hash. The 300
  // s limit is inclusive: a confirmation at 11:55:00 is still active at 12:00:00, and one
  // nanosecond earlier is stale. The cloud text is matched with case.
  const std::vector<EntryCase> cases = {
      {"credentials missing while revoking", BindingState::kRevoking, "active", "d", std::nullopt, true, S::kDiverged},
      {"revoking", BindingState::kRevoking, "revoked", "d", std::nullopt, false, S::kRevoking},
      {"no cloud state, active", BindingState::kActive, std::nullopt, std::nullopt, std::nullopt, false, S::kActive},
      {"no cloud state, pending", BindingState::kPending, std::nullopt, "d", std::nullopt, false, S::kActivating},
      {"revoked", BindingState::kActive, "revoked", "d", std::nullopt, false, S::kDiverged},
      {"suspended", BindingState::kPending, "suspended", "d", std::nullopt, false, S::kSuspended},
      {"confirmed exactly 300 s ago", BindingState::kActive, "active", "d", kNow - 300s, false, S::kActive},
      {"300 s and 1 ns ago", BindingState::kActive, "active", "d", kNow - 300s - 1ns, false, S::kStale},
      {"confirmed in the future", BindingState::kActive, "active", "d", kNow + 1h, false, S::kActive},
      {"never confirmed", BindingState::kActive, "active", "d", std::nullopt, false, S::kActive},
      {"pending and active in the cloud", BindingState::kPending, "active", "d", kNow, false, S::kActive},
      {"empty device hash", BindingState::kPending, "active", "", kNow, false, S::kDiverged},
      {"no device hash", BindingState::kActive, "active", std::nullopt, kNow, false, S::kDiverged},
      {"capital letter", BindingState::kActive, "Active", "d", kNow, false, S::kActivating},
      {"other text", BindingState::kActive, "archived", "d", kNow, false, S::kActivating},
  };
  for (const auto& c : cases) {
    BindingEntry entry;
    entry.state = c.state;
    entry.cloud_state = c.cloud_state;
    entry.device_token_hash = c.device_token_hash;
    entry.last_confirmed_at = c.confirmed;
    entry.credential_missing = c.credential_missing;
    EXPECT_EQ(binding_entry_state(entry, kNow, kMaxConfirmationAge), c.expected) << c.name;
  }
}

TEST(BindingSettle, StateTextsAndNumbers) {
  // Listed by rising number, because the loop expects entry i to have the value i + 1, from 1 for
  // activating to 6 for revoking.
  const std::vector<std::pair<BindingSettleState, std::string>> texts = {
      {BindingSettleState::kActivating, "activating"}, {BindingSettleState::kActive, "active"},
      {BindingSettleState::kSuspended, "suspended"},   {BindingSettleState::kStale, "stale"},
      {BindingSettleState::kDiverged, "diverged"},     {BindingSettleState::kRevoking, "revoking"}};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(static_cast<int>(texts[i].first), static_cast<int>(i) + 1);
    EXPECT_EQ(settle_state_text(texts[i].first), texts[i].second);
  }
}

TEST(BindingSettle, IdentityLabel) {
  const auto entry = [](BindingState state, bool note = false) {
    BindingEntry e;
    e.state = state;
    if (note) e.cloud_missing_note = "gone";
    return e;
  };
  using B = BindingState;
  struct Case {
    std::vector<BindingEntry> entries;
    bool hub_token_set;
    std::string expected;
  };
  // One noted entry is enough for error, even beside an active one with a token set. A list of
  // revoking entries gives revoking, but an empty list does not. In the other rows an active entry
  // or a hub token gives connected, and without either the label is unbound.
  const std::vector<Case> cases = {
      {{}, false, "unbound"},
      {{}, true, "connected"},
      {{entry(B::kActive), entry(B::kRevoking, true)}, true, "error"},
      {{entry(B::kRevoking), entry(B::kRevoking)}, false, "revoking"},
      {{entry(B::kRevoking), entry(B::kActive)}, false, "connected"},
      {{entry(B::kRevoking), entry(B::kPending)}, false, "unbound"},
      {{entry(B::kRevoking), entry(B::kPending)}, true, "connected"},
      {{entry(B::kPending)}, false, "unbound"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(identity_state_label(cases[i].entries, cases[i].hub_token_set), cases[i].expected) << "case " << i;
  }
}
