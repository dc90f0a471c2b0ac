// The viewer's offer and the hub's answer: real offers of Debian's chromium (recvonly video and
// audio, a data channel) and of GStreamer's webrtcbin give one sendonly H.264 section; offers the
// hub cannot serve are refused.
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/live/webrtc/rtc_stack.hpp"
#include "core/live/webrtc/sdp.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane::live::webrtc;

namespace {

// Binary mode leaves the CRLF line ends as stored. A missing file gives an empty string and no
// error.
std::string fixture(const std::string& name) {
  std::ifstream in(corvane::testing::fakes_dir().parent_path() / "fixtures" / "webrtc" / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splitting at the newline leaves each carriage return on its line, so CRLF text stays CRLF.
// Matching lines go from every section as well as from the session part.
std::string without_lines(std::string text, std::string_view prefix) {
  std::string out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix)) out += line + "\n";
  }
  return out;
}

// The one local candidate added here is the address that the answers are later expected to list.
std::unique_ptr<RtcStack> make_stack() {
  auto stack = RtcStack::create(RtcConfig::defaults().enable_h264(), Instant{});
  EXPECT_TRUE(stack.has_value());
  EXPECT_TRUE((*stack)->add_local_candidate(*TransportAddress::from_ip("127.0.0.1", 40000), "udp").has_value());
  return std::move(*stack);
}

// A text that cannot be parsed and an offer that the stack turns down both come back as an error.
// Each call uses a fresh stack, so no state passes from one offer to the next.
corvane::Result<RtcAnswer> answer_for(const std::string& offer_text) {
  auto offer = parse_offer(offer_text);
  if (!offer) return std::unexpected(offer.error());
  return make_stack()->accept_offer(*offer);
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

TEST(SdpOfferAnswer, RealOffersGiveOneSendonlyH264Section) {
  // `sections` counts the refused sections too, and `mode1_h264` lists the payload types that must
  // survive into the answer.
  struct Case {
    const char* file;
    std::string video_mid;
    std::set<int> mode1_h264;
    std::size_t sections;
  };
  for (const Case& c :
       {Case{"chromium_offer.sdp", "0", {102, 108, 116, 41}, 3}, Case{"webrtcbin_offer.sdp", "video0", {96}, 1}}) {
    SCOPED_TRACE(c.file);
    const auto offer_text = fixture(c.file);
    ASSERT_FALSE(offer_text.empty());
    auto answer = answer_for(offer_text);
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    const auto& sdp = answer->to_sdp();
    // Offers and answers share one syntax, so the offer parser also reads the hub's answer. That
    // lets the checks below look at fields instead of text.
    auto parsed = parse_offer(sdp);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    // An answer needs one section for each offered one, so Chromium's audio and data channel still
    // take up two of the three.
    ASSERT_EQ(parsed->media.size(), c.sections);
    std::size_t open = 0;
    for (const auto& m : parsed->media) {
      // Port 0 marks a refused section; it may be anything but the video.
      if (m.port == 0) {
        EXPECT_NE(m.media, "video");
        EXPECT_TRUE(m.payloads.empty());
        continue;
      }
      ++open;
      EXPECT_EQ(m.media, "video");
      EXPECT_EQ(m.mid, c.video_mid);
      EXPECT_EQ(m.direction, "sendonly");
      EXPECT_TRUE(m.rtcp_mux);
      // The viewer opens the DTLS handshake and the hub waits for it.
      EXPECT_EQ(m.setup, "passive");
      EXPECT_TRUE(m.ice_ufrag && m.ice_pwd && m.fingerprint);
      std::set<int> pts;
      for (const auto& p : m.payloads) {
        EXPECT_EQ(p.codec, "H264");
        EXPECT_NE(p.fmtp.find("packetization-mode=1"), std::string::npos) << p.fmtp;
        pts.insert(p.payload_type);
      }
      // Comparing whole sets also catches a payload type that should have been dropped, not just a
      // missing one.
      EXPECT_EQ(pts, c.mode1_h264);
      // Compares with the raw format list of the media line, so a number listed there without a
      // matching mode 1 H.264 entry would show up as a difference.
      EXPECT_EQ(h264_mode1_payloads(m).size(), m.formats.size());
      ASSERT_EQ(m.candidates.size(), 1u);
      EXPECT_EQ(m.candidates[0].address.to_string(), "127.0.0.1:40000");
    }
    EXPECT_EQ(open, 1u);
    // The line end directly after the video's mid proves that no refused section is in the group:
    // for Chromium the line is "a=group:BUNDLE 0" and nothing more.
    EXPECT_NE(sdp.find("a=group:BUNDLE " + c.video_mid + "\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=end-of-candidates\r\n"), std::string::npos);
    EXPECT_NE(sdp.find("a=ssrc:"), std::string::npos);
    EXPECT_NE(sdp.find("a=msid:"), std::string::npos);
  }
}

TEST(SdpOfferAnswer, ChromiumRejectedSectionsKeepTheirMids) {
  auto answer = answer_for(fixture("chromium_offer.sdp"));
  ASSERT_TRUE(answer.has_value());
  const auto& sdp = answer->to_sdp();
  // The refused sections keep their own transport names, with just the port set to 0.
  EXPECT_NE(sdp.find("m=audio 0 UDP/TLS/RTP/SAVPF"), std::string::npos);
  EXPECT_NE(sdp.find("m=application 0 UDP/DTLS/SCTP webrtc-datachannel"), std::string::npos);
  EXPECT_NE(sdp.find("a=mid:1\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=mid:2\r\n"), std::string::npos);
  EXPECT_EQ(sdp.find("sctp-port"), std::string::npos);
}

TEST(SdpOfferAnswer, AnswerKeepsTheOffersTransport) {
  // Older browsers named DTLS-SRTP's profile RTP/SAVPF; the answer must name the offer's own.
  auto answer = answer_for(replace(fixture("webrtcbin_offer.sdp"), "UDP/TLS/RTP/SAVPF", "RTP/SAVPF"));
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  // Port 9 is the usual placeholder, since the real address travels in the candidate lines.
  EXPECT_NE(answer->to_sdp().find("m=video 9 RTP/SAVPF 96\r\n"), std::string::npos) << answer->to_sdp();
  auto usual = answer_for(fixture("webrtcbin_offer.sdp"));
  ASSERT_TRUE(usual.has_value());
  EXPECT_NE(usual->to_sdp().find("m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"), std::string::npos);
}

TEST(SdpOfferAnswer, OffersTheHubCannotServeAreRefused) {
  const auto chromium = fixture("chromium_offer.sdp");
  const auto webrtcbin = fixture("webrtcbin_offer.sdp");
  std::string many_sections = webrtcbin;
  // The webrtcbin offer has one section, so sixteen more make 17.
  for (int i = 0; i < 16; ++i) many_sections += "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:a" + std::to_string(i) + "\r\n";
  std::string huge = webrtcbin;
  while (huge.size() <= kMaxOfferBytes) huge += "a=x-filler:" + std::string(100, 'x') + "\r\n";
  const auto long_candidate =
      webrtcbin + "a=candidate:1 1 UDP 1 192.0.2.9 5000 typ host " + std::string(1024, 'x') + "\r\n";
  struct Case {
    const char* name;
    std::string offer;
  };
  // Apart from the last two, each case is a single change to an offer that the tests above see
  // accepted, so the refusal comes from that change. Some must be refused by the stack and not by
  // the parser: parse_offer reads the hub's own answers, which are sendonly with a passive setup.
  for (const auto& c : {
           Case{"no fingerprint", without_lines(chromium, "a=fingerprint")},
           Case{"no fingerprint (webrtcbin)", without_lines(webrtcbin, "a=fingerprint")},
           Case{"sha-1 fingerprint only", replace(webrtcbin, "a=fingerprint:sha-256", "a=fingerprint:sha-1")},
           Case{"no video", replace(webrtcbin, "m=video", "m=audio")},
           Case{"video the viewer only sends", replace(webrtcbin, "a=recvonly", "a=sendonly")},
           Case{"H.264 only in mode 0", replace(webrtcbin, "packetization-mode=1", "packetization-mode=0")},
           Case{"video over TCP", replace(webrtcbin, "UDP/TLS/RTP/SAVPF", "TCP/DTLS/RTP/SAVPF")},
           Case{"video without SRTP", replace(webrtcbin, "UDP/TLS/RTP/SAVPF", "RTP/AVPF")},
           Case{"no ICE credentials", without_lines(webrtcbin, "a=ice-pwd")},
           Case{"hub asked to open DTLS", replace(webrtcbin, "a=setup:actpass", "a=setup:passive")},
           Case{"17 media sections", many_sections},
           Case{"over 64 KiB", huge},
           Case{"candidate line over 1 KiB", long_candidate},
           Case{"not SDP", "hello"},
           Case{"empty", ""},
       }) {
    // Only the refusal is checked, not its reason; the case name tells which offer got through.
    EXPECT_FALSE(answer_for(c.offer).has_value()) << c.name;
  }
}

TEST(SdpCandidates, LinesAreReadOrRefused) {
  auto c = parse_candidate("candidate:1 1 UDP 2015363327 192.0.2.2 46770 typ host");
  ASSERT_TRUE(c.has_value()) << c.error().text;
  EXPECT_EQ(c->foundation, "1");
  EXPECT_EQ(c->priority, 2015363327u);
  EXPECT_EQ(c->address.to_string(), "192.0.2.2:46770");
  EXPECT_EQ(c->type, "host");
  // The transport is written in lower case whatever the input used: "UDP" was read above and "udp"
  // comes out.
  EXPECT_EQ(format_candidate(*c), "candidate:1 1 udp 2015363327 192.0.2.2 46770 typ host");

  // Covers the attribute form: a leading "a=", an IPv6 address, a trailing extension pair and the
  // line end are all accepted.
  auto v6 = parse_candidate("a=candidate:4 1 udp 2015363583 fd00::2 52124 typ host generation 0\r\n");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->address.to_string(), "[fd00::2]:52124");
  // The "candidate:" prefix may be missing as well, and the related address after the type does
  // not disturb the reading.
  auto bare = parse_candidate("3657653886 1 udp 2113942271 10.0.0.5 56390 typ srflx raddr 0.0.0.0 rport 0");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->type, "srflx");

  // In order: a host name in place of an IP address, TCP, a port one above the 16-bit maximum of
  // 65535, a priority that is no number, a missing "typ" keyword, a missing type and an empty
  // line.
  for (const char* bad : {
           "candidate:291872670 1 udp 2113937151 6bef312e-6da5-4c23-b103-b6691b402a28.local 36901 typ host",
           "candidate:2 1 TCP 1015021823 192.0.2.2 9 typ host tcptype active",
           "candidate:1 1 udp 1 192.0.2.2 65536 typ host",
           "candidate:1 1 udp x 192.0.2.2 5000 typ host",
           "candidate:1 1 udp 1 192.0.2.2 5000 host",
           "candidate:1 1 udp 1 192.0.2.2 5000",
           "",
       }) {
    EXPECT_FALSE(parse_candidate(bad).has_value()) << bad;
  }
  // The line is well formed up to its long tail, so its length is what gets it refused.
  EXPECT_FALSE(parse_candidate("candidate:1 1 udp 1 192.0.2.2 5000 typ host " + std::string(1024, 'x')).has_value());
  // Control characters inside would not survive writing the line again.
  EXPECT_FALSE(parse_candidate(std::string("candidate:1 1 udp 1 192.0.2.2 5000 typ h\0st", 43)).has_value());
  // A newline kept inside a field would start a line of its own once the candidate is written into
  // an SDP.
  EXPECT_FALSE(parse_candidate("candidate:1 1 udp 1 192.0.2.2 5000 typ host\n extra").has_value());
}
