// The start-up probe against real listeners on loopback ports, its verdict and the start record.
#include "core/ws/startup_probe.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/task_runtime.hpp"
#include "tests/support/proc_tree.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/ws/ws_server_peers.hpp"

using namespace corvane;
using namespace corvane::ws;
using namespace std::chrono_literals;
using corvane::testing::PeerProcess;
using corvane::testing::ScopedEnv;

namespace {

// Short gaps; the time-outs only bound a slow peer, which answers long before them.
ProbePlan short_plan() { return ProbePlan{{10, 20, 40}, 20s, 20s}; }

// The probe takes no port argument, so the port reaches it through CORVANE_WS_PORT, set just for
// the length of this call. The variable is declared before the runtime and so is restored after
// the runtime is gone; the other way round, work still running there could see the old port.
// block_on holds the test thread until the list of attempts is complete.
std::vector<ProbeAttempt> probe(std::uint16_t port, std::string own_id, ProbePlan plan = short_plan()) {
  ScopedEnv env("CORVANE_WS_PORT", std::to_string(port).c_str());
  runtime::TaskRuntime runtime;
  return runtime.block_on(run_startup_probe(std::move(own_id), std::move(plan)));
}

// Builds an attempt by hand for the verdict tests, which need no listener. The elapsed time and
// peer version keep their defaults, so a test that checks the summary text has to set them itself.
ProbeAttempt attempt(PeerClass peer_class, ProbeReason reason = ProbeReason::kOk) {
  ProbeAttempt out;
  out.peer_class = peer_class;
  out.reason = reason;
  return out;
}

}  // namespace

TEST(StartupProbe, NobodyListeningIsOneRefusedAttemptAndANormalStart) {
  // A refused connection settles the question at once: the plan has three gaps and so room for
  // four attempts, yet the list must hold one.
  const auto attempts = probe(corvane::testing::free_port(), "hub-a");
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].peer_class, PeerClass::kNoPeer);
  EXPECT_EQ(attempts[0].reason, ProbeReason::kRefused);
  EXPECT_EQ(attempts[0].peer_version, std::nullopt);
  const StartupMode mode = make_startup_mode(attempts);
  // Comparing the whole text pins key order and the explicit null for an absent version. The
  // elapsed time is measured, so it is taken from the attempt instead of being written into the
  // expectation. The doubled braces are literal ones for fmt.
  EXPECT_EQ(startup_mode_json(mode).value(),
            fmt::format(R"({{"mode":"normal","class":"no_peer","peer_version":null,"probe_attempts":1,)"
                        R"("probe_summary":"no_peer/refused/{}ms","port_takeover":false,"import_failed":false,)"
                        R"("imported":false}})",
                        attempts[0].elapsed_ms));
}

// The real plan: four connect time-outs with 500, 1000 and 2000 ms between them.
TEST(StartupProbe, SilentListenerGivesFourUncertainAttemptsAndATakeover) {
  auto peer = PeerProcess::python({"silent"});
  const auto start = std::chrono::steady_clock::now();
  // With the default settings this test is slow by design: four attempts of at least 2000 ms and
  // 3500 ms of gaps make 11.5 s or more.
  const auto attempts = probe(peer->port(), "hub-a", default_probe_settings());
  const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(attempts.size(), 4u);
  // Adds up the time spent inside the attempts, so that what is left of the total is the waiting
  // between them.
  std::uint64_t probing = 0;
  for (const ProbeAttempt& a : attempts) {
    EXPECT_EQ(a.peer_class, PeerClass::kUncertain);
    EXPECT_EQ(a.reason, ProbeReason::kConnectTimeout);
    // Checks are lower bounds, since a busy machine can stretch an attempt but must not shorten
    // it.
    EXPECT_GE(a.elapsed_ms, 2000u);
    probing += a.elapsed_ms;
  }
  // The gaps are not part of any elapsed_ms, so total minus probing must cover 500 + 1000 + 2000 =
  // 3500 ms. A probe that retried without waiting would leave a remainder near zero.
  EXPECT_GE(static_cast<std::uint64_t>(total.count()) - probing, 3500u);
  const StartupMode mode = make_startup_mode(attempts);
  // A takeover is no mode of its own: the record still says "normal", and port_takeover is what
  // tells it from a start on a free port.
  EXPECT_EQ(mode.mode, "normal");
  EXPECT_TRUE(mode.port_takeover);
  EXPECT_EQ(mode.probe_attempts, 4u);
  EXPECT_EQ(peer_probe_verdict(attempts).kind, StartupVerdict::Kind::kTakeover);
}

TEST(StartupProbe, PeersAreClassified) {
  struct Case {
    std::vector<std::string> peer;
    PeerClass peer_class;
    ProbeReason reason;
    std::optional<std::string> version;
    // 1 for a peer whose first answer is conclusive, 4 for an uncertain one: the short plan's
    // three gaps allow a first try and three repeats.
    std::size_t attempts;
  };
  // The probe runs as "hub-a", so a reply with that hub_local_id is family and "hub-b" is foreign.
  // A missing app or an empty id still counts as a hub, but a legacy one. A different app, or an
  // ok that is not the boolean true (the string "true" included), is no hub. An absent version
  // stays nullopt while an empty one stays "", and the two must not be merged.
  const Case cases[] = {
      {{"http"}, PeerClass::kNotHub, ProbeReason::kHandshakeFailed, std::nullopt, 1},
      {{"ping"}, PeerClass::kUncertain, ProbeReason::kGarbled, std::nullopt, 4},
      {{"binary"}, PeerClass::kUncertain, ProbeReason::kGarbled, std::nullopt, 4},
      {{"close"}, PeerClass::kUncertain, ProbeReason::kResponseTimeout, std::nullopt, 4},
      {{"reply", "--reply", "not json"}, PeerClass::kUncertain, ProbeReason::kGarbled, std::nullopt, 4},
      {{"reply", "--reply",
        R"({"id":"x","ok":true,"data":{"app":"quillory-corvane","version":"0.2.33","platform":"linux","hub_local_id":"hub-a"}})"},
       PeerClass::kFamily,
       ProbeReason::kOk,
       "0.2.33",
       1},
      {{"reply", "--reply", R"({"ok":true,"data":{"version":"0.1.9","platform":"windows"}})"},
       PeerClass::kLegacy,
       ProbeReason::kOk,
       "0.1.9",
       1},
      {{"reply", "--reply", R"({"ok":true,"data":{"app":"quillory-corvane","hub_local_id":""}})"},
       PeerClass::kLegacy,
       ProbeReason::kOk,
       std::nullopt,
       1},
      {{"reply", "--reply", R"({"ok":true,"data":{"app":"quillory-corvane","version":"","hub_local_id":"hub-b"}})"},
       PeerClass::kForeign,
       ProbeReason::kOk,
       "",
       1},
      {{"reply", "--reply", R"({"ok":false,"data":{"app":"quillory-corvane"}})"},
       PeerClass::kNotHub,
       ProbeReason::kNotHub,
       std::nullopt,
       1},
      {{"reply", "--reply", R"({"ok":"true","data":{"app":"quillory-corvane"}})"},
       PeerClass::kNotHub,
       ProbeReason::kNotHub,
       std::nullopt,
       1},
      {{"reply", "--reply", R"({"ok":true,"data":{"app":"other","version":"1"}})"},
       PeerClass::kNotHub,
       ProbeReason::kNotHub,
       std::nullopt,
       1},
  };
  for (const Case& c : cases) {
    // The last argument is the reply text or, for peers without one, the behaviour's name, so a
    // failure shows which row it came from.
    SCOPED_TRACE(c.peer.back());
    auto peer = PeerProcess::python(c.peer);
    const auto attempts = probe(peer->port(), "hub-a");
    // A wrong count ends the whole test here, while the checks on single attempts below carry on
    // to the next row.
    ASSERT_EQ(attempts.size(), c.attempts);
    for (const ProbeAttempt& a : attempts) {
      EXPECT_EQ(a.peer_class, c.peer_class);
      EXPECT_EQ(a.reason, c.reason);
      EXPECT_EQ(a.peer_version, c.version);
    }
  }
}

// Whatever holds the port answers hub.info as it likes. A reply over the probe's bound (a hub's
// reply padded with `[{},{},…]`: some 400 MiB for 12 MiB of it, parsed whole) is garbled at every
// attempt and costs the probe little, its resident memory read from /proc; a hub's reply as long
// as the bound is still a hub's.
TEST(StartupProbe, AReplyOverItsBoundIsGarbledAtLittleCostAndOneWithinItIsAHubs) {
  const std::string family =
      R"({"id":"x","ok":true,"data":{"app":"quillory-corvane","version":"0.2.33","platform":"linux","hub_local_id":"hub-a"}})";
  {
    auto peer = PeerProcess::python({"padded", "--reply", family, "--size", std::to_string(12 * 1024 * 1024)});
    // Created after the peer has started and before the probe runs, so the baseline holds what the
    // test process already used. "self" measures this process; the peer's own memory for building
    // the reply does not count.
    const corvane::testing::RssMeter meter("self");
    const auto attempts = probe(peer->port(), "hub-a");
    const corvane::testing::RssCost cost = meter.cost();
    // The limit is 32 MiB over the baseline. Four replies of 12 MiB kept as plain text would
    // already come to 48 MiB, so a probe that stored them whole would fail even without parsing.
    // It is checked before the attempt count, so the figure is reported even when that assertion
    // ends the test.
    EXPECT_LE(cost.peak_over_kib, 32u * 1024) << "peak over the level before";
    ASSERT_EQ(attempts.size(), 4u);
    for (const ProbeAttempt& a : attempts) {
      EXPECT_EQ(a.peer_class, PeerClass::kUncertain);
      EXPECT_EQ(a.reason, ProbeReason::kGarbled);
    }
  }
  // The limit is inclusive: at exactly kProbeReplyMaxBytes the padding changes nothing, and the id
  // and version are still read. One attempt shows that no retry was needed.
  auto peer = PeerProcess::python({"padded", "--reply", family, "--size", std::to_string(kProbeReplyMaxBytes)});
  const auto attempts = probe(peer->port(), "hub-a");
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].peer_class, PeerClass::kFamily);
  EXPECT_EQ(attempts[0].peer_version, "0.2.33");
}

TEST(StartupProbe, VerdictAndSummary) {
  using K = StartupVerdict::Kind;
  const auto u = attempt(PeerClass::kUncertain, ProbeReason::kConnectTimeout);
  struct Case {
    std::vector<ProbeAttempt> attempts;
    StartupVerdict verdict;
  };
  // Takeover is expected where nothing but uncertain attempts were seen. The last row ends in an
  // uncertain attempt too, but the earlier not-a-hub answer keeps it normal. Three time-outs
  // followed by a refusal are normal as well, and one hub after a time-out is enough to yield.
  // Outside the yield rows the verdict's class is kNoPeer, even where the attempt itself said
  // kNotHub.
  const Case cases[] = {
      {{}, {K::kNormal, PeerClass::kNoPeer}},
      {{u, u, u, attempt(PeerClass::kNoPeer, ProbeReason::kRefused)}, {K::kNormal, PeerClass::kNoPeer}},
      {{attempt(PeerClass::kNotHub, ProbeReason::kNotHub)}, {K::kNormal, PeerClass::kNoPeer}},
      {{attempt(PeerClass::kFamily)}, {K::kYield, PeerClass::kFamily}},
      {{u, attempt(PeerClass::kLegacy)}, {K::kYield, PeerClass::kLegacy}},
      {{attempt(PeerClass::kForeign)}, {K::kYield, PeerClass::kForeign}},
      {{u, u, u, u}, {K::kTakeover, PeerClass::kNoPeer}},
      {{attempt(PeerClass::kNotHub), u}, {K::kNormal, PeerClass::kNoPeer}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peer_probe_verdict(c.attempts), c.verdict) << c.attempts.size();
  }

  // With no attempts the summary is an empty string, not null, and the record is that of a normal
  // start.
  const StartupMode empty = make_startup_mode({});
  EXPECT_EQ(startup_mode_json(empty).value(),
            R"({"mode":"normal","class":"no_peer","peer_version":null,"probe_attempts":0,"probe_summary":"",)"
            R"("port_takeover":false,"import_failed":false,"imported":false})");

  ProbeAttempt slow = u;
  // Fixed times make the text exact: class, reason and milliseconds joined by slashes.
  slow.elapsed_ms = 2004;
  ProbeAttempt hub = attempt(PeerClass::kFamily);
  hub.elapsed_ms = 3;
  hub.peer_version = "0.2.33";
  const std::vector<ProbeAttempt> two{slow, hub};
  EXPECT_EQ(summarize_probe_attempts(two),
            (std::vector<std::string>{"uncertain/connect_timeout/2004ms", "family/ok/3ms"}));
  // The class and version come from the second attempt, the one that decided, while the count and
  // the summary cover both. In the record the summary's entries are joined by a comma and a space,
  // oldest first.
  const StartupMode yielded = make_startup_mode(two);
  EXPECT_EQ(startup_mode_json(yielded).value(),
            R"({"mode":"yielded","class":"family","peer_version":"0.2.33","probe_attempts":2,)"
            R"("probe_summary":"uncertain/connect_timeout/2004ms, family/ok/3ms","port_takeover":false,)"
            R"("import_failed":false,"imported":false})");
}
