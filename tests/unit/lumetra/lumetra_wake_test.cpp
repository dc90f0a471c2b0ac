// The two waits of the Lumetra loops between their passes: a wake-up ends them early (also one that
// came before the wait, once), and a timer end is told apart from a wake-up.
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "core/hub/lumetra_state.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/support/eventually.hpp"

namespace corvane::lumetra {
namespace {

using namespace std::chrono_literals;
using Helper = boost::asio::awaitable<bool> (LumetraState::*)(std::chrono::steady_clock::duration);

struct Wait {
  const char* name;
  Helper helper;
  runtime::Notify LumetraState::* wake;
  runtime::Notify LumetraState::* other;
};

const Wait kWaits[] = {
    {"roster", &LumetraState::lumetra_roster_helper_for_tests, &LumetraState::lumetra_registry_wake,
     &LumetraState::lumetra_live_wake},
    {"live", &LumetraState::lumetra_live_helper, &LumetraState::lumetra_live_wake,
     &LumetraState::lumetra_registry_wake},
};

// Long enough that a wait which ends is never this timer's doing on a loaded machine.
constexpr auto kLong = 120s;
// Short, for waits that are meant to time out.
constexpr auto kShort = 30ms;

TEST(LumetraWakeWaits, AWakeDuringTheWaitEndsIt) {
  for (const Wait& w : kWaits) {
    SCOPED_TRACE(w.name);
    LumetraState state;
    runtime::TaskRuntime rt;
    auto waited = std::async(std::launch::async, [&] { return rt.block_on((state.*w.helper)(kLong)); });
    ASSERT_TRUE(testing::eventually([&] { return (state.*w.wake).waiting() == 1; }));
    // The other wake-up does not end this wait.
    (state.*w.other).notify_one();
    EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
    (state.*w.wake).notify_one();
    EXPECT_TRUE(waited.get());
  }
}

TEST(LumetraWakeWaits, AWakeBeforeTheWaitEndsOnlyTheNextOne) {
  for (const Wait& w : kWaits) {
    SCOPED_TRACE(w.name);
    LumetraState state;
    runtime::TaskRuntime rt;
    (state.*w.wake).notify_one();
    (state.*w.wake).notify_one();  // permits do not pile up
    EXPECT_TRUE(rt.block_on((state.*w.helper)(kLong)));
    EXPECT_FALSE(rt.block_on((state.*w.helper)(kShort)));
  }
}

TEST(LumetraWakeWaits, ATimerEndIsReportedAsSuch) {
  for (const Wait& w : kWaits) {
    SCOPED_TRACE(w.name);
    LumetraState state;
    runtime::TaskRuntime rt;
    (state.*w.other).notify_one();
    EXPECT_FALSE(rt.block_on((state.*w.helper)(kShort)));
    EXPECT_EQ((state.*w.wake).waiting(), 0u);
  }
}

}  // namespace
}  // namespace corvane::lumetra
