// The whole stack against the test viewer over fed datagrams and a driven clock: answer, ICE,
// DTLS, SRTP and H.264 packets; access units arrive intact, a lost DTLS flight comes again at the
// caller's time-out, DTLS is taken from the nominated pair only, NACKs are answered from the last
// 512 packets, media stops while the viewer's consent is lost, and a certificate that does not
// match the offer ends in a stack error with no RTP sent.
#include <functional>

#include <gtest/gtest.h>

#include "core/base/random.hpp"
#include "core/live/webrtc/dtls_srtp.hpp"
#include "core/live/webrtc/rtc_stack.hpp"
#include "core/live/webrtc/wire_bytes.hpp"
#include "tests/support/rtc_test_peer.hpp"

using namespace corvane::live::webrtc;
using corvane::testing::RtcTestPeer;
using namespace std::chrono_literals;

namespace {

const auto kStackAddress = *TransportAddress::from_ip("127.0.0.1", 40000);
const auto kPeerAddress = *TransportAddress::from_ip("127.0.0.1", 50000);

bool is_rtp_or_rtcp(const std::string& bytes) { return classify_datagram(bytes) == DatagramKind::kRtp; }

// RTP proper: RTCP packet types are 192..223 (an RTP second byte there would need payload type 64..95).
bool is_rtp(const std::string& bytes) {
  if (!is_rtp_or_rtcp(bytes) || bytes.size() < 12) return false;
  const auto second = static_cast<std::uint8_t>(bytes[1]);
  return second < 192 || second > 223;
}

std::size_t rtp_count(const std::vector<std::pair<Instant, std::string>>& sent, std::size_t from) {
  std::size_t n = 0;
  for (std::size_t i = from; i < sent.size(); ++i) n += is_rtp_or_rtcp(sent[i].second) ? 1 : 0;
  return n;
}

struct Harness {
  std::unique_ptr<RtcStack> stack;
  RtcTestPeer peer{kPeerAddress};
  Instant now = Instant{} + 500s;
  std::vector<RtcEvent> events;
  std::optional<corvane::Error> stack_error;
  // Datagrams from the stack, with the instant they left.
  std::vector<std::pair<Instant, std::string>> sent;
  // Returns true to drop a datagram from the stack.
  std::function<bool(const std::string&)> drop_from_stack = [](const std::string&) { return false; };

  explicit Harness(std::optional<std::string> offer_fingerprint = std::nullopt) {
    stack = std::move(*RtcStack::create(RtcConfig::defaults().enable_h264(), now));
    EXPECT_TRUE(stack->add_local_candidate(kStackAddress, "udp").has_value());
    EXPECT_FALSE(stack->add_local_candidate(*TransportAddress::from_ip("0.0.0.0", 40000), "udp").has_value());
    EXPECT_FALSE(stack->add_local_candidate(kStackAddress, "tcp").has_value());
    auto offer = parse_offer(peer.offer(offer_fingerprint));
    EXPECT_TRUE(offer.has_value());
    auto answer = stack->accept_offer(*offer);
    EXPECT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_TRUE(peer.set_answer(answer->to_sdp()).has_value());
  }

  // Takes everything the stack has to give now; its datagrams are stamped with the current instant.
  void drain_stack() {
    for (;;) {
      auto out = stack->poll_output();
      if (!out) {
        stack_error = out.error();
        continue;
      }
      if (auto* t = std::get_if<Transmit>(&*out)) {
        EXPECT_EQ(t->destination, kPeerAddress);
        sent.emplace_back(now, t->bytes);
        if (!drop_from_stack(t->bytes)) peer.handle(now, kStackAddress, t->bytes);
        continue;
      }
      if (auto* e = std::get_if<RtcEvent>(&*out)) {
        events.push_back(*e);
        continue;
      }
      break;
    }
  }

  void step(std::chrono::milliseconds dt = 10ms) {
    drain_stack();
    while (auto t = peer.poll_transmit()) {
      EXPECT_EQ(t->destination, kStackAddress);
      (void)stack->handle_input(RtcReceive{now, kPeerAddress, kStackAddress, t->bytes});
      drain_stack();
    }
    now += dt;
    (void)stack->handle_input(RtcTick{now});
    drain_stack();
    peer.tick(now);
  }

  bool connected() const {
    return std::any_of(events.begin(), events.end(),
                       [](const RtcEvent& e) { return e.kind == RtcEvent::Kind::kConnected; });
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = now + limit;
    while (!done() && now < end && !stack_error) step();
    return done();
  }
};

// An access unit as an encoder writes it: delimiter, SPS, PPS, a large IDR slice.
std::string idr_unit(std::size_t slice_size) {
  const std::string start("\0\0\0\1", 4);
  auto slice = corvane::random_bytes(slice_size);
  slice[0] = '\x65';
  // No start code inside the slice (an encoder's emulation prevention guarantees it).
  for (std::size_t i = 2; i < slice.size(); ++i) {
    if (slice[i] == 0 || slice[i] == 1) slice[i] = 2;
  }
  return start + std::string("\x09\x10", 2) + start + std::string("\x67\x64\x00\x1f\xac\xd9", 6) + start +
         std::string("\x68\xeb\xe3\xcb", 4) + std::string("\0\0\1", 3) + slice;
}

std::string without_delimiter(const std::string& unit) {
  // What reassembly yields: every unit behind a 4-byte start code, the delimiter left out.
  const std::string start("\0\0\0\1", 4);
  std::string out;
  std::size_t at = unit.find(std::string("\x67", 1));
  out = start + unit.substr(at, 6) + start + unit.substr(at + 6 + 4, 4) + start + unit.substr(at + 6 + 4 + 4 + 3);
  return out;
}

}  // namespace

TEST(RtcStack, ConnectsAndDeliversAccessUnitsIntact) {
  Harness h;
  auto writer = h.stack->writer("v");
  ASSERT_TRUE(writer.has_value());
  EXPECT_FALSE(h.stack->writer("other").has_value());
  const auto params = writer->payload_params();
  ASSERT_EQ(params.size(), 1u) << "the mode 0 payload is not taken";
  EXPECT_EQ(params[0].codec, "H264");
  EXPECT_EQ(params[0].payload_type, 96);
  EXPECT_EQ(writer->payload_types(), std::vector<int>{96});
  EXPECT_EQ(writer->write(96, h.now, 0, idr_unit(100)).error().text, "not connected");

  ASSERT_TRUE(h.run_until([&] { return h.connected(); })) << (h.stack_error ? h.stack_error->text : "");
  ASSERT_FALSE(h.events.empty());
  EXPECT_EQ(h.events.front().kind, RtcEvent::Kind::kMediaAdded);
  EXPECT_EQ(h.events.front().mid, "v");
  std::vector<IceState> states;
  for (const auto& e : h.events) {
    if (e.kind == RtcEvent::Kind::kIceStateChanged) states.push_back(e.ice_state);
  }
  EXPECT_EQ(states, (std::vector<IceState>{IceState::kChecking, IceState::kConnected}));
  h.run_until([&] { return h.peer.media_ready(); });
  ASSERT_TRUE(h.peer.media_ready());

  EXPECT_EQ(writer->write(97, h.now, 0, idr_unit(100)).error().text, "payload type not negotiated");
  const auto first = idr_unit(20000);
  const auto second = std::string("\0\0\0\1\x41\x9a", 6) + std::string(300, '\x07');
  ASSERT_TRUE(writer->write(96, h.now, 3000, first).has_value());
  h.step();
  ASSERT_TRUE(writer->write(96, h.now, 6000, second).has_value());
  h.run_until([&] { return h.peer.access_units().size() >= 2; });
  ASSERT_EQ(h.peer.access_units().size(), 2u);
  EXPECT_EQ(h.peer.access_units()[0], without_delimiter(first));
  EXPECT_EQ(h.peer.access_units()[1], second);
  EXPECT_EQ(h.peer.timestamps(), (std::vector<std::uint32_t>{3000, 6000}));
  EXPECT_EQ(h.peer.bad_packets(), 0);
  EXPECT_EQ(h.peer.media_ssrc(), h.stack->ssrc());
  // No packet is larger than the payload limit allows, and sequence numbers run on by one.
  const auto& seqs = h.peer.rtp_sequences();
  for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(static_cast<std::uint16_t>(seqs[i - 1] + 1), seqs[i]);
  for (const auto& [at, bytes] : h.sent) {
    if (is_rtp_or_rtcp(bytes)) EXPECT_LE(bytes.size(), 1100u + 12u + 2u + 10u);
  }
  // Sender reports about once a second.
  h.run_until([&] { return h.peer.sender_reports() >= 2; }, 3s);
  EXPECT_GE(h.peer.sender_reports(), 2);
}

TEST(RtcStack, LostDtlsFlightComesAgainAtTheCallersTimeout) {
  Harness h;
  std::optional<Instant> first_flight;
  h.drop_from_stack = [&](const std::string& bytes) {
    if (classify_datagram(bytes) != DatagramKind::kDtls) return false;
    if (!first_flight) first_flight = h.now;
    return h.now == *first_flight;
  };
  ASSERT_TRUE(h.run_until([&] { return h.connected(); })) << (h.stack_error ? h.stack_error->text : "");
  ASSERT_TRUE(first_flight.has_value());
  std::vector<Instant> dtls_sent;
  for (const auto& [at, bytes] : h.sent) {
    if (classify_datagram(bytes) == DatagramKind::kDtls && (dtls_sent.empty() || dtls_sent.back() != at)) {
      dtls_sent.push_back(at);
    }
  }
  ASSERT_GE(dtls_sent.size(), 2u);
  EXPECT_GE(dtls_sent[1] - dtls_sent[0], 1s);
  EXPECT_LT(dtls_sent[1] - dtls_sent[0], 1s + 20ms);
}

TEST(RtcStack, NackIsAnsweredFromRecentPackets) {
  Harness h;
  ASSERT_TRUE(h.run_until([&] { return h.connected() && h.peer.media_ready(); }));
  auto writer = h.stack->writer("v");
  // Lose the second packet of the unit.
  int rtp_seen = 0;
  std::optional<std::uint16_t> lost;
  h.drop_from_stack = [&](const std::string& bytes) {
    if (!is_rtp_or_rtcp(bytes) || static_cast<std::uint8_t>(bytes[1]) >= 192) return false;
    if (++rtp_seen != 2) return false;
    lost = static_cast<std::uint16_t>(h.peer.rtp_sequences().back() + 1);
    return true;
  };
  ASSERT_TRUE(writer->write(96, h.now, 90000, idr_unit(5000)).has_value());
  h.step();
  ASSERT_TRUE(lost.has_value());
  const auto before = h.peer.rtp_sequences();
  EXPECT_EQ(std::count(before.begin(), before.end(), *lost), 0);
  ASSERT_TRUE(h.peer.send_nack({*lost}).has_value());
  h.step();
  h.step();
  const auto after = h.peer.rtp_sequences();
  EXPECT_EQ(std::count(after.begin(), after.end(), *lost), 1);
  EXPECT_EQ(h.stack->counters().retransmitted, 1u);
  // A NACK for a number never sent is ignored.
  ASSERT_TRUE(h.peer.send_nack({static_cast<std::uint16_t>(*lost + 1000)}).has_value());
  h.step();
  h.step();
  EXPECT_EQ(h.stack->counters().retransmitted, 1u);
  // One report naming a held packet 300 times brings it once, not 300 times.
  ASSERT_TRUE(h.peer.send_nack(std::vector<std::uint16_t>(300, *lost)).has_value());
  h.step();
  h.step();
  EXPECT_EQ(h.stack->counters().retransmitted, 2u);
}

TEST(RtcStack, CertificateNotMatchingTheOfferEndsInAnErrorWithoutRtp) {
  const auto stranger = *DtlsIdentity::generate();
  Harness h(stranger->fingerprint_sha256());
  h.run_until([&] { return h.stack_error.has_value(); });
  ASSERT_TRUE(h.stack_error.has_value());
  EXPECT_EQ(h.stack_error->text, "DTLS peer certificate does not match the offered fingerprint");
  EXPECT_FALSE(h.connected());
  auto writer = h.stack->writer("v");
  EXPECT_FALSE(writer->write(96, h.now, 0, idr_unit(100)).has_value());
  for (int i = 0; i < 200; ++i) h.step();
  for (const auto& [at, bytes] : h.sent) EXPECT_FALSE(is_rtp_or_rtcp(bytes));
}

TEST(RtcStack, DatagramsAreToldApartByTheirFirstByte) {
  struct Case {
    unsigned first;
    std::optional<DatagramKind> kind;
  };
  for (const auto& c : {Case{0, DatagramKind::kStun}, Case{3, DatagramKind::kStun}, Case{4, std::nullopt},
                        Case{19, std::nullopt}, Case{20, DatagramKind::kDtls}, Case{63, DatagramKind::kDtls},
                        Case{64, std::nullopt}, Case{127, std::nullopt}, Case{128, DatagramKind::kRtp},
                        Case{191, DatagramKind::kRtp}, Case{192, std::nullopt}, Case{255, std::nullopt}}) {
    EXPECT_EQ(classify_datagram(std::string(1, static_cast<char>(c.first)) + "rest"), c.kind) << c.first;
  }
  EXPECT_FALSE(classify_datagram("").has_value());
  Harness h;
  auto fed = h.stack->handle_input(RtcReceive{h.now, kPeerAddress, kStackAddress, "\x40zzzz"});
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error().text, "datagram not recognised");
}

TEST(RtcStack, DtlsIsTakenFromTheNominatedPairOnly) {
  Harness h;
  // Another host starts a handshake of its own before and after the viewer's pair is nominated.
  const auto stranger = *TransportAddress::from_ip("127.0.0.1", 50001);
  auto intruder = *DtlsSession::create(*DtlsIdentity::generate(), DtlsRole::kClient, std::string(32, '\0'));
  ASSERT_TRUE(intruder->start(h.now).has_value());
  std::vector<std::string> hello;
  while (auto d = intruder->poll_transmit()) hello.push_back(std::move(*d));
  ASSERT_FALSE(hello.empty());
  for (const auto& d : hello) {
    ASSERT_TRUE(h.stack->handle_input(RtcReceive{h.now, stranger, kStackAddress, d}).has_value());
  }
  ASSERT_TRUE(h.run_until([&] { return h.connected() && h.peer.media_ready(); }))
      << (h.stack_error ? h.stack_error->text : "");
  for (const auto& d : hello) (void)h.stack->handle_input(RtcReceive{h.now, stranger, kStackAddress, d});
  for (int i = 0; i < 300; ++i) h.step();  // past the DTLS retransmission time-outs
  EXPECT_FALSE(h.stack_error.has_value()) << h.stack_error->text;
  // drain_stack() checks that every datagram went to the viewer; the stranger got no answer.
  auto writer = h.stack->writer("v");
  const auto unit = idr_unit(3000);
  ASSERT_TRUE(writer->write(96, h.now, 1000, unit).has_value());
  h.run_until([&] { return !h.peer.access_units().empty(); }, 1s);
  ASSERT_EQ(h.peer.access_units().size(), 1u);
  EXPECT_EQ(h.peer.access_units()[0], without_delimiter(unit));
}

TEST(RtcStack, NackReachesBackOverTheLast512PacketsOnly) {
  Harness h;
  ASSERT_TRUE(h.run_until([&] { return h.connected() && h.peer.media_ready(); }));
  auto writer = h.stack->writer("v");
  // One unit of more than 512 packets; its first and its last packet are lost.
  std::vector<std::uint16_t> lost;
  std::size_t packets = 0;
  h.drop_from_stack = [&](const std::string& bytes) {
    if (!is_rtp(bytes)) return false;
    ++packets;
    const bool marker = (static_cast<std::uint8_t>(bytes[1]) & 0x80) != 0;
    if (!lost.empty() && !marker) return false;
    lost.push_back(read16(bytes, 2));
    return true;
  };
  ASSERT_TRUE(writer->write(96, h.now, 90000, idr_unit(600000)).has_value());
  h.step();
  h.drop_from_stack = [](const std::string&) { return false; };
  ASSERT_GT(packets, 512u);
  ASSERT_EQ(lost.size(), 2u);
  ASSERT_TRUE(h.peer.send_nack({lost[0], lost[1]}).has_value());
  h.step();
  h.step();
  const auto& seqs = h.peer.rtp_sequences();
  EXPECT_EQ(std::count(seqs.begin(), seqs.end(), lost[0]), 0) << "older than the last 512 packets";
  EXPECT_EQ(std::count(seqs.begin(), seqs.end(), lost[1]), 1);
  EXPECT_EQ(h.stack->counters().retransmitted, 1u);
  EXPECT_EQ(h.peer.bad_packets(), 0);
}

TEST(RtcStack, MediaStopsWhileConsentIsLostAndResumesOnAReply) {
  Harness h;
  ASSERT_TRUE(h.run_until([&] { return h.connected() && h.peer.media_ready(); }));
  auto writer = h.stack->writer("v");
  auto ice_states_from = [&](std::size_t from) {
    std::vector<IceState> out;
    for (std::size_t i = from; i < h.events.size(); ++i) {
      if (h.events[i].kind == RtcEvent::Kind::kIceStateChanged) out.push_back(h.events[i].ice_state);
    }
    return out;
  };

  ASSERT_TRUE(writer->write(96, h.now, 90000, idr_unit(3000)).has_value());
  h.run_until([&] { return !h.peer.access_units().empty(); }, 1s);
  ASSERT_EQ(h.peer.access_units().size(), 1u);

  // The viewer stops answering consent checks: 30 s after its last reply the stack reports
  // "disconnected".
  h.peer.answer_checks = false;
  const auto silent_from = h.now;
  const auto events_before = h.events.size();
  while (ice_states_from(events_before).empty() && h.now < silent_from + 40s) h.step(100ms);
  ASSERT_EQ(ice_states_from(events_before), std::vector<IceState>{IceState::kDisconnected});
  EXPECT_GE(h.now - silent_from, 24s) << "consent lasts 30 s from the last reply (checks every 4-6 s)";

  // Units are taken but nothing is sent: no RTP, no NACK answer, no sender report.
  const auto sent_before = h.sent.size();
  const auto units_before = h.peer.access_units().size();
  ASSERT_TRUE(writer->write(96, h.now, 180000, idr_unit(3000)).has_value());
  ASSERT_TRUE(h.peer.send_nack({h.peer.rtp_sequences().back()}).has_value());
  for (int i = 0; i < 20; ++i) h.step(100ms);
  EXPECT_EQ(rtp_count(h.sent, sent_before), 0u);
  EXPECT_EQ(h.peer.access_units().size(), units_before);
  EXPECT_EQ(h.stack->counters().retransmitted, 0u);

  // The next consent check answered restores the pair and the media.
  h.peer.answer_checks = true;
  const auto lost_events = h.events.size();
  while (ice_states_from(lost_events).empty() && h.now < silent_from + 60s) h.step(100ms);
  ASSERT_EQ(ice_states_from(lost_events), std::vector<IceState>{IceState::kConnected});
  const auto unit = idr_unit(3000);
  ASSERT_TRUE(writer->write(96, h.now, 270000, unit).has_value());
  h.run_until([&] { return h.peer.access_units().size() > units_before; }, 1s);
  ASSERT_EQ(h.peer.access_units().size(), units_before + 1);
  EXPECT_EQ(h.peer.access_units().back(), without_delimiter(unit));
}
