#pragma once
// RTP for H.264 (packetization mode 1: single NAL unit packets, FU-A above the payload limit) and
// the RTCP the sender needs: sender reports with SDES CNAME, and reading the viewer's feedback.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace corvane::live::webrtc {

inline constexpr std::size_t kMaxRtpPayload = 1100;

// The NAL units of an Annex B byte stream (start codes of 3 or 4 bytes), without start codes;
// empty units are skipped.
std::vector<std::string_view> split_annexb(std::string_view stream);

class H264Packetizer {
 public:
  H264Packetizer(std::uint32_t ssrc, std::uint16_t first_sequence, std::size_t max_payload = kMaxRtpPayload);

  // The RTP packets of one access unit, the marker bit on the last one. Access unit delimiters are
  // left out. Appends to `out`.
  void packetize(std::uint8_t payload_type, std::uint32_t timestamp, std::string_view access_unit,
                 std::vector<std::string>& out);

  std::uint32_t ssrc() const { return ssrc_; }

 private:
  void header(std::string& packet, std::uint8_t payload_type, bool marker, std::uint32_t timestamp);

  std::uint32_t ssrc_;
  std::uint16_t sequence_;
  std::size_t max_payload_;
};

// Sender report (packet and octet counts of what was sent) followed by SDES with the CNAME.
std::string build_sender_report(std::uint32_t ssrc, std::uint64_t ntp_time, std::uint32_t rtp_time,
                                std::uint32_t packets, std::uint32_t octets, std::string_view cname);

struct RtcpFeedback {
  std::vector<std::uint16_t> nacked;  // sequence numbers the viewer asks again for
  int picture_loss = 0;               // PLI and FIR items (read, not acted on)
  int receiver_reports = 0;
};

// Reads a compound RTCP packet (after SRTCP unprotection). NACK items count only when their media
// SSRC is `media_ssrc`. Refused: bad version, lengths that overrun, an empty packet.
Result<RtcpFeedback> parse_rtcp_compound(std::string_view packet, std::uint32_t media_ssrc);

// A Generic NACK (RFC 4585) from `sender` about `media_ssrc` for the given sequence numbers.
std::string build_nack_for_tests(std::uint32_t sender, std::uint32_t media_ssrc,
                                 const std::vector<std::uint16_t>& sequences);

}  // namespace corvane::live::webrtc
