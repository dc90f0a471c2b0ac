// DTLS-SRTP between two ends over fed datagrams and a driven clock: equal exported keys, SRTP that
// round-trips and refuses tampering and replays, a dropped flight sent again only at the caller's
// time-out, and a certificate that does not match the expected fingerprint.
#include <optional>

#include <gtest/gtest.h>

#include "core/live/webrtc/dtls_srtp.hpp"
#include "core/live/webrtc/rtp_h264.hpp"

using namespace corvane::live::webrtc;
using namespace std::chrono_literals;
using Instant = DtlsSession::Instant;

namespace {

// The loop steps three characters at a time: two hex digits are read and the separator after them
// is skipped, so "AB:CD" gives the two bytes 0xAB and 0xCD.
std::string fingerprint_bytes(const DtlsIdentity& id) {
  std::string out;
  const auto& hex = id.fingerprint_sha256();
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Both identities are declared before the sessions because members are initialised in declaration
// order, and the constructor body needs each side's fingerprint to set up the other. The clock
// moves only when a test changes `now`.
struct Pair {
  std::shared_ptr<const DtlsIdentity> server_id = *DtlsIdentity::generate();
  std::shared_ptr<const DtlsIdentity> client_id = *DtlsIdentity::generate();
  std::unique_ptr<DtlsSession> server;
  std::unique_ptr<DtlsSession> client;
  Instant now = Instant{} + 100s;

  // By default each end expects the other's real certificate. Passing server_expects changes the
  // server's expectation alone, so the client still accepts the server.
  explicit Pair(std::optional<std::string> server_expects = std::nullopt) {
    server = std::move(
        *DtlsSession::create(server_id, DtlsRole::kServer, server_expects.value_or(fingerprint_bytes(*client_id))));
    client = std::move(*DtlsSession::create(client_id, DtlsRole::kClient, fingerprint_bytes(*server_id)));
  }

  // Moves every pending datagram across once; returns how many moved from the server.
  int exchange(bool drop_server_output = false, corvane::Status* server_status = nullptr) {
    int from_server = 0;
    std::vector<std::string> to_server;
    while (auto d = client->poll_transmit()) to_server.push_back(std::move(*d));
    // The server's output is collected after it has handled the whole client batch, so its replies
    // cross in this same call. Whatever the client then produces waits for the next call.
    for (auto& d : to_server) {
      auto s = server->handle_datagram(now, d);
      // Only failures are stored, so a later success in the same batch cannot hide one.
      if (server_status && !s) *server_status = s;
    }
    std::vector<std::string> to_client;
    while (auto d = server->poll_transmit()) to_client.push_back(std::move(*d));
    from_server = static_cast<int>(to_client.size());
    for (const auto& d : to_client) EXPECT_LE(d.size(), DtlsSession::kMtu);
    // The datagrams have already been taken from the server's queue here, so skipping delivery
    // loses them just as a network would.
    if (!drop_server_output) {
      for (auto& d : to_client) (void)client->handle_datagram(now, d);
    }
    return from_server;
  }
};

}  // namespace

TEST(DtlsSrtp, BothEndsExportEqualKeysAndSrtpRoundTrips) {
  Pair p;
  ASSERT_TRUE(p.client->start(p.now).has_value());
  // The bound of ten rounds turns a stuck handshake into a failed assertion instead of an endless
  // loop.
  for (int i = 0; i < 10 && !(p.server->established() && p.client->established()); ++i) p.exchange();
  ASSERT_TRUE(p.server->established());
  ASSERT_TRUE(p.client->established());
  const auto& a = *p.server->keys();
  const auto& b = *p.client->keys();
  EXPECT_EQ(a.client_key_salt.size(), 30u);
  EXPECT_EQ(a.client_key_salt, b.client_key_salt);
  EXPECT_EQ(a.server_key_salt, b.server_key_salt);
  // Without this check, the equalities above would also hold if both directions had been given the
  // same key material.
  EXPECT_NE(a.client_key_salt, a.server_key_salt);

  auto sender = *SrtpSession::create(a, DtlsRole::kServer);
  auto receiver = *SrtpSession::create(b, DtlsRole::kClient);
  H264Packetizer packetizer(0x11223344, 1000);
  std::vector<std::string> packets;
  // The explicit length 5 keeps the start code's zero bytes, at which a plain C string would end.
  // The 3000-byte body forces the unit to be split over several packets.
  packetizer.packetize(96, 9000, std::string("\0\0\0\1\x65", 5) + std::string(3000, 'x'), packets);
  ASSERT_EQ(packets.size(), 3u);
  for (const auto& packet : packets) {
    auto protected_packet = sender->protect_rtp(packet);
    ASSERT_TRUE(protected_packet.has_value()) << protected_packet.error().text;
    EXPECT_NE(*protected_packet, packet);
    auto tampered = *protected_packet;
    tampered[20] = static_cast<char>(tampered[20] ^ 1);
    // The altered copy goes first on purpose: the genuine packet with the same sequence number
    // must still be accepted next, so a failed check must not mark that number as seen.
    EXPECT_FALSE(receiver->unprotect_rtp_for_tests(tampered).has_value());
    auto plain = receiver->unprotect_rtp_for_tests(*protected_packet);
    ASSERT_TRUE(plain.has_value()) << plain.error().text;
    EXPECT_EQ(*plain, packet);
    EXPECT_FALSE(receiver->unprotect_rtp_for_tests(*protected_packet).has_value()) << "a replay is refused";
  }
  // The viewer's RTCP the other way.
  const auto nack = build_nack_for_tests(7, 0x11223344, {1000});
  // Here the client role protects and the server role opens, which exercises the opposite
  // direction from the RTP above.
  auto srtcp = receiver->protect_rtcp(nack);
  ASSERT_TRUE(srtcp.has_value());
  auto back = sender->unprotect_rtcp(*srtcp);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, nack);
}

TEST(DtlsSrtp, DroppedFlightIsSentAgainAtTheCallersTimeout) {
  Pair p;
  ASSERT_TRUE(p.client->start(p.now).has_value());
  // The server's first flight is lost.
  ASSERT_GT(p.exchange(/*drop_server_output=*/true), 0);
  ASSERT_TRUE(p.server->next_timeout().has_value());
  EXPECT_EQ(*p.server->next_timeout(), p.now + 1s);
  p.server->handle_timeout(p.now + 999ms);
  EXPECT_FALSE(p.server->poll_transmit().has_value()) << "nothing before the time-out";
  p.now += 1s;
  p.server->handle_timeout(p.now);
  std::vector<std::string> again;
  while (auto d = p.server->poll_transmit()) again.push_back(std::move(*d));
  ASSERT_FALSE(again.empty());
  // The client never saw the first copy, so the repeated flight has to be complete enough to carry
  // the handshake on.
  for (auto& d : again) ASSERT_TRUE(p.client->handle_datagram(p.now, d).has_value());
  // The next time-out doubles.
  EXPECT_EQ(*p.server->next_timeout(), p.now + 2s);
  // The clock stands still from here, so the rest of the handshake must finish without another
  // time-out.
  for (int i = 0; i < 10 && !p.server->established(); ++i) p.exchange();
  EXPECT_TRUE(p.server->established());
  EXPECT_TRUE(p.client->established());
  EXPECT_EQ(p.server->keys()->server_key_salt, p.client->keys()->server_key_salt);
  // Once established, the server must leave no retransmission timer armed.
  EXPECT_FALSE(p.server->next_timeout().has_value());
}

TEST(DtlsSrtp, CertificateNotMatchingTheFingerprintDerivesNoKey) {
  const auto stranger = *DtlsIdentity::generate();
  // The server is told to expect the stranger's certificate while the client still presents its
  // own.
  Pair p(fingerprint_bytes(*stranger));
  ASSERT_TRUE(p.client->start(p.now).has_value());
  corvane::Status server_status = corvane::ok();
  // The loop ends at the first error the server returns. If none came in ten rounds, the assertion
  // below fails.
  for (int i = 0; i < 10 && server_status; ++i) p.exchange(false, &server_status);
  ASSERT_FALSE(server_status.has_value());
  EXPECT_EQ(server_status.error().text, "DTLS peer certificate does not match the offered fingerprint");
  EXPECT_TRUE(p.server->failed());
  EXPECT_FALSE(p.server->established());
  EXPECT_FALSE(p.server->keys().has_value());
}
