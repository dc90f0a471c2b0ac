/*
 * Plays the controlled side of ICE for one peer: it answers the peer's STUN checks, sends its own,
 * and picks the pair the peer nominates. Pairs come from signalled candidates or from the source
 * of a valid request, and handle_timeout paces their checks and keeps consent on the selected pair
 * fresh. Nothing here touches a socket or a clock: the owner passes in datagrams and instants,
 * wakes at next_timeout, and drains the transmit and state queues by polling. No checks are sent
 * until the remote credentials are set.
 */
#include "core/live/webrtc/ice_agent.hpp"

#include <algorithm>

#include "core/base/random.hpp"

namespace corvane::live::webrtc {
namespace {

// Bounds the work a viewer can cause with candidates and checks from many addresses.
constexpr std::size_t kMaxPairs = 64;

constexpr char kIceChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// There are 64 characters and 256 is a multiple of 64, so the remainder favours none of them. Each
// character carries 6 random bits: 48 for the 8-character name, 144 for the 24-character password.
std::string ice_text(std::size_t size) {
  const auto bytes = random_bytes(size);
  std::string out;
  for (unsigned char b : bytes) out.push_back(kIceChars[b % 64]);
  return out;
}

// The ICE pair formula, which both ends compute alike. The smaller priority fills the upper 32
// bits, so a pair ranks by its weaker side first; for 5 and 3 the result is (3 << 32) + 10 + 1.
// Widening to 64 bits comes first because the shift would not fit in 32.
std::uint64_t pair_priority(std::uint32_t controlling, std::uint32_t controlled) {
  const std::uint64_t g = controlling;
  const std::uint64_t d = controlled;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

}  // namespace

IceAgent::IceAgent(IceTiming timing) : timing_(timing), local_ufrag_(ice_text(8)), local_pwd_(ice_text(24)) {
  random_fill(&tie_breaker_, sizeof tie_breaker_);
}

void IceAgent::set_remote_credentials(std::string ufrag, std::string pwd) {
  remote_ufrag_ = std::move(ufrag);
  remote_pwd_ = std::move(pwd);
}

bool IceAgent::add_local_candidate(const TransportAddress& address) {
  if (address.is_unspecified() || address.port == 0) return false;
  for (const auto& c : local_) {
    if (c.address == address) return false;
  }
  IceCandidate c;
  c.foundation = std::to_string(local_.size() + 1);
  c.component = 1;
  c.transport = "udp";
  // Type preference 126 for a host, then a local preference that falls by one per candidate, then
  // 256 minus component 1. The first candidate gets 2130706431 and the second 256 less, so earlier
  // addresses rank higher.
  c.priority = (126u << 24) | ((65535u - static_cast<std::uint32_t>(local_.size())) << 8) | 255u;
  c.address = address;
  c.type = "host";
  local_.push_back(c);
  return true;
}

std::uint32_t IceAgent::local_priority() const {
  // The fallback equals what the first candidate would get, so pairs formed before any local
  // candidate is added rank the same as later ones.
  return local_.empty() ? ((126u << 24) | (65535u << 8) | 255u) : local_.front().priority;
}

// The pointer leads into pairs_ and holds only until the next pair is appended.
IceAgent::Pair* IceAgent::find_pair(const TransportAddress& remote) {
  for (auto& p : pairs_) {
    if (p.remote == remote) return &p;
  }
  return nullptr;
}

IceAgent::Pair& IceAgent::pair_for(const TransportAddress& remote, std::uint32_t remote_priority) {
  if (auto* p = find_pair(remote)) return *p;
  Pair p;
  p.remote = remote;
  p.remote_priority = remote_priority;
  // The peer is the controlling side, so its priority is the first argument.
  p.priority = pair_priority(remote_priority, local_priority());
  // `selected_` is an index: keep order stable by appending.
  pairs_.push_back(p);
  return pairs_.back();
}

void IceAgent::add_remote_candidate(const IceCandidate& candidate) {
  if (candidate.component != 1 || candidate.transport != "udp") return;
  if (candidate.address.port == 0 || candidate.address.is_unspecified()) return;
  // A signalled candidate on this PC's loopback, a group or broadcast address or a link-local
  // neighbour is never checked: whoever writes the signalling would aim the hub's STUN there. A
  // viewer on this PC is still reached through its own checks (a peer-reflexive pair).
  if (!candidate.address.is_unicast_beyond_link()) return;
  if (find_pair(candidate.address) || pairs_.size() >= kMaxPairs) return;
  pair_for(candidate.address, candidate.priority);
  if (state_ == IceState::kNew) set_state(IceState::kChecking);
}

// A state equal to the current one is not queued, so the owner polls one entry per real change.
void IceAgent::set_state(IceState state) {
  if (state == state_) return;
  state_ = state;
  state_changes_.push_back(state);
}

std::string IceAgent::check_request(const stun::TransactionId& id) const {
  stun::Message m;
  m.message_class = stun::MessageClass::kRequest;
  m.transaction_id = id;
  // The receiver's name comes first, and the receiver's password keys the integrity.
  // handle_request expects the mirror image of this from the peer.
  m.add(stun::attr::kUsername, remote_ufrag_ + ":" + local_ufrag_);
  // A peer-reflexive priority for what the viewer may learn from this check.
  m.add_u32(stun::attr::kPriority, (110u << 24) | (local_priority() & 0x00ffffff));
  m.add_u64(stun::attr::kIceControlled, tie_breaker_);
  return stun::encode(m, remote_pwd_, true);
}

void IceAgent::send_check(Instant now, Pair& pair) {
  // A pair not in progress, including a failed one, starts over with a new transaction. A
  // retransmission keeps the transaction, so an answer to any earlier copy still counts, and
  // doubles the wait up to max_rto: 100, 200, 400 ms if first_rto were 100.
  if (pair.state != PairState::kInProgress) {
    pair.state = PairState::kInProgress;
    pair.sends = 0;
    pair.rto = timing_.first_rto;
    pair.transaction = stun::new_transaction_id();
  } else {
    pair.rto = std::min(pair.rto * 2, timing_.max_rto);
  }
  ++pair.sends;
  pair.next_send = now + pair.rto;
  transmits_.push_back(Transmit{pair.remote, check_request(pair.transaction)});
}

Instant IceAgent::next_consent_after(Instant now) const {
  const auto span = (timing_.consent_max - timing_.consent_min).count();
  // Adding one makes both ends of the range reachable. With limits of 4000 and 6000 ms the jitter
  // is 0 to 2000 ms; equal limits give none.
  const auto jitter = span > 0 ? static_cast<long long>(random_u32() % static_cast<std::uint32_t>(span + 1)) : 0;
  return now + timing_.consent_min + std::chrono::milliseconds(jitter);
}

// Needs a selected pair. Each request has a new transaction that replaces the last, so only an
// answer to the newest one renews consent.
void IceAgent::send_consent(Instant now) {
  consent_transaction_ = stun::new_transaction_id();
  consent_pending_ = true;
  next_consent_ = next_consent_after(now);
  transmits_.push_back(Transmit{pairs_[*selected_].remote, check_request(consent_transaction_)});
}

void IceAgent::select(Instant now, Pair& pair) {
  // `pair` must be an element of pairs_, since its index is taken from its address. The index
  // outlives a reallocation of the vector, which a pointer would not.
  selected_ = static_cast<std::size_t>(&pair - pairs_.data());
  last_consent_ = now;
  consent_lost_ = false;
  next_consent_ = next_consent_after(now);
  set_state(IceState::kConnected);
}

void IceAgent::handle_stun(Instant now, const TransportAddress& source, std::string_view datagram) {
  auto m = stun::parse(datagram);
  // ICE peers always add FINGERPRINT; without it the bytes after MESSAGE-INTEGRITY are unchecked.
  if (!m || m->method != stun::kBindingMethod || !m->has_fingerprint) return;
  if (m->message_class == stun::MessageClass::kRequest) {
    handle_request(now, source, datagram, *m);
  } else if (m->message_class == stun::MessageClass::kSuccess || m->message_class == stun::MessageClass::kError) {
    handle_response(now, source, datagram, *m);
  }
}

void IceAgent::handle_request(Instant now, const TransportAddress& source, std::string_view datagram,
                              const stun::Message& m) {
  // Unknown user or bad integrity: dropped without an answer.
  const auto user = m.username();
  // The colon is part of the prefix, so a longer name that merely begins with ours does not match.
  if (!user || !user->starts_with(local_ufrag_ + ":")) return;
  if (!m.has_integrity || !stun::integrity_matches(datagram, local_pwd_)) return;

  stun::Message reply;
  reply.transaction_id = m.transaction_id;
  if (m.ice_controlled()) {
    // Both sides claim the controlled role; this agent only plays that one.
    reply.message_class = stun::MessageClass::kError;
    reply.add_error_code(487, "Role Conflict");
    transmits_.push_back(Transmit{source, stun::encode(reply, local_pwd_, true)});
    return;
  }
  reply.message_class = stun::MessageClass::kSuccess;
  reply.add_xor_address(source);
  // The answer goes out before the pair limit is looked at, so a peer still gets its reply when
  // the table is full.
  transmits_.push_back(Transmit{source, stun::encode(reply, local_pwd_, true)});

  if (state_ == IceState::kNew) set_state(IceState::kChecking);
  if (!find_pair(source) && pairs_.size() >= kMaxPairs) return;
  auto& pair = pair_for(source, m.priority().value_or(0));
  // The flag stays set. A nomination that arrives before our own check has succeeded is carried
  // out later by handle_response.
  if (m.use_candidate()) pair.nominate_on_success = true;
  if (pair.state == PairState::kSucceeded) {
    // A repeated nomination of the pair already selected changes nothing; selecting it again would
    // restart the consent period.
    if (pair.nominate_on_success && (!selected_ || &pairs_[*selected_] != &pair)) select(now, pair);
    return;
  }
  // A request from a failed pair's address queues it again, giving it another chance. The search
  // keeps an address from being queued twice.
  if (pair.state != PairState::kInProgress &&
      std::find(triggered_.begin(), triggered_.end(), source) == triggered_.end()) {
    triggered_.push_back(source);
  }
}

void IceAgent::handle_response(Instant now, const TransportAddress& source, std::string_view datagram,
                               const stun::Message& m) {
  if (remote_pwd_.empty() || !m.has_integrity || !stun::integrity_matches(datagram, remote_pwd_)) return;
  const bool success = m.message_class == stun::MessageClass::kSuccess;
  // Consent answers are matched first, as their transaction belongs to no pair's check. An error
  // answer does not renew consent but does not end it either; the lifetime simply runs on.
  if (consent_pending_ && m.transaction_id == consent_transaction_ && selected_ &&
      pairs_[*selected_].remote == source) {
    consent_pending_ = false;
    if (!success) return;
    last_consent_ = now;
    if (consent_lost_) {
      consent_lost_ = false;
      set_state(IceState::kConnected);
    }
    return;
  }
  for (auto& pair : pairs_) {
    if (pair.state != PairState::kInProgress || pair.transaction != m.transaction_id) continue;
    // Checks are symmetric: a reply from elsewhere does not validate the pair.
    if (pair.remote != source) return;
    if (!success) {
      pair.state = PairState::kFailed;
      return;
    }
    pair.state = PairState::kSucceeded;
    if (pair.nominate_on_success && (!selected_ || &pairs_[*selected_] != &pair)) select(now, pair);
    return;
  }
}

void IceAgent::handle_timeout(Instant now) {
  if (remote_pwd_.empty()) return;
  // Retransmissions of checks in progress.
  for (auto& pair : pairs_) {
    if (pair.state != PairState::kInProgress || pair.next_send > now) continue;
    // The last copy also gets its full wait before the pair is given up.
    if (pair.sends >= timing_.max_sends) {
      pair.state = PairState::kFailed;
    } else {
      send_check(now, pair);
    }
  }
  // One new check per interval: triggered ones first, then the best waiting pair.
  if (!next_check_ || *next_check_ <= now) {
    Pair* next = nullptr;
    // An entry may be out of date by now: a pair that is in progress or has succeeded is dropped
    // from the queue and the next one tried.
    while (!triggered_.empty() && !next) {
      auto* p = find_pair(triggered_.front());
      triggered_.pop_front();
      if (p && p->state != PairState::kInProgress && p->state != PairState::kSucceeded) next = p;
    }
    if (!next) {
      for (auto& p : pairs_) {
        if (p.state == PairState::kWaiting && (!next || p.priority > next->priority)) next = &p;
      }
    }
    if (next) {
      send_check(now, *next);
      next_check_ = now + timing_.check_interval;
    } else {
      // With nothing left to start, the pacing is cleared so that the next new pair can be checked
      // at once.
      next_check_.reset();
    }
  }
  if (selected_) {
    if (!consent_lost_ && now - last_consent_ >= timing_.consent_lifetime) {
      consent_lost_ = true;
      set_state(IceState::kDisconnected);
    }
    // Requests go on after consent is lost, so a path that comes back returns the agent to
    // connected through handle_response.
    if (now >= next_consent_) send_consent(now);
  }
}

std::optional<Instant> IceAgent::next_timeout() const {
  if (remote_pwd_.empty()) return std::nullopt;
  std::optional<Instant> out;
  auto take = [&out](Instant t) {
    if (!out || t < *out) out = t;
  };
  const bool waiting = !triggered_.empty() || std::any_of(pairs_.begin(), pairs_.end(),
                                                          [](const Pair& p) { return p.state == PairState::kWaiting; });
  // No pacing time means a check is due now, and the minimum instant is earlier than any clock
  // reading.
  if (waiting) take(next_check_.value_or(Instant::min()));
  for (const auto& p : pairs_) {
    if (p.state == PairState::kInProgress) take(p.next_send);
  }
  if (selected_) {
    take(next_consent_);
    // Left out once consent is lost: that deadline would stay in the past and wake the owner
    // without end.
    if (!consent_lost_) take(last_consent_ + timing_.consent_lifetime);
  }
  return out;
}

std::optional<Transmit> IceAgent::poll_transmit() {
  if (transmits_.empty()) return std::nullopt;
  auto t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<IceState> IceAgent::poll_state_change() {
  if (state_changes_.empty()) return std::nullopt;
  const auto s = state_changes_.front();
  state_changes_.pop_front();
  return s;
}

// Keeps naming the selected address while consent is lost, unlike media_destination, which then
// returns nothing so that media stops.
std::optional<TransportAddress> IceAgent::nominated() const {
  if (!selected_) return std::nullopt;
  return pairs_[*selected_].remote;
}

// True for a pair in any state, waiting or failed included, so it does not show that the path
// works.
bool IceAgent::knows_remote(const TransportAddress& remote) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.remote == remote; });
}

std::optional<TransportAddress> IceAgent::media_destination() const {
  if (!selected_ || consent_lost_) return std::nullopt;
  return pairs_[*selected_].remote;
}

}  // namespace corvane::live::webrtc
