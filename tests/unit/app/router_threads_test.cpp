/*
 * Checks on which threads, and in which order, the command router runs bound bodies and delivers
 * their replies. Each test binds one or more commands, routes calls with a ReplyBox as the reply
 * target and waits on the box for the answer. Inline bodies run one after another away from the
 * caller's thread, while task bodies are coroutines that may overlap. A result that cannot be
 * turned into text must still reach the caller, as an error.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "app/command_router.hpp"
#include "app/commands/base_commands.hpp"
#include "app_test_support.hpp"
#include "core/config/hub_config.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/runtime/runtime_test_util.hpp"

namespace corvane::app {
namespace {

using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using testing::ReplyBox;

TEST(RouterThreads, RouteReturnsWhileAnInlineBodyWaitsForTheConfigLock) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  ManagedState state;
  state.hub = ws::create_hub_state(config::HubConfig{});
  CommandRouter router(state);
  bind_base_commands(router);

  ReplyBox box;
  {
    // Held by the test thread until the block ends. If route() ran the body on this thread, it
    // would wait for a lock its own caller holds and the test would hang.
    auto held = state.hub->config.write_blocking();
    held->hub.setup_done = true;
    EXPECT_TRUE(router.route("cmd_get_setup_done", nlohmann::json::object(), box.reply()));
    // The body reaches the lock and queues behind us: still no answer while we hold it.
    ASSERT_TRUE(corvane::testing::eventually([&] { return state.hub->config.waiting() == 1; }));
    EXPECT_FALSE(box.answered());
  }
  // With the guard gone the body gets the lock and reads the value set under it.
  EXPECT_EQ(box.wait_json(), nlohmann::json(true));
}

TEST(RouterThreads, InlineBodiesRunInCallOrderOffTheCallersThread) {
  CommandRouter router(ManagedState{});
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  ASSERT_TRUE(router.bind_inline("cmd_dismiss_update_banner", [&](const CommandContext& ctx) -> Result<Json> {
    // The early calls are slower, so an out-of-order runner would show.
    const int n = std::stoi(ctx.args.text("version"));
    // Call 0 sleeps 10 ms and call 9 only 1 ms, so bodies running side by side would finish
    // roughly in reverse.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 - n));
    std::lock_guard lock(mutex);
    order.push_back(n);
    threads.push_back(std::this_thread::get_id());
    return Json(n);
  }));
  // Created at full size up front, so the boxes stay in place while replies are outstanding.
  std::vector<ReplyBox> boxes(10);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(
        router.route("cmd_dismiss_update_banner", nlohmann::json{{"version", std::to_string(i)}}, boxes[i].reply()));
  }
  // All ten answers are awaited before the shared lists are read, so no body is still adding to
  // them.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(boxes[i].wait_json(), nlohmann::json(i));
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(RouterThreads, TaskCallsRunConcurrentlyAndSettleWhenTheirTaskEnds) {
  CommandRouter router(ManagedState{});
  // Atomic because the coroutines may run on other threads than the test.
  std::atomic<int> started{0};
  std::atomic<bool> release_a{false};
  ASSERT_TRUE(router.bind_task("cmd_dimensioning_history_page",
                               [&](const CommandContext& ctx) -> boost::asio::awaitable<Result<Json>> {
                                 const std::string id = ctx.args.object("params").value("id", "");
                                 ++started;
                                 // Waiting on a timer suspends the coroutine instead of blocking
                                 // its thread, so the other call can proceed even if both share
                                 // one thread.
                                 boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
                                 // Both calls wait until the other has started (so they overlap); "a" then ends only
                                 // when told.
                                 while (started.load() < 2 || (id == "a" && !release_a.load())) {
                                   timer.expires_after(std::chrono::milliseconds(5));
                                   co_await timer.async_wait(boost::asio::use_awaitable);
                                 }
                                 co_return Json(id);
                               }));
  ReplyBox a;
  ReplyBox b;
  ASSERT_TRUE(router.route("cmd_dimensioning_history_page", nlohmann::json{{"params", {{"id", "a"}}}}, a.reply()));
  ASSERT_TRUE(router.route("cmd_dimensioning_history_page", nlohmann::json{{"params", {{"id", "b"}}}}, b.reply()));
  // The second call settles first while the first is still open, so replies of tasks do not follow
  // call order. If tasks ran one at a time, the first would wait for the second forever.
  EXPECT_EQ(b.wait_json(), nlohmann::json("b"));
  EXPECT_FALSE(a.answered());
  release_a = true;
  EXPECT_EQ(a.wait_json(), nlohmann::json("a"));
}

TEST(RouterThreads, AnUnserialisableResultIsRejectedWithTheSerialisersText) {
  CommandRouter router(ManagedState{});
  // These two bytes are not valid UTF-8. The JSON value can still be built from them; the error
  // appears only when it is serialised, after the body has returned successfully.
  ASSERT_TRUE(router.bind_inline("cmd_get_boot_notice",
                                 [](const CommandContext&) -> Result<Json> { return Json(std::string("\xff\xfe")); }));
  ReplyBox box;
  ASSERT_TRUE(router.route("cmd_get_boot_notice", nlohmann::json::object(), box.reply()));
  auto answer = box.wait();
  ASSERT_FALSE(answer.has_value());
  // Looks only for "UTF-8", so the test does not depend on the exact wording of the library's
  // message.
  EXPECT_NE(answer.error().text.find("UTF-8"), std::string::npos) << answer.error().text;
}

}  // namespace
}  // namespace corvane::app
