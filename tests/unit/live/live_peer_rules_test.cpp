// The peer session's pure rules: remote candidate lines (".local" names, the cache, drops and their
// log line), the outcome codes and the diagnostic text.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/live/live_peer_session.hpp"
#include "tests/fakes/fake_rtc_stack.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane::live {
namespace {

using corvane::testing::FakeRtcScript;
using webrtc::TransportAddress;

// A fake stack, a diag and a cache whose resolver knows two names and counts its calls.
struct CandidateBench {
  // The lambda stored in the cache captures this, so a bench has to stay where it was built; a
  // copied or moved one would still record into the old calls vector. The script is kept beside
  // the stack because the tests read from it what the stack was given.
  CandidateBench() {
    auto built = script->factory()(webrtc::Instant{});
    stack = std::move(*built);
    // Names are compared byte by byte. Both spellings of abc.local are known here, so a second
    // lookup for the other spelling shows how the cache keys its entries and not what the resolver
    // knows. The port goes into the returned address unchanged.
    cache.resolve = [this](const std::string& host, std::uint16_t port) -> std::optional<TransportAddress> {
      calls.push_back(host);
      if (host == "cam-1.LOCAL") return TransportAddress::v4(192, 168, 7, 20, port);
      if (host == "abc.local" || host == "ABC.local") return TransportAddress::v4(192, 168, 7, 21, port);
      return std::nullopt;
    };
  }
  void add(const std::string& line) { add_remote_candidate(*stack, line, diag, cache); }

  std::shared_ptr<FakeRtcScript> script = FakeRtcScript::make();
  std::unique_ptr<PeerStack> stack;
  LivePeerDiag diag;
  LocalNameCache cache;
  std::vector<std::string> calls;
};

TEST(LivePeerRemoteCandidate, ResolvesLocalNamesAndDropsWhatItCannotUse) {
  const struct {
    const char* name;
    std::string line;
    // This is not always the line as sent. For a resolved name the line is written anew: "UDP"
    // comes back as "udp", "+80" as "80", and a trailing "generation 0" is gone.
    std::vector<std::string> given;  // what the stack received
    // resolved counts a name whose candidate was also accepted. The TCP row has one successful
    // lookup, yet resolved stays 0 and dropped becomes 1.
    std::uint32_t added, resolved, dropped;
    std::size_t lookups;
  } cases[] = {
      {"an IP address as it is",
       "candidate:1 1 udp 2122260223 10.0.0.5 5000 typ host",
       {"candidate:1 1 udp 2122260223 10.0.0.5 5000 typ host"},
       1,
       0,
       0,
       0},
      {"an upper-case LOCAL name",
       "candidate:2 1 UDP 2122260223 cam-1.LOCAL 54400 typ host generation 0",
       {"candidate:2 1 udp 2122260223 192.168.7.20 54400 typ host"},
       1,
       1,
       0,
       1},
      {"a port with a plus sign",
       "candidate:3 1 udp 2122260223 abc.local +80 typ host",
       {"candidate:3 1 udp 2122260223 192.168.7.21 80 typ host"},
       1,
       1,
       0,
       1},
      {"port 65535",
       "candidate:3 1 udp 1 abc.local 65535 typ host",
       {"candidate:3 1 udp 1 192.168.7.21 65535 typ host"},
       1,
       1,
       0,
       1},
      {"port 65536", "candidate:4 1 udp 2122260223 abc.local 65536 typ host", {}, 0, 0, 1, 0},
      {"a port that is not a number", "candidate:4 1 udp 1 abc.local 8o typ host", {}, 0, 0, 1, 0},
      {"five tokens", "candidate:5 1 udp 2122260223 abc.local", {}, 0, 0, 1, 0},
      {"a host name that is not local", "candidate:6 1 udp 2122260223 cam.example.com 5000 typ host", {}, 0, 0, 1, 0},
      {"a local name nobody answers", "candidate:7 1 udp 2122260223 gone.local 5000 typ host", {}, 0, 0, 1, 1},
      {"resolved but still refused (TCP)",
       "candidate:8 1 tcp 2122260223 abc.local 9 typ host tcptype active",
       {},
       0,
       0,
       1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench for each row starts the counters at zero and the cache empty; with a shared one,
    // the second abc.local row would show no lookup.
    CandidateBench bench;
    bench.add(c.line);
    EXPECT_EQ(bench.script->record().remote_candidates, c.given);
    // A line counts as received even when it is dropped, so in each row received equals added plus
    // dropped.
    EXPECT_EQ(bench.diag.received, 1u);
    EXPECT_EQ(bench.diag.added, c.added);
    EXPECT_EQ(bench.diag.resolved_local, c.resolved);
    EXPECT_EQ(bench.diag.dropped, c.dropped);
    // The lookup count tells at which step a line was refused: port 65536 is dropped before the
    // resolver is asked (0 lookups), gone.local after it gave no address (1 lookup).
    EXPECT_EQ(bench.calls.size(), c.lookups);
  }
}

TEST(LivePeerRemoteCandidate, ANameIsResolvedOncePerExactTextFailuresIncluded) {
  CandidateBench bench;
  bench.add("candidate:1 1 udp 1 abc.local 5000 typ host");
  bench.add("candidate:2 1 udp 1 abc.local 5001 typ host");
  bench.add("candidate:3 1 udp 1 ABC.local 5002 typ host");  // another text: looked up again
  bench.add("candidate:4 1 udp 1 gone.local 5003 typ host");
  bench.add("candidate:5 1 udp 1 gone.local 5004 typ host");
  // Five lines make three lookups. The second abc.local and the second gone.local are answered
  // from the cache, so a failed name costs one lookup too.
  EXPECT_EQ(bench.calls, (std::vector<std::string>{"abc.local", "ABC.local", "gone.local"}));
  EXPECT_EQ(bench.script->record().remote_candidates,
            (std::vector<std::string>{"candidate:1 1 udp 1 192.168.7.21 5000 typ host",
                                      "candidate:2 1 udp 1 192.168.7.21 5001 typ host",
                                      "candidate:3 1 udp 1 192.168.7.21 5002 typ host"}));
  EXPECT_EQ(bench.diag.received, 5u);
  EXPECT_EQ(bench.diag.added, 3u);
  // A candidate answered from the cache counts as resolved too: three candidates here, from two
  // successful lookups.
  EXPECT_EQ(bench.diag.resolved_local, 3u);
  EXPECT_EQ(bench.diag.dropped, 2u);
}

TEST(LivePeerRemoteCandidate, TheDropLineQuotesTheFirst200CharactersOnOneLine) {
  auto log = corvane::testing::LogCapture::of_target("corvane_core::live_peer");
  CandidateBench bench;
  std::string padded = "candidate:1 1 udp 1 ";  // 20 characters
  // The character takes three bytes in UTF-8, so the limit is shown to count characters: 20 plus
  // 180 of these make 200, while a cut at 200 bytes would keep just 60 of them.
  for (int i = 0; i < 300; ++i) padded += "监";
  padded += " 5000 typ host";
  bench.add(padded);
  // x.example is no IP address either, yet the expected reason is the control character, so that
  // check comes first. The newline is logged as the four characters \x0a, which keeps the rest of
  // the text from starting a log line of its own.
  bench.add("candidate:2 1 udp 1 x.example 5000 typ host\nWARN forged line");
  std::string quoted = "candidate:1 1 udp 1 ";
  for (int i = 0; i < 180; ++i) quoted += "监";
  const auto warnings = log.messages("WARN");
  ASSERT_EQ(warnings.size(), 2u) << log.text();
  EXPECT_EQ(warnings[0],
            "lm-live: 远端候选解析失败已丢弃（累计丢弃 1）: candidate address is not an IP address: " + quoted);
  EXPECT_EQ(
      warnings[1],
      "lm-live: 远端候选解析失败已丢弃（累计丢弃 2）: candidate line has control characters: candidate:2 1 udp 1 x.example 5000 typ host\\x0aWARN forged line");
}

TEST(LivePeerOutcome, ClassifiesTheEndOfASession) {
  // Returns an optional so that a row can put std::nullopt in the same column for a session that
  // left no snapshot. resolved_local keeps its default, as no row varies it.
  const auto diag = [](std::uint32_t received, std::uint32_t added, std::uint32_t dropped, std::uint64_t inbound,
                       std::string_view state, bool connected) {
    LivePeerDiag d;
    d.received = received;
    d.added = added;
    d.dropped = dropped;
    d.inbound_packets = inbound;
    d.last_ice_state = state;
    d.ice_connected = connected;
    return std::optional<LivePeerDiag>(d);
  };
  const struct {
    const char* name;
    const char* status;
    std::optional<LivePeerDiag> diag;
    std::optional<std::string> code;
  } cases[] = {
      {"closed, nothing ever seen", "closed", diag(0, 0, 0, 0, "", false), std::nullopt},
      {"closed, state none", "closed", diag(0, 0, 0, 0, "none", false), std::nullopt},
      {"closed, one inbound packet", "closed", diag(0, 0, 0, 1, "", false), "LIVE_PEER_NEVER_CONNECTED"},
      {"closed, a candidate added", "closed", diag(1, 1, 0, 0, "", false), "LIVE_PEER_NEVER_CONNECTED"},
      {"closed, an ICE state seen", "closed", diag(0, 0, 0, 0, "other", false), "LIVE_PEER_NEVER_CONNECTED"},
      {"closed after connecting", "closed", diag(1, 1, 0, 40, "disconnected", true), std::nullopt},
      {"closed without a snapshot", "closed", std::nullopt, std::nullopt},
      {"3 received, none added, closed", "closed", diag(3, 0, 3, 0, "", false), "ICE_NO_USABLE_REMOTE_CANDIDATE"},
      {"3 received, none added, failed", "failed", diag(3, 0, 0, 9, "connected", true),
       "ICE_NO_USABLE_REMOTE_CANDIDATE"},
      {"one dropped, one added", "closed", diag(2, 1, 1, 5, "connected", true), "ICE_CANDIDATE_DROPPED"},
      {"failed without a snapshot", "failed", std::nullopt, "LIVE_PEER_FAILED"},
      {"failed after connecting", "failed", diag(1, 1, 0, 5, "disconnected", true), "LIVE_PEER_FAILED"},
      {"another status, all zero", "ended", diag(0, 0, 0, 0, "", false), std::nullopt},
      {"another status, never connected", "ended", diag(1, 1, 0, 4, "other", false), std::nullopt},
  };
  // The rows also fix the precedence. Candidates received with none added win over "failed", even
  // with ice_connected true. A "closed" session that never connected gets its code only after some
  // sign of a peer: an inbound packet, an added candidate, or an ICE state other than empty or
  // "none".
  for (const auto& c : cases) {
    EXPECT_EQ(classify_peer_outcome(c.status, c.diag), c.code) << c.name;
  }
}

TEST(LivePeerOutcome, DiagTextListsEveryFieldInOrder) {
  // A diag that has seen no ICE state prints "none", so the last field is never blank in the text.
  EXPECT_EQ(format_peer_diag(LivePeerDiag{}),
            "remote_candidates received=0 added=0 resolved_local=0 dropped=0 inbound_packets=0 ice_connected=false "
            "last_ice_state=none");
  LivePeerDiag d;
  d.received = 4;
  d.added = 3;
  d.resolved_local = 2;
  d.dropped = 1;
  // The largest 64-bit unsigned value; a signed or 32-bit conversion in the formatter would change
  // the digits.
  d.inbound_packets = 18446744073709551615ull;
  d.ice_connected = true;
  d.last_ice_state = "completed";
  EXPECT_EQ(format_peer_diag(d),
            "remote_candidates received=4 added=3 resolved_local=2 dropped=1 inbound_packets=18446744073709551615 "
            "ice_connected=true last_ice_state=completed");
}

}  // namespace
}  // namespace corvane::live
