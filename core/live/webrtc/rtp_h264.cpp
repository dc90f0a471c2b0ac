/*
 * Converts H.264 access units into RTP packets and handles the RTCP that goes with them. The
 * packetizer splits a unit at its start codes and sends each NAL unit whole or in fragments,
 * numbering packets from a counter that runs on across calls. The free functions write sender
 * reports, read the viewer's feedback and build NACKs, and keep no state.
 */
#include "core/live/webrtc/rtp_h264.hpp"

#include <algorithm>
#include <cstring>

#include "core/live/webrtc/wire_bytes.hpp"

namespace corvane::live::webrtc {

// Returns views into s, which must outlive them. In 00 00 00 01 67 42 00 00 01 68 the 1 bytes at 3
// and 8 end start codes, giving the units 67 42 and 68. Bytes before the first start code are
// ignored; with no start code the result is empty.
std::vector<std::string_view> split_annexb(std::string_view s) {
  std::vector<std::string_view> units;
  // Positions just after each start code.
  std::vector<std::size_t> starts;
  // Where each start code begins, including the extra zero of the four-byte form; the previous
  // unit ends there.
  std::vector<std::size_t> code_at;
  // Each start code ends in a 1 byte: memchr finds the candidates, far rarer than zero bytes.
  for (std::size_t i = 2; i < s.size();) {
    const void* hit = std::memchr(s.data() + i, 1, s.size() - i);
    if (hit == nullptr) break;
    const auto one = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    // The search starts at index 2, so both reads stay inside the input.
    if (s[one - 1] != 0 || s[one - 2] != 0) {
      i = one + 1;
      continue;
    }
    const std::size_t code = one - 2;
    code_at.push_back(code > 0 && s[code - 1] == 0 ? code - 1 : code);
    starts.push_back(one + 1);
    i = one + 3;  // the next code's zeros begin after this one
  }
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t end = k + 1 < starts.size() ? code_at[k + 1] : s.size();
    // Trailing zero bytes belong to no unit.
    while (end > starts[k] && s[end - 1] == 0) --end;
    // Empty units are left out, which lets packetize() read the first byte of each unit unchecked.
    if (end > starts[k]) units.push_back(s.substr(starts[k], end - starts[k]));
  }
  return units;
}

// The floor of 16 leaves at least 14 bytes per fragment after the two FU-A bytes, so the fragment
// loop always advances.
H264Packetizer::H264Packetizer(std::uint32_t ssrc, std::uint16_t first_sequence, std::size_t max_payload)
    : ssrc_(ssrc), sequence_(first_sequence), max_payload_(std::max<std::size_t>(max_payload, 16)) {}

// Appends the fixed 12 bytes: version 2, no padding, extension or contributing sources. Each call
// uses up one sequence number, which wraps from 65535 to 0.
void H264Packetizer::header(std::string& packet, std::uint8_t payload_type, bool marker, std::uint32_t timestamp) {
  packet.push_back(static_cast<char>(0x80));
  packet.push_back(static_cast<char>((marker ? 0x80 : 0) | (payload_type & 0x7f)));
  put16(packet, sequence_++);
  put32(packet, timestamp);
  put32(packet, ssrc_);
}

void H264Packetizer::packetize(std::uint8_t payload_type, std::uint32_t timestamp, std::string_view access_unit,
                               std::vector<std::string>& out) {
  auto units = split_annexb(access_unit);
  // Drops access unit delimiters (type 9) before the loop, so the marker falls on the last unit
  // really sent.
  std::erase_if(units, [](std::string_view u) { return (static_cast<std::uint8_t>(u[0]) & 0x1f) == 9; });
  for (std::size_t k = 0; k < units.size(); ++k) {
    const auto unit = units[k];
    const bool last_unit = k + 1 == units.size();
    if (unit.size() <= max_payload_) {
      std::string packet;
      packet.reserve(12 + unit.size());
      header(packet, payload_type, last_unit, timestamp);
      packet += unit;
      out.push_back(std::move(packet));
      continue;
    }
    const auto nal_header = static_cast<std::uint8_t>(unit[0]);
    const auto indicator = static_cast<char>((nal_header & 0xe0) | 28);
    const auto type = static_cast<std::uint8_t>(nal_header & 0x1f);
    // The NAL header byte is not sent as such: its top three bits go into the indicator and its
    // type into the FU header, from which the receiver rebuilds it.
    auto rest = unit.substr(1);
    // With a limit of 1200, a 3000-byte unit leaves 2999 bytes, sent as 1198, 1198 and 603.
    const std::size_t chunk_limit = max_payload_ - 2;
    bool first = true;
    while (!rest.empty()) {
      const auto chunk = rest.substr(0, chunk_limit);
      rest.remove_prefix(chunk.size());
      const bool end = rest.empty();
      std::string packet;
      packet.reserve(14 + chunk.size());
      header(packet, payload_type, last_unit && end, timestamp);
      packet.push_back(indicator);
      // For a header byte 0x65 the indicator is 0x7c and this byte runs 0x85, 0x05, 0x45. Start
      // and end never meet in one packet, since a unit that gets here needs at least two
      // fragments.
      packet.push_back(static_cast<char>((first ? 0x80 : 0) | (end ? 0x40 : 0) | type));
      packet += chunk;
      out.push_back(std::move(packet));
      first = false;
    }
  }
}

std::string build_sender_report(std::uint32_t ssrc, std::uint64_t ntp_time, std::uint32_t rtp_time,
                                std::uint32_t packets, std::uint32_t octets, std::string_view cname) {
  std::string out;
  out.push_back(static_cast<char>(0x80));
  out.push_back(static_cast<char>(200));
  // RTCP lengths count 32-bit words less one: 28 bytes are 7 words, hence 6.
  put16(out, 6);
  put32(out, ssrc);
  put32(out, static_cast<std::uint32_t>(ntp_time >> 32));
  put32(out, static_cast<std::uint32_t>(ntp_time));
  put32(out, rtp_time);
  put32(out, packets);
  put32(out, octets);
  // The item's length field is a single byte.
  const auto name = cname.substr(0, 255);
  std::string sdes;
  put32(sdes, ssrc);
  sdes.push_back(1);
  sdes.push_back(static_cast<char>(name.size()));
  sdes += name;
  // Item list ends with a zero byte, padded to a 32-bit boundary.
  sdes.push_back(0);
  while (sdes.size() % 4) sdes.push_back(0);
  out.push_back(static_cast<char>(0x81));
  out.push_back(static_cast<char>(202));
  // The 4-byte header is not in sdes, so its word count is already the total less one. An
  // 8-character name takes 4 + 2 + 8 + 1 = 15 bytes, padded to 16, giving 4.
  put16(out, static_cast<std::uint16_t>(sdes.size() / 4));
  out += sdes;
  return out;
}

// One malformed part fails the whole compound, discarding what was read before it. Well-formed
// packets of other types are skipped by their length.
Result<RtcpFeedback> parse_rtcp_compound(std::string_view p, std::uint32_t media_ssrc) {
  if (p.empty()) return fail("empty RTCP packet");
  RtcpFeedback out;
  std::size_t at = 0;
  while (at < p.size()) {
    if (at + 4 > p.size()) return fail("truncated RTCP header");
    const auto first = static_cast<std::uint8_t>(p[at]);
    if ((first >> 6) != 2) return fail("bad RTCP version");
    const auto type = static_cast<std::uint8_t>(p[at + 1]);
    // At least 4 even for a length field of 0, so the loop moves on and size - 4 cannot underflow.
    const std::size_t size = 4 * (static_cast<std::size_t>(read16(p, at + 2)) + 1);
    if (at + size > p.size()) return fail("RTCP length overruns the packet");
    const auto body = p.substr(at + 4, size - 4);
    const int fmt = first & 0x1f;
    if (type == 201) {
      ++out.receiver_reports;
    } else if (type == 205 && fmt == 1) {
      if (body.size() < 8) return fail("short NACK");
      if (read32(body, 4) == media_ssrc) {
        for (std::size_t i = 8; i + 4 <= body.size(); i += 4) {
          const auto pid = read16(body, i);
          const auto blp = read16(body, i + 2);
          out.nacked.push_back(pid);
          // Bit n stands for sequence pid + n + 1: pid 100 with mask 0x0005 gives 100, 101 and
          // 103. The cast wraps 65536 to 0. Repeats are kept here; handle_rtcp() removes them.
          for (int bit = 0; bit < 16; ++bit) {
            if (blp & (1u << bit)) out.nacked.push_back(static_cast<std::uint16_t>(pid + bit + 1));
          }
        }
      }
    } else if (type == 206 && (fmt == 1 || fmt == 4)) {
      ++out.picture_loss;
    }
    at += size;
  }
  return out;
}

std::string build_nack_for_tests(std::uint32_t sender, std::uint32_t media_ssrc,
                                 const std::vector<std::uint16_t>& sequences) {
  std::string fci;
  std::size_t k = 0;
  while (k < sequences.size()) {
    const auto pid = sequences[k++];
    std::uint16_t blp = 0;
    while (k < sequences.size()) {
      const auto d = static_cast<std::uint16_t>(sequences[k] - pid);
      // The 16-bit difference handles wrap-around: 0 after 65535 gives 1. A repeat (0) or a
      // distance over 16 starts a new entry.
      if (d < 1 || d > 16) break;
      blp = static_cast<std::uint16_t>(blp | (1u << (d - 1)));
      ++k;
    }
    put16(fci, pid);
    put16(fci, blp);
  }
  std::string out;
  out.push_back(static_cast<char>(0x81));
  out.push_back(static_cast<char>(205));
  put16(out, static_cast<std::uint16_t>(2 + fci.size() / 4));
  put32(out, sender);
  put32(out, media_ssrc);
  out += fci;
  return out;
}

}  // namespace corvane::live::webrtc
