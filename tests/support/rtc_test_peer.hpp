#pragma once
// A viewer for the hub's WebRTC stack, driven like the stack itself (datagrams and instants in,
// datagrams out): ICE controlling agent that nominates with USE-CANDIDATE, DTLS client, SRTP
// unprotection and H.264 FU-A reassembly into Annex B access units. Single-threaded.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/live/webrtc/dtls_srtp.hpp"
#include "core/live/webrtc/ice_agent.hpp"
#include "core/live/webrtc/stun.hpp"
#include "core/live/webrtc/transport_address.hpp"

namespace corvane::testing {

class RtcTestPeer {
 public:
  using Instant = live::webrtc::Instant;
  using TransportAddress = live::webrtc::TransportAddress;
  using Transmit = live::webrtc::Transmit;

  explicit RtcTestPeer(TransportAddress self);

  // A recvonly H.264 (mode 1) offer with this peer's credentials, one host candidate and the
  // fingerprint of its certificate, or `fingerprint` ("AB:CD:...") instead.
  std::string offer(std::optional<std::string> fingerprint = std::nullopt) const;
  const std::string& certificate_fingerprint() const { return identity_->fingerprint_sha256(); }
  Status set_answer(std::string_view sdp);

  void handle(Instant now, const TransportAddress& from, std::string_view datagram);
  void tick(Instant now);
  std::optional<Transmit> poll_transmit();

  // Sends a Generic NACK for `sequences` over SRTCP.
  Status send_nack(const std::vector<std::uint16_t>& sequences);

  // Whether the stack's checks (consent included) are answered.
  bool answer_checks = true;

  const TransportAddress& self() const { return self_; }
  std::optional<TransportAddress> selected() const { return selected_; }
  live::webrtc::DtlsSession* dtls() const { return dtls_.get(); }
  bool media_ready() const { return srtp_ != nullptr; }
  const std::vector<std::string>& access_units() const { return units_; }
  const std::vector<std::uint32_t>& timestamps() const { return unit_timestamps_; }
  const std::vector<std::uint16_t>& rtp_sequences() const { return sequences_; }
  int sender_reports() const { return sender_reports_; }
  int stack_checks_answered() const { return checks_answered_; }
  std::uint32_t media_ssrc() const { return media_ssrc_; }
  // RTP packets that failed to unprotect or parse.
  int bad_packets() const { return bad_packets_; }

 private:
  void on_rtp(std::string_view plain);
  void send_check(Instant now, const TransportAddress& to);

  TransportAddress self_;
  std::shared_ptr<const live::webrtc::DtlsIdentity> identity_;
  std::string ufrag_;
  std::string pwd_;
  std::string remote_ufrag_;
  std::string remote_pwd_;
  std::string remote_fingerprint_;
  std::vector<TransportAddress> remote_;
  std::map<live::webrtc::stun::TransactionId, TransportAddress> pending_;
  std::optional<Instant> next_check_;
  std::optional<TransportAddress> selected_;
  std::unique_ptr<live::webrtc::DtlsSession> dtls_;
  std::unique_ptr<live::webrtc::SrtpSession> srtp_;
  std::deque<Transmit> out_;
  std::string current_unit_;
  std::optional<std::uint32_t> current_timestamp_;
  std::vector<std::string> units_;
  std::vector<std::uint32_t> unit_timestamps_;
  std::vector<std::uint16_t> sequences_;
  std::uint32_t media_ssrc_ = 0;
  int sender_reports_ = 0;
  int checks_answered_ = 0;
  int bad_packets_ = 0;
};

}  // namespace corvane::testing
