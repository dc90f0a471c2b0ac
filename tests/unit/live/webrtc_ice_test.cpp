// The hub's ICE agent on a driven clock: paced checks to each candidate, requests with a wrong
// password or user dropped, nomination by USE-CANDIDATE, role conflicts answered 487, and consent
// freshness (30 s without a reply gives "disconnected", a later reply "connected").
#include <set>

#include <gtest/gtest.h>

#include "core/live/webrtc/ice_agent.hpp"
#include "core/live/webrtc/stun.hpp"

using namespace corvane::live::webrtc;
using namespace std::chrono_literals;

namespace {

const std::string kRemoteUfrag = "view";
const std::string kRemotePwd = "viewer-password-0123456789";

// Holds an agent that already has the viewer's credentials and one local address, so a test can
// start at once by adding a remote candidate or feeding in a request. Time reaches the agent only
// through the instants that the tests pass to its calls.
struct Fixture {
  IceAgent agent;
  Instant t0 = Instant{} + 1000s;

  Fixture() {
    agent.set_remote_credentials(kRemoteUfrag, kRemotePwd);
    agent.add_local_candidate(*TransportAddress::from_ip("10.0.0.1", 5000));
  }

  // Empties the queue, so the next call shows just what the agent sent in between. Tests also call
  // it for that effect alone and ignore the result.
  std::vector<Transmit> drain() {
    std::vector<Transmit> out;
    while (auto t = agent.poll_transmit()) out.push_back(std::move(*t));
    return out;
  }

  // Returns the changes since the last call, oldest first, and uses them up in the same way as
  // drain().
  std::vector<IceState> states() {
    std::vector<IceState> out;
    while (auto s = agent.poll_state_change()) out.push_back(*s);
    return out;
  }

  // A controlling viewer's check.
  std::string request(bool use_candidate, std::string_view pwd, std::string_view user = {},
                      bool controlled_too = false) {
    stun::Message m;
    m.transaction_id = stun::new_transaction_id();
    // A check names the receiver's user fragment first and the sender's second, so a request to
    // the agent carries its local fragment, a colon and "view". An empty `user` selects this valid
    // form.
    m.add(stun::attr::kUsername, user.empty() ? agent.local_ufrag() + ":" + kRemoteUfrag : std::string(user));
    m.add_u32(stun::attr::kPriority, 1845501695u);
    // The agent itself takes the controlled role, so a viewer that also claims it creates a role
    // conflict.
    if (controlled_too) {
      m.add_u64(stun::attr::kIceControlled, 7);
    } else {
      m.add_u64(stun::attr::kIceControlling, 7);
    }
    if (use_candidate) m.add(stun::attr::kUseCandidate, "");
    // Requests are signed with the receiver's password, so a valid one needs the agent's
    // local_pwd() here and not the viewer's.
    return stun::encode(m, pwd, true);
  }

  // The viewer's answer to one of the agent's checks.
  static std::string success_for(const std::string& request_bytes, const TransportAddress& mapped,
                                 std::string_view pwd = kRemotePwd) {
    auto req = stun::parse(request_bytes);
    stun::Message m;
    m.message_class = stun::MessageClass::kSuccess;
    // The agent matches a reply to its check by transaction id, so the id is copied from the
    // request. The default password is the viewer's, the same one that signed the check.
    m.transaction_id = req->transaction_id;
    m.add_xor_address(mapped);
    return stun::encode(m, pwd, true);
  }
};

// `ip` must be a literal address that from_ip can read, because the result is dereferenced
// unchecked.
IceCandidate host(const char* ip, std::uint16_t port, std::uint32_t priority) {
  IceCandidate c;
  c.foundation = "1";
  c.transport = "udp";
  c.priority = priority;
  c.address = *TransportAddress::from_ip(ip, port);
  c.type = "host";
  return c;
}

}  // namespace

TEST(IceAgent, ChecksGoToEveryCandidateOnePerInterval) {
  Fixture f;
  const auto a = host("192.0.2.10", 4001, 100);
  const auto b = host("192.0.2.11", 4002, 300);
  const auto c = host("192.0.2.12", 4003, 200);
  for (const auto& x : {a, b, c}) f.agent.add_remote_candidate(x);
  // Three candidates were added, yet the change to checking is reported once.
  EXPECT_EQ(f.states(), std::vector<IceState>{IceState::kChecking});

  std::vector<TransportAddress> order;
  // Fifteen steps of 10 ms cover the slots at 0, 50 and 100 ms, which is just enough for one check
  // to each of the three candidates.
  for (auto t = f.t0; t < f.t0 + 150ms; t += 10ms) {
    f.agent.handle_timeout(t);
    for (const auto& sent : f.drain()) {
      order.push_back(sent.destination);
      auto m = stun::parse(sent.bytes);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->message_class, stun::MessageClass::kRequest);
      // The order is the reverse of an incoming request's, since the viewer is now the receiver.
      EXPECT_EQ(m->username(), kRemoteUfrag + ":" + f.agent.local_ufrag());
      EXPECT_TRUE(m->ice_controlled().has_value());
      EXPECT_FALSE(m->use_candidate());
      EXPECT_TRUE(stun::integrity_matches(sent.bytes, kRemotePwd));
      EXPECT_TRUE(m->has_fingerprint);
    }
    // One new check per 50 ms.
    EXPECT_LE(order.size(), static_cast<std::size_t>((t - f.t0) / 50ms) + 1);
  }
  // Highest pair priority first.
  EXPECT_EQ(order, (std::vector<TransportAddress>{b.address, c.address, a.address}));

  // Unanswered checks are sent again, and give up after their last try.
  std::size_t repeats = 0;
  for (auto t = f.t0 + 150ms; t < f.t0 + 30s; t += 10ms) {
    f.agent.handle_timeout(t);
    repeats += f.drain().size();
  }
  // Each of the three candidates gets six repeats after its first check, 18 in all. Running on to
  // 30 s shows that no further ones follow.
  EXPECT_EQ(repeats, 3u * 6u);
}

TEST(IceAgent, RequestsWithWrongPasswordOrUserAreIgnored) {
  Fixture f;
  const auto from = *TransportAddress::from_ip("192.0.2.20", 6000);
  // Each of these two requests has a single fault, first the password and then the user name, so
  // neither check can cover for the other.
  f.agent.handle_stun(f.t0, from, f.request(false, "not-the-password"));
  f.agent.handle_stun(f.t0, from, f.request(false, f.agent.local_pwd(), "someone:else"));
  EXPECT_TRUE(f.drain().empty());
  EXPECT_TRUE(f.states().empty());
  // Had either request created a pair, this call would send a check to its address.
  f.agent.handle_timeout(f.t0);
  EXPECT_TRUE(f.drain().empty()) << "no pair was learnt from them";

  f.agent.handle_stun(f.t0, from, f.request(false, f.agent.local_pwd()));
  auto sent = f.drain();
  // Only the response is queued at this point; the agent's own check to the new address waits for
  // handle_timeout.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination, from);
  auto reply = stun::parse(sent[0].bytes);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->message_class, stun::MessageClass::kSuccess);
  EXPECT_EQ(reply->xor_mapped_address_for_tests(), from);
  EXPECT_TRUE(stun::integrity_matches(sent[0].bytes, f.agent.local_pwd()));
}

TEST(IceAgent, RoleConflictIsAnswered487) {
  Fixture f;
  const auto from = *TransportAddress::from_ip("192.0.2.21", 6001);
  // The request is correctly signed, so it earns an error reply instead of silence, and its
  // USE-CANDIDATE must have no effect.
  f.agent.handle_stun(f.t0, from, f.request(true, f.agent.local_pwd(), {}, true));
  auto sent = f.drain();
  ASSERT_EQ(sent.size(), 1u);
  auto reply = stun::parse(sent[0].bytes);
  ASSERT_TRUE(reply && reply->error_code());
  EXPECT_EQ(reply->error_code()->code, 487);
  EXPECT_FALSE(f.agent.nominated());
}

TEST(IceAgent, UseCandidateNominatesThePairOnceItsCheckSucceeds) {
  Fixture f;
  // A peer-reflexive address: known only from the viewer's check.
  const auto viewer = *TransportAddress::from_ip("192.0.2.30", 7000);
  const auto other = *TransportAddress::from_ip("192.0.2.31", 7001);

  // Without USE-CANDIDATE a valid pair is not nominated.
  f.agent.handle_stun(f.t0, other, f.request(false, f.agent.local_pwd()));
  // Discards the success response, so the next drain holds only the agent's own check.
  f.drain();
  f.agent.handle_timeout(f.t0);
  auto check = f.drain();
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0].destination, other);
  f.agent.handle_stun(f.t0, other, Fixture::success_for(check[0].bytes, other));
  EXPECT_FALSE(f.agent.nominated());

  // At 60 ms the 50 ms pacing interval since the first check has passed, so the handle_timeout
  // below is free to send the next one.
  f.agent.handle_stun(f.t0 + 60ms, viewer, f.request(true, f.agent.local_pwd()));
  ASSERT_EQ(f.drain().size(), 1u);  // the success response
  EXPECT_FALSE(f.agent.nominated()) << "not before this side's own check succeeded";
  f.agent.handle_timeout(f.t0 + 60ms);
  auto triggered = f.drain();
  ASSERT_EQ(triggered.size(), 1u);
  EXPECT_EQ(triggered[0].destination, viewer);
  // A reply signed with another password, or from another address, does not count.
  f.agent.handle_stun(f.t0 + 70ms, viewer, Fixture::success_for(triggered[0].bytes, viewer, "wrong"));
  f.agent.handle_stun(f.t0 + 70ms, other, Fixture::success_for(triggered[0].bytes, viewer));
  EXPECT_FALSE(f.agent.nominated());
  // The same transaction is answered a third time. The two rejected replies must not have used it
  // up, or this genuine one would be ignored.
  f.agent.handle_stun(f.t0 + 70ms, viewer, Fixture::success_for(triggered[0].bytes, viewer));
  EXPECT_EQ(f.agent.nominated(), viewer);
  EXPECT_EQ(f.agent.media_destination(), viewer);
  // states() was not called earlier in this test, so this is the whole history: one change to each
  // state, although two pairs succeeded.
  EXPECT_EQ(f.states(), (std::vector<IceState>{IceState::kChecking, IceState::kConnected}));
}

TEST(IceAgent, ConsentLostAfter30SecondsAndRegainedByAReply) {
  Fixture f;
  const auto viewer = *TransportAddress::from_ip("192.0.2.40", 8000);
  f.agent.handle_stun(f.t0, viewer, f.request(true, f.agent.local_pwd()));
  f.drain();
  f.agent.handle_timeout(f.t0);
  auto check = f.drain();
  ASSERT_EQ(check.size(), 1u);
  // This reply at t0 is the last one for 40 s, so the 30 s of consent are counted from here.
  f.agent.handle_stun(f.t0, viewer, Fixture::success_for(check[0].bytes, viewer));
  ASSERT_EQ(f.agent.nominated(), viewer);
  // Throws away the changes made while connecting, so the loop below sees only what follows.
  f.states();

  // Consent checks every 4 to 6 s, none answered.
  std::vector<Instant> consent_sent;
  std::optional<Instant> lost_at;
  std::string last_check;
  for (auto t = f.t0; t <= f.t0 + 40s; t += 100ms) {
    f.agent.handle_timeout(t);
    for (auto& sent : f.drain()) {
      EXPECT_EQ(sent.destination, viewer);
      consent_sent.push_back(t);
      // Keeps the newest check, because the reply after the loop must carry its transaction id.
      last_check = sent.bytes;
    }
    for (auto s : f.states()) {
      EXPECT_EQ(s, IceState::kDisconnected);
      lost_at = t;
    }
  }
  ASSERT_TRUE(lost_at.has_value());
  EXPECT_GE(*lost_at - f.t0, 30s);
  // The loop looks every 100 ms, so the loss may be noticed slightly late; 200 ms leaves room for
  // that.
  EXPECT_LT(*lost_at - f.t0, 30s + 200ms);
  // Losing consent stops media but keeps the nomination, which is why a single reply can resume
  // sending without a new USE-CANDIDATE.
  EXPECT_FALSE(f.agent.media_destination().has_value());
  EXPECT_EQ(f.agent.nominated(), viewer);
  // Even at the longest spacing, about 6.1 s with the step added, six checks take 36.6 s and fit
  // into the 40 s. At that pace some fall after the loss, so checks have to go on while
  // disconnected.
  ASSERT_GE(consent_sent.size(), 6u);
  for (std::size_t i = 1; i < consent_sent.size(); ++i) {
    // The 100 ms of slack on both bounds is one loop step, the precision with which send times are
    // seen.
    EXPECT_GE(consent_sent[i] - consent_sent[i - 1], 4s - 100ms);
    EXPECT_LE(consent_sent[i] - consent_sent[i - 1], 6s + 100ms);
  }

  // A reply to the latest consent check restores the connection.
  f.agent.handle_stun(f.t0 + 40s, viewer, Fixture::success_for(last_check, viewer));
  EXPECT_EQ(f.states(), std::vector<IceState>{IceState::kConnected});
  EXPECT_EQ(f.agent.media_destination(), viewer);
}
