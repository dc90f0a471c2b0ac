// The claim loop's rounds on a hub with a test clock: the recorded waits (released at once, or
// ended by a waiting wake), scripted identity results, and a pass that records what it saw.
#include "core/live/live_claim_loop.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hub/sync_signal_state.hpp"
#include "core/live/live_debug.hpp"
#include "core/live/live_gateway.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/pairing_state.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"

using namespace corvane;
using namespace corvane::live;
using corvane::testing::LogCapture;

namespace {

using std::chrono::seconds;

constexpr const char* kWarming =
    "Vision 直播轮跳过：云端身份解析无结果（子因 identity_warming：首轮名册对账未完成、落定中，不作身份失败定性），本轮无会话可领";
constexpr const char* kSettled =
    "Vision 直播轮跳过：云端身份解析无结果（名册无合格条目且 legacy 单槽未就绪），本轮无会话可领（子因见本机 lm-snap 诊断行）";

class ClaimLoop : public ::testing::Test {
 protected:
  struct Wait {
    std::chrono::nanoseconds delay;
    runtime::Notify* wake;
  };

  void SetUp() override {
    live_debug_state_changed(default_live_debug_params());
    config::HubConfig config;
    config.cloud.organization_id = "org-1";
    config.cloud.hub_row_id = "row-1";
    hub_ = ws::create_hub_state(std::move(config), {.clock = clock_});
    hub_->live_gateway.set(std::make_shared<LiveGateway>(
        [this](records::DiagEvent event) -> boost::asio::awaitable<void> {
          std::lock_guard lock(mutex_);
          events_.push_back(std::move(event));
          co_return;
        },
        LiveGatewayOptions{.clock = clock_}));
    hub_->lumetra_runtime.set(lumetra_);

    // A wait is released at once; a wake that holds a permit ends it first.
    hooks_.wait = [this](std::chrono::nanoseconds delay, runtime::Notify* wake) -> boost::asio::awaitable<bool> {
      waits_.push_back({delay, wake});
      if (on_wait_) on_wait_(wake);
      co_return wake&& co_await wake->wait_for(std::chrono::nanoseconds(0));
    };
    hooks_.resolve = [this](std::shared_ptr<hub::HubState>) -> boost::asio::awaitable<cloud::IdentitySnapshot> {
      ++resolves_;
      co_return identity_;
    };
    hooks_.pass = [this](std::shared_ptr<hub::HubState>, cloud::CloudContext snapshot) -> boost::asio::awaitable<void> {
      passes_.push_back({snapshot, co_await lumetra_->roster_identity()});
    };
  }

  void round(std::uint64_t n = 0) { rt_.block_on(live_claim_round(hub_, hooks_, n)); }
  station::SyncSignalState& signals() { return *hub_->sync_signals.get(); }
  std::vector<std::string> event_messages() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& event : events_) out.push_back(event.error_code.value_or("") + " " + event.message);
    return out;
  }
  static cloud::IdentitySnapshot identity(bool from_roster) {
    cloud::CloudContext context;
    context.url = "https://backend.test";
    context.hub_row_id = "row-1";
    return {context, from_roster};
  }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<lumetra::LumetraRuntime> lumetra_ = lumetra::LumetraRuntime::create(clock_);
  std::shared_ptr<hub::HubState> hub_;
  ClaimLoopHooks hooks_;
  std::vector<Wait> waits_;
  std::function<void(runtime::Notify*)> on_wait_;
  int resolves_ = 0;
  cloud::IdentitySnapshot identity_;
  struct Pass {
    cloud::CloudContext snapshot;
    std::optional<lumetra::RosterIdentity> roster;
  };
  std::vector<Pass> passes_;
  std::mutex mutex_;
  std::vector<records::DiagEvent> events_;
  runtime::TaskRuntime rt_{2, "claim-loop-test"};
};

TEST_F(ClaimLoop, TheChannelsHealthPicksTheDelay) {
  identity_ = identity(true);
  for (std::uint64_t n = 0; n < 3; ++n) round(n);
  ASSERT_EQ(waits_.size(), 3u);
  for (const Wait& wait : waits_) {
    EXPECT_EQ(wait.delay, seconds(5));
    EXPECT_EQ(wait.wake, &signals().vision_session_wake);
  }
  EXPECT_EQ(passes_.size(), 3u);

  signals().signals_live = true;
  waits_.clear();
  for (std::uint64_t n : {0, 1, 2, 3, 3}) round(n);
  for (const Wait& wait : waits_) {
    EXPECT_GE(wait.delay, seconds(30));
    EXPECT_LE(wait.delay, seconds(90));
  }
  EXPECT_EQ(waits_[3].delay, waits_[4].delay);
  EXPECT_EQ(waits_[0].delay, claim_round_delay(default_live_debug_params(), true, "vision-live:org-1:row-1", 0));
  EXPECT_EQ(rt_.block_on(claim_jitter_key(*hub_)), "vision-live:org-1:row-1");
}

TEST_F(ClaimLoop, WakesDuringARoundGiveOneEarlyRound) {
  identity_ = identity(true);
  signals().vision_session_wake.notify_one();
  signals().vision_session_wake.notify_one();
  LogCapture log = LogCapture::of_target("corvane_core::live_gateway");
  round(0);
  round(1);
  log.stop();
  EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"Vision 直播领取轮被 vision.session 信号唤醒（提前一轮）"});
  EXPECT_EQ(passes_.size(), 2u);
}

TEST_F(ClaimLoop, AnUnresolvedIdentityWaitsForTheFirstRosterRoundOnce) {
  const struct {
    const char* name;
    bool settled_before;
    bool settles_while_waiting;
    std::size_t waits;
    const char* text;
  } cases[] = {
      {"still warming", false, false, 2, kWarming},
      {"settles while waiting", false, true, 2, kSettled},
      {"settled before", true, false, 1, kSettled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waits_.clear();
    resolves_ = 0;
    events_.clear();
    clock_->advance(seconds(1800));
    hub_->pairing().bindings_synced_flag = c.settled_before;
    on_wait_ = [&](runtime::Notify* wake) {
      if (c.settles_while_waiting && wake == &hub_->pairing().bindings_synced_wake) {
        hub_->pairing().bindings_synced_flag = true;
      }
    };
    rt_.block_on(lumetra_->set_roster_identity(lumetra::RosterIdentity{"org-1", "row-1"}));
    round();
    ASSERT_EQ(waits_.size(), c.waits);
    if (c.waits == 2) {
      EXPECT_EQ(waits_[1].delay, seconds(10));
      EXPECT_EQ(waits_[1].wake, &hub_->pairing().bindings_synced_wake);
    }
    EXPECT_EQ(resolves_, static_cast<int>(c.waits));
    EXPECT_EQ(event_messages(), std::vector<std::string>{std::string("LIVE_SNAP_UNRESOLVED ") + c.text});
    EXPECT_EQ(rt_.block_on(lumetra_->roster_identity()), std::nullopt);
    EXPECT_TRUE(passes_.empty());
  }
}

TEST_F(ClaimLoop, SkippedRoundsUploadOneEventPerHalfHour) {
  hub_->pairing().bindings_synced_flag = true;
  round();
  clock_->advance(seconds(1799));
  round();
  EXPECT_EQ(event_messages().size(), 1u);
  clock_->advance(seconds(1));
  round();
  EXPECT_EQ(event_messages().size(), 2u);
}

TEST_F(ClaimLoop, ALegacyIdentityClearsThePublishedRosterIdentityBeforeItsPass) {
  const lumetra::RosterIdentity published{"org-1", "row-1"};
  for (const bool from_roster : {true, false}) {
    rt_.block_on(lumetra_->set_roster_identity(published));
    identity_ = identity(from_roster);
    round();
  }
  ASSERT_EQ(passes_.size(), 2u);
  EXPECT_EQ(passes_[0].roster, published);
  EXPECT_EQ(passes_[1].roster, std::nullopt);
  EXPECT_EQ(passes_[1].snapshot.url, "https://backend.test");
  EXPECT_EQ(rt_.block_on(lumetra_->roster_identity()), std::nullopt);
}

}  // namespace
