#pragma once
// The hub's ICE agent: always the controlled side (the viewer offers and controls), host candidates
// given by the caller, peer-reflexive candidates learnt from the viewer's checks, a check every
// 50 ms, triggered checks, nomination by USE-CANDIDATE, consent freshness on the selected pair.
// Sans-I/O: the owner feeds STUN datagrams and time-outs with the current instant and polls what
// to send. Lives on its owner's thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/live/webrtc/sdp.hpp"
#include "core/live/webrtc/stun.hpp"
#include "core/live/webrtc/transport_address.hpp"

namespace corvane::live::webrtc {

using Instant = std::chrono::steady_clock::time_point;

enum class IceState { kNew, kChecking, kConnected, kCompleted, kDisconnected, kFailed, kClosed };

struct Transmit {
  TransportAddress destination;
  std::string bytes;
};

struct IceTiming {
  std::chrono::milliseconds check_interval{50};
  std::chrono::milliseconds first_rto{250};
  std::chrono::milliseconds max_rto{1600};
  int max_sends = 7;
  std::chrono::milliseconds consent_min{4000};
  std::chrono::milliseconds consent_max{6000};
  std::chrono::milliseconds consent_lifetime{30000};
};

class IceAgent {
 public:
  explicit IceAgent(IceTiming timing = {});

  const std::string& local_ufrag() const { return local_ufrag_; }
  const std::string& local_pwd() const { return local_pwd_; }
  void set_remote_credentials(std::string ufrag, std::string pwd);

  // Adds a host candidate of the owner's socket; refused (false) for unspecified addresses and repeats.
  bool add_local_candidate(const TransportAddress& address);
  const std::vector<IceCandidate>& local_candidates() const { return local_; }
  // Adds a remote candidate (component 1 only; others are ignored).
  void add_remote_candidate(const IceCandidate& candidate);

  // A datagram the owner classified as STUN, from `source`.
  void handle_stun(Instant now, const TransportAddress& source, std::string_view datagram);
  void handle_timeout(Instant now);
  std::optional<Instant> next_timeout() const;

  std::optional<Transmit> poll_transmit();
  std::optional<IceState> poll_state_change();

  IceState state() const { return state_; }
  // The nominated pair's remote address (whatever its consent).
  std::optional<TransportAddress> nominated() const;
  // Whether `remote` is the far end of a candidate pair (signalled or peer-reflexive).
  bool knows_remote(const TransportAddress& remote) const;
  // Where media may go now: the nominated pair while its consent is fresh.
  std::optional<TransportAddress> media_destination() const;

 private:
  enum class PairState { kWaiting, kInProgress, kSucceeded, kFailed };
  struct Pair {
    TransportAddress remote;
    std::uint32_t remote_priority = 0;
    std::uint64_t priority = 0;
    PairState state = PairState::kWaiting;
    stun::TransactionId transaction{};
    Instant next_send{};
    std::chrono::milliseconds rto{};
    int sends = 0;
    bool nominate_on_success = false;
  };

  Pair& pair_for(const TransportAddress& remote, std::uint32_t remote_priority);
  Pair* find_pair(const TransportAddress& remote);
  void handle_request(Instant now, const TransportAddress& source, std::string_view datagram, const stun::Message& m);
  void handle_response(Instant now, const TransportAddress& source, std::string_view datagram, const stun::Message& m);
  void send_check(Instant now, Pair& pair);
  void send_consent(Instant now);
  void select(Instant now, Pair& pair);
  void set_state(IceState state);
  std::string check_request(const stun::TransactionId& id) const;
  std::uint32_t local_priority() const;
  Instant next_consent_after(Instant now) const;

  IceTiming timing_;
  std::string local_ufrag_;
  std::string local_pwd_;
  std::string remote_ufrag_;
  std::string remote_pwd_;
  std::uint64_t tie_breaker_ = 0;
  std::vector<IceCandidate> local_;
  std::vector<Pair> pairs_;
  std::deque<TransportAddress> triggered_;
  std::optional<Instant> next_check_;
  std::optional<std::size_t> selected_;
  stun::TransactionId consent_transaction_{};
  bool consent_pending_ = false;
  Instant next_consent_{};
  Instant last_consent_{};
  bool consent_lost_ = false;
  IceState state_ = IceState::kNew;
  std::deque<Transmit> transmits_;
  std::deque<IceState> state_changes_;
};

}  // namespace corvane::live::webrtc
