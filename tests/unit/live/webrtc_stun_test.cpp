// STUN codec against the sample messages of RFC 5769: they verify with the sample password, are
// encoded again byte for byte, and a changed bit or a bad FINGERPRINT is caught.
#include <string>

#include <gtest/gtest.h>

#include "core/live/webrtc/stun.hpp"

using namespace corvane::live::webrtc;

namespace {

// Takes unsigned values because a braced list of char would reject literals above 0x7f as
// narrowing where char is signed. Bytes are appended one at a time, so zero bytes stay in the
// string and size() is the true datagram length.
std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (auto v : values) out.push_back(static_cast<char>(v));
  return out;
}

const std::string kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

const std::string kRequest = bytes({
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
    0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
    0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf,
});

const std::string kResponseV4 = bytes({
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96,
});

const std::string kResponseV6 = bytes({
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf,
    0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20,
    0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe,
    0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c,
    0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c,
});

}  // namespace

// The MAC is checked over the raw datagram, but encode works from the parsed message. parse must
// therefore keep whatever encode needs to rebuild the same bytes, attribute order and padding
// included.
TEST(StunSamples, VerifyDecodeAndEncodeAgainByteForByte) {
  struct Case {
    const char* name;
    const std::string& datagram;
    stun::MessageClass message_class;
  };
  for (const Case& c : {Case{"request", kRequest, stun::MessageClass::kRequest},
                        Case{"ipv4 response", kResponseV4, stun::MessageClass::kSuccess},
                        Case{"ipv6 response", kResponseV6, stun::MessageClass::kSuccess}}) {
    SCOPED_TRACE(c.name);
    auto m = stun::parse(c.datagram);
    ASSERT_TRUE(m.has_value()) << m.error().text;
    EXPECT_EQ(m->method, stun::kBindingMethod);
    EXPECT_EQ(m->message_class, c.message_class);
    EXPECT_TRUE(m->has_integrity);
    EXPECT_TRUE(m->has_fingerprint);
    EXPECT_TRUE(stun::integrity_matches(c.datagram, kPassword));
    // One extra character in the password must break the match, which shows that the key really
    // enters the check.
    EXPECT_FALSE(stun::integrity_matches(c.datagram, kPassword + "x"));
    EXPECT_EQ(stun::encode(*m, kPassword, true), c.datagram);
  }
}

TEST(StunSamples, AttributeValues) {
  auto request = stun::parse(kRequest);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->username(), "evtj:h6vY");
  EXPECT_EQ(request->priority(), 0x6e0001ffu);
  EXPECT_EQ(request->ice_controlled(), 0x932ff9b151263b36ull);
  // An ICE agent has one role at a time, so a request with the controlled tie-breaker must show no
  // controlling one.
  EXPECT_FALSE(request->ice_controlling_for_tests().has_value());
  EXPECT_FALSE(request->use_candidate());

  auto v4 = stun::parse(kResponseV4);
  ASSERT_TRUE(v4.has_value());
  // XOR-MAPPED-ADDRESS masks the port with the upper half of the magic cookie: 32853 is 0x8055,
  // and 0x8055 ^ 0x2112 = 0xa147 travels on the wire. An IPv4 address is masked with the whole
  // cookie.
  EXPECT_EQ(v4->xor_mapped_address_for_tests(), TransportAddress::from_ip("192.0.2.1", 32853));
  auto v6 = stun::parse(kResponseV6);
  ASSERT_TRUE(v6.has_value());
  // For IPv6 the mask is the cookie followed by the 12-byte transaction id, so a decoder using the
  // cookie alone would get only the first 32 bits right.
  EXPECT_EQ(v6->xor_mapped_address_for_tests(),
            TransportAddress::from_ip("2001:db8:1234:5678:11:2233:4455:6677", 32853));
}

TEST(StunSamples, EveryFlippedBitIsCaught) {
  // A bit flipped before MESSAGE-INTEGRITY fails the integrity or the framing, in the MAC the
  // integrity, in FINGERPRINT the parse (or the attribute is no longer a FINGERPRINT).
  for (std::size_t byte = 0; byte < kRequest.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      auto changed = kRequest;
      changed[byte] = static_cast<char>(changed[byte] ^ (1 << bit));
      // ICE takes only messages with FINGERPRINT and a matching MESSAGE-INTEGRITY.
      const auto m = stun::parse(changed);
      // parse alone may still succeed on a changed message, so three conditions are joined. The
      // test of m comes first because the fields of a failed parse must not be read.
      const bool accepted = m && m->has_fingerprint && stun::integrity_matches(changed, kPassword);
      EXPECT_FALSE(accepted) << "byte " << byte << " bit " << bit;
    }
  }
}

TEST(StunSamples, BadFingerprintIsRefused) {
  auto changed = kResponseV4;
  // FINGERPRINT is the last attribute, so this byte belongs to its CRC. MESSAGE-INTEGRITY covers
  // only what stands before itself, with the header length taken as if the message ended there, so
  // the MAC does not notice the change.
  changed.back() = static_cast<char>(changed.back() ^ 1);
  auto m = stun::parse(changed);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text, "STUN FINGERPRINT mismatch");
  // The integrity alone still holds: the fingerprint is what refuses it.
  EXPECT_TRUE(stun::integrity_matches(changed, kPassword));
}

TEST(StunCodec, BuiltMessageRoundTrips) {
  stun::Message m;
  m.message_class = stun::MessageClass::kError;
  m.transaction_id = stun::new_transaction_id();
  // Six bytes of value need two of padding to reach a multiple of 4. The attribute's length field
  // still says 6, so username() returns the text without the padding.
  m.add(stun::attr::kUsername, "abc:de");
  m.add_u64(stun::attr::kIceControlling, 0x0102030405060708ull);
  m.add(stun::attr::kUseCandidate, "");
  // On the wire the code is split into class and number, 4 and 87, and read back as 4 * 100 + 87 =
  // 487.
  m.add_error_code(487, "Role Conflict");
  const auto address = *TransportAddress::from_ip("10.1.2.3", 4567);
  m.add_xor_address(address);
  const auto wire = stun::encode(m, "pw", true);
  EXPECT_EQ(wire.size() % 4, 0u);
  auto back = stun::parse(wire);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(back->message_class, stun::MessageClass::kError);
  EXPECT_EQ(back->transaction_id, m.transaction_id);
  EXPECT_EQ(back->username(), "abc:de");
  EXPECT_EQ(back->ice_controlling_for_tests(), 0x0102030405060708ull);
  EXPECT_TRUE(back->use_candidate());
  ASSERT_TRUE(back->error_code().has_value());
  EXPECT_EQ(back->error_code()->code, 487);
  EXPECT_EQ(back->error_code()->reason, "Role Conflict");
  EXPECT_EQ(back->xor_mapped_address_for_tests(), address);
  EXPECT_TRUE(stun::integrity_matches(wire, "pw"));
  EXPECT_FALSE(stun::integrity_matches(wire, "pW"));
}

TEST(StunCodec, MalformedFramingIsRefused) {
  // Holds its own copy, unlike the reference in the first test, because several datagrams are made
  // on the spot.
  struct Case {
    const char* name;
    std::string datagram;
  };
  auto truncated_attr = kRequest.substr(0, 20) + bytes({0x00, 0x06, 0x00, 0x20, 0x61});
  truncated_attr[3] = static_cast<char>(truncated_attr.size() - 20);
  auto odd_length = kRequest;
  odd_length[3] = static_cast<char>(0x57);
  auto after_fingerprint = kResponseV4 + bytes({0x00, 0x24, 0x00, 0x04, 0, 0, 0, 1});
  // Raises the header length to take in the eight added bytes: 88 - 20 = 68. Writing the low byte
  // alone is enough while the length stays under 256.
  after_fingerprint[3] = static_cast<char>(after_fingerprint.size() - 20);
  auto no_cookie = kRequest;
  no_cookie[4] = 0;
  // 19 bytes are one short of the STUN header. A first byte of 0x80 sets one of the two top bits,
  // which are zero in STUN, so RTP on the same port is not mistaken for it.
  for (const auto& c : {Case{"short", kRequest.substr(0, 19)}, Case{"no cookie", no_cookie},
                        Case{"length not a multiple of 4", odd_length}, Case{"truncated attribute", truncated_attr},
                        Case{"attribute after fingerprint", after_fingerprint},
                        Case{"rtp first byte", std::string(1, '\x80') + kRequest.substr(1)}}) {
    EXPECT_FALSE(stun::parse(c.datagram).has_value()) << c.name;
  }
}
