/*
 * Plays the viewer's end of a WebRTC session without sockets: input arrives through handle() and
 * tick(), and whatever should be sent waits in out_ until the caller drains poll_transmit(). The
 * text of offer() goes to the stack and its reply to set_answer(), which creates the DTLS session
 * and gives tick() addresses to check. The first matching STUN success fixes selected_ and starts
 * the handshake. The finished handshake yields srtp_, which opens incoming media for on_rtp() and
 * outgoing reports for send_nack().
 */
#include "tests/support/rtc_test_peer.hpp"

#include <fmt/core.h>

#include "core/base/random.hpp"
#include "core/live/webrtc/rtc_stack.hpp"
#include "core/live/webrtc/rtp_h264.hpp"
#include "core/live/webrtc/sdp.hpp"
#include "core/live/webrtc/wire_bytes.hpp"

namespace corvane::testing {

namespace webrtc = live::webrtc;
namespace stun = live::webrtc::stun;
using live::webrtc::read16;
using live::webrtc::read32;

RtcTestPeer::RtcTestPeer(TransportAddress self) : self_(self), ufrag_(random_token(4)), pwd_(random_token(12)) {
  // One identity serves the peer's whole life, because the certificate shown in the handshake has
  // to match the fingerprint that offer() announced.
  auto identity = webrtc::DtlsIdentity::generate();
  if (!identity) throw std::runtime_error(identity.error().text);
  identity_ = *identity;
}

std::string RtcTestPeer::offer(std::optional<std::string> fingerprint) const {
  std::string s;
  s += "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE v\r\n";
  s += "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\n";
  s += fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\n", ufrag_, pwd_);
  s += fmt::format("a=fingerprint:sha-256 {}\r\n", fingerprint.value_or(certificate_fingerprint()));
  s += "a=setup:actpass\r\na=mid:v\r\na=recvonly\r\na=rtcp-mux\r\n";
  s += "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=640028\r\n";
  s += "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=0;profile-level-id=42e01f\r\n";
  s += fmt::format("a=candidate:1 1 udp 2130706431 {} {} typ host\r\n", self_.ip_text(), self_.port);
  return s;
}

Status RtcTestPeer::set_answer(std::string_view sdp) {
  // An answer has the same SDP grammar as an offer, so the stack's offer parser reads it too.
  auto answer = webrtc::parse_offer(sdp);
  if (!answer) return std::unexpected(answer.error());
  for (const auto& m : answer->media) {
    // Port 0 marks a media section the answerer rejected, which carries nothing to connect to.
    if (m.port == 0) continue;
    if (!m.ice_ufrag || !m.ice_pwd || !m.fingerprint) return fail("answer lacks ICE or DTLS parameters");
    remote_ufrag_ = *m.ice_ufrag;
    remote_pwd_ = *m.ice_pwd;
    auto fp = webrtc::offer_fingerprint_sha256(*answer, m);
    if (!fp) return fail("answer fingerprint unreadable");
    remote_fingerprint_ = *fp;
    for (const auto& c : m.candidates) remote_.push_back(c.address);
  }
  if (remote_.empty()) return fail("answer has no candidates");
  auto dtls = webrtc::DtlsSession::create(identity_, webrtc::DtlsRole::kClient, remote_fingerprint_);
  if (!dtls) return std::unexpected(dtls.error());
  dtls_ = std::move(*dtls);
  return ok();
}

void RtcTestPeer::send_check(Instant, const TransportAddress& to) {
  stun::Message m;
  m.transaction_id = stun::new_transaction_id();
  // The receiver's ufrag comes first and the message is keyed with the receiver's password;
  // handle() expects the mirror image of both in incoming requests.
  m.add(stun::attr::kUsername, remote_ufrag_ + ":" + ufrag_);
  m.add_u32(stun::attr::kPriority, 1853824767u);
  m.add_u64(stun::attr::kIceControlling, 42);
  m.add(stun::attr::kUseCandidate, "");
  // Remembers where each check went, so that handle() accepts a success only from the address that
  // was asked.
  pending_[m.transaction_id] = to;
  out_.push_back(Transmit{to, stun::encode(m, remote_pwd_, true)});
}

void RtcTestPeer::tick(Instant now) {
  if (remote_.empty()) return;
  // Until a pair is selected, every remote candidate gets a fresh check at most once per 200 ms:
  // ticks at 0, 150 and 200 ms send at 0 and 200. After selection this side sends no more checks.
  if (!selected_ && (!next_check_ || now >= *next_check_)) {
    for (const auto& r : remote_) send_check(now, r);
    next_check_ = now + std::chrono::milliseconds(200);
  }
  if (dtls_ && selected_) {
    // Lets DTLS repeat lost handshake flights; without regular ticks one dropped datagram could
    // stall the handshake.
    dtls_->handle_timeout(now);
    while (auto d = dtls_->poll_transmit()) out_.push_back(Transmit{*selected_, std::move(*d)});
  }
}

void RtcTestPeer::handle(Instant now, const TransportAddress& from, std::string_view datagram) {
  const auto kind = webrtc::classify_datagram(datagram);
  if (!kind) return;
  if (*kind == webrtc::DatagramKind::kStun) {
    auto m = stun::parse(datagram);
    if (!m) return;
    if (m->message_class == stun::MessageClass::kRequest) {
      // With answer_checks off the request is dropped without any reply, so to the stack this peer
      // looks like one that has gone away.
      if (!answer_checks || m->username() != ufrag_ + ":" + remote_ufrag_ || !stun::integrity_matches(datagram, pwd_)) {
        return;
      }
      stun::Message reply;
      reply.message_class = stun::MessageClass::kSuccess;
      reply.transaction_id = m->transaction_id;
      reply.add_xor_address(from);
      out_.push_back(Transmit{from, stun::encode(reply, pwd_, true)});
      ++checks_answered_;
      return;
    }
    // A success is signed with the password that keyed the request, here the remote one.
    if (m->message_class != stun::MessageClass::kSuccess || !stun::integrity_matches(datagram, remote_pwd_)) return;
    auto it = pending_.find(m->transaction_id);
    if (it == pending_.end() || it->second != from) return;
    pending_.erase(it);
    // The first success wins; later ones only clear their pending entry.
    if (!selected_) {
      selected_ = from;
      if (auto started = dtls_->start(now); !started) return;
      while (auto d = dtls_->poll_transmit()) out_.push_back(Transmit{*selected_, std::move(*d)});
    }
    return;
  }
  if (!selected_ || from != *selected_) return;
  if (*kind == webrtc::DatagramKind::kDtls) {
    (void)dtls_->handle_datagram(now, datagram);
    while (auto d = dtls_->poll_transmit()) out_.push_back(Transmit{*selected_, std::move(*d)});
    // The keys exist only once the handshake is done, and the session is created once, since a new
    // one would lose its packet counters.
    if (dtls_->established() && !srtp_) {
      auto srtp = webrtc::SrtpSession::create(*dtls_->keys(), webrtc::DtlsRole::kClient);
      if (srtp) srtp_ = std::move(*srtp);
    }
    return;
  }
  if (!srtp_) return;
  const auto second = datagram.size() > 1 ? static_cast<std::uint8_t>(datagram[1]) : 0;
  // RTP and RTCP share the port and are told apart by the second byte. Payload type 96 gives 96,
  // or 224 with the marker bit, both outside 192 to 223, while a sender report gives 200.
  if (second >= 192 && second <= 223) {
    auto plain = srtp_->unprotect_rtcp(datagram);
    if (plain && plain->size() >= 8 && static_cast<std::uint8_t>((*plain)[1]) == 200) ++sender_reports_;
    return;
  }
  auto plain = srtp_->unprotect_rtp_for_tests(datagram);
  if (!plain) {
    ++bad_packets_;
    return;
  }
  on_rtp(*plain);
}

void RtcTestPeer::on_rtp(std::string_view p) {
  // Twelve bytes of fixed header plus at least one of payload, and version 2 in the top two bits.
  if (p.size() < 13 || (static_cast<std::uint8_t>(p[0]) >> 6) != 2) {
    ++bad_packets_;
    return;
  }
  const bool marker = (static_cast<std::uint8_t>(p[1]) & 0x80) != 0;
  const auto seq = read16(p, 2);
  const auto timestamp = read32(p, 4);
  media_ssrc_ = read32(p, 8);
  sequences_.push_back(seq);
  // The low four bits count contributing sources of four bytes each: a first byte of 0x82 gives 12
  // + 8 = 20.
  const std::size_t header = 12 + 4 * (static_cast<std::uint8_t>(p[0]) & 0x0f);
  if (p.size() <= header) {
    ++bad_packets_;
    return;
  }
  const auto payload = p.substr(header);
  if (current_timestamp_ && *current_timestamp_ != timestamp) {
    ++bad_packets_;  // a unit without its marker
    current_unit_.clear();
  }
  current_timestamp_ = timestamp;
  const auto type = static_cast<std::uint8_t>(payload[0]) & 0x1f;
  // The explicit length is needed, as a plain C string would end at the first zero byte.
  static const std::string kStart("\0\0\0\1", 4);
  if (type >= 1 && type <= 23) {
    current_unit_ += kStart;
    current_unit_ += payload;
  } else if (type == 28 && payload.size() > 2) {
    const auto fu = static_cast<std::uint8_t>(payload[1]);
    // The start fragment rebuilds the NAL header from the top three bits of the indicator and the
    // type in the FU header: 0x7c and 0x85 give 0x60 | 0x05 = 0x65.
    if (fu & 0x80) {
      current_unit_ += kStart;
      current_unit_.push_back(static_cast<char>((static_cast<std::uint8_t>(payload[0]) & 0xe0) | (fu & 0x1f)));
    }
    current_unit_ += payload.substr(2);
  } else {
    ++bad_packets_;
  }
  if (marker) {
    // Both vectors grow together, so a unit and its timestamp share an index.
    units_.push_back(std::move(current_unit_));
    unit_timestamps_.push_back(timestamp);
    current_unit_.clear();
    current_timestamp_.reset();
  }
}

Status RtcTestPeer::send_nack(const std::vector<std::uint16_t>& sequences) {
  if (!srtp_ || !selected_) return fail("not connected");
  // A compound packet starts with a report: an empty receiver report first.
  std::string rr = {static_cast<char>(0x80), static_cast<char>(201), 0, 1, 0, 0, 0, 7};
  // The 7 is this peer's own SSRC, the same as in the report. media_ssrc_ comes from the latest
  // RTP packet and is 0 before the first.
  auto packet = rr + webrtc::build_nack_for_tests(7, media_ssrc_, sequences);
  auto protected_packet = srtp_->protect_rtcp(packet);
  if (!protected_packet) return std::unexpected(protected_packet.error());
  out_.push_back(Transmit{*selected_, std::move(*protected_packet)});
  return ok();
}

std::optional<RtcTestPeer::Transmit> RtcTestPeer::poll_transmit() {
  if (out_.empty()) return std::nullopt;
  auto t = std::move(out_.front());
  out_.pop_front();
  return t;
}

}  // namespace corvane::testing
