// The claim pass's small routines: camera groups, the hub row id and device proof picks, the
// warning throttle and its events, and the idle flag.
#include "core/live/live_claim_support.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/hub/hub_state.hpp"
#include "core/live/live_debug.hpp"
#include "core/live/relay_push.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/records/diag_journal.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"

using namespace corvane;
using namespace corvane::live;
using nlohmann::json;

namespace {

using Opt = std::optional<std::string>;

// A gateway on a test clock that collects its events, without doubles or a running media server.
// The callback holds `this`, so an object must stay where it was built; the tests keep it as a
// local.
struct Gateway {
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::vector<records::DiagEvent> events;
  std::shared_ptr<LiveGateway> gateway;

  Gateway() {
    LiveGatewayOptions options;
    options.clock = clock;
    gateway = std::make_shared<LiveGateway>(
        [this](records::DiagEvent event) -> boost::asio::awaitable<void> {
          events.push_back(std::move(event));
          co_return;
        },
        options);
  }
};

}  // namespace

TEST(LiveClaimSupport, RowsAreGroupedByCameraInOrderOfFirstAppearance) {
  const std::vector<json> rows = {
      {{"camera_id", "A"}}, {{"camera_id", "B"}}, {{"camera_id", "A"}}, {{"id", "x"}}, {{"camera_id", "B"}}};
  // The groups hold row indexes, not rows. Camera A is first seen at row 0 and has {0, 2}, B has
  // {1, 4}, and row 3 without a camera forms the last group {3}.
  EXPECT_EQ(group_claimed_rows_by_camera(rows), (CameraGroups{{0, 2}, {1, 4}, {3}}));

  // A number, null, a row that is not an object and a missing key share the empty key, which an
  // empty text id also has; ids compare byte for byte.
  const std::vector<json> odd = {{{"camera_id", 17}}, {{"camera_id", "a"}}, {{"camera_id", nullptr}},
                                 json("row"),         {{"camera_id", ""}},  {{"camera_id", "A"}},
                                 json::object()};
  // The empty key is first seen at row 0, through the number 17, so its group comes first and also
  // takes rows 2, 3, 4 and 6. The ids a and A stay apart.
  EXPECT_EQ(group_claimed_rows_by_camera(odd), (CameraGroups{{0, 2, 3, 4, 6}, {1}, {5}}));
  EXPECT_TRUE(group_claimed_rows_by_camera({}).empty());
}

// An empty id on either side counts as absent, so {"cfg", ""} gives cfg and two empty ones give
// nothing. Only emptiness is tested: a single space passes as an id.
TEST(LiveClaimSupport, TheHubRowIdPrefersTheResolvedOne) {
  const struct {
    Opt configured, resolved, expected;
  } cases[] = {
      {"cfg", "res", "res"},
      {"cfg", "", "cfg"},
      {"cfg", std::nullopt, "cfg"},
      {"", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, " ", " "},  // not trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_live_hub_row_id(c.configured, c.resolved), c.expected)
        << c.configured.value_or("<none>") << " / " << c.resolved.value_or("<none>");
  }
}

// A preferred proof that is not blank wins and is returned with its spaces. Otherwise the
// configured proof serves, but only when it is not blank and its configured row equals the hub's
// row, so a proof configured for r2 is not used for r1. Trimming applies to the configured row
// alone: "  r1\t" matches r1, while a hub row " r1 " matches nothing.
TEST(LiveClaimSupport, TheDeviceProofPick) {
  const struct {
    const char* what;
    Opt preferred, configured_row;
    std::string row;
    Opt configured_proof, expected;
  } cases[] = {
      {"preferred as it is", " p1 ", "r1", "r1", "c1", " p1 "},
      {"preferred of spaces falls through", "   ", "r1", "r1", "c1", "c1"},
      {"no preferred", std::nullopt, "r1", "r1", " c1", " c1"},
      {"configured row trimmed matches", std::nullopt, "  r1\t", "r1", "c1", "c1"},
      {"padded hub row never matches", std::nullopt, "r1", " r1 ", "c1", std::nullopt},
      {"other row", std::nullopt, "r2", "r1", "c1", std::nullopt},
      {"no configured row", std::nullopt, std::nullopt, "r1", "c1", std::nullopt},
      {"blank configured proof", std::nullopt, "r1", "r1", "  ", std::nullopt},
      {"no configured proof", std::nullopt, "r1", "r1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_live_device_proof(c.preferred, c.configured_row, c.row, c.configured_proof), c.expected) << c.what;
  }
}

TEST(LiveClaimSupport, WithDeviceProofReplacesOnlyTheProof) {
  lumetra::HubApiTarget target;
  target.api_base = "https://api.test";
  target.bearer = "anon";
  target.hub_id = "hub-1";
  target.device_proof = "old";
  const auto replaced = with_device_proof(target, std::string("new"));
  EXPECT_EQ(replaced.device_proof, "new");
  EXPECT_EQ(replaced.api_base, target.api_base);
  EXPECT_EQ(replaced.bearer, target.bearer);
  EXPECT_EQ(replaced.hub_id, target.hub_id);
  // A blank proof clears the field rather than leaving the old one in place: the target still
  // holds "old", yet the result has none.
  for (const Opt& blank : {Opt{}, Opt{""}, Opt{" \t"}}) {
    EXPECT_EQ(with_device_proof(target, blank).device_proof, std::nullopt) << blank.value_or("<none>");
  }
}

TEST(LiveClaimSupport, TheWarningThrottleLetsAKeyThroughOncePer1800Seconds) {
  Gateway g;
  EXPECT_TRUE(live_diag_due(*g.gateway, "LIVE_HUB_ROW_UNRESOLVED"));
  // One millisecond short of the window: still refused.
  g.clock->advance(std::chrono::minutes(30) - std::chrono::milliseconds(1));
  EXPECT_FALSE(live_diag_due(*g.gateway, "LIVE_HUB_ROW_UNRESOLVED"));
  EXPECT_TRUE(live_diag_due(*g.gateway, "LIVE_MACHINE_NOT_READY"));  // another key is independent
  g.clock->advance(std::chrono::milliseconds(1));
  // Exactly 1800 s after the first pass-through it is due again. This also shows that the refused
  // call in between set no new stamp, or only 1 ms would have gone by.
  EXPECT_TRUE(live_diag_due(*g.gateway, "LIVE_HUB_ROW_UNRESOLVED"));
  EXPECT_FALSE(live_diag_due(*g.gateway, "LIVE_HUB_ROW_UNRESOLVED"));  // stamped anew
  // This key was stamped 1 ms ago, on its own count, so it is still held back.
  EXPECT_FALSE(live_diag_due(*g.gateway, "LIVE_MACHINE_NOT_READY"));
}

TEST(LiveClaimSupport, TheWarningThrottleHoldsABoundedNumberOfKeys) {
  Gateway g;
  const std::size_t limit = LiveGateway::kMaxDiagStamps;
  // A long session's worth of distinct keys: the oldest stamps give way, the newest still throttle.
  for (std::size_t i = 0; i < limit * 3; ++i) {
    EXPECT_TRUE(live_diag_due(*g.gateway, fmt::format("LIVE_X session={}", i)));
    // Moving the clock for each key gives the stamps different ages, so there is a definite oldest
    // one to drop.
    g.clock->advance(std::chrono::seconds(1));
  }
  // The last key was stamped one second ago and must have survived the dropping of older ones.
  EXPECT_FALSE(live_diag_due(*g.gateway, fmt::format("LIVE_X session={}", limit * 3 - 1)));
  EXPECT_TRUE(live_diag_due(*g.gateway, "LIVE_X session=0"));  // long gone from the table
  // Stamps past the window make room before any that still throttles goes.
  g.clock->advance(std::chrono::minutes(31));
  EXPECT_TRUE(live_diag_due(*g.gateway, "LIVE_RECENT"));
  // LIVE_RECENT and these limit - 1 keys fill the table exactly. Its stamp can only survive if the
  // stamps past the window were removed first; otherwise the check below would get true.
  for (std::size_t i = 0; i + 1 < limit; ++i) EXPECT_TRUE(live_diag_due(*g.gateway, fmt::format("LIVE_Y {}", i)));
  EXPECT_FALSE(live_diag_due(*g.gateway, "LIVE_RECENT"));
}

TEST(LiveClaimSupport, AWarningIsAVisionLiveEventUnlessThrottled) {
  Gateway g;
  runtime::TaskRuntime rt;
  // The throttle key and the event's code are separate. CODE_X:s1 and CODE_X:s2 are throttled
  // independently, while both events carry plain CODE_X, so one noisy session does not silence
  // another.
  EXPECT_TRUE(rt.block_on(emit_vision_live_warning(*g.gateway, "message one", "CODE_X:s1", "CODE_X")));
  EXPECT_FALSE(rt.block_on(emit_vision_live_warning(*g.gateway, "message two", "CODE_X:s1", "CODE_X")));
  EXPECT_TRUE(rt.block_on(emit_vision_live_warning(*g.gateway, "message three", "CODE_X:s2", "CODE_X")));
  // The throttled second message reached nobody: the list goes from message one straight to
  // message three.
  ASSERT_EQ(g.events.size(), 2u);
  EXPECT_EQ(g.events[0].level, "warning");
  EXPECT_EQ(g.events[0].step, "vision_live");
  EXPECT_EQ(g.events[0].error_code, "CODE_X");
  EXPECT_EQ(g.events[0].message, "message one");
  EXPECT_EQ(g.events[1].message, "message three");

  // Without a submit nothing is sent, and the throttle still answers.
  LiveGateway quiet;
  // true means that the warning was due, not that it was sent anywhere. This gateway has no test
  // clock; the two calls simply follow each other well within the window.
  EXPECT_TRUE(rt.block_on(emit_vision_live_warning(quiet, "m", "K", "CODE_X")));
  EXPECT_FALSE(rt.block_on(emit_vision_live_warning(quiet, "m", "K", "CODE_X")));
}

TEST(LiveClaimSupport, TheIdleFlagIsSeenOncePerRaise) {
  Gateway g;
  EXPECT_FALSE(live_state_take_idle_flag(*g.gateway));
  // The idle window comes from the store shared by the process, so the defaults are put in before
  // it is read; another test may have left other knobs there.
  live_debug_state_changed(default_live_debug_params());
  const auto window = std::chrono::seconds(current_live_debug_params().relay_idle_autostop_secs);
  // Tracking and untracking one session leaves a gateway that was used and now has no sessions;
  // the idle time runs from here.
  g.gateway->track("s1");
  g.gateway->untrack("s1");
  // Exactly the window, not a moment more: the limit itself already counts as idle.
  g.clock->advance(window);
  apply_live_idle_policy(*g.gateway);
  EXPECT_TRUE(live_state_take_idle_flag(*g.gateway));
  // Taking the flag also clears it, so a second look finds nothing until the policy runs again.
  EXPECT_FALSE(live_state_take_idle_flag(*g.gateway));
  apply_live_idle_policy(*g.gateway);  // still idle: raised again
  EXPECT_TRUE(live_state_take_idle_flag(*g.gateway));
  EXPECT_FALSE(live_state_take_idle_flag(*g.gateway));
}

TEST(LiveClaimSupport, TheClaimContextReachesTheHubsOwnParts) {
  auto hub = ws::create_hub_state(config::HubConfig{});
  auto gateway = std::make_shared<LiveGateway>();
  hub->live_gateway.set(gateway);
  // Without a Lumetra runtime or a vision ingest: a registry of its own, no vision.
  const LiveClaimContext bare = live_claim_context(*hub, std::nullopt);
  EXPECT_EQ(bare.wiring.gateway, gateway);
  // Even a hub without a runtime gives a registry pointer that is not null, whereas an absent
  // ingest is passed on as null and has to be checked for.
  ASSERT_NE(bare.wiring.forks, nullptr);
  EXPECT_EQ(bare.wiring.vision, nullptr);
  EXPECT_EQ(bare.report, hub->live_report.get());
  EXPECT_FALSE(bare.wiring.hub_api.has_value());
  EXPECT_FALSE(bare.mediamtx_search.has_value());

  // The forks a start writes are the ones the recorders read.
  auto lumetra = lumetra::LumetraRuntime::create(nullptr);
  auto vision = vision::new_vision_ring_index({}, true, false);
  hub->lumetra_runtime.set(lumetra);
  hub->vision_ring.set(vision);
  lumetra::HubApiTarget target;
  target.hub_id = "hub-1";
  const LiveClaimContext full = live_claim_context(*hub, target);
  EXPECT_EQ(full.wiring.forks, lumetra->live_forks());
  EXPECT_EQ(full.lumetra, lumetra);
  EXPECT_EQ(full.wiring.vision, vision);
  // The target given by the caller is carried over; with nullopt, as above, the field stays empty.
  ASSERT_TRUE(full.wiring.hub_api.has_value());
  EXPECT_EQ(full.wiring.hub_api->hub_id, "hub-1");
}
