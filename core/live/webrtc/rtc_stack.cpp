/*
 * Carries one H.264 track to a viewer by feeding STUN, DTLS and RTCP datagrams to the ICE, DTLS
 * and SRTP layers and collecting what they produce in two queues, out_ for datagrams and events_
 * for events. accept_offer() sets up the DTLS session and the packetizer, and MediaWriter::write()
 * works once SRTP keys exist and ICE has given a media destination. From then on a frame passes
 * through the packetizer, SRTP and a history kept for retransmission into out_. The owner drains
 * everything through poll_output(), which names the next tick only when both queues are empty.
 * Local candidates belong before accept_offer(), since the answer lists those known at that
 * moment.
 */
#include "core/live/webrtc/rtc_stack.hpp"

#include <algorithm>

#include "core/base/random.hpp"
#include "core/live/webrtc/dtls_srtp.hpp"
#include "core/live/webrtc/rtp_h264.hpp"
#include "core/live/webrtc/stun.hpp"

namespace corvane::live::webrtc {
namespace {

constexpr std::size_t kHistoryPackets = 512;
constexpr std::size_t kMaxRetransmitsPerReport = 128;
// Checked for retransmissions only; fresh media, DTLS and ICE datagrams are queued whatever the
// length.
constexpr std::size_t kMaxQueuedTransmits = 1024;
constexpr std::size_t kPendingDtls = 8;
constexpr std::chrono::milliseconds kReportInterval{1000};
constexpr std::chrono::milliseconds kIdleTick{1000};
// Seconds from 1900 (NTP) to 1970 (Unix).
constexpr std::uint64_t kNtpUnixOffset = 2208988800ULL;

// Builds NTP's 32.32 fixed-point form: whole seconds in the high half, the fraction in the low
// half. Half a second, 500000 us, becomes (500000 << 32) / 1000000 = 0x80000000. The remainder is
// below 2^20, so the shift fits in 64 bits. Expects a time not before 1970.
std::uint64_t ntp_time(std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const auto seconds = static_cast<std::uint64_t>(us / 1000000) + kNtpUnixOffset;
  const auto fraction = (static_cast<std::uint64_t>(us % 1000000) << 32) / 1000000;
  return (seconds << 32) | fraction;
}

}  // namespace

// RTP and RTCP both carry version 2 in the top two bits, so both start with 128..191 and come out
// as kRtp; handle_input() separates them by the second byte. Bytes in the gaps, such as 4..19, and
// an empty datagram give nullopt.
std::optional<DatagramKind> classify_datagram(std::string_view contents) {
  if (contents.empty()) return std::nullopt;
  const auto b = static_cast<std::uint8_t>(contents[0]);
  if (b <= 3) return DatagramKind::kStun;
  if (b >= 20 && b <= 63) return DatagramKind::kDtls;
  if (b >= 128 && b <= 191) return DatagramKind::kRtp;
  return std::nullopt;
}

// Defined here because the unique_ptr members point to types the header only forward-declares;
// destroying them needs the full definitions.
RtcStack::~RtcStack() = default;

Result<std::unique_ptr<RtcStack>> RtcStack::create(RtcConfig config, Instant now) {
  if (!config.identity) {
    auto identity = DtlsIdentity::generate();
    if (!identity) return std::unexpected(identity.error());
    config.identity = *identity;
  }
  std::unique_ptr<RtcStack> s(new RtcStack());
  // Must come before config is moved from on the next line.
  s->ice_ = IceAgent(config.ice);
  s->config_ = std::move(config);
  // Pairs with config_.wall_at_build: reports turn an instant into wall time by its distance from
  // this one.
  s->built_at_ = now;
  s->now_ = now;
  return s;
}

const std::string& RtcStack::certificate_fingerprint() const { return config_.identity->fingerprint_sha256(); }

bool RtcStack::knows_remote(const TransportAddress& remote) const { return ice_.knows_remote(remote); }

Status RtcStack::add_local_candidate(const TransportAddress& address, std::string_view protocol) {
  if (protocol != "udp") return fail("only udp candidates are supported");
  if (!ice_.add_local_candidate(address)) return fail("local candidate refused");
  return ok();
}

// Every check, and the creation of the DTLS session, comes before the first change to the stack,
// so a refused offer leaves it able to accept another. Once one is accepted, any further offer
// fails.
Result<RtcAnswer> RtcStack::accept_offer(const SdpOffer& offer) {
  if (accepted_) return fail("an offer has already been accepted");
  if (!config_.h264) return fail("no video codec enabled");
  const auto index = pick_video_section(offer);
  if (!index) return fail("offer has no video section that can receive H.264 in packetization mode 1");
  const auto& video = offer.media[*index];
  if (video.mid.empty()) return fail("offer's video section has no mid");
  // ICE values in the video section win over the session-wide ones; the latter are used only where
  // the section has none.
  const auto ufrag = video.ice_ufrag ? video.ice_ufrag : offer.ice_ufrag;
  const auto pwd = video.ice_pwd ? video.ice_pwd : offer.ice_pwd;
  if (!ufrag || !pwd || ufrag->empty() || pwd->empty()) return fail("offer has no ICE credentials");
  auto fingerprint = offer_fingerprint_sha256(offer, video);
  if (!fingerprint) return fail("offer has no sha-256 certificate fingerprint");
  const auto setup = video.setup ? video.setup : offer.setup;
  // This side is only ever the DTLS server, so the viewer must be able to open the handshake. A
  // missing setup attribute is accepted; "passive" is refused.
  if (setup && *setup != "actpass" && *setup != "active") return fail("offer asks this side to open DTLS");

  auto dtls = DtlsSession::create(config_.identity, DtlsRole::kServer, std::move(*fingerprint));
  if (!dtls) return std::unexpected(dtls.error());
  dtls_ = std::move(*dtls);
  ice_.set_remote_credentials(*ufrag, *pwd);
  // Candidates are taken from all media sections of the offer, not just the chosen video one.
  for (const auto& m : offer.media) {
    for (const auto& c : m.candidates) ice_.add_remote_candidate(c);
  }
  mid_ = video.mid;
  payloads_ = h264_mode1_payloads(video);
  ssrc_ = random_u32();
  std::uint16_t first_sequence = 0;
  random_fill(&first_sequence, sizeof first_sequence);
  // Start low enough that the sequence does not wrap in the first packets (a common decoder quirk).
  first_sequence &= 0x7fff;
  packetizer_ = std::make_unique<H264Packetizer>(ssrc_, first_sequence);
  cname_ = random_token(8);
  accepted_ = true;

  AnswerParams params;
  params.video_index = *index;
  params.payloads = payloads_;
  params.ice_ufrag = ice_.local_ufrag();
  params.ice_pwd = ice_.local_pwd();
  params.fingerprint_sha256 = certificate_fingerprint();
  params.ssrc = ssrc_;
  params.cname = cname_;
  params.stream_id = random_token(8);
  params.track_id = random_token(8);
  random_fill(&params.session_id, sizeof params.session_id);
  // Clears the top bit so that the id also fits a signed 64-bit integer.
  params.session_id &= 0x7fffffffffffffffULL;
  params.candidates = ice_.local_candidates();
  // Gives the owner the mid that writer() will accept.
  events_.push_back(RtcEvent{RtcEvent::Kind::kMediaAdded, IceState::kNew, mid_});
  take_ice_output();
  return RtcAnswer{render_answer(offer, params)};
}

// Reports a candidate for another component as a failure, where the agent itself would ignore it
// silently.
Status RtcStack::add_remote_candidate(const IceCandidate& candidate) {
  if (candidate.component != 1) return fail("only component 1 is used (rtcp-mux)");
  ice_.add_remote_candidate(candidate);
  take_ice_output();
  return ok();
}

// The first error wins. failed_ stays set for good, while error_ is emptied when poll_output()
// hands it over.
void RtcStack::set_error(std::string text) {
  if (failed_) return;
  failed_ = true;
  error_ = Error{std::move(text)};
}

// Has to follow each call that may make the agent queue something, or its checks and state changes
// would wait for the next input or tick.
void RtcStack::take_ice_output() {
  while (auto t = ice_.poll_transmit()) out_.push_back(std::move(*t));
  while (auto s = ice_.poll_state_change()) events_.push_back(RtcEvent{RtcEvent::Kind::kIceStateChanged, *s, {}});
}

// Callers pass only datagrams that came from the nominated address. Does nothing before an offer
// is accepted or after a failure.
void RtcStack::feed_dtls(Instant now, std::string_view datagram) {
  if (!dtls_ || failed_) return;
  auto status = dtls_->handle_datagram(now, datagram);
  const auto to = ice_.nominated();
  // Drained before the status is examined, so whatever DTLS produced for a failing datagram is
  // still queued. Without a nominated address the output is discarded.
  while (auto d = dtls_->poll_transmit()) {
    if (to) out_.push_back(Transmit{*to, std::move(*d)});
  }
  if (!status) {
    set_error(status.error().text);
    return;
  }
  // Runs once, when the handshake completes; the role matches the one given to the DTLS session in
  // accept_offer().
  if (dtls_->established() && !srtp_) {
    auto srtp = SrtpSession::create(*dtls_->keys(), DtlsRole::kServer);
    if (!srtp) {
      set_error(srtp.error().text);
      return;
    }
    srtp_ = std::move(*srtp);
  }
  // Needs both SRTP keys and a media destination, which can arrive in either order; handle_input()
  // repeats the test for the case where ICE comes last. connected_ is never reset, so the event is
  // sent once.
  if (srtp_ && !connected_ && ice_.media_destination()) {
    connected_ = true;
    events_.push_back(RtcEvent{RtcEvent::Kind::kConnected, IceState::kConnected, {}});
  }
}

// Replays held datagrams in arrival order once a pair is nominated. Those from any other address
// are dropped, and the queue ends up empty.
void RtcStack::release_pending_dtls(Instant now) {
  const auto nominated = ice_.nominated();
  if (!nominated) return;
  while (!pending_dtls_.empty()) {
    auto [from, bytes] = std::move(pending_dtls_.front());
    pending_dtls_.pop_front();
    if (from == *nominated) feed_dtls(now, bytes);
  }
}

// Returns ok even when the stack has failed; errors reach the owner through poll_output().
Status RtcStack::handle_input(const RtcTick& tick) {
  on_time(tick.now);
  return ok();
}

void RtcStack::on_time(Instant now) {
  // Time never runs backwards here: an instant older than one already seen leaves now_ unchanged.
  now_ = std::max(now_, now);
  if (failed_) return;
  // ICE goes first because DTLS output and reports below are addressed by its current nomination
  // and consent.
  ice_.handle_timeout(now_);
  take_ice_output();
  release_pending_dtls(now_);
  if (dtls_) {
    dtls_->handle_timeout(now_);
    const auto to = ice_.nominated();
    while (auto d = dtls_->poll_transmit()) {
      if (to) out_.push_back(Transmit{*to, std::move(*d)});
    }
  }
  maybe_send_report(now_);
}

// Fails only for a failed stack or an unknown kind of datagram. One that is dropped later, for
// instance DTLS from an unexpected source, still returns ok.
Status RtcStack::handle_input(const RtcReceive& r) {
  now_ = std::max(now_, r.now);
  if (failed_) return fail("stack has failed");
  const auto kind = classify_datagram(r.contents);
  if (!kind) return fail("datagram not recognised");
  switch (*kind) {
    case DatagramKind::kStun:
      ice_.handle_stun(now_, r.source, r.contents);
      take_ice_output();
      // This STUN message may have nominated the pair that held DTLS datagrams are waiting for.
      release_pending_dtls(now_);
      break;
    case DatagramKind::kDtls: {
      const auto nominated = ice_.nominated();
      if (nominated && *nominated == r.source) {
        feed_dtls(now_, r.contents);
      } else if (!dtls_ || !dtls_->established()) {
        // The viewer may start DTLS before its nomination reaches this side.
        if (pending_dtls_.size() == kPendingDtls) pending_dtls_.pop_front();
        // Copied because contents is only a view of the caller's buffer. With eight already held,
        // a ninth pushes out the oldest.
        pending_dtls_.emplace_back(r.source, std::string(r.contents));
      }
      break;
    }
    case DatagramKind::kRtp: {
      // A one-byte datagram yields 0 and is ignored. A receiver report (201) passes the test
      // below, while RTP of payload type 96 with its marker bit set gives 224 and does not.
      const auto second = r.contents.size() > 1 ? static_cast<std::uint8_t>(r.contents[1]) : 0;
      // RTCP packet types 192..223 (RFC 5761); the viewer's own RTP is not used.
      if (second >= 192 && second <= 223 && srtp_ && ice_.nominated() == r.source) handle_rtcp(r.contents);
      break;
    }
  }
  if (!connected_ && srtp_ && ice_.media_destination()) {
    connected_ = true;
    events_.push_back(RtcEvent{RtcEvent::Kind::kConnected, IceState::kConnected, {}});
  }
  return ok();
}

// Requires srtp_. Packets that fail to decrypt or parse are counted in rtcp_dropped and otherwise
// ignored.
void RtcStack::handle_rtcp(std::string_view packet) {
  auto plain = srtp_->unprotect_rtcp(packet);
  if (!plain) {
    ++counters_.rtcp_dropped;
    return;
  }
  auto feedback = parse_rtcp_compound(*plain, ssrc_);
  if (!feedback) {
    ++counters_.rtcp_dropped;
    return;
  }
  const auto to = ice_.media_destination();
  if (!to) return;
  // A viewer's feedback must not make the hub send more than it holds: each sequence once per
  // report, at most kMaxRetransmitsPerReport of them, and nothing while the queue is already long.
  std::vector<std::uint16_t> wanted;
  for (const auto seq : feedback->nacked) {
    if (wanted.size() >= kMaxRetransmitsPerReport) break;
    if (std::find(wanted.begin(), wanted.end(), seq) == wanted.end()) wanted.push_back(seq);
  }
  for (const auto seq : wanted) {
    if (out_.size() >= kMaxQueuedTransmits) break;
    for (const auto& [s, bytes] : history_) {
      if (s == seq) {
        // Resends the stored bytes, which are already encrypted, so SRTP is not run again and the
        // sender report totals do not grow. History is far shorter than the 65536 sequence
        // numbers, so a number matches at most one entry; one that has left it is skipped.
        out_.push_back(Transmit{*to, bytes});
        ++counters_.retransmitted;
        break;
      }
    }
  }
}

void RtcStack::maybe_send_report(Instant now) {
  if (!srtp_ || !last_write_ || !next_report_ || now < *next_report_) return;
  // Moved on before the destination is checked, so a report due while consent is lost is skipped,
  // not retried at every tick.
  next_report_ = now + kReportInterval;
  const auto to = ice_.media_destination();
  if (!to) return;
  const auto wall =
      config_.wall_at_build + std::chrono::duration_cast<std::chrono::system_clock::duration>(now - built_at_);
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - *last_write_).count();
  // Extends the last frame's timestamp to the present at 90 kHz: 20 ms is 20000 us and adds 1800.
  // If the frame's instant lies ahead of now, the negative step wraps and subtracts instead.
  const auto rtp_time = last_media_time_ + static_cast<std::uint32_t>(since * 90 / 1000);
  auto report = build_sender_report(ssrc_, ntp_time(wall), rtp_time, packets_sent_, octets_sent_, cname_);
  if (auto protected_report = srtp_->protect_rtcp(report)) out_.push_back(Transmit{*to, std::move(*protected_report)});
}

// Order matters: error, then events, then datagrams, then the timeout. Call it until it returns
// RtcTimeout, as only then is nothing left to send.
Result<RtcOutput> RtcStack::poll_output() {
  if (error_) {
    auto e = std::move(*error_);
    error_.reset();
    return std::unexpected(std::move(e));
  }
  if (!events_.empty()) {
    auto e = std::move(events_.front());
    events_.pop_front();
    return RtcOutput{std::move(e)};
  }
  if (!out_.empty()) {
    auto t = std::move(out_.front());
    out_.pop_front();
    return RtcOutput{std::move(t)};
  }
  Instant at = now_ + kIdleTick;
  if (!failed_) {
    if (auto t = ice_.next_timeout()) at = std::min(at, *t);
    if (dtls_) {
      if (auto t = dtls_->next_timeout()) at = std::min(at, *t);
    }
    // Same conditions as maybe_send_report(), so no tick is requested for a report that could not
    // be sent.
    if (next_report_ && srtp_ && last_write_) at = std::min(at, *next_report_);
  }
  // An overdue deadline becomes now_, never an instant in the past.
  return RtcOutput{RtcTimeout{std::max(at, now_)}};
}

std::optional<MediaWriter> RtcStack::writer(std::string_view mid) {
  if (!accepted_ || mid != mid_) return std::nullopt;
  return MediaWriter(this);
}

// Expects a packet with the plain 12-byte header the packetizer writes; the sequence number is
// bytes 2 and 3, high byte first.
void RtcStack::send_media(std::string packet, const TransportAddress& to) {
  const auto seq =
      static_cast<std::uint16_t>((static_cast<std::uint8_t>(packet[2]) << 8) | static_cast<std::uint8_t>(packet[3]));
  const auto payload = packet.size() - 12;
  auto protected_packet = srtp_->protect_rtp(packet);
  // Nothing is counted or stored, but the sequence number is already spent, so the viewer sees a
  // gap.
  if (!protected_packet) return;
  ++packets_sent_;
  octets_sent_ += static_cast<std::uint32_t>(payload);
  ++counters_.rtp_packets;
  counters_.rtp_payload_octets += payload;
  if (history_.size() == kHistoryPackets) history_.pop_front();
  // Copies the packet into history before the next line moves it into the send queue.
  history_.emplace_back(seq, *protected_packet);
  out_.push_back(Transmit{to, std::move(*protected_packet)});
}

std::vector<PayloadParams> MediaWriter::payload_params() const {
  std::vector<PayloadParams> out;
  for (const auto& p : stack_->payloads_) out.push_back(PayloadParams{p.codec, p.payload_type});
  return out;
}

std::vector<int> MediaWriter::payload_types() const {
  std::vector<int> out;
  for (const auto& p : stack_->payloads_) out.push_back(p.payload_type);
  return out;
}

Status MediaWriter::write(int payload_type, Instant wall, std::uint32_t media_time, std::string_view access_unit) {
  auto& s = *stack_;
  if (s.failed_) return fail("stack has failed");
  if (!s.connected_ || !s.srtp_) return fail("not connected");
  if (std::none_of(s.payloads_.begin(), s.payloads_.end(),
                   [payload_type](const SdpPayload& p) { return p.payload_type == payload_type; })) {
    return fail("payload type not negotiated");
  }
  if (access_unit.empty()) return fail("empty access unit");
  // Recorded even if consent turns out to be lost, so later reports extrapolate from the newest
  // frame.
  s.last_write_ = wall;
  s.last_media_time_ = media_time;
  // Makes the first report due at once.
  if (!s.next_report_) s.next_report_ = s.now_;
  const auto to = s.ice_.media_destination();
  // While consent is lost media stops; the unit is taken so the caller's clock runs on.
  if (!to) return ok();
  std::vector<std::string> packets;
  s.packetizer_->packetize(static_cast<std::uint8_t>(payload_type), media_time, access_unit, packets);
  for (auto& p : packets) s.send_media(std::move(p), *to);
  // Comes after the packets so that the report's totals include this frame.
  s.maybe_send_report(s.now_);
  return ok();
}

}  // namespace corvane::live::webrtc
