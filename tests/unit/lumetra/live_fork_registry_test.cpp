// The live-fork registry: the fork answer's precedence, the change protocol of every change (which
// cameras are bumped, and how often), suspension and resumption, and the session-fork read.
#include "core/lumetra/shared_state/live_fork_registry.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_coro.hpp"

namespace corvane::lumetra {
namespace {

namespace asio = boost::asio;
using testing::run_coro;

// Not the default port, so the always-on address shows that it comes from the registry's field.
constexpr std::uint16_t kPort = 18554;
using Op = std::function<asio::awaitable<void>(LiveForks&)>;
using Answers = std::map<std::string, std::optional<std::string>>;
using Generations = std::map<std::string, std::uint64_t, std::less<>>;

std::string relay(const std::string& camera) { return local_relay_rtsp_url(kPort, camera); }

Op set(std::string camera, std::string session, std::string url) {
  return [=](LiveForks& forks) { return live_fork_set_session(forks, camera, session, url); };
}
Op release(std::string session) {
  return [=](LiveForks& forks) { return lumetra_live_fork_release(forks, session); };
}
Op always_on(std::string camera, bool wanted) {
  return [=](LiveForks& forks) { return live_fork_want_always_on(forks, camera, wanted); };
}
Op suspend() {
  return [](LiveForks& forks) { return lumetra_suspend_live_forks(forks); };
}
Op resume() {
  return [](LiveForks& forks) { return live_fork_resume(forks); };
}

LiveForkRegistry registry(std::map<std::string, LiveFork, std::less<>> session_forks,
                          std::set<std::string, std::less<>> always_on, bool suspended = false) {
  LiveForkRegistry r;
  r.session_forks = std::move(session_forks);
  r.always_on_forks = std::move(always_on);
  r.suspended = suspended;
  r.relay_rtsp_port = kPort;
  return r;
}

TEST(LiveForkRegistry, TheAnswerOfACamera) {
  const LiveForkRegistry r =
      registry({{"a", {"s1", "rtsp://127.0.0.1:9554/s1"}}, {"b", {"s2", "rtsp://x/b"}}}, {"a", "c"});
  EXPECT_EQ(live_fork_lookup(r, "a"), "rtsp://127.0.0.1:9554/s1");  // the session fork before always-on
  EXPECT_EQ(live_fork_lookup(r, "b"), "rtsp://x/b");
  EXPECT_EQ(live_fork_lookup(r, "c"), "rtsp://127.0.0.1:18554/cam/c");
  EXPECT_EQ(live_fork_lookup(r, "d"), std::nullopt);
  EXPECT_EQ(live_fork_lookup(r, "A"), std::nullopt);
  EXPECT_EQ(live_fork_lookup(r, " a"), std::nullopt);
  LiveForkRegistry off = r;
  off.suspended = true;
  for (const char* camera : {"a", "b", "c"}) EXPECT_EQ(live_fork_lookup(off, camera), std::nullopt) << camera;
  EXPECT_EQ(local_relay_rtsp_url(kDefaultRelayRtspPort, "cam-7"), "rtsp://127.0.0.1:8554/cam/cam-7");
  EXPECT_EQ(LiveForkRegistry{}.relay_rtsp_port, 8554);
}

// A new media server's publish user reaches the always-on answers (each such camera bumped once,
// so its recorder restarts with it); session forks keep the address they were given.
TEST(LiveForkRegistry, APublishUserChangeMovesTheAlwaysOnAnswers) {
  LiveForks forks;
  run_coro(live_fork_want_always_on(forks, "c", true));
  run_coro(live_fork_set_session(forks, "a", "s1", "rtsp://u:p@127.0.0.1:8554/cam/a"));
  run_coro(live_fork_set_publish_userinfo(forks, "pub:secret@"));
  auto r = *forks.read_blocking();
  EXPECT_EQ(live_fork_lookup(r, "c"), "rtsp://pub:secret@127.0.0.1:8554/cam/c");
  EXPECT_EQ(live_fork_lookup(r, "a"), "rtsp://u:p@127.0.0.1:8554/cam/a");
  EXPECT_EQ(live_fork_generation(r, "c"), 2u);
  EXPECT_EQ(live_fork_generation(r, "a"), 1u);
  run_coro(live_fork_set_publish_userinfo(forks, "pub:secret@"));  // the same: nothing moves
  EXPECT_EQ(live_fork_generation(*forks.read_blocking(), "c"), 2u);
}

TEST(LiveForkRegistry, BumpsCountFromOne) {
  LiveForkRegistry r;
  EXPECT_EQ(live_fork_generation(r, "a"), 0u);
  live_fork_bump(r, "a");
  EXPECT_EQ(live_fork_generation(r, "a"), 1u);
  live_fork_bump(r, "a");
  EXPECT_EQ(live_fork_generation(r, "a"), 2u);
  EXPECT_EQ(r.generations, (Generations{{"a", 2}}));
}

TEST(LiveForkRegistry, ChangesBumpEachCameraWhoseAnswerChangedOnce) {
  const std::string s1_a = "rtsp://127.0.0.1:8554/live/s1-a";
  const std::string s1_b = "rtsp://127.0.0.1:8554/live/s1-b";
  struct Case {
    const char* what;
    LiveForkRegistry start;
    std::vector<Op> ops;
    Generations generations;  // after the ops; the start has none
    Answers answers;
    std::vector<std::string> session_forks;  // cameras that keep a session fork
    bool suspended = false;
  };
  const std::vector<Case> cases = {
      {"a first fork", registry({}, {}), {set("a", "s1", s1_a)}, {{"a", 1}}, {{"a", s1_a}}, {"a"}},
      {"the same fork twice",
       registry({}, {}),
       {set("a", "s1", s1_a), set("a", "s1", s1_a)},
       {{"a", 1}},
       {{"a", s1_a}},
       {"a"}},
      {"another session, the same address",
       registry({{"a", {"s1", s1_a}}}, {}),
       {set("a", "s2", s1_a)},
       {},
       {{"a", s1_a}},
       {"a"}},
      {"another session, another address",
       registry({{"a", {"s1", s1_a}}}, {}),
       {set("a", "s2", s1_b)},
       {{"a", 1}},
       {{"a", s1_b}},
       {"a"}},
      {"a fork over an always-on camera",
       registry({}, {"a"}),
       {set("a", "s1", s1_a)},
       {{"a", 1}},
       {{"a", s1_a}},
       {"a"}},
      {"release of a and b with b always-on",
       registry({{"a", {"s1", s1_a}}, {"b", {"s1", s1_b}}, {"c", {"s2", s1_a}}}, {"b"}),
       {release("s1")},
       {{"a", 1}, {"b", 1}},
       {{"a", std::nullopt}, {"b", relay("b")}, {"c", s1_a}},
       {"c"}},
      {"release of an owner of nothing",
       registry({{"a", {"s1", s1_a}}}, {"b"}),
       {release("s9"), release("S1")},
       {},
       {{"a", s1_a}, {"b", relay("b")}},
       {"a"}},
      {"release of a fork on the camera's own relay address",
       registry({{"a", {"s1", relay("a")}}}, {"a"}),
       {release("s1")},
       {},
       {{"a", relay("a")}},
       {}},
      {"wanting always-on twice, then not",
       registry({}, {}),
       {always_on("a", true), always_on("a", true), always_on("a", false)},
       {{"a", 2}},
       {{"a", std::nullopt}},
       {}},
      {"always-on under a session fork",
       registry({{"a", {"s1", s1_a}}}, {}),
       {always_on("a", true), always_on("a", false)},
       {},
       {{"a", s1_a}},
       {"a"}},
      {"suspend {a} with always-on {a, c}",
       registry({{"a", {"s1", s1_a}}}, {"a", "c"}),
       {suspend()},
       {{"a", 1}, {"c", 1}},
       {{"a", std::nullopt}, {"c", std::nullopt}},
       {},
       true},
      {"suspend when empty", registry({}, {}), {suspend()}, {}, {}, {}},
      {"suspend when suspended and without session forks",
       registry({}, {"c"}, true),
       {suspend()},
       {},
       {{"c", std::nullopt}},
       {},
       true},
      {"suspend when suspended with session forks",
       registry({{"a", {"s1", s1_a}}}, {"c"}, true),
       {suspend()},
       {},
       {{"a", std::nullopt}},
       {},
       true},
      {"no change bumps while suspended",
       registry({{"a", {"s1", s1_a}}}, {"b"}, true),
       {set("c", "s2", s1_b), release("s1"), always_on("d", true), always_on("b", false), set("c", "s3", s1_a)},
       {},
       {{"a", std::nullopt}, {"c", std::nullopt}, {"d", std::nullopt}},
       {"c"},
       true},
      {"resume bumps each camera of both collections once",
       registry({{"a", {"s1", s1_a}}, {"b", {"s2", s1_b}}}, {"a", "c"}, true),
       {resume()},
       {{"a", 1}, {"b", 1}, {"c", 1}},
       {{"a", s1_a}, {"b", s1_b}, {"c", relay("c")}},
       {"a", "b"}},
      {"resume when not suspended", registry({{"a", {"s1", s1_a}}}, {"c"}), {resume()}, {}, {{"a", s1_a}}, {"a"}},
      {"suspend, then resume",
       registry({{"a", {"s1", s1_a}}}, {"a", "c"}),
       {suspend(), resume()},
       {{"a", 2}, {"c", 2}},
       {{"a", relay("a")}, {"c", relay("c")}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LiveForks forks(c.start);
    for (const Op& op : c.ops) run_coro(op(forks));
    const auto r = forks.read_blocking();
    EXPECT_EQ(r->generations, c.generations);
    for (const auto& [camera, answer] : c.answers) EXPECT_EQ(live_fork_lookup(*r, camera), answer) << camera;
    std::vector<std::string> kept;
    for (const auto& [camera, fork] : r->session_forks) kept.push_back(camera);
    EXPECT_EQ(kept, c.session_forks);
    EXPECT_EQ(r->suspended, c.suspended);
  }
}

TEST(LiveForkRegistry, TheSessionForkReadIgnoresSuspensionAndAlwaysOn) {
  LiveForks forks(registry({{"cam-1", {"s1", "rtsp://127.0.0.1:8554/live/s1"}}}, {"cam-2"}, true));
  EXPECT_EQ(run_coro(lumetra_live_fork(forks, "cam-1")), (LiveFork{"s1", "rtsp://127.0.0.1:8554/live/s1"}));
  EXPECT_EQ(run_coro(lumetra_live_fork(forks, "cam-2")), std::nullopt);
  for (const char* other : {"CAM-1", "cam-1 ", " cam-1", "cam-"}) {
    EXPECT_EQ(run_coro(lumetra_live_fork(forks, other)), std::nullopt) << '"' << other << '"';
  }
  // A copy: later changes do not reach it.
  const auto copy = run_coro(lumetra_live_fork(forks, "cam-1"));
  run_coro(live_fork_set_session(forks, "cam-1", "s2", "rtsp://other"));
  EXPECT_EQ(copy->owner, "s1");
  EXPECT_EQ(run_coro(lumetra_live_fork(forks, "cam-1"))->owner, "s2");
}

}  // namespace
}  // namespace corvane::lumetra
