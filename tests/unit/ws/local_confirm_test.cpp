// Operator confirmation of browser grants on an injected clock: who may ask when, what the hub
// window is shown, and how a waiting request ends (answer, replaced channel, 60 s).
#include "core/ws/local_confirm.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime/task_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "core/ws/pairing_state.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/ws/ws_server_peers.hpp"

using namespace corvane;
using namespace corvane::ws;
using namespace std::chrono_literals;
using corvane::testing::eventually;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

namespace {

using V = LocalConfirmVerdict;
constexpr std::string_view kA = "https://a.example";
constexpr std::string_view kB = "https://b.example";

class BeginLocalConfirmTest : public ::testing::Test {
 protected:
  LocalConfirmStart begin(std::string_view origin, std::chrono::nanoseconds at) {
    return begin_local_confirm(confirm_, origin, "org-1", "Org One", t0_ + at);
  }
  LocalConfirmState confirm_;
  MonoTime t0_ = MonoTime{} + 1000h;
};

TEST_F(BeginLocalConfirmTest, AcceptedGrantIsPendingAndBlocksEveryOriginForSixtySeconds) {
  const LocalConfirmStart first = begin(kA, 0s);
  EXPECT_EQ(first.verdict, V::kAccepted);
  EXPECT_EQ(first.requested_at, t0_);
  ASSERT_TRUE(confirm_.pending);
  EXPECT_EQ(confirm_.pending->origin, kA);
  EXPECT_EQ(confirm_.pending->org_id, "org-1");
  EXPECT_EQ(confirm_.pending->org_name, "Org One");

  EXPECT_EQ(begin(kB, 10s).verdict, V::kBusy);
  EXPECT_EQ(begin(kA, 40s).verdict, V::kBusy);  // busy is checked before the cooldown
  EXPECT_EQ(begin(kB, 59s + 999ms).verdict, V::kBusy);
  // A refusal records nothing for the origin.
  EXPECT_FALSE(confirm_.last_request.contains(std::string(kB)));

  // 60 s old: dropped, and the new origin's grant takes its place.
  EXPECT_EQ(begin(kB, 60s).verdict, V::kAccepted);
  EXPECT_EQ(confirm_.pending->origin, kB);
}

TEST_F(BeginLocalConfirmTest, CooldownAnswersTheWholeSecondsLeftAtLeastOne) {
  struct Case {
    std::chrono::nanoseconds second_at;
    LocalConfirmStart expected;
  };
  const Case cases[] = {
      {10500ms, {V::kWait, 19}},
      {5s, {V::kWait, 25}},
      {29s, {V::kWait, 1}},
      {29900ms, {V::kWait, 1}},
      {30s, {V::kAccepted, 0, MonoTime{} + 1000h + 30s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second_at.count());
    confirm_ = LocalConfirmState{};
    ASSERT_EQ(begin(kA, 0s).verdict, V::kAccepted);
    clear_pending_grant(confirm_, kA);  // denied meanwhile
    EXPECT_EQ(begin(kA, c.second_at), c.expected);
  }
}

TEST_F(BeginLocalConfirmTest, FiveAcceptedRequestsIn600SecondsStopTheSixth) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(begin(kA, i * 30s).verdict, V::kAccepted) << i;
    clear_pending_grant(confirm_, kA);
  }
  EXPECT_EQ(begin(kA, 150s).verdict, V::kTooFrequent);
  EXPECT_EQ(begin(kA, 599s).verdict, V::kTooFrequent);
  EXPECT_EQ(confirm_.request_times[std::string(kA)].size(), 5u);
  // The first falls out of the window once it is 600 whole seconds old.
  EXPECT_EQ(begin(kA, 600s).verdict, V::kAccepted);
  EXPECT_EQ(confirm_.request_times[std::string(kA)].size(), 5u);
  // Other origins are counted apart.
  clear_pending_grant(confirm_, kA);
  EXPECT_EQ(begin(kB, 601s).verdict, V::kAccepted);
}

// A local program naming a new origin of a kilobyte for every request, each given up at once (its
// connection closed), a thousand a second: the tables keep at most 256 origins; a real page asking
// meanwhile gets its grant pending, and while it is, every other request waits.
TEST_F(BeginLocalConfirmTest, MadeUpOriginsCannotGrowTheTablesAndARealPageStillAsks) {
  const std::string padding(1000, 'x');
  std::size_t most = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string origin = fmt::format("https://o{}-{}.example", i, padding);
    ASSERT_EQ(begin(origin, i * 1ms).verdict, V::kAccepted) << i;
    clear_pending_grant(confirm_, origin);
    most = std::max({most, confirm_.request_times.size(), confirm_.last_request.size()});
    if (i == 2500) {
      ASSERT_EQ(begin(kB, i * 1ms).verdict, V::kAccepted);
      EXPECT_EQ(begin("https://other.example", i * 1ms + 1ms).verdict, V::kBusy);
      clear_pending_grant(confirm_, kB);
      EXPECT_EQ(begin(kB, i * 1ms + 2ms).verdict, V::kWait);  // its cooldown holds amid the flood
    }
  }
  EXPECT_LE(most, 256u);
  // A quiet window later the made-up origins are gone at the next request.
  ASSERT_EQ(begin(kA, 1h).verdict, V::kAccepted);
  EXPECT_EQ(confirm_.request_times.size(), 1u);
  EXPECT_EQ(confirm_.last_request.size(), 1u);
}

TEST_F(BeginLocalConfirmTest, ClearDropsOnlyTheOriginsOwnGrant) {
  ASSERT_EQ(begin(kA, 0s).verdict, V::kAccepted);
  clear_pending_grant(confirm_, kB);
  EXPECT_TRUE(confirm_.pending);
  clear_pending_grant(confirm_, kA);
  EXPECT_FALSE(confirm_.pending);
}

TEST_F(BeginLocalConfirmTest, TheWindowSeesTheWholeSecondsLeft) {
  ASSERT_EQ(begin(kA, 0s).verdict, V::kAccepted);
  struct Case {
    std::chrono::nanoseconds age;
    std::optional<std::int64_t> left;
  };
  const Case cases[] = {{0s, 60},     {500ms, 59},         {1s, 59},           {59s, 1},
                        {59500ms, 1}, {60s, std::nullopt}, {90s, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age.count());
    const auto view = pending_browser_grant(confirm_, t0_ + c.age);
    ASSERT_EQ(view.has_value(), c.left.has_value());
    if (view) {
      EXPECT_EQ(*view, (PendingGrantView{std::string(kA), "org-1", "Org One", *c.left}));
    }
  }
  EXPECT_TRUE(confirm_.pending);  // reading removes nothing
}

// The waiting side on a hub state with a test clock.
class AwaitAnswerTest : public ::testing::Test {
 protected:
  // Starts a wait for the origin; its outcome arrives on the future.
  std::future<GrantAnswer> wait_for(std::string origin) {
    auto result = std::make_shared<std::promise<GrantAnswer>>();
    std::future<GrantAnswer> future = result->get_future();
    const MonoTime requested_at = begin_local_confirm(*state_, origin, "org-1", "Org One").requested_at;
    auto task = [state = state_, origin, requested_at, result]() -> boost::asio::awaitable<void> {
      GrantAnswer answer = co_await await_local_confirm_answer(state, origin, requested_at);
      result->set_value(answer);
    };
    runtime_.spawn(std::move(task));
    EXPECT_TRUE(eventually([&] { return state_->pairing().grant_responders.get().contains(origin); }));
    return future;
  }
  bool nothing_left() {
    return !state_->pairing().local_confirm.get().pending && state_->pairing().grant_responders.get().empty();
  }

  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<hub::HubState> state_ = create_hub_state(config::HubConfig{}, hub::HubStateOptions{clock_, nullptr});
  runtime::TaskRuntime runtime_{2, "test-confirm"};
};

TEST_F(AwaitAnswerTest, TheOperatorsAnswerEndsTheWaitAndEverythingIsCleared) {
  for (const bool allow : {true, false}) {
    SCOPED_TRACE(allow);
    const std::string origin = allow ? "https://allow.example" : "https://deny.example";
    auto answer = wait_for(origin);
    const auto view = pending_browser_grant(*state_);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->origin, origin);
    EXPECT_EQ(view->expires_in_secs, 60);

    ASSERT_TRUE(resolve_browser_grant(*state_, origin, allow));
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(answer.get(), allow ? GrantAnswer::kAllow : GrantAnswer::kDeny);
    EXPECT_TRUE(nothing_left());
    const Status again = resolve_browser_grant(*state_, origin, allow);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "没有待确认的请求（可能已超时或已处理）");
    clock_->advance(30s);  // past the origin's cooldown for the next round
  }
}

TEST_F(AwaitAnswerTest, NoAnswerForSixtySecondsOnTheClockTimesOut) {
  auto answer = wait_for(std::string(kA));
  clock_->advance(59s);
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(pending_browser_grant(*state_)->expires_in_secs, 1);
  clock_->advance(1s);
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(answer.get(), GrantAnswer::kTimeout);
  EXPECT_EQ(pending_browser_grant(*state_), std::nullopt);
  EXPECT_TRUE(nothing_left());
  EXPECT_FALSE(resolve_browser_grant(*state_, kA, true));
}

TEST_F(AwaitAnswerTest, AReplacedChannelEndsTheEarlierWaitAsClosed) {
  const MonoTime requested_at = clock_->mono_now();
  auto first = std::make_shared<std::promise<GrantAnswer>>();
  auto second = std::make_shared<std::promise<GrantAnswer>>();
  auto first_answer = first->get_future();
  auto second_answer = second->get_future();
  state_->pairing().local_confirm.with([&](LocalConfirmState& c) {
    c.pending = PendingBrowserGrant{std::string(kA), "org-1", "Org One", requested_at};
  });
  auto run_first = [state = state_, requested_at, first]() -> boost::asio::awaitable<void> {
    first->set_value(co_await await_local_confirm_answer(state, std::string(kA), requested_at));
  };
  runtime_.spawn(std::move(run_first));
  ASSERT_TRUE(eventually([&] { return state_->pairing().grant_responders.get().contains(std::string(kA)); }));

  auto run_second = [state = state_, requested_at, second]() -> boost::asio::awaitable<void> {
    second->set_value(co_await await_local_confirm_answer(state, std::string(kA), requested_at));
  };
  runtime_.spawn(std::move(run_second));
  ASSERT_EQ(first_answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first_answer.get(), GrantAnswer::kClosed);
  // The first's clean-up left the second's channel in place.
  ASSERT_TRUE(state_->pairing().grant_responders.get().contains(std::string(kA)));
  ASSERT_TRUE(resolve_browser_grant(*state_, kA, true));
  ASSERT_EQ(second_answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(second_answer.get(), GrantAnswer::kAllow);
  EXPECT_TRUE(nothing_left());
}

}  // namespace
